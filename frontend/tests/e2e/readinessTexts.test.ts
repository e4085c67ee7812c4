import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { randomBytes } from "node:crypto";
import { existsSync, rmSync } from "node:fs";
import { join } from "node:path";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { launchChromium, screenshotPath } from "../browser/harness";
import {
  binary,
  binaryMissing,
  fakeAccountService,
  freePort,
  ipc,
  required,
  sqlite,
  startAccountService,
  startCore,
  startStrictProvider,
  stopAccountService,
  stopCore,
  stopStrictProvider,
  type RunningAccountService,
  type RunningCore,
  strictProviderServer,
  type RunningStrictProvider,
} from "./core";
import { startElevenLabsStandIn, type ElevenLabsStandIn } from "./elevenLabsStandIn";
import { describeRunInNetworkNamespace, insideNetworkNamespace } from "./pellion";

// What the page says about readiness, read as a user reads it, against the real core: OpenAI
// connected in Settings (the strict OpenAI stand-in), a voice key in the Vault (the ElevenLabs
// stand-in), an OpenRouter key whose service cannot be reached, and then Anthropic in Settings
// (the strict Anthropic stand-in). Every text that tells why Quarn or a lane is off says what is true.
// Inside a fresh network namespace, so nothing leaves the computer.

const sizes = [
  [1920, 1080],
  [1440, 900],
  [1280, 800],
  [1024, 700],
] as const;

const title = "readiness texts against the real core";
const missing = binaryMissing
  ? `the core binary ${binary} does not exist`
  : !existsSync(strictProviderServer)
    ? `${strictProviderServer} does not exist`
    : !existsSync(fakeAccountService)
      ? `${fakeAccountService} does not exist`
      : "";
if (!insideNetworkNamespace) describeRunInNetworkNamespace(title, "tests/e2e/readinessTexts.test.ts", missing, required, { ORVEL_E2E_BINARY: binary });
else describe(title, () => {
  const user = "readiness-e2e@example.test";
  const password = `pw ${randomBytes(9).toString("base64url")}`;
  const voiceKey = `xi-e2e-${randomBytes(12).toString("hex")}`;
  let openai: RunningStrictProvider | undefined;
  let anthropic: RunningStrictProvider | undefined;
  let elevenlabs: ElevenLabsStandIn | undefined;
  let accounts: RunningAccountService | undefined;
  let core: RunningCore | undefined;
  let browser: Browser | undefined;
  let intent: { expectedAccountRef: string; expectedAuthorityRevision: number };

  beforeAll(async () => {
    openai = await startStrictProvider("openai");
    anthropic = await startStrictProvider("anthropic");
    elevenlabs = await startElevenLabsStandIn(voiceKey, () => Buffer.alloc(0));
    accounts = await startAccountService(user, password);
    // Nothing listens on this port: a check of an OpenRouter key cannot reach its service.
    const unreachable = `http://127.0.0.1:${await freePort()}`;
    core = await startCore({
      ORVEL_ACCOUNT_SERVICE_URL: accounts.url,
      ORVEL_OPENAI_BASE_URL: openai.url,
      ORVEL_ANTHROPIC_BASE_URL: anthropic.url,
      ORVEL_OPENROUTER_BASE_URL: unreachable,
      ORVEL_ELEVENLABS_BASE_URL: elevenlabs.url,
      // The maker's own update host: inside this namespace its address cannot be reached, as offline.
      ORVEL_UPDATE_HOST: "vaskerune.com",
    });
    await ipc(core, "sign_in_account", { input: { handle: user, password } });
    await ipc(core, "save_provider_setup", { input: { provider: "OpenAI", method: "api_key", apiKey: `sk-e2e-${randomBytes(12).toString("hex")}` } });
    expect((await ipc(core, "verify_quarn_provider")).ok).toBe(true);
    const [accountRef, revision] = (await sqlite(join(core.workspace, "system", "orvel.db"), "SELECT active_account_ref, authority_revision FROM ombrel_account_authority")).split("|");
    intent = { expectedAccountRef: accountRef, expectedAuthorityRevision: Number(revision) };
    browser = await launchChromium();
  });

  afterAll(async () => {
    await browser?.close();
    if (core) {
      await stopCore(core);
      rmSync(core.folder, { recursive: true, force: true });
    }
    if (accounts) await stopAccountService(accounts);
    for (const provider of [openai, anthropic]) {
      if (!provider) continue;
      expect((await provider.seen()).refusals).toEqual([]);
      await stopStrictProvider(provider);
    }
    await elevenlabs?.close();
  });

  async function openPage(): Promise<{ context: BrowserContext; page: Page; errors: string[] }> {
    const context = await browser!.newContext({ viewport: { width: 1440, height: 900 } });
    const page = await context.newPage();
    const errors: string[] = [];
    page.on("pageerror", (error) => errors.push(error.message));
    await page.goto(core!.url);
    return { context, page, errors };
  }

  const nav = (page: Page, label: string) => page.getByRole("navigation", { name: "Primary navigation" }).getByRole("button", { name: label, exact: true });
  const flat = (text: string) => text.replace(/\s+/g, " ").trim();
  const chip = (page: Page) => page.getByRole("region", { name: "Pellion presence" }).locator(".pellion-model-picker-button");
  // The chip's runtime and model, without the usage badge beside them.
  const chipModel = async (page: Page) => flat(await chip(page).innerText()).replace(/ (CHECKING|NOT REPORTED|\d+% LEFT)$/, "");
  const orbLabel = (page: Page) => page.locator(".voice-orb-label").innerText();

  async function openProviders(page: Page) {
    await nav(page, "Settings").click();
    await page.locator(".settings-row", { hasText: /^ORVEL Core/ }).click();
    const dialog = page.getByRole("dialog", { name: "Providers" });
    await dialog.waitFor();
    return dialog;
  }

  async function shootAtEverySize(page: Page, name: string) {
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      await page.screenshot({ path: screenshotPath(`readiness-${name}-${width}x${height}.jpg`) });
    }
    await page.setViewportSize({ width: 1440, height: 900 });
  }

  async function addVaultKey(page: Page, provider: string, label: string, secret: string) {
    const vault = page.locator(".vault-domain");
    await vault.getByRole("button", { name: "Add a provider key" }).first().click();
    const add = page.getByRole("dialog", { name: "Add credential" });
    await add.getByLabel("Provider").selectOption(provider);
    await add.getByLabel("Friendly label").fill(label);
    await add.getByLabel("API key").fill(secret);
    await add.getByRole("button", { name: "Store securely" }).click();
    await add.waitFor({ state: "detached" });
    return vault.getByRole("article", { name: label });
  }

  // The Vault as the user finds it: open, or locked again after the page was loaded anew.
  async function openVault(page: Page) {
    await nav(page, "Vault").click();
    await vaultUnlocked(page);
  }

  async function vaultUnlocked(page: Page) {
    const unlock = page.getByRole("button", { name: "Unlock this Vault" });
    const open = page.locator(".vault-domain").getByRole("button", { name: "Lock Vault" });
    await unlock.or(open).first().waitFor();
    if (await unlock.isVisible()) await unlock.click();
    await open.waitFor();
  }

  async function deleteVaultKey(page: Page, label: string) {
    const card = page.locator(".vault-domain").getByRole("article", { name: label });
    await card.getByTitle("Delete key and retain a tombstone").click();
    await card.getByRole("button", { name: "Confirm delete" }).click();
    await card.waitFor({ state: "detached" });
  }

  it("keeps Pellion on the model its provider is seated on while an unrelated Vault key comes and goes", async () => {
    const { context, page, errors } = await openPage();
    // Pellion's seat, as the core reports it; no choice is stored on this page.
    const seat = (await ipc(core!, "pellion_native_runtime_options")).find((option: any) => option.id === "provider");
    expect(seat?.ready, JSON.stringify(seat)).toBe(true);
    const seated = flat(`${seat.modelLabel || seat.modelId}`).toUpperCase();
    // The head floats over every route but Messages.
    await nav(page, "Overview").click();
    await expect.poll(() => chipModel(page)).toContain(seated);
    const before = await chipModel(page);

    await openVault(page);
    const voice = await addVaultKey(page, "elevenlabs", "Voice key", voiceKey);
    await voice.getByRole("button", { name: "Verify" }).click();
    await voice.getByText("Verified", { exact: true }).waitFor();
    const search = await addVaultKey(page, "brave-search", "Search key", `bs-${randomBytes(8).toString("hex")}`);
    await search.waitFor();
    // A fresh page resolves the choice anew from what the core now offers.
    await page.reload();
    await nav(page, "Overview").click();
    await expect.poll(() => chipModel(page)).toContain(seated);
    expect(await chipModel(page)).toBe(before);
    expect(await page.evaluate(() => Object.keys(localStorage).filter((key) => key.startsWith("orvel.pellion.execution.v1")))).toEqual([]);

    await openVault(page);
    await deleteVaultKey(page, "Search key");
    await page.reload();
    await nav(page, "Overview").click();
    await expect.poll(() => chipModel(page)).toBe(before);
    expect(errors).toEqual([]);
    await context.close();

    const status = await ipc(core!, "update_voice_settings", { input: { voiceId: "", sttProvider: "elevenLabs", ttsProvider: "systemLocal" } });
    expect(status.sttAvailable, JSON.stringify(status)).toBe(true);
  });

  it("keeps Quarn and the lanes on OpenAI from Settings while an OpenRouter key has not been checked, and names it on the Quarn panel, the lane cards and the Vault once its check failed", async () => {
    await ipc(core!, "unlock_api_vault", { input: intent });
    await ipc(core!, "create_api_vault_entry", {
      input: { ...intent, requestId: "readiness-router-key", provider: "openrouter", friendlyLabel: "Router key", secret: `sk-or-${randomBytes(12).toString("hex")}`, syncPolicy: "desktop-only" },
    });
    const { context, page, errors } = await openPage();

    // A key that was stored and never checked takes nothing from the provider that works.
    await nav(page, "Messages").click();
    await expect.poll(() => orbLabel(page)).toBe("Ready");
    let dialog = await openProviders(page);
    await expect.poll(async () => flat(await dialog.locator(".provider-card").first().innerText())).toContain(
      "OpenAI is live. ORVEL Core is ready across Pellion, Quarn, ORVEL Node, and Overwatch.",
    );
    for (const lane of ["node", "overwatch"]) expect(flat(await dialog.locator(`.lane-card[data-lane=${lane}]`).innerText())).not.toContain("is off");
    await shootAtEverySize(page, "settings-unchecked-key");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });

    // A check that cannot reach the service fails, and says so with its reason.
    await openVault(page);
    const vault = page.locator(".vault-domain");
    const order = page.getByRole("region", { name: "ORVEL Core provider order" });
    const router = vault.getByRole("article", { name: "Router key" });
    await router.getByRole("button", { name: "Verify" }).click();
    await expect.poll(() => vault.locator(".vault-error").count()).toBe(1);
    expect(flat(await vault.locator(".vault-error").innerText())).toContain(
      'Provider verification failed for "Router key": the provider refused the key or could not be reached. Health and quota state were updated without exposing the key.',
    );
    expect(await vault.getByText("Provider verification finished", { exact: false }).count()).toBe(0);
    await router.getByText("Verification failed", { exact: true }).waitFor();
    // A key that was checked has taken over from the Settings provider: while its check fails, Quarn and the lanes wait for it.
    const held = String.raw`The Vault key "Router key" \(OpenRouter\) failed its last check \([^)]+\): the provider refused the key or could not be reached\.`;
    await expect.poll(async () => flat(await order.innerText())).toMatch(
      new RegExp(`Quarn, ORVEL Node, and Overwatch are off\\. ${held} While it is in Vault, Quarn, ORVEL Node, and Overwatch wait for it instead of OpenAI from Settings\\. Verify it again or delete it here\\.$`),
    );
    await shootAtEverySize(page, "vault-failed-verify");

    // The closed orb already says what a tap meets, and so does a fresh page.
    await nav(page, "Messages").click();
    await expect.poll(() => orbLabel(page)).toBe("Blocked");
    await page.locator(".voice-orb").click();
    await expect
      .poll(async () => flat(await page.locator(".voice-feedback").innerText()))
      .toMatch(/Quarn voice waits for (a Vault OpenRouter key|the Vault key "Router key" \(OpenRouter\)), which failed its last check( \([^)]+\))?: the provider refused the key or could not be reached\. Open Vault to verify it again or delete it\./);
    await page.reload();
    await expect.poll(() => orbLabel(page)).toBe("Blocked");
    await shootAtEverySize(page, "orb-held");

    dialog = await openProviders(page);
    const quarn = dialog.locator("#quarn-settings");
    await expect.poll(async () => flat(await quarn.getByRole("region", { name: "Response model" }).innerText())).toMatch(
      new RegExp(`Quarn is off\\. ${held} While it is in Vault, Quarn waits for it instead of OpenAI from Settings\\. Open Vault to verify it again or delete it\\.`),
    );
    for (const [lane, name] of [["node", "ORVEL Node"], ["overwatch", "Overwatch"]]) {
      const card = dialog.locator(`.lane-card[data-lane=${lane}]`);
      await expect.poll(async () => flat(await card.innerText())).toMatch(new RegExp(`${name} is off\\. ${held}`));
      expect(await card.innerText()).not.toContain("Open Settings");
      expect(await card.getByRole("button", { name: "Open Vault" }).count()).toBe(1);
    }
    await expect.poll(async () => flat(await dialog.locator(".provider-card").first().innerText())).toMatch(
      new RegExp(`OpenAI is live\\. ORVEL Core is ready for Pellion\\. Quarn, ORVEL Node, and Overwatch are off\\. ${held}`),
    );
    await shootAtEverySize(page, "settings-vault-hold");
    await dialog.locator(".lane-card[data-lane=node]").scrollIntoViewIfNeeded();
    await shootAtEverySize(page, "settings-lanes-hold");

    // The panel's own way to the Vault; deleted there, the key gives Quarn back to the Settings provider.
    await quarn.getByRole("region", { name: "Response model" }).getByRole("button", { name: "Open Vault" }).click();
    await dialog.waitFor({ state: "detached" });
    await vaultUnlocked(page);
    await deleteVaultKey(page, "Router key");
    await nav(page, "Messages").click();
    await expect.poll(() => orbLabel(page)).toBe("Ready");
    await page.reload();
    await expect.poll(() => orbLabel(page)).toBe("Ready");
    expect(errors).toEqual([]);
    await context.close();
  });

  it("with Anthropic verified in Settings, says neither Pellion nor Quarn nor the lanes run on it, and Pellion refuses as said", async () => {
    await ipc(core!, "save_provider_setup", { input: { provider: "Anthropic", method: "api_key", apiKey: `sk-ant-e2e-${randomBytes(12).toString("hex")}` } });
    const { context, page, errors } = await openPage();
    const dialog = await openProviders(page);
    await dialog.getByRole("button", { name: "Verify provider" }).click();
    const notice = dialog.getByText(/^Provider live verification succeeded against /);
    await notice.waitFor();
    const onlyCoreRoutes = "Pellion, Quarn, ORVEL Node, and Overwatch run only on OpenAI, OpenRouter, or Grok / xAI: connect one here or add a verified key in Vault.";
    // Once Quarn and the lanes are read, the check's notice says who runs.
    await expect.poll(async () => flat(await notice.innerText())).toMatch(new RegExp(`usable models\\. ${onlyCoreRoutes.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&")}$`));
    await expect.poll(async () => flat(await dialog.locator(".provider-card").first().innerText())).toContain(`Anthropic answered its live check, but ORVEL Core cannot run on it. ${onlyCoreRoutes}`);
    expect(await dialog.locator(".provider-card").first().innerText()).not.toContain("is live");
    // What the card says is what the core does: Pellion's direct route is not ready, and a turn on it is refused.
    const runtimes: { id: string; ready: boolean; state: string; detail: string }[] = await ipc(core!, "pellion_native_runtime_options");
    expect(runtimes.find((option) => option.id === "provider")).toMatchObject({
      ready: false,
      state: "not-configured",
      detail: "Pellion needs a connected AI provider. Open Settings to connect and verify one.",
    });
    await expect.poll(async () => flat(await dialog.locator("#quarn-settings").innerText())).toContain("Quarn runs only on OpenAI, OpenRouter, or Grok / xAI");
    // The lane cards say it as the sheet does, not that nothing is connected; so does the core's own text.
    for (const [lane, name] of [["node", "ORVEL Node"], ["overwatch", "Overwatch"]]) {
      const card = dialog.locator(`.lane-card[data-lane=${lane}]`);
      await expect.poll(async () => flat(await card.innerText())).toContain(`${name} runs only on OpenAI, OpenRouter, or Grok / xAI: connect one here or add a verified key in Vault.`);
      expect(await card.innerText()).not.toContain("has no connected execution provider");
    }
    const lanes = await ipc(core!, "read_native_lanes_snapshot");
    expect(lanes.overwatch.readinessMessage).toBe(
      "Overwatch runs only on OpenAI, OpenRouter, or Grok / xAI; Anthropic from Settings is not one of them. Connect one in Settings or add a verified key in Vault.",
    );
    await shootAtEverySize(page, "settings-anthropic");
    await dialog.locator(".lane-card[data-lane=node]").scrollIntoViewIfNeeded();
    await shootAtEverySize(page, "settings-anthropic-lanes");
    await page.keyboard.press("Escape");

    await openVault(page);
    const order = page.getByRole("region", { name: "ORVEL Core provider order" });
    await expect.poll(async () => flat(await order.innerText())).toContain(
      "Pellion, Quarn, ORVEL Node, and Overwatch run only on OpenAI, OpenRouter, or Grok / xAI: add a verified key here or connect one in Settings.",
    );
    expect(await order.innerText()).not.toContain("No verified local provider is available to ORVEL Core.");
    await shootAtEverySize(page, "vault-anthropic");

    await nav(page, "Messages").click();
    await expect.poll(() => orbLabel(page)).toBe("Blocked");
    await page.locator(".voice-orb").click();
    const feedback = flat(await page.locator(".voice-feedback").innerText());
    expect(feedback).toContain("Quarn voice needs OpenAI, OpenRouter, or Grok / xAI: connect one in Settings or add a verified key in Vault.");
    expect(feedback).not.toContain("is connected and verified");

    // The update source is the manifest's host: the update host's "www." form.
    await nav(page, "Settings").click();
    await page.locator(".settings-row", { hasText: /^Updates/ }).click();
    const updates = page.getByRole("dialog", { name: "Updates" });
    await updates.waitFor();
    expect(flat(await updates.innerText())).toContain("Source www.vaskerune.com");
    await shootAtEverySize(page, "updates-sheet");

    // Offline, the check fails in one sentence: the address and the reason once.
    await updates.getByRole("button", { name: "Check for Update" }).click();
    const failure = updates.locator(".error-strip .strip-text");
    await failure.waitFor();
    const said = flat(await failure.innerText());
    expect(said).toMatch(/^Unable to reach update manifest at https:\/\/www\.vaskerune\.com\/orvel-os-downloads\/latest\.json: [^;]+\.$/);
    for (const once of ["Unable to reach", "https://", "vaskerune.com/"]) expect(said.split(once).length - 1, said).toBe(1);
    expect(said).not.toContain("curl");
    await shootAtEverySize(page, "updates-offline");
    // The Providers sheet opened later does not show it.
    await page.keyboard.press("Escape");
    await updates.waitFor({ state: "detached" });
    const providers = await openProviders(page);
    await providers.locator(".provider-card").first().waitFor();
    expect(await providers.innerText()).not.toContain("update manifest");
    expect(await page.getByText("Unable to reach update manifest").count()).toBe(0);
    await page.keyboard.press("Escape");
    expect(errors).toEqual([]);
    await context.close();
  });
});
