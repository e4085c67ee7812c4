import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { randomBytes } from "node:crypto";
import { existsSync, rmSync } from "node:fs";
import type { Browser, Page } from "playwright-core";
import { launchChromium } from "../browser/harness";
import { startModelStandIn, type StandInAnswer } from "../bench/livePage";
import { binary, binaryMissing, fakeAccountService, ipc, required, startAccountService, startCore, stopAccountService, stopCore, type RunningAccountService, type RunningCore } from "./core";
import { describeRunInNetworkNamespace, insideNetworkNamespace } from "./pellion";

// The planning chat as a user meets it against the real core in its browser shell, the connected
// provider a loopback model that streams its answer slowly: a reload of the tab while an answer
// streams keeps what it had shown, and two tabs of the account each keep the other's sessions and
// messages. Inside a network namespace of its own, so nothing leaves the computer.

const providerText = "Pellion needs a connected AI provider. Open Settings to connect and verify one.";
const slowAnswer = (tag: string): StandInAnswer => ({ pieces: Array.from({ length: 240 }, (_, index) => `${tag}${String(index).padStart(3, "0")}${index % 40 === 39 ? "\n\n" : " "}`), pieceMs: 25 });

if (!insideNetworkNamespace) {
  const missing = binaryMissing ? `the core binary ${binary} does not exist` : "";
  describeRunInNetworkNamespace("the planning chat over a reload and in two tabs", "tests/e2e/planningChat.test.ts", missing, required, { ORVEL_E2E_BINARY: binary });
} else {
  describe("the planning chat over a reload and in two tabs", () => {
    const user = "planning-e2e@example.test";
    const password = `pw ${randomBytes(9).toString("base64url")}`;
    let answerNow: StandInAnswer = { pieces: ["Ready."], pieceMs: 0 };
    let model: Awaited<ReturnType<typeof startModelStandIn>> | undefined;
    let accounts: RunningAccountService | undefined;
    let core: RunningCore | undefined;
    let browser: Browser | undefined;

    beforeAll(async () => {
      expect(existsSync(fakeAccountService), `${fakeAccountService} should be built beside the core`).toBe(true);
      model = await startModelStandIn(() => answerNow);
      accounts = await startAccountService(user, password);
      core = await startCore({ ORVEL_ACCOUNT_SERVICE_URL: accounts.url, ORVEL_OPENAI_BASE_URL: model.url });
      await ipc(core, "sign_in_account", { input: { handle: user, password } });
      await ipc(core, "save_provider_setup", { input: { provider: "openai", method: "api_key", apiKey: `sk-e2e-${randomBytes(12).toString("hex")}` } });
      await ipc(core, "verify_quarn_provider");
      browser = await launchChromium();
    });

    afterAll(async () => {
      await browser?.close();
      if (core) {
        await stopCore(core);
        rmSync(core.folder, { recursive: true, force: true });
      }
      if (accounts) await stopAccountService(accounts);
      await model?.close();
    });

    const composer = (page: Page) => page.getByLabel("Message Pellion");
    const replies = (page: Page) => page.locator(".pellion-stream .pellion-message-assistant");
    const openPellion = async (page: Page) => {
      await page.locator('[data-nav-key="Pellion"]').click();
      await composer(page).waitFor();
    };
    const ask = async (page: Page, text: string) => {
      await composer(page).fill(text);
      await composer(page).press("Enter");
    };
    const shownText = async (page: Page, pattern: RegExp) => {
      await expect.poll(async () => (await replies(page).last().innerText()).replace(/\s+/g, " "), { timeout: 30_000 }).toMatch(pattern);
      return (await replies(page).last().locator(".safe-markdown").innerText()).replace(/\s+/g, " ").trim();
    };

    it("keeps the answer shown when the tab is reloaded while it streams", async () => {
      const context = await browser!.newContext({ viewport: { width: 1440, height: 900 } });
      const page = await context.newPage();
      await page.goto(core!.url);
      await openPellion(page);
      answerNow = slowAnswer("r");
      await ask(page, "Plan the rollout of the new sync engine");
      const before = await shownText(page, /r030/);
      await page.reload();
      await openPellion(page);
      const after = (await replies(page).last().innerText()).replace(/\s+/g, " ");
      expect(after).toContain(before);
      expect(after).not.toContain(providerText);
      await expect(page.locator(".pellion-stream .pellion-message.pending").count()).resolves.toBe(0);
      // The core goes on to its end; the page keeps what it had, and it is what is stored.
      await page.waitForTimeout(answerNow.pieces.length * answerNow.pieceMs);
      await page.reload();
      await openPellion(page);
      expect((await replies(page).last().innerText()).replace(/\s+/g, " ")).toContain(before);
      await context.close();
    });

    it("keeps every session and message of two tabs that write at the same time", async () => {
      const context = await browser!.newContext({ viewport: { width: 1440, height: 900 } });
      const first = await context.newPage();
      await first.goto(core!.url);
      await openPellion(first);
      const second = await context.newPage();
      await second.goto(core!.url);
      await openPellion(second);
      answerNow = slowAnswer("a");
      await ask(first, "First tab: plan the office rollout");
      await shownText(first, /a020/);
      // While the first tab's answer streams, the second starts a session of its own and asks there.
      answerNow = { pieces: ["The second ", "tab's answer."], pieceMs: 10 };
      await second.getByRole("button", { name: "New Pellion session" }).click();
      await ask(second, "Second tab: plan the printers");
      await shownText(second, /The second tab's answer\./);
      await shownText(first, /a239/);
      // The whole store follows once nothing streams.
      await first.waitForTimeout(3000);
      for (const page of [first, second]) {
        const rail = page.getByRole("complementary", { name: "Planning sessions" });
        for (const [title, reply] of [
          ["First tab: plan the office rollout", /a000.*a239/],
          ["Second tab: plan the printers", /The second tab's answer\./],
        ] as const) {
          await rail.getByRole("button", { name: new RegExp(`^${title}`) }).click();
          await expect.poll(async () => (await replies(page).last().innerText()).replace(/\s+/g, " ")).toMatch(reply);
        }
      }
      // And a tab opened afresh reads both.
      await first.reload();
      await openPellion(first);
      const rail = first.getByRole("complementary", { name: "Planning sessions" });
      await rail.getByRole("button", { name: /^First tab: plan the office rollout/ }).waitFor();
      await rail.getByRole("button", { name: /^Second tab: plan the printers/ }).waitFor();
      await context.close();
    });
  });
}
