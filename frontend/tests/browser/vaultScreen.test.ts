import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { openPage, pageQuiet, screenshotPath, signedInShellAnswer, signedInSnapshot, type IpcAnswer } from "./harness";
import { staticPageSuite } from "./suite";

const suite = staticPageSuite();

const themes = [
  ["orvel-dark", {}],
  ["orvel-light", { orvel_theme: "orvel-light" }],
] as const;

const providerSecret = "sk-live-ABCDEF0123456789";
const mintedSecret = "orvel_ak_7f3c9e1b2a4d";

function entry(overrides: Record<string, unknown> = {}) {
  return {
    entryId: "vault.entry.0001", revision: 2, providerId: "openai", providerLabel: "OpenAI", friendlyLabel: "Production OpenAI", credentialKind: "api_key",
    status: "active", isDefault: true, priority: 10, syncPolicy: "local-device-only", deviceAvailability: "local", quotaState: "available", healthState: "verified",
    capabilities: ["chat.completions", "speechToText"], source: "local",
    ...overrides,
  };
}

function fullVault(accountRef = "account.12") {
  return {
    accountRef,
    localEntries: [
      entry(),
      entry({ entryId: "vault.entry.0002-with-a-rather-long-identifier", friendlyLabel: "Backup router", providerId: "openrouter", providerLabel: "OpenRouter", isDefault: false, priority: 30, healthState: "degraded", quotaState: "limited", syncPolicy: "mobile-only" }),
      entry({ entryId: "vault.entry.0003", friendlyLabel: "Old voice key", providerId: "elevenlabs", providerLabel: "ElevenLabs", isDefault: false, status: "cleanup_pending" }),
    ],
    remoteMetadata: [
      { deviceId: "device.phone.7", entryId: "vault.entry.remote.1", friendlyLabel: "Phone Deepgram", providerLabel: "Deepgram", syncPolicy: "shared-metadata", status: "active", healthState: "verified", source: "remote-metadata" },
    ],
    legacyCandidates: [{ quarantineId: "quarantine.1", providerLabel: "Anthropic", ownership: "this-account-unclaimed" }],
    receipts: [{ receiptId: "vault.receipt.1", action: "entry.create", result: "stored", detailCode: "secure_store_written", occurredAt: "2026-12-16T10:00:00Z" }],
    cleanupPendingCount: 1,
  };
}

function emptyVault(accountRef = "account.12") {
  return { accountRef, localEntries: [], remoteMetadata: [], legacyCandidates: [], receipts: [], cleanupPendingCount: 0 };
}

function keyList(accountRef = "account.12", keys: unknown[] = [{ keyId: "node-key.1", agentId: "hermes-studio", label: "Hermes studio", state: "active", scopes: ["node:read", "node:write", "node:health"], lastUsedAt: null, revision: 1 }]) {
  return { accountRef, keys, receipts: [] };
}

type Handler = (input: Record<string, unknown>) => IpcAnswer | Promise<IpcAnswer>;

interface FakeVault {
  unlocked: boolean;
  vault: ReturnType<typeof fullVault> | ReturnType<typeof emptyVault>;
  keys: ReturnType<typeof keyList>;
}

const lockFree = ["read_api_vault_lock_state", "unlock_api_vault", "lock_api_vault", "reveal_api_vault_entry"];

// A small stand-in for the core's vault: every call must carry the signed-in account's binding, and a locked
// vault refuses to manage or reveal with the core's codes.
function core(state: FakeVault, overrides: Record<string, Handler> = {}, snapshot: () => unknown = signedInSnapshot) {
  return (command: string, args: Record<string, unknown> | null): IpcAnswer | Promise<IpcAnswer> => {
    const shell = signedInShellAnswer(command, snapshot);
    if (shell) return shell;
    const input = (args?.input ?? {}) as Record<string, unknown>;
    if (overrides[command]) return overrides[command](input);
    const account = (snapshot() as { account: { accountId: number; authorityRevision: number } }).account;
    if (input.expectedAccountRef !== `account.${account.accountId}` || input.expectedAuthorityRevision !== account.authorityRevision) {
      return { error: "account_authority_changed: retry under the current account" };
    }
    if (!state.unlocked && command === "reveal_api_vault_entry") return { error: "vault_locked_unlock_to_reveal" };
    if (!state.unlocked && !lockFree.includes(command)) return { error: "vault_locked_unlock_to_manage" };
    switch (command) {
      case "read_api_vault_lock_state":
        return { value: { unlocked: state.unlocked } };
      case "unlock_api_vault":
        state.unlocked = true;
        return { value: { unlocked: true } };
      case "lock_api_vault":
        state.unlocked = false;
        return { value: null };
      case "read_api_vault":
        return { value: state.vault };
      case "list_node_agent_keys":
        return { value: state.keys };
      case "reveal_api_vault_entry":
        return { value: { entryId: input.entryId, value: providerSecret } };
      case "create_api_vault_entry":
      case "update_api_vault_entry":
      case "verify_api_vault_entry":
      case "select_api_vault_entry":
      case "delete_api_vault_entry":
      case "retry_api_vault_cleanup":
      case "claim_api_vault_legacy_entry":
        return { value: { snapshot: state.vault } };
      case "mint_node_agent_key":
        state.keys = keyList("account.12", [...state.keys.keys, { keyId: "node-key.2", agentId: input.agentId, label: input.label, state: "active", scopes: input.scopes, lastUsedAt: null, revision: 1 }]);
        return { value: { revealedKey: mintedSecret } };
      default:
        return { error: `unknown command ${command}` };
    }
  };
}

async function openVault(ipc: ReturnType<typeof core>, storage: Record<string, string> = {}, options: { pausedClock?: boolean; viewport?: { width: number; height: number } } = {}) {
  const opened = await openPage(suite.browser, suite.server.origin, { ipc, viewport: options.viewport, storage: { orvel_last_view: "Vault", ...storage } });
  await opened.context.grantPermissions(["clipboard-read", "clipboard-write"]);
  if (options.pausedClock) {
    await opened.page.clock.install({ time: new Date("2026-12-16T09:00:00Z") });
    await opened.page.clock.pauseAt(new Date("2026-12-16T09:00:01Z"));
  }
  await opened.page.goto("/");
  return opened;
}

const vaultText = (page: Page) => page.locator(".vault-domain").innerText();
const inputs = (calls: { command: string; args: Record<string, unknown> | null }[], command: string) =>
  calls.filter((call) => call.command === command).map((call) => call.args?.input as Record<string, unknown>);

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((done) => (resolve = done));
  return { promise, resolve };
}

describe("Vault screen", () => {
  it("goes through checking, error, locked, empty and full in both themes", async () => {
    for (const [theme, storage] of themes) {
      const gate = deferred<void>();
      let lockReads = 0;
      const state: FakeVault = { unlocked: false, vault: emptyVault(), keys: keyList("account.12", []) };
      const { page, shell, context } = await openVault(
        core(state, {
          read_api_vault_lock_state: async () => {
            lockReads += 1;
            if (lockReads === 1) {
              await gate.promise;
              return { error: "Secure credential store unavailable" };
            }
            return { value: { unlocked: state.unlocked } };
          },
        }),
        storage,
      );
      await expect.poll(() => vaultText(page)).toContain("Checking your account-owned Vault lock…");
      await page.screenshot({ path: screenshotPath(`vault-checking-${theme}.jpg`), animations: "disabled" });
      gate.resolve();
      await expect.poll(() => vaultText(page)).toContain("Secure credential store unavailable");
      await page.screenshot({ path: screenshotPath(`vault-error-${theme}.jpg`), animations: "disabled" });
      await page.getByRole("button", { name: "Retry" }).click();
      await expect.poll(() => vaultText(page)).toContain("Vault locked");
      expect(await vaultText(page)).toContain("Account binding is the gate on this desktop.");
      await page.screenshot({ path: screenshotPath(`vault-locked-${theme}.jpg`), animations: "disabled" });
      // Nothing but the lock state is read while locked.
      expect(shell.calls.filter((call) => call.command === "read_api_vault")).toHaveLength(0);

      await page.getByRole("button", { name: "Unlock this Vault" }).click();
      await expect.poll(() => vaultText(page)).toContain("Your Vault is ready");
      const empty = await vaultText(page);
      for (const hidden of ["Trusted devices", "Legacy recovery", "ORVEL Core provider order", "Recent activity"]) expect(empty).not.toContain(hidden);
      await page.screenshot({ path: screenshotPath(`vault-empty-${theme}.jpg`), animations: "disabled" });

      state.vault = fullVault();
      state.keys = keyList();
      await page.getByRole("button", { name: "Refresh" }).click();
      await expect.poll(() => vaultText(page)).toContain("3 secure entries");
      const full = await vaultText(page);
      for (const shown of [
        "1 cleanup pending", "First choice", "Priority 30", "Verification failed", "Limited", "Mobile devices only", "Secure-storage cleanup did not finish.",
        "Phone Deepgram", "Deepgram · reference only", "Previously linked to this account", "Hermes studio", "hermes-studio · ORVEL Node agent", "1 active", "Never",
        "Chat completions, Speech to text", "Entry create",
      ]) {
        expect(full).toContain(shown);
      }
      // Only the verified local default of a routable provider is offered to the core.
      const route = await page.getByRole("region", { name: "ORVEL Core provider order" }).innerText();
      expect(route).toContain("Production OpenAI");
      expect(route).not.toContain("Backup router");
      // Technical details sit in a closed disclosure.
      expect(await page.locator(".vault-domain").textContent()).toContain("vault.entry.0002-with-…entifier");
      expect(full).not.toContain(providerSecret);
      await page.screenshot({ path: screenshotPath(`vault-full-${theme}.jpg`), animations: "disabled", fullPage: true });

      await page.getByRole("button", { name: "Lock Vault" }).click();
      await expect.poll(() => vaultText(page)).toContain("Vault locked. Provider features can still use approved local keys without revealing them here.");
      expect(await vaultText(page)).not.toContain("Production OpenAI");
      // Unlocked again, the open Vault no longer says it is locked.
      await page.getByRole("button", { name: "Unlock this Vault" }).click();
      await expect.poll(() => vaultText(page)).toContain("3 secure entries");
      expect(await vaultText(page)).not.toContain("Vault locked");
      expect(await page.locator(".vault-notice").count()).toBe(0);
      await context.close();
    }
  });

  it("draws a Vault of many keys a page of cards at a time, reaching every card by scrolling and keyboard", async () => {
    const many = Array.from({ length: 45 }, (_, index) =>
      entry({ entryId: `vault.entry.${String(index).padStart(4, "0")}`, friendlyLabel: `Key ${index}`, isDefault: index === 0, priority: 10 + index }),
    );
    const state: FakeVault = { unlocked: true, vault: { ...emptyVault(), localEntries: many }, keys: keyList() };
    const { page, context } = await openVault(core(state), {}, { viewport: { width: 1280, height: 800 } });
    const desktop = page.getByRole("region", { name: "This desktop" });
    const labels = () => desktop.locator(":scope > .vault-card strong").allTextContents();
    const names = (from: number, to: number) => many.slice(from, to).map((row) => row.friendlyLabel);
    await expect.poll(labels).toEqual(names(0, 20));
    expect(await desktop.locator("h3").innerText()).toContain("45");
    expect(await page.getByRole("region", { name: "Agent Keys" }).innerText()).toContain("Hermes studio");
    const more = desktop.getByRole("button", { name: /Show more/ });
    await expect(more.textContent()).resolves.toContain("25 more");

    // Tab from the last drawn card's last button goes on to the first added card's first button.
    await page.getByRole("article", { name: "Key 19" }).getByRole("button", { name: "Delete" }).focus();
    await page.keyboard.press("Tab");
    await expect.poll(() => page.evaluate(() => document.activeElement?.closest(".vault-card")?.getAttribute("aria-label") ?? null)).toBe("Key 20");
    await expect.poll(labels).toEqual(names(0, 40));

    // Scrolling to the end draws the rest.
    for (let round = 0; round < 10 && (await labels()).length < many.length; round += 1) {
      await page.locator(".workspace-scroller").evaluate((scroller) => (scroller.scrollTop = scroller.scrollHeight));
      await page.waitForTimeout(100);
    }
    await expect.poll(labels).toEqual(names(0, 45));
    expect(await desktop.getByRole("button", { name: /Show more/ }).count()).toBe(0);
    await context.close();
  });

  it("shows the locked Vault, never the refusal's code, when the Vault was locked meanwhile", async () => {
    // Locked by another window, or by a core that started again, while this screen still shows the open Vault.
    const actions: [string, string][] = [
      ["Verify", "vault_locked_unlock_to_manage"],
      ["Reveal for 20 seconds", "vault_locked_unlock_to_reveal"],
    ];
    const state: FakeVault = { unlocked: true, vault: fullVault(), keys: keyList() };
    const { page, context } = await openVault(core(state));
    for (const [action, code] of actions) {
      const card = page.getByRole("article", { name: "Production OpenAI" });
      await card.waitFor();
      state.unlocked = false;
      await card.getByRole("button", { name: action }).click();
      await expect.poll(() => page.locator(".vault-domain h2").innerText()).toBe("Vault locked");
      const text = await vaultText(page);
      expect(text).toContain("Your provider keys stay encrypted in this desktop's secure credential store.");
      expect(text).not.toContain(code);
      expect(text).not.toContain("Production OpenAI");
      expect(await page.locator(".vault-error").count()).toBe(0);
      await page.getByRole("button", { name: "Unlock this Vault" }).click();
      await expect.poll(() => vaultText(page)).toContain("3 secure entries");
    }
    expect(await vaultText(page)).not.toContain(providerSecret);
    await context.close();
  });

  it("shows the preview's refusal as a pointer to the installed app", async () => {
    const { page, context } = await openVault(core({ unlocked: false, vault: emptyVault(), keys: keyList() }, {
      read_api_vault_lock_state: () => ({ error: "Unsupported mock command: read_api_vault_lock_state" }),
    }));
    await expect.poll(() => vaultText(page)).toContain("Open the installed ORVEL OS app to manage Vault securely.");
    await context.close();
  });

  it("hides a revealed key after 20 seconds and after Copy", async () => {
    // A paused clock: only runFor moves the page's timers.
    const { page, context } = await openVault(core({ unlocked: true, vault: fullVault(), keys: keyList() }), {}, { pausedClock: true });
    const card = page.getByRole("article", { name: "Production OpenAI" });
    await card.getByRole("button", { name: "Reveal for 20 seconds" }).click();
    await expect.poll(() => card.innerText()).toContain(providerSecret);
    await page.clock.runFor(19_900);
    expect(await card.innerText()).toContain(providerSecret);
    await page.clock.runFor(200);
    await expect.poll(() => card.innerText()).not.toContain(providerSecret);
    expect(await page.content()).not.toContain(providerSecret);

    await card.getByRole("button", { name: "Reveal for 20 seconds" }).click();
    await card.getByRole("button", { name: "Copy" }).click();
    await expect.poll(() => vaultText(page)).toContain("Key copied. It has been hidden again; clear the clipboard when you finish pasting it.");
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(providerSecret);
    expect(await page.content()).not.toContain(providerSecret);
    await context.close();
  });

  it("empties the key field before the create call and keeps only the priority afterwards", async () => {
    const seenDuringCall: { field: string | null; dialogOpen: boolean }[] = [];
    let page!: Page;
    const state: FakeVault = { unlocked: true, vault: fullVault(), keys: keyList() };
    const opened = await openVault(
      core(state, {
        create_api_vault_entry: async () => {
          seenDuringCall.push(
            await page.evaluate(() => ({
              field: (document.querySelector(".ui-modal-sheet input[type=password]") as HTMLInputElement | null)?.value ?? null,
              dialogOpen: document.querySelector(".ui-modal-sheet") !== null,
            })),
          );
          return { error: "vault_provider_auto_detection_failed_choose_provider" };
        },
      }),
    );
    page = opened.page;
    await page.getByRole("button", { name: "Add a provider key" }).click();
    const dialog = page.getByRole("dialog", { name: "Add credential" });
    const store = dialog.getByRole("button", { name: "Store securely" });
    await dialog.getByLabel("Friendly label").fill("Staging OpenAI");
    expect(await store.isDisabled()).toBe(true);
    await dialog.getByLabel("API key").fill("sk-staging-999");
    await dialog.getByLabel("Fallback priority").fill("42");
    await dialog.getByLabel("Sync policy").selectOption("desktop-only");
    // The first choice detects the provider from the key: no provider is sent.
    const provider = dialog.getByLabel("Provider");
    expect(await provider.inputValue()).toBe("");
    expect(await provider.evaluate((select) => (select as HTMLSelectElement).selectedOptions[0]?.textContent)).toBe("Detect from key");
    await store.click();
    // The refusal reads in words, with its code beside them.
    await expect.poll(() => vaultText(page)).toContain(
      "The provider could not be detected from this key. Choose the provider, then store the key again. (vault_provider_auto_detection_failed_choose_provider)",
    );
    expect(seenDuringCall).toEqual([{ field: "", dialogOpen: true }]);
    expect(inputs(opened.shell.calls, "create_api_vault_entry")).toEqual([
      expect.objectContaining({ provider: null, friendlyLabel: "Staging OpenAI", secret: "sk-staging-999", priority: 42, isDefault: false, syncPolicy: "desktop-only", expectedAccountRef: "account.12", expectedAuthorityRevision: 3 }),
    ]);
    expect(String(inputs(opened.shell.calls, "create_api_vault_entry")[0].requestId)).toMatch(/^request\.vault\.create\.[0-9a-f]{32}$/);
    // The failed call still closes the dialog; reopening starts blank apart from the priority.
    expect(await page.locator(".ui-modal-sheet").count()).toBe(0);
    await page.getByRole("button", { name: "Add a provider key" }).click();
    expect(await dialog.getByLabel("Friendly label").inputValue()).toBe("");
    expect(await dialog.getByLabel("API key").inputValue()).toBe("");
    expect(await dialog.getByLabel("Fallback priority").inputValue()).toBe("42");
    expect(await dialog.getByLabel("Sync policy").inputValue()).toBe("local-device-only");
    expect(await dialog.getByLabel("Provider").inputValue()).toBe("");
    await opened.context.close();
  });

  it("replaces the last answer with the new one: a refusal after a stored key, and a stored key after a refusal", async () => {
    const answers: IpcAnswer[] = [];
    const state: FakeVault = { unlocked: true, vault: fullVault(), keys: keyList() };
    const opened = await openVault(core(state, { create_api_vault_entry: () => answers.shift()! }));
    const { page } = opened;
    const stored = "Credential stored in this desktop's secure credential store. Verify it before ORVEL Core can use it.";
    const refused = "The provider could not be detected from this key. Choose the provider, then store the key again.";
    const storeKey = async () => {
      await page.getByRole("button", { name: "Add a provider key" }).click();
      const dialog = page.getByRole("dialog", { name: "Add credential" });
      await dialog.getByLabel("Friendly label").fill("Staging");
      await dialog.getByLabel("API key").fill("sk-staging-999");
      await dialog.getByRole("button", { name: "Store securely" }).click();
      await dialog.waitFor({ state: "detached" });
    };
    answers.push({ value: { snapshot: state.vault } }, { error: "vault_provider_auto_detection_failed_choose_provider" }, { value: { snapshot: state.vault } });
    await storeKey();
    await expect.poll(() => vaultText(page)).toContain(stored);
    await storeKey();
    await expect.poll(() => vaultText(page)).toContain(refused);
    expect(await vaultText(page)).not.toContain(stored);
    await storeKey();
    await expect.poll(() => vaultText(page)).toContain(stored);
    expect(await vaultText(page)).not.toContain(refused);
    await opened.context.close();
  });

  it("saves a mobile-only entry's edit as this device only and claims a legacy entry with the fixed terms", async () => {
    const { page, shell, context } = await openVault(core({ unlocked: true, vault: fullVault(), keys: keyList() }));
    await page.getByRole("article", { name: "Backup router" }).getByRole("button", { name: "Edit" }).click();
    const dialog = page.getByRole("dialog", { name: "Edit Backup router" });
    await dialog.getByLabel("Friendly label").fill("Backup OpenRouter");
    await dialog.getByRole("button", { name: "Save metadata" }).click();
    await expect.poll(() => vaultText(page)).toContain("Vault metadata updated. The protected value was not read or rewritten.");
    expect(inputs(shell.calls, "update_api_vault_entry")).toEqual([
      expect.objectContaining({ entryId: "vault.entry.0002-with-a-rather-long-identifier", expectedRevision: 2, friendlyLabel: "Backup OpenRouter", priority: 30, isDefault: false, syncPolicy: "local-device-only" }),
    ]);

    await page.getByRole("button", { name: "Review claim" }).click();
    await page.getByRole("button", { name: "I recognize it — claim" }).click();
    await expect.poll(() => vaultText(page)).toContain("Legacy provider claimed by the active account.");
    expect(inputs(shell.calls, "claim_api_vault_legacy_entry")).toEqual([
      expect.objectContaining({ quarantineId: "quarantine.1", userConfirmed: true, friendlyLabel: "Imported Anthropic", priority: 20, isDefault: false, syncPolicy: "desktop-only" }),
    ]);

    const card = page.getByRole("article", { name: "Production OpenAI" });
    await card.getByRole("button", { name: "Delete" }).click();
    await card.getByRole("button", { name: "Confirm delete" }).click();
    await expect.poll(() => vaultText(page)).toContain("Deletion recorded.");
    expect(inputs(shell.calls, "delete_api_vault_entry")).toEqual([expect.objectContaining({ entryId: "vault.entry.0001", expectedRevision: 2 })]);
    await context.close();
  });

  it("mints for Hermes on box #2 under the id hermes-on-box-2 and shows the key once", async () => {
    const state: FakeVault = { unlocked: true, vault: fullVault(), keys: keyList() };
    const { page, shell, context } = await openVault(core(state));
    await page.getByRole("button", { name: "Mint an Agent Key" }).click();
    const dialog = page.getByRole("dialog", { name: "Mint an Agent Key" });
    await dialog.getByLabel("Agent name").fill("  Hermes on box #2 ");
    expect(await dialog.getByRole("button", { name: "Mint key" }).isDisabled()).toBe(true);
    await dialog.getByLabel("I understand this key grants access").check();
    await dialog.getByRole("button", { name: "Mint key" }).click();
    const reveal = page.getByRole("alertdialog", { name: "Hermes on box #2 Agent Key" });
    await expect.poll(() => reveal.innerText()).toContain(mintedSecret);
    expect(inputs(shell.calls, "mint_node_agent_key")).toEqual([
      expect.objectContaining({ agentId: "hermes-on-box-2", label: "Hermes on box #2", scopes: ["node:read", "node:write", "node:health"] }),
    ]);
    // The list is read again after the mint.
    await expect.poll(() => vaultText(page)).toContain("2 active");
    await reveal.getByRole("button", { name: "I stored it — close" }).click();
    await expect.poll(() => page.content()).not.toContain(mintedSecret);
    expect(await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }))).not.toContain(mintedSecret);
    await context.close();
  });

  it("keeps the last good state when a refresh answers for another account or fails", async () => {
    const state: FakeVault = { unlocked: true, vault: fullVault(), keys: keyList() };
    const { page, shell, context } = await openVault(core(state));
    await expect.poll(() => vaultText(page)).toContain("3 secure entries");
    state.vault = { ...emptyVault("account.99") };
    state.keys = keyList("account.99", []);
    await page.getByRole("button", { name: "Refresh" }).click();
    await expect.poll(() => shell.calls.filter((call) => call.command === "list_node_agent_keys").length).toBe(2);
    await expect.poll(() => page.getByRole("button", { name: "Refresh" }).isEnabled()).toBe(true);
    expect(await vaultText(page)).toContain("3 secure entries");
    expect(await vaultText(page)).toContain("Hermes studio");

    state.keys = keyList();
    const card = page.getByRole("article", { name: "Hermes studio" });
    await card.getByRole("button", { name: "Revoke" }).click();
    await card.getByRole("button", { name: "Confirm revoke" }).click();
    await expect.poll(() => vaultText(page)).toContain("unknown command revoke_node_agent_key");
    expect(await vaultText(page)).toContain("Hermes studio");
    await context.close();
  });

  it("drops a read that was in flight when the account changed", async () => {
    let snapshot = signedInSnapshot();
    const held = deferred<void>();
    let reads = 0;
    const state: FakeVault = { unlocked: true, vault: fullVault(), keys: keyList() };
    const { page, shell, context } = await openVault(
      core(
        state,
        {
          read_api_vault: async (input) => {
            reads += 1;
            if (input.expectedAccountRef === "account.12") {
              await held.promise;
              return { error: "late failure for the old account" };
            }
            return { value: { ...emptyVault("account.13"), receipts: [{ receiptId: "r13", action: "vault.unlock", result: "ok", detailCode: "account_13", occurredAt: "2026-12-16T11:00:00Z" }] } };
          },
          list_node_agent_keys: (input) => ({ value: keyList(String(input.expectedAccountRef), input.expectedAccountRef === "account.13" ? [{ keyId: "k13", agentId: "ada-13", label: "Account 13 agent", state: "active", scopes: [], lastUsedAt: null, revision: 1 }] : []) }),
        },
        () => snapshot,
      ),
    );
    await expect.poll(() => reads).toBe(1);
    snapshot = signedInSnapshot({ account: { signedIn: true, accountId: 13, status: "active", email: "grace@example.org", displayName: "Grace Hopper", authorityRevision: 1 } });
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.getByRole("button", { name: "Refresh workspace" }).click();
    await page.getByRole("button", { name: "Vault", exact: true }).click();
    await expect.poll(() => vaultText(page)).toContain("Account 13 agent");
    held.resolve();
    await pageQuiet(page, shell);
    const text = await vaultText(page);
    expect(text).not.toContain("late failure for the old account");
    expect(text).not.toContain("Production OpenAI");
    await context.close();
  });
});
