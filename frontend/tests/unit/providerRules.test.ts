import { describe, expect, it } from "vitest";
import { oauthCatalogueEntry, oauthProviderKey } from "../../src/providers/providerCatalogue";
import {
  authorizationBaseUrl,
  classifyBlocker,
  currentBlockerText,
  defaultProviderForm,
  devicePhaseLabel,
  devicePollDelaySeconds,
  deviceVerificationPage,
  followStoredProvider,
  methodNote,
  providerStatusClass,
  readOAuthStep,
  withCatalogue,
} from "../../src/providers/providerRules";
import { orderUserProfiles, userProfileName } from "../../src/account/userProfiles";
import {
  coverageFrom,
  coverageRowText,
  disconnectedCoverageText,
  disconnectedText,
  quarnVaultText,
  verifiedCoverageText,
  type ProviderCoverage,
} from "../../src/providers/providerCoverage";
import type { WorkspaceProvider, WorkspaceSnapshot } from "../../src/shell/workspace";

describe("provider status class", () => {
  const failed = { ok: false, message: "401", modelCount: 0 };
  const passed = { ok: true, message: "ok", modelCount: 3 };
  const cases: [string, WorkspaceProvider | null, typeof failed | null, string][] = [
    ["no provider", null, null, "disconnected"],
    ["unconfigured default", { status: "not_configured", configured: false }, null, "disconnected"],
    ["skipped", { status: "skipped" }, null, "disconnected"],
    ["pending wins over an error", { status: "oauth_pending", oauthError: "expired" }, failed, "connecting"],
    ["oauth error", { status: "oauth_error" }, null, "failing"],
    ["failed verification of a verified provider", { status: "verified", configured: true, assistantAvailable: true }, failed, "failing"],
    ["set up with a warning", { status: "stored_unverified", configured: true, oauthError: "cleanup warning" }, null, "failing"],
    ["warning on a provider that is not set up", { status: "not_configured", oauthError: "stale" }, null, "disconnected"],
    ["verified", { status: "verified", configured: true, assistantAvailable: true }, passed, "verified"],
    ["oauth connected", { status: "oauth_connected", configured: true, assistantAvailable: true }, null, "verified"],
    ["verified but not available", { status: "verified", configured: true, assistantAvailable: false }, null, "connected_unverified"],
    ["credential reference alone", { status: "", credentialRef: "account:1:provider:openai:key" }, null, "connected_unverified"],
    ["stored unverified", { status: "stored_unverified" }, null, "connected_unverified"],
  ];
  it.each(cases)("%s", (_name, provider, verification, expected) => {
    expect(providerStatusClass(provider, verification)).toBe(expected);
  });
});

describe("current blocker", () => {
  it("prefers the provider's error and takes the shell's only when it is about the login", () => {
    expect(currentBlockerText({ oauthError: " Token rejected " }, "callback port 1 is unavailable")).toBe("Token rejected");
    expect(currentBlockerText({ oauthError: null }, "The OAUTH window closed")).toBe("The OAUTH window closed");
    expect(currentBlockerText({ oauthError: "" }, "Disk is full")).toBeNull();
    expect(currentBlockerText(null, null)).toBeNull();
  });

  const cases: [string, string][] = [
    ["OAuth callback port 1455 is unavailable.", "Optional callback helper unavailable"],
    ["Port 56121 is unavailable", "Optional callback helper unavailable"],
    ["Another process is using it", "Optional callback helper unavailable"],
    ["Provider login expired. Start a new login to continue.", "Provider login expired"],
    ["There is no pending OAuth provider setup to complete.", "Provider login expired"],
    ["Pending OAuth credential reference is missing.", "Provider login expired"],
    ["invalid_grant: refresh token revoked", "Provider token rejected"],
    ["Provider answered 403", "Provider token rejected"],
    ["Saved credential is unavailable", "Provider token rejected"],
    ["Could not resolve host auth.x.ai", "Provider unreachable"],
    ["The request timed out", "Provider unreachable"],
    ["Something odd happened", "Provider login needs attention"],
  ];
  it.each(cases)("classifies %j", (text, title) => {
    expect(classifyBlocker(text).title).toBe(title);
  });

  it("keeps the callback-port text and adds the recovery sentence", () => {
    expect(classifyBlocker("callback port 1455 is unavailable").message).toBe(
      "callback port 1455 is unavailable In-app sign-in and pasted callback recovery remain available.",
    );
  });
});

describe("OAuth step reading", () => {
  const state = (provider: WorkspaceProvider) => ({ account: { signedIn: true }, provider }) as unknown as WorkspaceSnapshot;
  const connected = state({ status: "oauth_connected", configured: true, assistantAvailable: true });
  const stored = state({ status: "stored_unverified", configured: true, assistantAvailable: false });

  it("completes only from a pending login into a configured provider", () => {
    expect(readOAuthStep({ state: connected, phase: "connected", message: "Done." }, "oauth_pending")).toEqual({ completed: true, error: null, notice: "Done." });
    expect(readOAuthStep({ state: stored, phase: "stored_unverified" }, "oauth_pending").completed).toBe(true);
    // Connected but the assistant cannot run yet: only a stored-unverified phase counts.
    expect(readOAuthStep({ state: stored, phase: "connected" }, "oauth_pending").completed).toBe(false);
    expect(readOAuthStep({ state: connected, phase: "connected" }, "oauth_connected").completed).toBe(false);
    expect(readOAuthStep({ state: state({ status: "oauth_connected", configured: false, assistantAvailable: true }), phase: "connected" }, "oauth_pending").completed).toBe(false);
  });

  it("reports errors for retryable results and the error phases", () => {
    const pending = state({ status: "oauth_pending" });
    expect(readOAuthStep({ state: pending, phase: "waiting", message: "Still waiting" }, "oauth_pending").error).toBeNull();
    expect(readOAuthStep({ state: pending, phase: "waiting", message: "Retry", retryable: true }, "oauth_pending").error).toBe("Retry");
    for (const phase of ["listener_error", "callback_error", "exchange_error"]) {
      expect(readOAuthStep({ state: pending, phase, message: phase }, "oauth_pending").error).toBe(phase);
    }
  });
});

describe("provider form", () => {
  it("copies a catalogue entry only for catalogue providers while the method is OAuth", () => {
    const grok = withCatalogue({ ...defaultProviderForm(), provider: "Grok / xAI", method: "oauth" });
    expect(grok.oauthRedirectUri).toBe("http://127.0.0.1:56121/callback");
    expect(grok.oauthScopes).toBe("openid profile email offline_access grok-cli:access api:access");
    expect(grok.oauthAuthUrl).toMatch(/\/oauth2\/authorize$/);
    expect(withCatalogue({ ...grok, provider: "OpenRouter" })).toEqual({ ...grok, provider: "OpenRouter" });
    const apiKey = { ...defaultProviderForm(), provider: "OpenAI" };
    expect(withCatalogue(apiKey)).toBe(apiKey);
  });

  it("follows the stored provider's method, name, addresses and scopes", () => {
    const form = defaultProviderForm();
    expect(followStoredProvider(form, { method: "" })).toBe(form);
    expect(followStoredProvider(form, { provider: "Custom", method: "device_code", oauthScopes: ["a", "b"], oauthRedirectUri: "http://127.0.0.1:9/cb" })).toMatchObject({
      provider: "Custom",
      method: "oauth",
      oauthScopes: "a b",
      oauthRedirectUri: "http://127.0.0.1:9/cb",
      oauthAuthUrl: "",
    });
    expect(followStoredProvider(form, { provider: "", method: "api_key" })).toMatchObject({ provider: "OpenAI", method: "api_key" });
  });

  it("follows a pending login's authorization address without the parameters of that attempt", () => {
    const built = "https://id.example.org/authorize?tenant=acme&response_type=code&client_id=c&redirect_uri=http%3A%2F%2F127.0.0.1%3A1420%2Foauth%2Fcallback&scope=a+b&code_challenge=x&code_challenge_method=S256&state=s1#frag";
    expect(followStoredProvider(defaultProviderForm(), { provider: "Custom", method: "oauth", oauthAuthUrl: built }).oauthAuthUrl).toBe("https://id.example.org/authorize?tenant=acme");
    expect(authorizationBaseUrl("https://id.example.org/authorize?tenant=acme")).toBe("https://id.example.org/authorize?tenant=acme");
    expect(authorizationBaseUrl("not a url")).toBe("not a url");
  });

  it("keys the catalogue by provider name", () => {
    const cases: [string, string][] = [
      ["OpenAI", "openai"],
      ["my OPENAI proxy", "openai"],
      ["Grok / xAI", "grok"],
      ["api.x.ai", "grok"],
      ["  Open Router!! ", "open-router"],
      ["Anthropic", "anthropic"],
    ];
    for (const [name, key] of cases) expect(oauthProviderKey(name), name).toBe(key);
    expect(oauthCatalogueEntry("OpenAI")?.deviceAuthorizationUrl).toBeNull();
    expect(oauthCatalogueEntry("Grok / xAI")?.deviceAuthorizationUrl).toMatch(/\/oauth2\/device\/code$/);
    expect(oauthCatalogueEntry("OpenRouter")).toBeNull();
  });

  it("picks the method note by provider and method", () => {
    expect(methodNote("OpenAI", "oauth")?.title).toBe("OpenAI OAuth uses your ChatGPT subscription");
    expect(methodNote("Codex", "api_key")?.text).toBe(
      "ORVEL Core sends this credential only to api.openai.com. It does not replace, consume, or silently fall back to a ChatGPT subscription OAuth session.",
    );
    expect(methodNote("OpenRouter", "oauth")?.text).toMatch(/^OpenRouter support in this build expects an API key/);
    expect(methodNote("Grok / xAI", "api_key")?.title).toBe("Grok / xAI uses OAuth or a vaulted API key");
    expect(methodNote("ElevenLabs", "oauth")?.title).toBe("ElevenLabs is Quarn voice infrastructure");
    expect(methodNote("Anthropic", "api_key")).toBeNull();
  });
});

describe("device sign-in", () => {
  it("labels phases and waits at least a second", () => {
    expect(["authorized", "expired", "denied", "failed", "slow_down", "pending", ""].map(devicePhaseLabel)).toEqual([
      "Approved", "Expired", "Denied", "Needs attention", "Waiting", "Waiting", "Waiting",
    ]);
    expect(devicePollDelaySeconds(10, 5)).toBe(10);
    expect(devicePollDelaySeconds(0, 5)).toBe(5);
    expect(devicePollDelaySeconds(undefined, 5)).toBe(5);
    expect(devicePollDelaySeconds(0.2, 5)).toBe(1);
    expect(devicePollDelaySeconds(undefined, 0)).toBe(1);
    expect(deviceVerificationPage({ verificationUri: "https://x/device", verificationUriComplete: " " })).toBe("https://x/device");
    expect(deviceVerificationPage({ verificationUri: "https://x/device", verificationUriComplete: "https://x/device?c=1" })).toBe("https://x/device?c=1");
  });
});

describe("user profiles", () => {
  it("names and orders profiles", () => {
    expect(userProfileName({ label: "  ", accountRef: "account.7" })).toBe("account.7");
    expect(userProfileName({ label: "", accountRef: null })).toBe("New user");
    expect(userProfileName({ label: " Ada ", accountRef: "account.1" })).toBe("Ada");
    const ordered = orderUserProfiles([
      { id: "a", label: "A", claimed: false, isActive: false, lastActiveAt: "2026-12-16T10:00:00Z" },
      { id: "b", label: "B", claimed: true, isActive: false, lastActiveAt: "2026-12-01T10:00:00Z" },
      { id: "c", label: "C", claimed: true, isActive: true, lastActiveAt: "2026-12-15T10:00:00Z" },
      { id: "d", label: "D", claimed: false, isActive: false },
    ]);
    expect(ordered.map((profile) => profile.id)).toEqual(["c", "b", "a", "d"]);
  });
});

describe("provider coverage texts", () => {
  const all = { pellion: true, quarn: true, node: true, overwatch: true, quarnProvider: "OpenAI", quarnFromSettings: true };
  const settingsOnly = { ...all, quarn: false, node: false, overwatch: false, quarnProvider: "" };
  const vaultOnly = { ...all, pellion: false, quarnFromSettings: false };

  it("claims every consumer only when each would run", () => {
    const cases: [string, string, ProviderCoverage | null, string][] = [
      ["OpenAI", "OpenAI", all, "OpenAI is live. ORVEL Core is ready across Pellion, Quarn, ORVEL Node, and Overwatch."],
      ["OpenAI", "OpenAI", null, "OpenAI is live."],
      ["Anthropic", "Anthropic", { ...settingsOnly, pellion: false }, "Anthropic answered its live check, but ORVEL Core cannot run on it. Pellion, Quarn, ORVEL Node, and Overwatch run only on OpenAI, OpenRouter, or Grok / xAI: connect one here or add a verified key in Vault."],
      ["OpenAI", "OpenAI", { ...all, overwatch: false }, "OpenAI is live. ORVEL Core is ready for Pellion, Quarn, and ORVEL Node. Overwatch needs setup below."],
      ["OpenAI", "OpenAI", { ...all, node: false, overwatch: false }, "OpenAI is live. ORVEL Core is ready for Pellion and Quarn. ORVEL Node and Overwatch need setup below."],
    ];
    for (const [name, provider, coverage, text] of cases) expect(verifiedCoverageText(name, provider, coverage)).toBe(text);
    expect(quarnVaultText(all)).toBeNull();
    expect(quarnVaultText({ ...all, quarnProvider: "OpenRouter", quarnFromSettings: false })).toBe("Quarn uses OpenRouter from Vault.");
  });

  it("says who runs on a Vault key while Settings holds no provider, and what the row may claim", () => {
    expect(disconnectedCoverageText(null)).toBe(disconnectedText);
    expect(disconnectedCoverageText({ ...vaultOnly, quarn: false, node: false, overwatch: false })).toBe(disconnectedText);
    expect(disconnectedCoverageText(vaultOnly)).toBe("Quarn, ORVEL Node, and Overwatch run on a verified Vault key. Pellion needs a provider connected here.");
    expect(disconnectedCoverageText({ ...vaultOnly, quarn: false, overwatch: false })).toBe("ORVEL Node runs on a verified Vault key. Pellion needs a provider connected here.");
    expect(coverageRowText(true, all)).toBe("ORVEL Core ready");
    expect(coverageRowText(true, settingsOnly)).toBe("Ready for Pellion");
    expect(coverageRowText(false, vaultOnly)).toBe("Ready for Quarn, ORVEL Node, and Overwatch");
    expect(coverageRowText(false, { ...vaultOnly, quarn: false, node: false, overwatch: false })).toBe("Connect ORVEL Core");
    expect(coverageRowText(false, null)).toBe("Connect ORVEL Core");
    expect(coverageRowText(true, null)).toBe("Checking ORVEL Core…");
  });

  it("reads Quarn's credential and the lanes from the core's answers", () => {
    const lane = (executionReady: boolean) => ({ executionReady }) as never;
    const quarn = (status: string, provider = "OpenAI") => ({ identity: { id: "quarn" }, provider: { configured: true, assistantAvailable: true, status, provider } }) as never;
    expect(coverageFrom(true, quarn("legacy_verified"), { node: lane(true), overwatch: lane(false) })).toMatchObject({
      pellion: true, quarn: true, node: true, overwatch: false, quarnProvider: "OpenAI", quarnFromSettings: true, hold: null,
    });
    expect(coverageFrom(false, quarn("verified", "OpenRouter"), null)).toMatchObject({ quarn: true, node: false, quarnFromSettings: false, quarnProvider: "OpenRouter" });
    expect(coverageFrom(true, quarn("needs_setup"), null).quarn).toBe(false);
    expect(coverageFrom(true, null, null).quarn).toBe(false);
  });
});
