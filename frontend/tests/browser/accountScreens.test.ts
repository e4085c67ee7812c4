import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { openPage, screenshotPath, signedInSnapshot, type IpcAnswer, type IpcHandler } from "./harness";
import { staticPageSuite } from "./suite";

const suite = staticPageSuite();

type Args = Record<string, unknown> | null;
type Answer = IpcAnswer | Promise<IpcAnswer>;

function snapshotWith(provider: Record<string, unknown>, account: Record<string, unknown> = {}) {
  const base = signedInSnapshot();
  return {
    ...base,
    account: { ...base.account, ...account },
    provider: {
      configured: false,
      provider: "",
      method: "",
      ownerAccountId: 12,
      credentialRef: null,
      oauthAuthUrl: null,
      oauthRedirectUri: null,
      oauthScopes: [],
      oauthError: null,
      oauthListenerReady: false,
      status: "not_configured",
      assistantAvailable: false,
      stateRevision: 1,
      updatedAt: "2026-12-16T10:00:00Z",
      ...provider,
    },
  };
}

const signedOut = () => snapshotWith({}, { signedIn: false, accountId: null, status: "signed_out", email: "", displayName: "" });

const openAiPending = (extra: Record<string, unknown> = {}) =>
  snapshotWith({
    provider: "OpenAI",
    method: "oauth",
    status: "oauth_pending",
    credentialRef: "account:12:provider:openai:oauth-pending:s1",
    oauthAuthUrl: "https://auth.openai.com/oauth/authorize?state=s1",
    oauthRedirectUri: "http://localhost:1455/auth/callback",
    oauthScopes: ["openid", "profile", "email", "offline_access"],
    ...extra,
  });

const grokPending = () =>
  snapshotWith({
    provider: "Grok / xAI",
    method: "oauth",
    status: "oauth_pending",
    credentialRef: "account:12:provider:grok-xai:oauth-pending:s2",
    oauthAuthUrl: "https://auth.x.ai/oauth2/authorize?state=s2",
    oauthRedirectUri: "http://127.0.0.1:56121/callback",
    oauthScopes: ["openid", "api:access"],
  });

const connected = (provider = "OpenAI") =>
  snapshotWith({
    provider,
    method: "oauth",
    status: "oauth_connected",
    configured: true,
    assistantAvailable: true,
    credentialRef: "account:12:provider:openai:oauth-token:s1",
    updatedAt: "2026-12-16T10:05:00Z",
  });

// A desktop core answering from the test's current snapshot, with per-test overrides.
function fakeCore(current: () => unknown, overrides: Record<string, (args: Args) => Answer> = {}): IpcHandler {
  return (command, args) => {
    if (overrides[command]) return overrides[command](args);
    switch (command) {
      case "bootstrap_workspace":
      case "refresh_provider_recovery_state":
        return { value: current() };
      case "read_ombrel_messages_snapshot":
        return { value: { conversations: [] } };
      case "list_quarn_models":
        return { value: [] };
      case "poll_provider_oauth_callback":
        return { value: { state: current(), phase: "waiting", message: "Waiting for the provider callback.", retryable: false } };
      case "event:listen":
      case "apply_window_chrome":
      case "hide_dashboard_webview":
      case "open_external_url":
        return { value: null };
      default:
        return { error: `unknown command ${command}` };
    }
  };
}

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((done) => {
    resolve = done;
  });
  return { promise, resolve };
}

const calls = (shell: { calls: { command: string; args: Args }[] }, command: string) => shell.calls.filter((call) => call.command === command);

async function openProviders(page: Page) {
  await page.goto("/");
  await page.locator(".settings-row", { hasText: /^ORVEL Core/ }).click();
  const dialog = page.getByRole("dialog", { name: "Providers" });
  await dialog.waitFor();
  return dialog;
}

async function settle(page: Page) {
  await page.evaluate(() => document.fonts.ready);
}

describe("sign-in and users screens", () => {
  it("signs in with the form, reports a failure verbatim and opens the account links", async () => {
    let snapshot: unknown = signedOut();
    let failNext = true;
    const { context, page, shell, errors } = await openPage(suite.browser, suite.server.origin, {
      storage: { orvel_last_view: "Home" },
      ipc: fakeCore(() => snapshot, {
        sign_in_account: () => {
          if (failNext) {
            failNext = false;
            return { error: "Vaskerune rejected the email or password." };
          }
          snapshot = snapshotWith({});
          return { value: snapshot };
        },
      }),
    });
    await page.goto("/");
    const form = page.getByRole("form", { name: "Sign in to ORVEL OS" });
    await form.waitFor();
    await expect(page.locator(".sign-in-lede").textContent()).resolves.toBe("Sign in to your Vaskerune account to open ORVEL OS.");
    const email = form.getByLabel("Email");
    await expect(email.evaluate((input: HTMLInputElement) => [input.type, input.inputMode, input.autocomplete, input.getAttribute("autocapitalize"), input.spellcheck, input.required])).resolves.toEqual([
      "text", "email", "username", "none", false, true,
    ]);
    await expect(form.getByRole("button", { name: "Show password" }).getAttribute("tabindex")).resolves.toBe("-1");
    await page.screenshot({ path: screenshotPath("sign-in-orvel-dark.jpg"), animations: "disabled" });

    // Empty required fields keep the form from being sent.
    await form.getByRole("button", { name: "Sign in" }).click();
    expect(calls(shell, "sign_in_account")).toHaveLength(0);

    await email.fill("  ada@example.org ");
    await form.getByLabel("Password", { exact: true }).fill("correct horse");
    await form.getByRole("button", { name: "Show password" }).click();
    await expect(form.getByLabel("Password", { exact: true }).getAttribute("type")).resolves.toBe("text");
    await form.getByRole("button", { name: "Sign in" }).click();
    await expect(form.locator(".form-error").textContent()).resolves.toBe("Vaskerune rejected the email or password.");
    await expect(email.isEnabled()).resolves.toBe(true);

    await form.getByRole("button", { name: "Create account" }).click();
    await form.getByRole("button", { name: "Forgot password?" }).click();
    await expect.poll(() => calls(shell, "open_external_url").map((call) => call.args?.url)).toEqual([
      "https://accounts.vaskerune.com/signup",
      "https://accounts.vaskerune.com/forgot-password",
    ]);

    await form.getByRole("button", { name: "Sign in" }).click();
    await expect(page.locator(".notice-strip .strip-text").textContent()).resolves.toBe("Vaskerune sign-in complete.");
    expect(calls(shell, "sign_in_account").map((call) => call.args)).toEqual([
      { input: { handle: "ada@example.org", password: "correct horse" } },
      { input: { handle: "ada@example.org", password: "correct horse" } },
    ]);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("lists the users of this computer, removes one only after REMOVE and restarts into another", async () => {
    let profiles = [
      { id: "p-new", accountRef: null, label: "", claimed: false, isActive: false, lastActiveAt: "2026-12-16T09:00:00Z" },
      { id: "p-ada", accountRef: "account.12", label: "Ada Lovelace", claimed: true, isActive: true, lastActiveAt: "2026-12-16T08:00:00Z" },
      { id: "p-bob", accountRef: "account.31", label: "  ", claimed: true, isActive: false, lastActiveAt: "2026-12-16T08:30:00Z" },
    ];
    const firstRead = deferred<void>();
    let reads = 0;
    const { context, page, shell } = await openPage(suite.browser, suite.server.origin, {
      ipc: fakeCore(signedOut, {
        list_user_profiles: async () => {
          reads += 1;
          if (reads === 1) await firstRead.promise;
          return { value: profiles };
        },
        remove_user_profile: (args) => {
          const input = args?.input as { profileId: string; confirm: string };
          profiles = profiles.filter((profile) => profile.id !== input.profileId);
          return { value: { label: "account.31" } };
        },
        switch_user_profile: () => ({ value: null }),
        // The core restarts instead of answering.
        restart_app: () => new Promise<IpcAnswer>(() => undefined),
        add_user_profile: () => ({ error: "Unable to create the new user workspace: No space left on device" }),
      }),
    });
    await page.goto("/");
    await page.getByRole("button", { name: "Users" }).click();
    await page.getByText("Reading the users on this computer…").waitFor();
    firstRead.resolve();
    const group = page.getByRole("group", { name: "Users on this computer" });
    await group.locator(".user-row").first().waitFor();
    // Claimed first, then the most recently active.
    await expect(group.locator(".user-name").allTextContents()).resolves.toEqual(["account.31", "Ada Lovelace", "New user"]);
    await expect(group.locator(".user-row").nth(1).locator(".user-tag").allTextContents()).resolves.toEqual(["Current"]);
    await expect(group.locator(".user-row").nth(2).locator(".user-tag").allTextContents()).resolves.toEqual(["Not signed in"]);
    // The running profile cannot be removed.
    await expect(group.getByRole("button", { name: "Remove Ada Lovelace from this computer" }).count()).resolves.toBe(0);

    await group.getByRole("button", { name: "Remove New user from this computer" }).click();
    await group.getByLabel("Type REMOVE to confirm").fill("REMOVE");
    await group.getByRole("button", { name: "Remove account.31 from this computer" }).click();
    // Only one confirmation is open, and opening one starts empty.
    await expect(group.locator(".user-remove-confirm").count()).resolves.toBe(1);
    const confirm = group.locator(".user-row", { hasText: "account.31" }).locator(".user-remove-confirm");
    await expect(confirm.getByLabel("Type REMOVE to confirm").inputValue()).resolves.toBe("");
    await expect(confirm.locator("p").textContent()).resolves.toBe(
      "Removing account.31 erases that account's workspace on this computer — its memory, projects, agents, and vault entries. The account itself is untouched.",
    );
    const removeButton = confirm.getByRole("button", { name: "Remove", exact: true });
    for (const typed of ["remove", "REMOVE ", " REMOVE", "REMOVED", ""]) {
      await confirm.getByLabel("Type REMOVE to confirm").fill(typed);
      await expect(removeButton.isDisabled(), JSON.stringify(typed)).resolves.toBe(true);
    }
    await confirm.getByLabel("Type REMOVE to confirm").fill("REMOVE");
    await page.screenshot({ path: screenshotPath("users-orvel-dark.jpg"), animations: "disabled" });
    await removeButton.click();
    // The line says the removal is under way until the core answers.
    await expect.poll(() => page.locator(".users-panel .form-notice").textContent()).toBe("Removed account.31 and their workspace from this computer.");
    expect(calls(shell, "remove_user_profile").map((call) => call.args)).toEqual([{ input: { profileId: "p-bob", confirm: "REMOVE" } }]);
    await expect(group.locator(".user-name").allTextContents()).resolves.toEqual(["Ada Lovelace", "New user"]);

    // A refusal of the core shows its text and frees the buttons.
    await page.getByRole("button", { name: "Add another account" }).click();
    await expect(page.locator(".users-panel .form-error").textContent()).resolves.toBe("Unable to create the new user workspace: No space left on device");
    expect(calls(shell, "restart_app")).toHaveLength(0);
    await expect(page.getByRole("button", { name: "Back" }).isEnabled()).resolves.toBe(true);

    await group.locator(".user-open", { hasText: "New user" }).click();
    await expect.poll(() => calls(shell, "restart_app").length).toBe(1);
    expect(calls(shell, "switch_user_profile").map((call) => call.args)).toEqual([{ profileId: "p-new" }]);
    await expect(page.getByRole("button", { name: "Back" }).isDisabled()).resolves.toBe(true);
    await context.close();
  });

  it("reconnects from the settings and returns to sign-in with what was kept", async () => {
    let snapshot: unknown = snapshotWith({});
    const { context, page, shell } = await openPage(suite.browser, suite.server.origin, {
      storage: { orvel_last_view: "Settings" },
      ipc: fakeCore(() => snapshot, {
        reconnect_account: () => {
          snapshot = signedOut();
          return { value: snapshot };
        },
      }),
    });
    await page.goto("/");
    await page.locator(".settings-row", { hasText: /^Account/ }).click();
    await page.getByRole("button", { name: "Reconnect account" }).click();
    await page.getByRole("form", { name: "Sign in to ORVEL OS" }).waitFor();
    await expect(page.locator(".form-notice").textContent()).resolves.toBe(
      "Account session cleared. Sign in again; workspace files, Memory, ORVEL Node records, configured provider credentials, and phone data were preserved.",
    );
    expect(calls(shell, "reconnect_account").map((call) => call.args)).toEqual([{}]);
    await context.close();
  });

  it("says a sign-out is under way while the core waits for the account's work to stop", async () => {
    let snapshot: unknown = snapshotWith({});
    let finish: () => void = () => {};
    const { context, page } = await openPage(suite.browser, suite.server.origin, {
      storage: { orvel_last_view: "Settings" },
      ipc: fakeCore(() => snapshot, {
        sign_out_account: () =>
          new Promise<IpcAnswer>((resolve) => {
            finish = () => {
              snapshot = signedOut();
              resolve({ value: snapshot });
            };
          }),
      }),
    });
    await page.goto("/");
    await page.locator(".settings-row", { hasText: /^Account/ }).click();
    await page.getByRole("button", { name: "Sign Out" }).click();
    await page.getByRole("status").filter({ hasText: "Signing out: waiting for this account's running work to stop. Other screens keep working." }).waitFor();
    finish();
    await page.getByRole("form", { name: "Sign in to ORVEL OS" }).waitFor();
    await context.close();
  });

  it("shows a failing user list cleanly and returns to sign-in", async () => {
    const { context, page } = await openPage(suite.browser, suite.server.origin, {
      ipc: fakeCore(signedOut, { list_user_profiles: () => ({ error: "Unable to inspect the ORVEL OS install folder: Permission denied" }) }),
    });
    await page.goto("/");
    await page.getByRole("button", { name: "Users" }).click();
    await expect(page.locator(".users-panel .form-error").textContent()).resolves.toBe("Unable to inspect the ORVEL OS install folder: Permission denied");
    await page.getByText("No accounts have signed in on this computer yet.").waitFor();
    await page.getByRole("button", { name: "Back" }).click();
    await page.getByRole("form", { name: "Sign in to ORVEL OS" }).waitFor();
    await expect(page.locator(".form-error").count()).resolves.toBe(0);
    await context.close();
  });
});

describe("provider set-up panel", () => {
  it("sends nothing when no confirmed account is signed in", async () => {
    const snapshot = snapshotWith({}, { accountId: null });
    const { context, page, shell } = await openPage(suite.browser, suite.server.origin, { storage: { orvel_last_view: "Settings" }, ipc: fakeCore(() => snapshot) });
    const dialog = await openProviders(page);
    await dialog.getByLabel("API Key", { exact: true }).fill("sk-test-secret");
    await dialog.getByRole("button", { name: "Connect ORVEL Core" }).click();
    await expect(dialog.locator(".error-strip .strip-text").textContent()).resolves.toBe("Sign in with a confirmed Vaskerune account before connecting an AI provider.");
    expect(calls(shell, "save_provider_setup")).toHaveLength(0);
    await context.close();
  });

  it("fills the xAI catalogue for OAuth, shows the copied values for OpenRouter and starts the login", async () => {
    let snapshot: unknown = snapshotWith({});
    const { context, page, shell, errors } = await openPage(suite.browser, suite.server.origin, {
      storage: { orvel_last_view: "Settings" },
      ipc: fakeCore(() => snapshot, {
        save_provider_setup: (args) => {
          const input = args?.input as Record<string, string>;
          snapshot = snapshotWith({
            provider: input.provider,
            method: "oauth",
            status: "oauth_pending",
            oauthAuthUrl: `${input.oauthAuthUrl}?state=s3`,
            oauthRedirectUri: input.oauthRedirectUri,
            oauthScopes: input.oauthScopes.split(" "),
          });
          return { value: snapshot };
        },
        open_provider_oauth_authorization: () => ({ value: { state: snapshot, phase: "window_opened", message: "Provider sign-in window opened.", retryable: false } }),
      }),
    });
    const dialog = await openProviders(page);
    await expect(dialog.locator("form").getAttribute("class")).resolves.toBe("provider-surface provider-surface-disconnected");
    await page.screenshot({ path: screenshotPath("provider-disconnected-orvel-dark.jpg"), animations: "disabled" });
    await dialog.getByLabel("Provider", { exact: true }).selectOption("Grok / xAI");
    await dialog.getByLabel("Method", { exact: true }).selectOption("oauth");
    await expect(dialog.getByLabel("Authorization URL").count()).resolves.toBe(0);
    await expect(dialog.getByLabel("Redirect URI").count()).resolves.toBe(0);
    await dialog.getByText("xAI device authorization is published").waitFor();
    await dialog.getByLabel("Provider", { exact: true }).selectOption("OpenRouter");
    const fields = ["Authorization URL", "Token URL", "Client ID", "Scopes", "Redirect URI"];
    const values = await Promise.all(fields.map((label) => dialog.getByLabel(label, { exact: true }).inputValue()));
    expect(values).toEqual([
      "https://auth.x.ai/oauth2/authorize",
      "https://auth.x.ai/oauth2/token",
      "orvel-os-desktop",
      "openid profile email offline_access grok-cli:access api:access",
      "http://127.0.0.1:56121/callback",
    ]);
    await expect(dialog.locator(".panel-help").textContent()).resolves.toContain("OpenRouter support in this build expects an API key");
    await dialog.getByRole("button", { name: "Connect ORVEL Core — start new login" }).click();
    await expect(dialog.locator(".notice-strip .strip-text").textContent()).resolves.toBe("Provider sign-in window opened.");
    expect(calls(shell, "save_provider_setup")[0].args).toEqual({
      input: {
        provider: "OpenRouter",
        method: "oauth",
        apiKey: "",
        label: "ORVEL Core provider",
        oauthAuthUrl: "https://auth.x.ai/oauth2/authorize",
        oauthTokenUrl: "https://auth.x.ai/oauth2/token",
        oauthClientId: "orvel-os-desktop",
        oauthClientSecret: "",
        oauthScopes: "openid profile email offline_access grok-cli:access api:access",
        oauthRedirectUri: "http://127.0.0.1:56121/callback",
      },
    });
    expect(calls(shell, "open_provider_oauth_authorization").map((call) => call.args)).toEqual([{}]);
    await dialog.getByText("Connecting OpenRouter").waitFor();
    expect(errors).toEqual([]);
    await context.close();
  });

  it("saves an API key, clears it and verifies the provider", async () => {
    let snapshot: unknown = snapshotWith({});
    const { context, page, shell } = await openPage(suite.browser, suite.server.origin, {
      storage: { orvel_last_view: "Settings" },
      ipc: fakeCore(() => snapshot, {
        save_provider_setup: () => {
          snapshot = snapshotWith({ provider: "OpenRouter", method: "api_key", status: "stored_unverified", configured: true, credentialRef: "account:12:provider:openrouter:key-1" });
          return { value: snapshot };
        },
        verify_quarn_provider: () => {
          snapshot = snapshotWith({ provider: "OpenRouter", method: "api_key", status: "verified", configured: true, assistantAvailable: true, credentialRef: "account:12:provider:openrouter:key-1" });
          return { value: { ok: true, message: "OpenRouter answered with 42 models.", modelCount: 42 } };
        },
        list_quarn_models: () => ({ value: [{ modelId: "a" }, { modelId: "b" }] }),
      }),
    });
    const dialog = await openProviders(page);
    await dialog.getByLabel("Provider", { exact: true }).selectOption("OpenRouter");
    await dialog.getByLabel("API Key", { exact: true }).fill("sk-or-secret");
    await dialog.getByRole("button", { name: "Show API Key" }).click();
    await dialog.getByRole("button", { name: "Connect ORVEL Core" }).click();
    await expect(dialog.locator(".notice-strip .strip-text").textContent()).resolves.toBe("Provider setup saved.");
    expect((calls(shell, "save_provider_setup")[0].args?.input as Record<string, string>).apiKey).toBe("sk-or-secret");
    await dialog.getByText("Verification required").waitFor();
    await dialog.getByRole("button", { name: "Change provider or account" }).click();
    await expect(dialog.getByLabel("API Key", { exact: true }).inputValue()).resolves.toBe("");
    await expect(dialog.getByLabel("API Key", { exact: true }).getAttribute("type")).resolves.toBe("password");
    await dialog.getByRole("button", { name: "Replace ORVEL Core credential" }).waitFor();
    await dialog.getByRole("button", { name: "Hide connection options" }).click();
    await dialog.getByRole("button", { name: "Verify provider" }).click();
    await expect(dialog.locator(".notice-strip .strip-text").textContent()).resolves.toBe("OpenRouter answered with 42 models.");
    await expect(dialog.locator(".provider-models").textContent()).resolves.toBe("42 models visible");
    await page.screenshot({ path: screenshotPath("provider-verified-orvel-dark.jpg"), animations: "disabled" });
    await context.close();
  });

  it("names the consumers that would run only once they were read for the verified provider", async () => {
    let snapshot: unknown = snapshotWith({ provider: "OpenAI", method: "api_key", status: "stored_unverified", configured: true, credentialRef: "account:12:provider:openai:key-1" });
    let verified = false;
    // The readings made after the check are held until the test lets them through.
    const held = deferred<void>();
    const quarnProvider = () => (verified ? { configured: true, assistantAvailable: true, status: "legacy_verified", provider: "OpenAI", method: "api_key" } : { configured: false, assistantAvailable: false, status: "needs_setup" });
    const lane = (name: string) => ({ lane: name, executionReady: verified, provider: { provider: verified ? "OpenAI" : "", model: "openai/gpt-4.1-mini" }, settings: { providerId: "inherit", modelId: "" }, models: [] });
    const afterCheck = async <T,>(answer: () => T) => {
      if (verified) await held.promise;
      return { value: answer() };
    };
    const { context, page, errors } = await openPage(suite.browser, suite.server.origin, {
      storage: { orvel_last_view: "Settings" },
      ipc: fakeCore(() => snapshot, {
        verify_quarn_provider: () => {
          verified = true;
          snapshot = snapshotWith({ provider: "OpenAI", method: "api_key", status: "verified", configured: true, assistantAvailable: true, credentialRef: "account:12:provider:openai:key-1" });
          return { value: { ok: true, message: "OpenAI answered with 1 models.", modelCount: 1 } };
        },
        read_quarn_runtime_snapshot: () => afterCheck(() => ({ identity: { id: "quarn" }, provider: quarnProvider() })),
        read_native_lanes_snapshot: () => afterCheck(() => ({ node: lane("node"), overwatch: lane("overwatch") })),
      }),
    });
    const dialog = await openProviders(page);
    await dialog.getByText("Verification required").waitFor();
    await dialog.getByRole("button", { name: "Verify provider" }).click();
    await expect(dialog.locator(".notice-strip .strip-text").textContent()).resolves.toBe("OpenAI answered with 1 models.");
    const card = dialog.locator(".provider-card").first().locator("p").first();
    // What was read for the unverified provider is not claimed for the verified one.
    await expect(card.textContent()).resolves.toBe("OpenAI is live.");
    held.resolve();
    await expect.poll(() => card.textContent()).toBe("OpenAI is live. ORVEL Core is ready across Pellion, Quarn, ORVEL Node, and Overwatch.");
    expect(errors).toEqual([]);
    await context.close();
  });

  it("turns a verified provider into the failing class when a live check fails", async () => {
    const snapshot = connected();
    const { context, page } = await openPage(suite.browser, suite.server.origin, {
      storage: { orvel_last_view: "Settings" },
      ipc: fakeCore(() => snapshot, {
        list_quarn_models: () => ({ value: [{}, {}, {}] }),
        verify_quarn_provider: () => ({ value: { ok: false, message: "ChatGPT answered 429: usage limit reached.", modelCount: 0 } }),
      }),
    });
    const dialog = await openProviders(page);
    await expect(dialog.locator(".provider-models").textContent()).resolves.toBe("3 models visible");
    await dialog.getByRole("button", { name: "Re-check connection" }).click();
    await expect(dialog.locator(".notice-strip .strip-text").textContent()).resolves.toBe("Provider check blocked: ChatGPT answered 429: usage limit reached.");
    await expect(dialog.locator("form").getAttribute("class")).resolves.toBe("provider-surface provider-surface-failing");
    const card = dialog.locator(".provider-card-alert");
    await expect(card.locator("p").allTextContents()).resolves.toEqual([
      "OpenAI verification failed",
      "ChatGPT answered 429: usage limit reached.",
      "Reconnect this subscription OAuth session. ORVEL Core will never switch it to a metered API key automatically.",
    ]);
    await dialog.getByRole("button", { name: "Reconnect ORVEL Core — start new login" }).waitFor();
    await context.close();
  });

  it("explains an unavailable callback port and recovers from a pasted callback", async () => {
    let snapshot: unknown = openAiPending({ oauthError: "OAuth callback port 1455 is unavailable because another process is using it." });
    const { context, page, shell } = await openPage(suite.browser, suite.server.origin, {
      storage: { orvel_last_view: "Settings" },
      ipc: fakeCore(() => snapshot, {
        complete_provider_oauth: (args) => {
          const input = args?.input as { codeOrCallback: string };
          if (!input.codeOrCallback.includes("code=")) return { error: "OAuth callback did not include a code." };
          snapshot = connected();
          return { value: snapshot };
        },
      }),
    });
    const dialog = await openProviders(page);
    await dialog.getByText("Connecting OpenAI").waitFor();
    const blocker = dialog.locator(".provider-card-alert");
    await expect(blocker.locator("strong").textContent()).resolves.toBe("Current blocker");
    await expect(blocker.locator("p").allTextContents()).resolves.toEqual([
      "Optional callback helper unavailable",
      "OAuth callback port 1455 is unavailable because another process is using it. In-app sign-in and pasted callback recovery remain available.",
    ]);
    await dialog.getByText("Device authorization is not offered by this provider").waitFor();
    await expect(dialog.getByRole("button", { name: "Use device code instead" }).count()).resolves.toBe(0);
    await expect(dialog.locator(".provider-note", { hasText: "Callback selected for this login" }).locator("code").textContent()).resolves.toBe("http://localhost:1455/auth/callback");
    await page.screenshot({ path: screenshotPath("provider-connecting-orvel-dark.jpg"), animations: "disabled" });

    const complete = dialog.getByRole("button", { name: "Complete pasted callback" });
    await expect(complete.isDisabled()).resolves.toBe(true);
    await dialog.getByLabel("Paste callback URL (recovery)").fill("   ");
    await expect(complete.isDisabled()).resolves.toBe(true);
    await dialog.getByLabel("Paste callback URL (recovery)").fill(" http://localhost:1455/auth/callback?state=s1 ");
    await complete.click();
    await expect(dialog.locator(".error-strip .strip-text").textContent()).resolves.toBe(
      "That callback could not complete this login. Check that it is the full URL from the current provider attempt.",
    );
    await dialog.getByLabel("Paste callback URL (recovery)").fill(" http://localhost:1455/auth/callback?code=c1&state=s1 ");
    await complete.click();
    await expect(dialog.locator(".notice-strip .strip-text").textContent()).resolves.toBe("Provider sign-in was received. Verify model execution to finish setup.");
    expect(calls(shell, "complete_provider_oauth").map((call) => call.args)).toEqual([
      { input: { codeOrCallback: "http://localhost:1455/auth/callback?state=s1" } },
      { input: { codeOrCallback: "http://localhost:1455/auth/callback?code=c1&state=s1" } },
    ]);
    await dialog.getByText("Provider verified").waitFor();
    await context.close();
  });

  it("polls the OAuth callback every 1,500 ms, never two at once, and stops when the login ends", async () => {
    let snapshot: unknown = openAiPending();
    const firstPoll = deferred<void>();
    let polls = 0;
    const { context, page, shell } = await openPage(suite.browser, suite.server.origin, {
      storage: { orvel_last_view: "Home" },
      ipc: fakeCore(() => snapshot, {
        poll_provider_oauth_callback: async () => {
          polls += 1;
          if (polls === 1) await firstPoll.promise;
          if (polls === 3) {
            snapshot = connected();
            return { value: { state: snapshot, phase: "connected", message: "", retryable: false } };
          }
          return { value: { state: snapshot, phase: "waiting", message: "", retryable: false } };
        },
      }),
    });
    await page.clock.install({ time: new Date("2026-12-16T09:00:00Z") });
    await page.clock.pauseAt(new Date("2026-12-16T09:00:01Z"));
    await page.goto("/");
    await page.locator(".topbar h1").waitFor();
    await expect.poll(() => polls).toBe(1);
    // The first tick is still running: the next three are skipped.
    await page.clock.runFor(4500);
    expect(polls).toBe(1);
    firstPoll.resolve();
    await expect.poll(() => page.evaluate(() => document.querySelector(".strip") === null)).toBe(true);
    await page.clock.runFor(1499);
    expect(polls).toBe(1);
    await page.clock.runFor(1);
    await expect.poll(() => polls).toBe(2);
    await page.clock.runFor(1500);
    await expect.poll(() => polls).toBe(3);
    await expect(page.locator(".notice-strip .strip-text").textContent()).resolves.toBe("OAuth callback verified. Provider connected.");
    await page.clock.runFor(6000);
    expect(calls(shell, "poll_provider_oauth_callback")).toHaveLength(3);
    await context.close();
  });

  it("reads the login at once when the sign-in window reports completion", async () => {
    let snapshot: unknown = openAiPending();
    let completeOnNextPoll = false;
    const { context, page, shell } = await openPage(suite.browser, suite.server.origin, {
      storage: { orvel_last_view: "Home" },
      ipc: fakeCore(() => snapshot, {
        poll_provider_oauth_callback: () => {
          if (completeOnNextPoll) {
            snapshot = connected();
            return { value: { state: snapshot, phase: "connected", message: "", retryable: false } };
          }
          return { value: { state: snapshot, phase: "waiting", message: "", retryable: false } };
        },
      }),
    });
    await page.clock.install({ time: new Date("2026-12-16T09:00:00Z") });
    await page.clock.pauseAt(new Date("2026-12-16T09:00:01Z"));
    await page.goto("/");
    await expect.poll(() => [...shell.listeners.values()].some((listener) => listener.event === "provider://oauth-completed")).toBe(true);
    await expect.poll(() => calls(shell, "poll_provider_oauth_callback").length).toBe(1);
    completeOnNextPoll = true;
    await shell.emit("provider://oauth-completed", null);
    await expect.poll(() => calls(shell, "poll_provider_oauth_callback").length).toBe(2);
    await expect.poll(() => page.locator(".notice-strip .strip-text").textContent()).toBe("OAuth callback received. Provider connection is ready to verify.");
    await context.close();
  });

  it("runs the xAI device sign-in, honouring slow_down before polling again", async () => {
    let snapshot: unknown = grokPending();
    const devicePolls: number[] = [];
    const { context, page, shell } = await openPage(suite.browser, suite.server.origin, {
      storage: { orvel_last_view: "Settings" },
      ipc: fakeCore(() => snapshot, {
        start_xai_device_authorization: () => ({
          value: {
            state: snapshot,
            device: { attemptId: "attempt-1", userCode: "WDJB-MJHT", verificationUri: "https://auth.x.ai/device", verificationUriComplete: "https://auth.x.ai/device?user_code=WDJB-MJHT", intervalSeconds: 5 },
          },
        }),
        poll_xai_device_authorization: async () => {
          devicePolls.push(await page.evaluate(() => Date.now()));
          if (devicePolls.length === 1) return { value: { state: snapshot, phase: "slow_down", message: "xAI asked ORVEL to poll more slowly.", retryAfterSeconds: 10 } };
          snapshot = connected("Grok / xAI");
          return { value: { state: snapshot, phase: "authorized", message: "xAI approved this device.", retryAfterSeconds: 0 } };
        },
      }),
    });
    await page.clock.install({ time: new Date("2026-12-16T09:00:00Z") });
    await page.clock.pauseAt(new Date("2026-12-16T09:00:01Z"));
    const dialog = await openProviders(page);
    await dialog.getByRole("button", { name: "Use device code instead" }).click();
    const card = dialog.getByRole("region", { name: "xAI device sign-in" });
    await expect(card.locator(".provider-device-code").textContent()).resolves.toBe("WDJB-MJHT");
    await expect(card.locator(".provider-device-phase").textContent()).resolves.toBe("Waiting");
    await expect(dialog.getByRole("button", { name: "Use device code instead" }).count()).resolves.toBe(0);
    await card.getByRole("button", { name: "Open xAI verification" }).click();
    await expect.poll(() => calls(shell, "open_external_url").map((call) => call.args?.url)).toEqual(["https://auth.x.ai/device?user_code=WDJB-MJHT"]);
    await page.screenshot({ path: screenshotPath("provider-device-orvel-dark.jpg"), animations: "disabled" });

    await page.clock.runFor(4999);
    expect(devicePolls).toHaveLength(0);
    await page.clock.runFor(1);
    await expect.poll(() => devicePolls.length).toBe(1);
    await expect.poll(() => card.locator("p").last().textContent()).toBe("xAI asked ORVEL to poll more slowly.");
    await expect(card.locator(".provider-device-phase").textContent()).resolves.toBe("Waiting");
    await page.clock.runFor(9999);
    expect(devicePolls).toHaveLength(1);
    await page.clock.runFor(1);
    await expect.poll(() => devicePolls.length).toBe(2);
    expect(devicePolls[1] - devicePolls[0]).toBe(10_000);
    await expect(dialog.locator(".notice-strip .strip-text").textContent()).resolves.toBe("xAI approved this device.");
    await dialog.getByText("Provider verified").waitFor();
    await page.clock.runFor(30_000);
    expect(devicePolls).toHaveLength(2);
    await context.close();
  });

  it("cancels a pending login, or refreshes the recovery state when cancelling fails", async () => {
    let snapshot: unknown = grokPending();
    let failCancel = true;
    const { context, page, shell } = await openPage(suite.browser, suite.server.origin, {
      storage: { orvel_last_view: "Settings" },
      ipc: fakeCore(() => snapshot, {
        cancel_provider_oauth: () => {
          if (failCancel) {
            failCancel = false;
            return { error: "Pending OAuth transaction ownership changed before it could be replaced." };
          }
          snapshot = snapshotWith({});
          return { value: snapshot };
        },
      }),
    });
    const dialog = await openProviders(page);
    const before = calls(shell, "refresh_provider_recovery_state").length;
    await dialog.getByRole("button", { name: "Cancel provider login" }).click();
    await expect(dialog.locator(".error-strip .strip-text").textContent()).resolves.toBe("Pending OAuth transaction ownership changed before it could be replaced.");
    await expect.poll(() => calls(shell, "refresh_provider_recovery_state").length).toBe(before + 1);
    await dialog.getByRole("button", { name: "Cancel provider login" }).click();
    await expect(dialog.locator(".notice-strip .strip-text").textContent()).resolves.toBe(
      "Provider login cancelled. The pending transaction, callback listener, and temporary OAuth records were cleared.",
    );
    await dialog.getByText("No provider connected").waitFor();
    expect(calls(shell, "disconnect_provider")).toHaveLength(0);
    await context.close();
  });

  it("saves light-theme screenshots of the sign-in screen and a pending login", async () => {
    const sheets: [string, unknown][] = [["sign-in", signedOut()], ["provider-connecting", grokPending()]];
    for (const [name, snapshot] of sheets) {
      const { context, page } = await openPage(suite.browser, suite.server.origin, { storage: { orvel_theme: "orvel-light", orvel_last_view: "Settings" }, ipc: fakeCore(() => snapshot) });
      if (name === "sign-in") {
        await page.goto("/");
        await page.getByRole("form", { name: "Sign in to ORVEL OS" }).waitFor();
      } else {
        await (await openProviders(page)).getByText("Connecting Grok / xAI").waitFor();
      }
      await settle(page);
      await page.screenshot({ path: screenshotPath(`${name}-orvel-light.jpg`), animations: "disabled" });
      await context.close();
    }
  });
});
