import { describe, expect, it } from "vitest";
import { randomBytes } from "node:crypto";
import { existsSync, rmSync } from "node:fs";
import type { Page } from "playwright-core";
import { launchChromium } from "../browser/harness";
import { startModelStandIn } from "../bench/livePage";
import { binary, binaryMissing, fakeAccountService, ipc, required, startAccountService, startCore, stopAccountService, stopCore } from "./core";
import { describeRunInNetworkNamespace, insideNetworkNamespace } from "./pellion";

// A stop of the app (TERM) while a planning answer streams from a provider that never finishes:
// the app ends without waiting for the provider, the next start is on the same workspace, and the
// reloaded page keeps what the answer had shown, with no error put in its place. Inside a network
// namespace of its own, so nothing leaves the computer.

const providerText = "Pellion could not reach the configured AI provider. Check Settings and try again.";
// Pieces every 100 ms for longer than any test: the provider's answer never ends.
const endless = { pieces: Array.from({ length: 200_000 }, (_, index) => `w${index} `), pieceMs: 100 };

if (!insideNetworkNamespace) {
  const missing = binaryMissing ? `the core binary ${binary} does not exist` : "";
  describeRunInNetworkNamespace("a stop while a planning answer streams", "tests/e2e/stopMidAnswer.test.ts", missing, required, { ORVEL_E2E_BINARY: binary });
} else {
  describe("a stop while a planning answer streams", () => {
    it("ends the app without waiting for the provider and keeps the streamed part", async () => {
      expect(existsSync(fakeAccountService), `${fakeAccountService} should be built beside the core`).toBe(true);
      const user = "stop-e2e@example.test";
      const password = `pw ${randomBytes(9).toString("base64url")}`;
      const model = await startModelStandIn(() => endless);
      const accounts = await startAccountService(user, password);
      const environment = { ORVEL_ACCOUNT_SERVICE_URL: accounts.url, ORVEL_OPENAI_BASE_URL: model.url };
      // Without --port, so the next start comes back on this origin and the page keeps its storage.
      let core = await startCore(environment, { port: null });
      const browser = await launchChromium();
      try {
        await ipc(core, "sign_in_account", { input: { handle: user, password } });
        await ipc(core, "save_provider_setup", { input: { provider: "openai", method: "api_key", apiKey: `sk-e2e-${randomBytes(12).toString("hex")}` } });
        await ipc(core, "verify_quarn_provider");
        const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
        const page = await context.newPage();
        const replyText = async (where: Page) => (await where.locator(".pellion-stream .pellion-message-assistant").last().innerText()).replace(/\s+/g, " ");
        // The answer's own words, without what the page says beside them ("Thinking…" while it
        // streams, the cut-off line after).
        const answerWords = async (where: Page) => ((await replyText(where)).match(/\bw\d+\b/g) ?? []).join(" ");
        const openPellion = async () => {
          await page.locator('[data-nav-key="Pellion"]').click();
          await page.getByLabel("Message Pellion").waitFor();
        };
        await page.goto(core.url);
        await openPellion();
        await page.getByLabel("Message Pellion").fill("Plan a rollout that takes all day");
        await page.getByLabel("Message Pellion").press("Enter");
        await expect.poll(() => replyText(page)).toMatch(/w20 /);

        // The stop: the app ends (stopCore gives up and kills it only after its patience).
        expect(await stopCore(core)).not.toBe("timeout");
        const shown = await answerWords(page);
        expect(shown).toMatch(/w20\b/);

        core = await startCore(environment, { port: null, folder: core.folder });
        await page.goto(core.url);
        await openPellion();
        await expect.poll(() => answerWords(page)).toContain(shown.slice(0, shown.lastIndexOf(" ")));
        expect(await replyText(page)).not.toContain(providerText);
        await context.close();
      } finally {
        await browser.close();
        await stopCore(core);
        rmSync(core.folder, { recursive: true, force: true });
        await stopAccountService(accounts);
        await model.close();
      }
    });
  });
}
