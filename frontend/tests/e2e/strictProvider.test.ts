import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { randomBytes } from "node:crypto";
import { existsSync, rmSync } from "node:fs";
import type { Browser, Page } from "playwright-core";
import { launchChromium, screenshotPath } from "../browser/harness";
import {
  binary,
  binaryMissing,
  fakeAccountService,
  ipc,
  required,
  signInThroughPage,
  startAccountService,
  startCore,
  startStrictProvider,
  stopAccountService,
  stopCore,
  stopStrictProvider,
  strictProviderServer,
  type RunningAccountService,
  type RunningCore,
  type RunningStrictProvider,
} from "./core";
import { describeRunInNetworkNamespace, insideNetworkNamespace } from "./pellion";
import { openEventStream, runEvents } from "./quarn";

// A new user against a stand-in of the OpenAI API that refuses what the real API refuses:
// sign in, save and verify an API key through the page, talk to Pellion in the planning
// composer, and run a Quarn turn with every tool turned off. Inside a fresh network
// namespace, so nothing leaves the computer.

const pellionAnswer = "Pellion heard you through the strict loopback API.";
const quarnAnswer = "Quarn answered without any tool.";

if (!insideNetworkNamespace) {
  const missing = binaryMissing
    ? `the core binary ${binary} does not exist`
    : !existsSync(strictProviderServer)
      ? `${strictProviderServer} does not exist`
      : "";
  describeRunInNetworkNamespace("a new user against the strict OpenAI stand-in", "tests/e2e/strictProvider.test.ts", missing, required, {
    ORVEL_E2E_BINARY: binary,
  });
} else {
  describe("a new user against the strict OpenAI stand-in", () => {
    const user = "strict-e2e@example.test";
    const password = `pw ${randomBytes(9).toString("base64url")}`;
    const apiKey = `sk-e2e-${randomBytes(12).toString("hex")}`;
    let provider: RunningStrictProvider | undefined;
    let accounts: RunningAccountService | undefined;
    let core: RunningCore | undefined;
    let browser: Browser | undefined;

    beforeAll(async () => {
      expect(existsSync(fakeAccountService), `${fakeAccountService} should be built beside the core`).toBe(true);
      provider = await startStrictProvider("openai");
      accounts = await startAccountService(user, password);
      core = await startCore({ ORVEL_ACCOUNT_SERVICE_URL: accounts.url, ORVEL_OPENAI_BASE_URL: provider.url });
      browser = await launchChromium();
    });

    afterAll(async () => {
      await browser?.close();
      if (core) {
        await stopCore(core);
        rmSync(core.folder, { recursive: true, force: true });
      }
      if (accounts) await stopAccountService(accounts);
      if (provider) await stopStrictProvider(provider);
    });

    it("verifies an OpenAI key, Pellion answers in the composer and a Quarn turn runs with every tool off", async () => {
      const running = core!;
      const context = await browser!.newContext({ viewport: { width: 1440, height: 900 } });
      const page: Page = await context.newPage();
      const pageErrors: string[] = [];
      page.on("pageerror", (error) => pageErrors.push(error.message));
      const nav = (label: string) => page.getByRole("navigation", { name: "Primary navigation" }).getByRole("button", { name: label, exact: true });
      try {
        await page.goto(running.url);
        await signInThroughPage(page, user, password);

        // Settings: save the key, then verify it against the stand-in's model catalogue.
        await nav("Settings").click();
        await page.locator(".settings-row", { hasText: /^ORVEL Core/ }).click();
        const dialog = page.getByRole("dialog", { name: "Providers" });
        await dialog.waitFor({ timeout: 30_000 });
        await dialog.getByLabel("Provider", { exact: true }).selectOption("OpenAI");
        await dialog.getByLabel("Method", { exact: true }).selectOption("api_key");
        await dialog.getByLabel("API Key", { exact: true }).fill(apiKey);
        await dialog.getByRole("button", { name: "Connect ORVEL Core" }).click();
        await dialog.getByText(/Provider (setup )?saved/).first().waitFor({ timeout: 30_000 });
        await dialog.getByRole("button", { name: "Verify provider" }).click();
        await dialog.getByText(/verification succeeded/).first().waitFor({ timeout: 30_000 });
        await page.keyboard.press("Escape");
        await dialog.waitFor({ state: "detached", timeout: 30_000 });

        // Pellion's planning composer, answered by the stand-in.
        await provider!.script({ text: pellionAnswer });
        await nav("Pellion").click();
        const composer = page.getByLabel("Message Pellion");
        await composer.waitFor({ timeout: 30_000 });
        await composer.fill("Say hello");
        await composer.press("Enter");
        await page.getByRole("log").getByText(pellionAnswer).waitFor({ timeout: 60_000 });
        await page.screenshot({ path: screenshotPath("e2e-strict-provider-pellion.png") });
        await expect(page.getByText("Pellion could not reach the configured AI provider", { exact: false }).count()).resolves.toBe(0);

        // Quarn: every tool turned off through the page, then one turn.
        await nav("Settings").click();
        await page.locator(".settings-row", { hasText: /^ORVEL Core/ }).click();
        const permissions = page.locator("#quarn-settings").getByRole("region", { name: "Tool permissions" });
        await permissions.locator(".permission-row").first().waitFor({ timeout: 30_000 });
        for (const toolId of await permissions.locator(".permission-row").evaluateAll((rows) => rows.map((row) => row.getAttribute("data-tool-id")))) {
          const box = permissions.locator(`.permission-row[data-tool-id="${toolId}"] input[type=checkbox]`);
          if (await box.isChecked()) {
            await box.click();
            await expect.poll(() => box.isChecked(), { timeout: 30_000 }).toBe(false);
            await expect.poll(() => box.isEnabled(), { timeout: 30_000 }).toBe(true);
          }
        }
        const snapshot = await ipc(running, "read_quarn_runtime_snapshot");
        expect(snapshot.toolPermissions.filter((tool: any) => tool.enabled)).toEqual([]);

        await provider!.script({ text: quarnAnswer });
        const events = await openEventStream(running);
        try {
          const accepted = await ipc(running, "execute_quarn_turn", { input: { requestId: "strict-e2e-quarn", content: "Say hello without tools" } });
          const finished = await runEvents(events, accepted.run.runId, ["run_finished"], 60_000);
          expect(finished[finished.length - 1].outcome, JSON.stringify(finished)).toBe("completed");
          const detail = await ipc(running, "read_quarn_conversation", { conversationId: accepted.conversationId ?? accepted.run.conversationId });
          expect(detail.messages.filter((message: any) => message.role === "assistant").map((message: any) => message.content)).toEqual([quarnAnswer]);
        } finally {
          events.close();
        }

        // The stand-in refused nothing, and neither request offered tools.
        const seen = await provider!.seen();
        expect(seen.refusals).toEqual([]);
        expect(seen.accepted.length).toBe(2);
        for (const body of seen.accepted) {
          expect(body).not.toHaveProperty("tools");
          expect(body).not.toHaveProperty("tool_choice");
        }
        expect(pageErrors).toEqual([]);
      } finally {
        await context.close();
      }

      const ended = await stopCore(running);
      expect(ended, `the core's stderr:\n${running.stderr()}`).toEqual({ code: 0, signal: null });
      expect(running.stdout() + running.stderr()).not.toContain(apiKey);
    });
  });
}
