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
import { startElevenLabsStandIn, type ElevenLabsStandIn } from "./elevenLabsStandIn";
import { openEventStream, runEvents } from "./quarn";

// A new user against a stand-in of the OpenAI API that refuses what the real API refuses:
// sign in, save and verify an API key through the page (every panel showing readiness agrees
// at once), talk to Pellion in the planning composer, store and verify a voice key in the Vault
// (which must leave Quarn on the connected provider), and run a Quarn turn with every tool
// turned off. Inside a fresh network namespace, so nothing leaves the computer.

const pellionAnswer = "Pellion heard you through the strict loopback API.";
const quarnAnswer = "Quarn answered without any tool.";

// The providers sheet, Quarn's configuration and both lane cards, read as the user sees them.
async function expectEveryConsumerReady(page: Page) {
  const dialog = page.getByRole("dialog", { name: "Providers" });
  const quarn = dialog.locator("#quarn-settings");
  await expect
    .poll(() => dialog.locator(".provider-card").first().innerText())
    .toContain("OpenAI is live. ORVEL Core is ready across Pellion, Quarn, ORVEL Node, and Overwatch.");
  await quarn.locator(".quarn-settings-header").getByText("Provider ready", { exact: true }).waitFor();
  const response = quarn.getByRole("region", { name: "Response model" });
  await response.locator("select").waitFor();
  await expect(response.getByText("Verify your provider to load available models").count()).resolves.toBe(0);
  // The seeded default is the catalogue's model, not a custom id.
  await expect(response.getByLabel("Advanced: custom model ID").isChecked()).resolves.toBe(false);
  await expect(response.locator("select").inputValue()).resolves.toBe("gpt-4.1-mini");
  for (const lane of ["node", "overwatch"]) {
    await expect
      .poll(async () => (await dialog.locator(`.lane-card[data-lane=${lane}]`).innerText()).replace(/\s+/g, " "))
      .toContain("Resolved now: OpenAI · openai/gpt-4.1-mini Ready");
  }
}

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
    const voiceKey = `xi-e2e-${randomBytes(12).toString("hex")}`;
    let provider: RunningStrictProvider | undefined;
    let elevenlabs: ElevenLabsStandIn | undefined;
    let accounts: RunningAccountService | undefined;
    let core: RunningCore | undefined;
    let browser: Browser | undefined;

    beforeAll(async () => {
      expect(existsSync(fakeAccountService), `${fakeAccountService} should be built beside the core`).toBe(true);
      provider = await startStrictProvider("openai");
      elevenlabs = await startElevenLabsStandIn(voiceKey, () => Buffer.alloc(0));
      accounts = await startAccountService(user, password);
      core = await startCore({ ORVEL_ACCOUNT_SERVICE_URL: accounts.url, ORVEL_OPENAI_BASE_URL: provider.url, ORVEL_ELEVENLABS_BASE_URL: elevenlabs.url });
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
      await elevenlabs?.close();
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
        await dialog.waitFor();
        await dialog.getByLabel("Provider", { exact: true }).selectOption("OpenAI");
        await dialog.getByLabel("Method", { exact: true }).selectOption("api_key");
        await dialog.getByLabel("API Key", { exact: true }).fill(apiKey);
        await dialog.getByRole("button", { name: "Connect ORVEL Core" }).click();
        await dialog.getByText(/Provider (setup )?saved/).first().waitFor();
        await dialog.getByRole("button", { name: "Verify provider" }).click();
        await dialog.getByText(/verification succeeded/).first().waitFor();
        // Without reopening the sheet, every panel that shows readiness says the same.
        await expectEveryConsumerReady(page);
        await page.keyboard.press("Escape");
        await dialog.waitFor({ state: "detached" });
        // The presence chip reads the same on every screen that shows it.
        const chip = page.getByRole("region", { name: "Pellion presence" }).locator(".pellion-model-picker-button");
        const chipText = async () => (await chip.innerText()).replace(/\s+/g, " ").trim();
        await expect.poll(chipText).not.toMatch(/^NO MODEL/);
        const onSettings = await chipText();
        await nav("Overview").click();
        await expect.poll(chipText).toBe(onSettings);

        // Pellion's planning composer, answered by the stand-in.
        await provider!.script({ text: pellionAnswer });
        await nav("Pellion").click();
        const composer = page.getByLabel("Message Pellion");
        await composer.waitFor();
        await composer.fill("Say hello");
        await composer.press("Enter");
        await page.getByRole("log").getByText(pellionAnswer).waitFor();
        await page.screenshot({ path: screenshotPath("e2e-strict-provider-pellion.jpg") });
        await expect(page.getByText("Pellion could not reach the configured AI provider", { exact: false }).count()).resolves.toBe(0);

        // A voice key stored and verified in the Vault: Quarn and the lanes stay on the connected
        // provider, and the Vault names it as ORVEL Core's route.
        await nav("Vault").click();
        const vault = page.locator(".vault-domain");
        await page.getByRole("button", { name: "Unlock this Vault" }).click();
        await vault.getByText("Your Vault is ready").waitFor();
        await vault.getByRole("button", { name: "Add a provider key" }).first().click();
        const add = page.getByRole("dialog", { name: "Add credential" });
        await add.getByLabel("Provider").selectOption("elevenlabs");
        await add.getByLabel("Friendly label").fill("Voice key");
        await add.getByLabel("API key").fill(voiceKey);
        await add.getByRole("button", { name: "Store securely" }).click();
        await add.waitFor({ state: "detached" });
        const voiceCard = vault.getByRole("article", { name: "Voice key" });
        await voiceCard.getByRole("button", { name: "Verify" }).click();
        await voiceCard.getByText("Verified", { exact: true }).waitFor();
        expect(elevenlabs!.refusals).toEqual([]);
        const order = page.getByRole("region", { name: "ORVEL Core provider order" });
        await expect.poll(() => order.innerText()).toMatch(/OpenAI\s+Settings provider/);
        expect(await order.innerText()).not.toContain("No verified local provider");
        await page.screenshot({ path: screenshotPath("e2e-strict-provider-vault-voice.jpg") });
        await nav("Settings").click();
        await page.locator(".settings-row", { hasText: /^ORVEL Core/ }).click();
        await page.getByRole("dialog", { name: "Providers" }).waitFor();
        await expectEveryConsumerReady(page);
        await page.keyboard.press("Escape");

        // Quarn: every tool turned off through the page, then one turn.
        await nav("Settings").click();
        await page.locator(".settings-row", { hasText: /^ORVEL Core/ }).click();
        const permissions = page.locator("#quarn-settings").getByRole("region", { name: "Tool permissions" });
        await permissions.locator(".permission-row").first().waitFor();
        for (const toolId of await permissions.locator(".permission-row").evaluateAll((rows) => rows.map((row) => row.getAttribute("data-tool-id")))) {
          const box = permissions.locator(`.permission-row[data-tool-id="${toolId}"] input[type=checkbox]`);
          if (await box.isChecked()) {
            await box.click();
            await expect.poll(() => box.isChecked()).toBe(false);
            await expect.poll(() => box.isEnabled()).toBe(true);
          }
        }
        const snapshot = await ipc(running, "read_quarn_runtime_snapshot");
        expect(snapshot.toolPermissions.filter((tool: any) => tool.enabled)).toEqual([]);

        await provider!.script({ text: quarnAnswer });
        const events = await openEventStream(running);
        try {
          const accepted = await ipc(running, "execute_quarn_turn", { input: { requestId: "strict-e2e-quarn", content: "Say hello without tools" } });
          const finished = await runEvents(events, accepted.run.runId, ["run_finished"]);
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
