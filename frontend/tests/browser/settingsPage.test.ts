import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { openPage, pageQuiet, screenshotPath, signedInShellAnswer, signedInSnapshot, type FakeShell, type IpcAnswer } from "./harness";
import { staticPageSuite } from "./suite";

const suite = staticPageSuite();

const themes = [
  ["orvel-dark", {}],
  ["orvel-light", { orvel_theme: "orvel-light" }],
] as const;

const hash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const backupPath = "/home/operator/.local/share/com.vaskerune.orvelos/backups/orvel-backup-20261219T235000Z.sqlite";

function manifest(version: string, entry: Record<string, unknown> = { url: "https://www.vaskerune.com/orvel-os-downloads/ORVEL-OS-setup.exe", sha256: hash }) {
  return { version, platforms: { "linux-x64": entry } };
}

type Handler = (args: Record<string, unknown> | null) => IpcAnswer | Promise<IpcAnswer>;

// What Quarn and the two lanes would run on: the connected provider, unless a test says otherwise.
const readyLane = { executionReady: true, provider: { provider: "OpenAI", model: "openai/gpt-4.1-mini" }, settings: { providerId: "inherit", modelId: "" }, models: [] };
const coverageAnswers: Record<string, Handler> = {
  read_quarn_runtime_snapshot: () => ({
    value: { identity: { id: "quarn" }, provider: { configured: true, assistantAvailable: true, status: "legacy_verified", provider: "OpenAI", method: "api_key" } },
  }),
  read_native_lanes_snapshot: () => ({ value: { node: { ...readyLane, lane: "node" }, overwatch: { ...readyLane, lane: "overwatch" } } }),
};

function core(overrides: Record<string, Handler> = {}, snapshot: () => unknown = signedInSnapshot) {
  return (command: string, args: Record<string, unknown> | null): IpcAnswer | Promise<IpcAnswer> => {
    if (overrides[command]) return overrides[command](args);
    if (coverageAnswers[command]) return coverageAnswers[command](args);
    return signedInShellAnswer(command, snapshot) ?? { error: `unknown command ${command}` };
  };
}

const calls = (shell: FakeShell, command: string) => shell.calls.filter((call) => call.command === command);

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((done) => (resolve = done));
  return { promise, resolve };
}

async function openSettings(ipc: ReturnType<typeof core>, storage: Record<string, string> = {}, options: { clock?: boolean } = {}) {
  const opened = await openPage(suite.browser, suite.server.origin, { ipc, storage: { orvel_last_view: "Settings", ...storage } });
  // Timers move only when the test says so.
  if (options.clock) {
    await opened.page.clock.install({ time: new Date("2026-12-19T23:50:00Z") });
    await opened.page.clock.pauseAt(new Date("2026-12-19T23:50:01Z"));
  }
  await opened.page.goto("/");
  await opened.page.locator(storage.orvel_last_view ? ".app-shell" : ".settings-grid").waitFor();
  return opened;
}

const row = (page: Page, label: string) => page.locator(".settings-row").filter({ has: page.getByText(label, { exact: true }) });
const rowValue = (page: Page, label: string) => row(page, label).locator("strong").textContent();
const notice = (page: Page) => page.locator(".workspace .notice-strip .strip-text").first().textContent();
const sheetNotice = (page: Page, sheet: string) => page.getByRole("dialog", { name: sheet }).locator(".notice-strip .strip-text").textContent();
const sheetError = (page: Page, sheet: string) => page.getByRole("dialog", { name: sheet }).locator(".error-strip .strip-text").textContent();
const stored = (page: Page, key: string) => page.evaluate((name) => localStorage.getItem(name), key);

async function openSheet(page: Page, rowLabel: string, sheet: string) {
  await row(page, rowLabel).click();
  const dialog = page.getByRole("dialog", { name: sheet });
  await dialog.waitFor();
  return dialog;
}

describe("settings page", () => {
  it("lists the four sections with what the workspace holds, in both themes", async () => {
    for (const [theme, storage] of themes) {
      const snapshot = () => signedInSnapshot({ folders: [{ name: "Inbox" }, { name: "Projects" }, { name: "Notes" }] });
      const { context, page, shell, errors } = await openSettings(core({}, snapshot), storage);
      // The row names ORVEL Core once Quarn and the lanes were read ready too.
      await expect.poll(() => rowValue(page, "ORVEL Core")).toBe("ORVEL Core ready");
      const values = await Promise.all(
        ["Account", "ORVEL Core", "ORVEL Node", "Overwatch", "Theme", "Surface opacity", "Workspace", "Local data", "Workspace folders", "Safety", "Latest receipt", "Updates", "Local reset"].map((label) => rowValue(page, label)),
      );
      expect(values).toEqual([
        "ada@example.org",
        "ORVEL Core ready",
        "Follows ORVEL Core unless pinned",
        "Follows ORVEL Core unless pinned",
        theme === "orvel-dark" ? "ORVEL Dark" : "ORVEL Light",
        expect.stringMatching(/^Cards \d+% · Sidebar \d+%$/),
        "/home/operator/.local/share/com.vaskerune.orvelos/ORVEL_OS",
        "Protected ORVEL workspace",
        "3 available",
        "Review before changes",
        // The newest receipt, not the first listed.
        "Verify provider · Verified",
        "Release channel and installer",
        "Backup before clearing",
      ]);
      await expect(page.locator(".topbar h1").textContent()).resolves.toBe("Settings");
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: screenshotPath(`settings-page-${theme}.jpg`), animations: "disabled", fullPage: true });
      const account = await openSheet(page, "Account", "Vaskerune Account");
      await account.getByRole("button", { name: "Sign Out" }).waitFor();
      await page.screenshot({ path: screenshotPath(`settings-account-${theme}.jpg`), animations: "disabled" });
      await page.keyboard.press("Escape");
      await account.waitFor({ state: "detached" });
      await openSheet(page, "Updates", "Updates");
      await page.screenshot({ path: screenshotPath(`settings-updates-${theme}.jpg`), animations: "disabled" });
      // No automatic attempt while the preference is off.
      expect(calls(shell, "check_update_manifest")).toHaveLength(0);
      expect(errors).toEqual([]);
      await context.close();
    }

    // A provider Quarn and the lanes cannot call leaves the row naming Pellion alone.
    const nothingForQuarn: Record<string, Handler> = {
      read_quarn_runtime_snapshot: () => ({ value: { identity: { id: "quarn" }, provider: { configured: false, assistantAvailable: false, status: "needs_setup" } } }),
      read_native_lanes_snapshot: () => ({ value: { node: { ...readyLane, lane: "node", executionReady: false }, overwatch: { ...readyLane, lane: "overwatch", executionReady: false } } }),
    };
    const withoutQuarn = await openSettings(core(nothingForQuarn));
    await expect.poll(() => rowValue(withoutQuarn.page, "ORVEL Core")).toBe("Ready for Pellion");
    await withoutQuarn.context.close();
    // A verified Vault key runs Quarn and the lanes without a provider in Settings; Pellion stays out.
    const unconnected = () => signedInSnapshot({ provider: { configured: false, assistantAvailable: false } });
    const vaultOnly = await openSettings(
      core({ read_quarn_runtime_snapshot: () => ({ value: { identity: { id: "quarn" }, provider: { configured: true, assistantAvailable: true, status: "verified", provider: "OpenAI" } } }) }, unconnected),
    );
    await expect.poll(() => rowValue(vaultOnly.page, "ORVEL Core")).toBe("Ready for Quarn, ORVEL Node, and Overwatch");
    const sheet = await openSheet(vaultOnly.page, "ORVEL Core", "Providers");
    await expect(sheet.locator(".provider-card").first().locator("p").textContent()).resolves.toBe(
      "Quarn, ORVEL Node, and Overwatch run on a verified Vault key. Pellion needs a provider connected here.",
    );
    await vaultOnly.context.close();

    const bare = () => signedInSnapshot({ receipts: [], provider: { configured: false, assistantAvailable: false } });
    const { context, page, shell } = await openSettings(core(nothingForQuarn, bare));
    await expect(rowValue(page, "Latest receipt")).resolves.toBe("No proof captured yet");
    await expect(rowValue(page, "ORVEL Core")).resolves.toBe("Connect ORVEL Core");
    await expect(rowValue(page, "Workspace folders")).resolves.toBe("0 available");
    const account = await openSheet(page, "Account", "Vaskerune Account");
    await expect(account.getByRole("button", { name: "Reconnect account" }).isEnabled()).resolves.toBe(true);
    await expect(account.getByRole("button", { name: "Sign Out" }).isEnabled()).resolves.toBe(true);
    await page.keyboard.press("Escape");
    const providers = await openSheet(page, "Overwatch", "Providers");
    await providers.locator("#quarn-settings").waitFor();
    expect(calls(shell, "check_update_manifest")).toHaveLength(0);
    await context.close();
  });
});

describe("the Providers sheet's notice", () => {
  it("takes a check's late reading only while the check's own notice is still shown", async () => {
    const anthropic = { configured: true, provider: "Anthropic", method: "api_key", status: "verified", assistantAvailable: true, credentialRef: "account:12:provider:anthropic:key-1", updatedAt: "2026-12-19T23:00:00Z", oauthError: null };
    let checked = false;
    let held = deferred<void>();
    const lane = (name: string) => ({ lane: name, executionReady: false, inheritQuarn: true, provider: { configured: false, provider: "", status: "unconfigured" }, settings: { providerId: "inherit", modelId: "" }, models: [] });
    // The readings made after a check wait until the test lets them through.
    const afterCheck = async (answer: unknown): Promise<IpcAnswer> => {
      if (checked) await held.promise;
      return { value: answer };
    };
    const passed = "Provider live verification succeeded against Anthropic with 3 usable models. ORVEL Core is ready.";
    const { context, page, shell } = await openSettings(
      core(
        {
          verify_quarn_provider: () => {
            checked = true;
            return { value: { ok: true, message: passed, modelCount: 3 } };
          },
          save_provider_setup: () => ({ value: signedInSnapshot({ provider: { ...anthropic, updatedAt: "2026-12-19T23:55:00Z" } }) }),
          list_quarn_models: () => ({ value: [{}, {}, {}] }),
          read_quarn_runtime_snapshot: () => afterCheck({ identity: { id: "quarn" }, provider: { configured: false, assistantAvailable: false, status: "needs_setup", provider: "" } }),
          read_native_lanes_snapshot: () => afterCheck({ node: lane("node"), overwatch: lane("overwatch") }),
        },
        () => signedInSnapshot({ provider: anthropic }),
      ),
    );
    const dialog = await openSheet(page, "ORVEL Core", "Providers");
    const notice = () => sheetNotice(page, "Providers");
    const refined = "Pellion, Quarn, ORVEL Node, and Overwatch run only on OpenAI, OpenRouter, or Grok / xAI";

    // Untouched, the check's notice is refined once Quarn and the lanes are read.
    await dialog.getByRole("button", { name: "Re-check connection" }).click();
    await expect.poll(notice).toBe(passed);
    held.resolve();
    await expect.poll(notice).toContain(refined);

    // Saved meanwhile: Save's notice stays.
    held = deferred<void>();
    await dialog.getByRole("button", { name: "Re-check connection" }).click();
    await expect.poll(notice).toBe(passed);
    await dialog.getByRole("button", { name: "Change provider or account" }).click();
    await dialog.getByLabel("API Key", { exact: true }).fill("sk-ant-replaced");
    await dialog.getByRole("button", { name: "Replace ORVEL Core credential" }).click();
    await expect.poll(notice).toBe("Provider saved. ORVEL Core can use the credential reference across native agents.");
    held.resolve();
    await pageQuiet(page, shell);
    expect(await notice()).toBe("Provider saved. ORVEL Core can use the credential reference across native agents.");

    // Dismissed meanwhile: the reading does not bring a notice back.
    held = deferred<void>();
    await dialog.getByRole("button", { name: "Hide connection options" }).click();
    await dialog.getByRole("button", { name: "Re-check connection" }).click();
    await expect.poll(notice).toBe(passed);
    await dialog.locator(".notice-strip").getByRole("button", { name: "Dismiss" }).click();
    await expect.poll(() => dialog.locator(".notice-strip").count()).toBe(0);
    held.resolve();
    await pageQuiet(page, shell);
    expect(await dialog.locator(".notice-strip").count()).toBe(0);
    await context.close();
  });
});

describe("updates", () => {
  it("checks the manifest: newer, current with the marker removed, and a failure in the strip", async () => {
    let answer: IpcAnswer = { value: manifest("0.2.10") };
    const { context, page, shell } = await openSettings(core({ check_update_manifest: () => answer }), { orvel_update_auto_attempt: "0.2.7->0.2.9" });
    const sheet = await openSheet(page, "Updates", "Updates");
    const facts = () => sheet.locator(".settings-facts dd").allTextContents();
    await expect(facts()).resolves.toEqual(["0.2.7", "waiting for website manifest", "www.vaskerune.com", "Linux x64 installer"]);
    await expect(sheet.locator(".settings-verification").textContent()).resolves.toBe("Installer verification will appear after the website manifest is available.");
    await sheet.getByRole("button", { name: "Check for Update" }).click();
    await expect.poll(() => sheetNotice(page, "Updates")).toBe("ORVEL OS 0.2.10 is available.");
    await expect(facts()).resolves.toEqual(["0.2.7", "0.2.10", "www.vaskerune.com", "Linux x64 installer"]);
    await expect(sheet.locator(".settings-verification").textContent()).resolves.toBe("Linux x64 installer verified by SHA-256 9f86d081...b0f00a08.");
    expect(calls(shell, "check_update_manifest").map((call) => call.args)).toEqual([{ url: "https://www.vaskerune.com/orvel-os-downloads/latest.json" }]);
    // A newer version leaves the marker of an earlier attempt alone.
    await expect(stored(page, "orvel_update_auto_attempt")).resolves.toBe("0.2.7->0.2.9");
    await page.screenshot({ path: screenshotPath("settings-updates-available-orvel-dark.jpg"), animations: "disabled" });

    answer = { value: { version: "0.2.7", url: "https://www.vaskerune.com/orvel-os-downloads/ORVEL-OS-setup.exe" } };
    await sheet.getByRole("button", { name: "Check for Update" }).click();
    await expect.poll(() => sheetNotice(page, "Updates")).toBe("ORVEL OS is current at 0.2.7.");
    await expect(sheet.locator(".settings-verification").textContent()).resolves.toBe(
      "Manifest loaded from www.vaskerune.com. Linux installer checksum is not published yet.",
    );
    await expect(stored(page, "orvel_update_auto_attempt")).resolves.toBe(null);

    const failed = "Unable to reach update manifest at https://www.vaskerune.com/orvel-os-downloads/latest.json: Could not resolve host: www.vaskerune.com.";
    answer = { error: failed };
    await sheet.getByRole("button", { name: "Check for Update" }).click();
    await expect.poll(() => sheetError(page, "Updates")).toBe(failed);
    await expect(sheet.getByRole("button", { name: "Check for Update" }).isEnabled()).resolves.toBe(true);
    expect(calls(shell, "install_update_from_manifest")).toHaveLength(0);

    // The failure is the Updates sheet's: the Providers sheet opened later does not show it, nor does the page.
    await page.keyboard.press("Escape");
    await sheet.waitFor({ state: "detached" });
    expect(await page.getByText(failed).count()).toBe(0);
    const providers = await openSheet(page, "ORVEL Core", "Providers");
    await pageQuiet(page, shell);
    expect(await providers.innerText()).not.toContain("Unable to reach update manifest");
    expect(await providers.locator(".error-strip").count()).toBe(0);
    await page.keyboard.press("Escape");
    await providers.waitFor({ state: "detached" });
    // Opened again, the Updates sheet still says why its last check failed.
    await openSheet(page, "Updates", "Updates");
    await expect.poll(() => sheetError(page, "Updates")).toBe(failed);
    await context.close();
  });

  it("installs by hand: the overlay creeps from 8 to 92, then shows the staged package", async () => {
    for (const [theme, storage] of themes) {
      const installed = deferred<IpcAnswer>();
      const { context, page, shell } = await openSettings(
        core({ check_update_manifest: () => ({ value: manifest("0.3.0") }), install_update_from_manifest: () => installed.promise }),
        storage,
        { clock: true },
      );
      const sheet = await openSheet(page, "Updates", "Updates");
      await sheet.getByRole("button", { name: "Install Update" }).click();
      const overlay = page.getByRole("alertdialog", { name: "Installing update" });
      await overlay.waitFor();
      const progress = () => overlay.locator(".update-overlay-progress").textContent();
      await expect(progress()).resolves.toBe("8%");
      await expect(overlay.locator("p").first().textContent()).resolves.toBe("ORVEL OS 0.3.0 is being installed.");
      await expect(overlay.locator(".update-overlay-detail").textContent()).resolves.toBe("Downloading and verifying the ORVEL OS update.");
      await expect(sheet.getByRole("button", { name: "Install Update" }).isDisabled()).resolves.toBe(true);
      const seen: string[] = [];
      for (let tick = 0; tick < 6; tick += 1) {
        await page.clock.runFor(420);
        seen.push((await progress()) ?? "");
      }
      expect(seen).toEqual(["15%", "22%", "29%", "36%", "43%", "47%"]);
      await page.screenshot({ path: screenshotPath(`settings-update-overlay-${theme}.jpg`), animations: "disabled" });
      await page.clock.runFor(420 * 40);
      await expect(progress()).resolves.toBe("92%");
      await page.clock.runFor(420 * 5);
      await expect(progress()).resolves.toBe("92%");

      installed.resolve({ value: { status: "staged", version: "0.3.0", sha256: hash } });
      await expect.poll(() => progress()).toBe("96%");
      await expect(overlay.locator(".update-overlay-detail").textContent()).resolves.toBe("ORVEL OS will restart when installation finishes.");
      await page.clock.runFor(420 * 3);
      await expect(progress()).resolves.toBe("96%");
      await expect(sheet.locator(".settings-verification").textContent()).resolves.toBe(`Update package verified by SHA-256 ${hash}.`);
      // A manual run leaves no automatic-attempt marker.
      await expect(stored(page, "orvel_update_auto_attempt")).resolves.toBe(null);
      expect(calls(shell, "install_update_from_manifest").map((call) => call.args)).toEqual([{ url: "https://www.vaskerune.com/orvel-os-downloads/latest.json" }]);
      await context.close();
    }
  });

  it("stops when the core finds nothing to install, and shows an installer failure", async () => {
    let install: IpcAnswer = { value: { status: "current-installed", version: "0.2.9" } };
    const { context, page, shell } = await openSettings(
      core({ check_update_manifest: () => ({ value: manifest("0.3.0", { url: "https://www.vaskerune.com/orvel-os-downloads/x.exe" }) }), install_update_from_manifest: () => install }),
      { orvel_update_auto_attempt: "0.2.7->0.3.0" },
    );
    const sheet = await openSheet(page, "Updates", "Updates");
    await sheet.getByRole("button", { name: "Install Update" }).click();
    await expect.poll(() => sheetNotice(page, "Updates")).toBe("ORVEL OS is current at 0.2.7.");
    await expect(page.getByRole("alertdialog").count()).resolves.toBe(0);
    await expect(sheet.locator(".settings-facts dd").nth(1).textContent()).resolves.toBe("0.2.9");
    await expect(sheet.locator(".settings-verification").textContent()).resolves.toBe("ORVEL OS is current at 0.2.7.");
    await expect(stored(page, "orvel_update_auto_attempt")).resolves.toBe(null);

    install = { error: "installer SHA-256 mismatch" };
    await sheet.getByRole("button", { name: "Install Update" }).click();
    await expect.poll(() => sheetError(page, "Updates")).toBe("installer SHA-256 mismatch");
    await expect(page.getByRole("alertdialog").count()).resolves.toBe(0);
    await expect(sheet.getByRole("button", { name: "Install Update" }).isEnabled()).resolves.toBe(true);
    expect(calls(shell, "install_update_from_manifest")).toHaveLength(2);
    await context.close();
  });

  it("attempts an automatic install once per version and current version, and words a failure softly", async () => {
    // Already attempted for 0.3.0 from 0.2.7: no second installer call.
    const repeat = await openSettings(core({ check_update_manifest: () => ({ value: manifest("0.3.0") }) }), { orvel_update_auto_enabled: "true", orvel_update_auto_attempt: "0.2.7->0.3.0" });
    await expect.poll(() => calls(repeat.shell, "check_update_manifest").length).toBe(1);
    const sheet = await openSheet(repeat.page, "Updates", "Updates");
    await expect
      .poll(() => sheet.locator(".settings-verification").textContent())
      .toBe("Automatic update for ORVEL OS 0.3.0 was already started from 0.2.7. Use Install Update to retry manually.");
    expect(calls(repeat.shell, "install_update_from_manifest")).toHaveLength(0);
    await expect(sheet.getByRole("switch").isChecked()).resolves.toBe(true);
    await expect(sheet.locator(".settings-switch strong").textContent()).resolves.toBe("enabled");
    await repeat.context.close();

    // A new version: one attempt, its marker stored, and none again after another visit to Settings.
    const fresh = await openSettings(
      core({ check_update_manifest: () => ({ value: manifest("0.3.1") }), install_update_from_manifest: () => ({ value: { status: "staged", version: "0.3.1" } }) }),
      { orvel_update_auto_attempt: "0.2.7->0.3.0", orvel_update_auto_enabled: "true" },
    );
    await expect.poll(() => stored(fresh.page, "orvel_update_auto_attempt")).toBe("0.2.7->0.3.1");
    await fresh.page.getByRole("alertdialog", { name: "Installing update" }).locator(".update-overlay-detail", { hasText: "ORVEL OS will restart when installation finishes." }).waitFor();
    expect(calls(fresh.shell, "install_update_from_manifest")).toHaveLength(1);
    await fresh.context.close();

    // A failing attempt only notices; turning the preference off and on stores it and tries once more.
    const failing = await openSettings(core({ check_update_manifest: () => ({ error: "manifest host unreachable" }) }), { orvel_update_auto_enabled: "true" });
    // It did not happen: shown as a warning, not in the done tone.
    const toned = (where: string) =>
      failing.page.evaluate((selector) => {
        const strip = document.querySelector(selector);
        return strip ? `${strip.getAttribute("data-tone")}: ${strip.querySelector(".strip-text")?.textContent}` : "no notice";
      }, `${where} .notice-strip`);
    await expect.poll(() => toned(".workspace")).toBe("warning: Automatic update check could not complete. Open Settings to try again.");
    await expect(failing.page.locator(".error-strip").count()).resolves.toBe(0);
    const updates = await openSheet(failing.page, "Updates", "Updates");
    await updates.getByRole("switch").uncheck();
    await expect.poll(() => toned('[role="dialog"]')).toBe("done: Automatic update preference disabled.");
    await expect(stored(failing.page, "orvel_update_auto_enabled")).resolves.toBe("false");
    await expect(updates.locator(".settings-switch strong").textContent()).resolves.toBe("disabled");
    await updates.getByLabel("Channel").selectOption("Preview");
    await expect(stored(failing.page, "orvel_update_channel")).resolves.toBe("Preview");
    await updates.getByRole("switch").check();
    await expect(stored(failing.page, "orvel_update_auto_enabled")).resolves.toBe("true");
    await expect.poll(() => calls(failing.shell, "check_update_manifest").length).toBe(2);
    await expect.poll(() => toned('[role="dialog"]')).toBe("warning: Automatic update check could not complete. Open Settings to try again.");
    // The channel does not change the address asked.
    expect(new Set(calls(failing.shell, "check_update_manifest").map((call) => JSON.stringify(call.args)))).toEqual(new Set([JSON.stringify({ url: "https://www.vaskerune.com/orvel-os-downloads/latest.json" })]));
    await failing.context.close();
  });
});

describe("local reset", () => {
  it("starts fresh only on exactly RESET, then re-reads the workspace", async () => {
    for (const [theme, storage] of themes) {
      let snapshot = signedInSnapshot();
      const { context, page, shell } = await openSettings(
        core(
          {
            start_fresh_app: () => {
              snapshot = signedInSnapshot({ receipts: [] });
              return { value: { receiptId: "receipt.reset.1", backupPath, backupSha256: hash, sqliteIntegrity: "ok", cleared: [{ scope: "quarn", rowCount: 12 }] } };
            },
          },
          () => snapshot,
        ),
        storage,
      );
      const sheet = await openSheet(page, "Local reset", "Local reset");
      const field = sheet.getByLabel("Type RESET to confirm");
      const button = sheet.getByRole("button", { name: "Back up and start fresh" });
      await expect(field.getAttribute("autocomplete")).resolves.toBe("off");
      await expect(field.getAttribute("spellcheck")).resolves.toBe("false");
      for (const typed of ["", "reset", "RESET ", " RESET", "RESETS", "Reset"]) {
        await field.fill(typed);
        await expect(button.isDisabled(), JSON.stringify(typed)).resolves.toBe(true);
      }
      await sheet.getByRole("switch", { name: /Also clear Quarn history/ }).check();
      await field.fill("RESET");
      await expect(button.isEnabled()).resolves.toBe(true);
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: screenshotPath(`settings-local-reset-${theme}.jpg`), animations: "disabled" });
      const bootsBefore = calls(shell, "bootstrap_workspace").length;
      await button.click();
      await expect.poll(() => sheetNotice(page, "Local reset")).toBe(`ORVEL OS started fresh. Backup written to ${backupPath}`);
      expect(calls(shell, "start_fresh_app").map((call) => call.args)).toEqual([{ input: { confirm: "RESET", clearQuarn: true, clearMemory: false } }]);
      expect(calls(shell, "bootstrap_workspace").length).toBe(bootsBefore + 1);
      await expect(sheet.locator(".local-reset-result").innerText()).resolves.toBe(`Backup verified and local state cleared.\n${backupPath}`);
      await expect(field.inputValue()).resolves.toBe("");
      await expect(button.isDisabled()).resolves.toBe(true);
      await page.screenshot({ path: screenshotPath(`settings-local-reset-done-${theme}.jpg`), animations: "disabled" });
      await page.keyboard.press("Escape");
      // The re-read workspace replaced the page's.
      await expect(rowValue(page, "Latest receipt")).resolves.toBe("No proof captured yet");
      await context.close();
    }
  });

  it("forgets the Ombrel page's pairing state after starting fresh, and only then", async () => {
    const { context, page, shell } = await openSettings(
      core({
        start_fresh_app: () => ({ value: { receiptId: "receipt.reset.2", backupPath, backupSha256: hash, sqliteIntegrity: "ok", cleared: [] } }),
        read_ombrel_pairing_session: () => ({ value: { session: null, server: {}, pairedDevices: [] } }),
      }),
      { orvel_last_view: "Sync" },
    );
    const rail = (label: string) => page.getByRole("navigation", { name: "Primary navigation" }).getByRole("button", { name: label, exact: true });
    await expect.poll(() => calls(shell, "read_ombrel_pairing_session").length).toBe(1);
    // The page stays mounted across a visit elsewhere.
    await rail("Settings").click();
    await rail("Ombrel").click();
    await rail("Settings").click();
    expect(calls(shell, "read_ombrel_pairing_session")).toHaveLength(1);
    const sheet = await openSheet(page, "Local reset", "Local reset");
    await sheet.getByLabel("Type RESET to confirm").fill("RESET");
    await sheet.getByRole("button", { name: "Back up and start fresh" }).click();
    await sheet.locator(".local-reset-result").waitFor();
    await page.keyboard.press("Escape");
    await rail("Ombrel").click();
    await expect.poll(() => calls(shell, "read_ombrel_pairing_session").length).toBe(2);
    await context.close();
  });

  it("keeps everything when start fresh fails", async () => {
    const { context, page, shell } = await openSettings(core({ start_fresh_app: () => ({ error: "Backup verification failed: integrity_check returned 2 errors" }) }));
    const sheet = await openSheet(page, "Local reset", "Local reset");
    await sheet.getByRole("switch", { name: /Also clear Memory and ORVEL Node records/ }).check();
    await sheet.getByLabel("Type RESET to confirm").fill("RESET");
    const bootsBefore = calls(shell, "bootstrap_workspace").length;
    await sheet.getByRole("button", { name: "Back up and start fresh" }).click();
    await expect.poll(() => sheetError(page, "Local reset")).toBe("Backup verification failed: integrity_check returned 2 errors");
    expect(calls(shell, "start_fresh_app").map((call) => call.args)).toEqual([{ input: { confirm: "RESET", clearQuarn: false, clearMemory: true } }]);
    expect(calls(shell, "bootstrap_workspace").length).toBe(bootsBefore);
    await expect(sheet.getByLabel("Type RESET to confirm").inputValue()).resolves.toBe("RESET");
    await expect(sheet.locator(".local-reset-result").count()).resolves.toBe(0);
    await expect(sheet.getByRole("button", { name: "Back up and start fresh" }).isEnabled()).resolves.toBe(true);
    await context.close();
  });

  it("wipes only on exactly WIPE and restarts 1,600 ms later; a failure returns to idle", async () => {
    for (const [theme, storage] of themes) {
      const { context, page, shell } = await openSettings(
        core({ wipe_everything: () => ({ value: { backupPath } }), restart_app: () => new Promise<IpcAnswer>(() => undefined) }),
        storage,
        { clock: true },
      );
      const sheet = await openSheet(page, "Local reset", "Local reset");
      const field = sheet.getByLabel("Type WIPE to confirm");
      const button = sheet.locator(".local-reset-wipe button");
      for (const typed of ["", "wipe", "WIPE ", " WIPE", "RESET"]) {
        await field.fill(typed);
        await expect(button.isDisabled(), JSON.stringify(typed)).resolves.toBe(true);
      }
      await field.fill("WIPE");
      await expect(button.textContent()).resolves.toBe("Back up and wipe everything");
      await button.click();
      await expect.poll(() => button.textContent()).toBe("Restarting into first-run setup…");
      await expect(button.isDisabled()).resolves.toBe(true);
      await expect(field.inputValue()).resolves.toBe("");
      await expect(sheetNotice(page, "Local reset")).resolves.toBe(`Everything wiped. Backup saved to ${backupPath}. ORVEL OS is restarting into first-run setup…`);
      expect(calls(shell, "wipe_everything").map((call) => call.args)).toEqual([{ input: { confirm: "WIPE" } }]);
      await page.screenshot({ path: screenshotPath(`settings-wipe-restarting-${theme}.jpg`), animations: "disabled" });
      await page.clock.runFor(1500);
      expect(calls(shell, "restart_app")).toHaveLength(0);
      await page.clock.runFor(150);
      await expect.poll(() => calls(shell, "restart_app").length).toBe(1);
      await context.close();
    }

    const { context, page, shell } = await openSettings(core({ wipe_everything: () => ({ error: "Wipe stopped: the backup could not be written" }) }), {}, { clock: true });
    const sheet = await openSheet(page, "Local reset", "Local reset");
    await sheet.getByLabel("Type WIPE to confirm").fill("WIPE");
    await sheet.getByRole("button", { name: "Back up and wipe everything" }).click();
    await expect.poll(() => sheetError(page, "Local reset")).toBe("Wipe stopped: the backup could not be written");
    await expect(sheet.getByRole("button", { name: "Back up and wipe everything" }).isEnabled()).resolves.toBe(true);
    // Past the moment a successful wipe restarts the app.
    await page.clock.runFor(1800);
    await pageQuiet(page, shell);
    expect(calls(shell, "restart_app")).toHaveLength(0);
    await context.close();
  });
});
