import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { randomBytes } from "node:crypto";
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { launchChromium, pageSettled, screenshotPath } from "../browser/harness";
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
import { claudeBin, claudeEnvironment, claudeInstalled, describeRunInNetworkNamespace, insideNetworkNamespace, peersBin, pickFable5 } from "./pellion";
import { patience } from "../patience";

// The way out the consent text names, on a computer nobody acknowledged yet, against the real core
// and the real Claude Code inside a fresh network namespace: once from Teams with no team, once from
// the refusal in the planning chat. Each path starts a core of its own, and after acknowledging,
// a planning turn on Claude Code runs and its answer arrives.

const consentText =
  "Pellion would start a coding CLI on this computer for this turn, running with the reach of the account that started ORVEL, and you have not acknowledged this machine yet. Open Teams, read what a run started here is allowed to do, and acknowledge this computer once. We ask once per machine and never ask again.";
const answer = "The rollout goes one office at a time.";
const sizes = [
  [1920, 1080],
  [1440, 900],
  [1280, 800],
  [1024, 700],
] as const;

if (!insideNetworkNamespace) {
  const missing = binaryMissing
    ? `the core binary ${binary} does not exist`
    : !existsSync(fakeAccountService)
      ? `${fakeAccountService} does not exist`
      : !existsSync(strictProviderServer)
        ? `${strictProviderServer} does not exist`
        : !claudeInstalled
          ? `Claude Code is not installed at ${claudeBin}`
          : "";
  describeRunInNetworkNamespace("acknowledging this computer from Teams and from the planning chat", "tests/e2e/consentWayOut.test.ts", missing, required, {
    ORVEL_E2E_BINARY: binary,
    ORVEL_TEST_PEERS_BIN: peersBin,
  });
} else {
  describe("acknowledging this computer from Teams and from the planning chat", () => {
    const user = "consent-e2e@example.test";
    const password = `pw ${randomBytes(9).toString("base64url")}`;
    const apiKey = `sk-e2e-${randomBytes(12).toString("hex")}`;
    let folder = "";
    let launches = "";
    let openai: RunningStrictProvider | undefined;
    let anthropic: RunningStrictProvider | undefined;
    let accounts: RunningAccountService | undefined;
    let browser: Browser | undefined;
    const cores: RunningCore[] = [];

    beforeAll(async () => {
      folder = mkdtempSync(join(tmpdir(), "orvel-e2e-consent-"));
      // Claude Code is reached through a wrapper that notes every start, then runs the real one.
      launches = join(folder, "launches.txt");
      writeFileSync(launches, "");
      const wrapper = join(folder, "claude");
      writeFileSync(wrapper, `#!/bin/sh\nprintf '%s\\n' "$*" >> '${launches}'\nexec '${claudeBin}' "$@"\n`);
      chmodSync(wrapper, 0o755);
      openai = await startStrictProvider("openai");
      anthropic = await startStrictProvider("anthropic");
      accounts = await startAccountService(user, password);
      browser = await launchChromium();
    });

    afterAll(async () => {
      await browser?.close();
      for (const core of cores) {
        await stopCore(core);
        rmSync(core.folder, { recursive: true, force: true });
      }
      if (accounts) await stopAccountService(accounts);
      for (const provider of [openai, anthropic]) if (provider) await stopStrictProvider(provider);
      if (folder) rmSync(folder, { recursive: true, force: true });
    });

    const turnStarts = () =>
      readFileSync(launches, "utf8")
        .split("\n")
        // A usage reading ("-p /usage") starts the same program with the same flags, and is no turn.
        .filter((line) => line.includes("--output-format") && !line.includes("-p /usage"));
    const nav = (page: Page, label: string) => page.getByRole("navigation", { name: "Primary navigation" }).getByRole("button", { name: label, exact: true });

    // A core of its own, signed in with a verified provider (the planning chat needs one) and Claude Code chosen.
    async function signedInPage(): Promise<{ core: RunningCore; page: Page; pageErrors: string[]; close(): Promise<void> }> {
      const core = await startCore({
        ORVEL_ACCOUNT_SERVICE_URL: accounts!.url,
        ORVEL_OPENAI_BASE_URL: openai!.url,
        ...claudeEnvironment(anthropic!.url),
        ORVEL_PELLION_CLAUDE_BIN: join(folder, "claude"),
      });
      cores.push(core);
      const context = await browser!.newContext({ viewport: { width: 1440, height: 900 } });
      const page = await context.newPage();
      const pageErrors: string[] = [];
      page.on("pageerror", (error) => pageErrors.push(error.message));
      await page.goto(core.url);
      await signInThroughPage(page, user, password);
      await nav(page, "Settings").click();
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
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      await pickFable5(page);
      return { core, page, pageErrors, close: () => context.close() };
    }

    async function ask(page: Page, text: string) {
      await nav(page, "Pellion").click();
      const composer = page.getByLabel("Message Pellion");
      await composer.waitFor();
      await expect.poll(() => composer.isEnabled()).toBe(true);
      // The screen's first reads are back before typing: a redraw for them would take the draft.
      await pageSettled(page);
      await composer.fill(text);
      await composer.press("Enter");
    }

    const localAcknowledgments = async (core: RunningCore) =>
      ((await ipc(core, "read_teams_state")).dispatchAcknowledgments as { hostKey: string }[]).filter((entry) => entry.hostKey === "local");

    it("Teams with no team acknowledges this computer, and a planning turn on Claude Code then runs", async () => {
      for (let reply = 0; reply < 6; reply += 1) await anthropic!.script({ text: answer });
      const { core, page, pageErrors, close } = await signedInPage();
      try {
        await nav(page, "Teams").click();
        const panel = page.getByRole("region", { name: "This computer" });
        await expect.poll(() => panel.innerText()).toContain("Not acknowledged yet.");
        await page.locator(".teams-domain").getByText("Start with what you already own").waitFor();
        for (const [width, height] of sizes) {
          await page.setViewportSize({ width, height });
          await page.screenshot({ path: screenshotPath(`e2e-teams-this-computer-${width}x${height}.jpg`) });
        }
        await panel.getByRole("button", { name: "Read and acknowledge" }).click();
        const sheet = page.getByRole("dialog", { name: "Acknowledge this machine?" });
        await sheet.getByText("Local dispatch").waitFor();
        await page.screenshot({ path: screenshotPath("e2e-teams-this-computer-sheet.jpg") });
        await sheet.getByRole("button", { name: "Acknowledge this computer" }).click();
        await expect.poll(() => panel.innerText()).toContain("Acknowledged");
        expect(await localAcknowledgments(core)).toHaveLength(1);

        await page.setViewportSize({ width: 1440, height: 900 });
        const before = turnStarts().length;
        await ask(page, "Plan the rollout with me");
        await page.getByRole("log").getByText(answer).waitFor({ timeout: 2 * patience });
        expect(await page.getByRole("log").getByText(consentText).count()).toBe(0);
        expect(turnStarts().length).toBeGreaterThan(before);
        expect(pageErrors).toEqual([]);
      } finally {
        await close();
      }
    });

    it("the planning chat's refusal opens the sheet in place, and the turn runs once acknowledged", async () => {
      for (let reply = 0; reply < 6; reply += 1) await anthropic!.script({ text: answer });
      const { core, page, pageErrors, close } = await signedInPage();
      try {
        const before = turnStarts().length;
        await ask(page, "Plan the rollout with me");
        const log = page.getByRole("log");
        await log.getByText(consentText, { exact: true }).waitFor();
        // Nothing started on the computer for the refused turn.
        expect(turnStarts().length).toBe(before);
        const offer = log.getByRole("button", { name: "Read and acknowledge this computer" });
        await offer.waitFor();
        for (const [width, height] of sizes) {
          await page.setViewportSize({ width, height });
          await page.screenshot({ path: screenshotPath(`e2e-pellion-planning-consent-offer-${width}x${height}.jpg`) });
        }
        await offer.click();
        const sheet = page.getByRole("dialog", { name: "Acknowledge this machine?" });
        await sheet.getByText("Local dispatch").waitFor();
        expect(await sheet.locator(".dispatch-runtime strong").allInnerTexts()).toEqual(["Claude Code"]);
        await page.screenshot({ path: screenshotPath("e2e-pellion-planning-consent-sheet-1024x700.jpg") });
        await sheet.getByRole("button", { name: "Acknowledge and dispatch" }).click();
        await log.getByText(answer).waitFor({ timeout: 2 * patience });
        expect(await log.getByText(consentText).count()).toBe(0);
        expect(turnStarts().length).toBeGreaterThan(before);
        expect(await localAcknowledgments(core)).toHaveLength(1);
        // Teams says so too.
        await nav(page, "Teams").click();
        await expect.poll(() => page.getByRole("region", { name: "This computer" }).innerText()).toContain("Acknowledged");
        expect(pageErrors).toEqual([]);
      } finally {
        await close();
      }
    });
  });
}
