import type { ProviderInput, ProviderOAuthStep, ProviderVerification } from "../shell/commands/providerCommands";
import { frontendSettings } from "../shell/frontendSettings";
import type { WorkspaceProvider } from "../shell/workspace";
import { isXaiProviderName, oauthCatalogueEntry } from "./providerCatalogue";

export const providerNames = ["OpenAI", "Grok / xAI", "OpenRouter", "Anthropic", "Gemini", "Local", "Custom"] as const;
export const providerMethods = ["api_key", "oauth"] as const;
export const methodLabels: Record<string, string> = { api_key: "API Key", oauth: "OAuth" };

export type ProviderForm = Required<ProviderInput>;

export function defaultProviderForm(): ProviderForm {
  return {
    provider: "OpenAI",
    method: "api_key",
    apiKey: "",
    label: "ORVEL Core provider",
    oauthAuthUrl: "",
    oauthTokenUrl: "",
    oauthClientId: "",
    oauthClientSecret: "",
    oauthScopes: "",
    oauthRedirectUri: "http://127.0.0.1:1420/oauth/callback",
  };
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

export function scopesText(provider: WorkspaceProvider | null | undefined): string {
  const scopes = provider?.oauthScopes;
  return Array.isArray(scopes) ? scopes.filter((scope) => typeof scope === "string" && scope).join(" ") : "";
}

// Query parameters the core adds when it builds a login's authorization URL.
const builtAuthorizationParameters = ["response_type", "client_id", "redirect_uri", "scope", "code_challenge", "code_challenge_method", "state"];

// A pending login stores the built authorization URL; sending it back as the base of a new login
// would repeat the old state and challenge, so the form keeps the base address only.
export function authorizationBaseUrl(stored: string): string {
  let url: URL;
  try {
    url = new URL(stored);
  } catch {
    return stored;
  }
  if (!builtAuthorizationParameters.some((name) => url.searchParams.has(name))) return stored;
  for (const name of builtAuthorizationParameters) url.searchParams.delete(name);
  url.hash = "";
  return url.toString();
}

// The form follows the stored provider whenever that has a method.
export function followStoredProvider(form: ProviderForm, provider: WorkspaceProvider | null | undefined): ProviderForm {
  const method = text(provider?.method);
  if (!provider || !method) return form;
  const next = { ...form, method: method === "api_key" ? "api_key" : "oauth" };
  if (text(provider.provider)) next.provider = text(provider.provider);
  if (text(provider.oauthAuthUrl)) next.oauthAuthUrl = authorizationBaseUrl(text(provider.oauthAuthUrl));
  if (text(provider.oauthRedirectUri)) next.oauthRedirectUri = text(provider.oauthRedirectUri);
  const scopes = scopesText(provider);
  if (scopes) next.oauthScopes = scopes;
  return next;
}

// Choosing a provider or a method while the method is OAuth copies the catalogue entry; other providers keep the form.
export function withCatalogue(form: ProviderForm): ProviderForm {
  if (form.method !== "oauth") return form;
  const entry = oauthCatalogueEntry(form.provider);
  if (!entry) return form;
  return {
    ...form,
    oauthAuthUrl: entry.authUrl,
    oauthTokenUrl: entry.tokenUrl,
    oauthClientId: entry.clientId,
    oauthScopes: entry.scopes,
    oauthRedirectUri: entry.redirectUri,
  };
}

export type ProviderStatusClass = "disconnected" | "connecting" | "failing" | "verified" | "connected_unverified";

const setUpStatuses = new Set(["configured", "stored_unverified", "verified", "oauth_connected"]);

export function isProviderSetUp(provider: WorkspaceProvider | null | undefined): boolean {
  if (!provider) return false;
  return Boolean(provider.configured) || Boolean(text(provider.credentialRef)) || setUpStatuses.has(text(provider.status));
}

export function providerStatusClass(provider: WorkspaceProvider | null | undefined, lastVerification: ProviderVerification | null): ProviderStatusClass {
  if (!provider) return "disconnected";
  const status = text(provider.status);
  const setUp = isProviderSetUp(provider);
  if (status === "oauth_pending") return "connecting";
  if (status === "oauth_error" || (lastVerification && !lastVerification.ok) || (setUp && text(provider.oauthError))) return "failing";
  if (provider.assistantAvailable && (status === "verified" || status === "oauth_connected")) return "verified";
  if (setUp) return "connected_unverified";
  return "disconnected";
}

export function hasPendingAuthorization(provider: WorkspaceProvider | null | undefined): boolean {
  return text(provider?.status) === "oauth_pending" && Boolean(text(provider?.oauthAuthUrl));
}

export function canCancelProvider(provider: WorkspaceProvider | null | undefined): boolean {
  if (!provider) return false;
  const status = text(provider.status);
  return Boolean(provider.configured) || status === "oauth_error" || status === "oauth_pending";
}

export interface ProviderBlocker {
  text: string;
  title: string;
  message: string;
}

// The provider's own error first; else the shell's error when it is about the provider login.
export function currentBlockerText(provider: WorkspaceProvider | null | undefined, shellError: string | null): string | null {
  const own = text(provider?.oauthError).trim();
  if (own) return own;
  if (shellError && /oauth|provider|callback port|token|login/i.test(shellError)) return shellError;
  return null;
}

const blockerRules: { pattern: RegExp; title: string; message: (text: string) => string }[] = [
  {
    pattern: /callback port|another process is using it|port \d+ is unavailable/i,
    title: "Optional callback helper unavailable",
    message: (text) => `${text} In-app sign-in and pasted callback recovery remain available.`,
  },
  {
    pattern: /expired|no pending oauth|pending oauth[\s\S]*missing/i,
    title: "Provider login expired",
    message: () => "That browser login can no longer be completed. Start a new login to get a fresh authorization URL.",
  },
  {
    pattern: /401|403|invalid_grant|revoked|rejected|unreadable|credential[\s\S]*unavailable/i,
    title: "Provider token rejected",
    message: () => "The saved provider session is no longer accepted. Start a new login or disconnect the provider to clear it.",
  },
  {
    pattern: /unreachable|timed out|timeout|resolve|dns|network|connection/i,
    title: "Provider unreachable",
    message: () => "ORVEL could not reach the provider. Check the network, then verify again or start a new login.",
  },
];

export function classifyBlocker(text: string): ProviderBlocker {
  const rule = blockerRules.find((candidate) => candidate.pattern.test(text));
  if (rule) return { text, title: rule.title, message: rule.message(text) };
  return {
    text,
    title: "Provider login needs attention",
    message: "The provider login could not be completed. Start a new login or use the callback recovery field.",
  };
}

export function currentBlocker(provider: WorkspaceProvider | null | undefined, shellError: string | null): ProviderBlocker | null {
  const blockerText = currentBlockerText(provider, shellError);
  return blockerText ? classifyBlocker(blockerText) : null;
}

export interface OAuthStepReading {
  completed: boolean;
  error: string | null;
  notice: string | null;
}

const errorPhases = new Set(["listener_error", "callback_error", "exchange_error"]);

// Reads an OAuth step's answer against the provider status before the step.
export function readOAuthStep(result: ProviderOAuthStep | null | undefined, statusBefore: string): OAuthStepReading {
  const phase = text(result?.phase);
  const provider = result?.state?.provider;
  const status = text(provider?.status);
  const completed =
    statusBefore === "oauth_pending" &&
    (phase === "connected" || phase === "stored_unverified") &&
    (status === "oauth_connected" || status === "stored_unverified") &&
    Boolean(provider?.configured) &&
    (phase === "stored_unverified" || Boolean(provider?.assistantAvailable));
  const message = text(result?.message) || null;
  const error = result?.retryable === true || errorPhases.has(phase) ? message : null;
  return { completed, error, notice: completed ? message : null };
}

export interface XaiDeviceState {
  attemptId: string;
  userCode: string;
  verificationUri: string;
  verificationUriComplete?: string;
  intervalSeconds: number;
  phase: string;
  message: string;
}

const devicePhaseLabels: Record<string, string> = { authorized: "Approved", expired: "Expired", denied: "Denied", failed: "Needs attention" };
const terminalDevicePhases = new Set(["authorized", "expired", "denied", "failed"]);

export function devicePhaseLabel(phase: string): string {
  return devicePhaseLabels[phase] ?? "Waiting";
}

export function isTerminalDevicePhase(phase: string): boolean {
  return terminalDevicePhases.has(phase);
}

export function deviceVerificationPage(device: Pick<XaiDeviceState, "verificationUri" | "verificationUriComplete">): string {
  return text(device.verificationUriComplete).trim() || device.verificationUri;
}

// Seconds to wait before a device poll: at least one, the fallback when absent or zero.
export function devicePollDelaySeconds(seconds: unknown, fallback: number): number {
  const value = typeof seconds === "number" && Number.isFinite(seconds) && seconds > 0 ? seconds : fallback;
  return Math.max(1, value);
}

export interface MethodNote {
  title: string;
  text: string;
}

export function methodNote(providerName: string, method: string): MethodNote | null {
  const name = providerName.toLowerCase();
  const oauth = method === "oauth";
  if (name.includes("openai") || name.includes("codex")) {
    return oauth
      ? {
          title: "OpenAI OAuth uses your ChatGPT subscription",
          text: "ORVEL Core sends OAuth model turns only to the ChatGPT/Codex response audience. It never swaps this subscription credential for an API key. API-platform-only capabilities require you to explicitly choose API Key and add one.",
        }
      : {
          title: "OpenAI API Key uses the pay-as-you-go API platform",
          text: `ORVEL Core sends this credential only to ${frontendSettings.openAiApiHost}. It does not replace, consume, or silently fall back to a ChatGPT subscription OAuth session.`,
        };
  }
  if (name.includes("openrouter")) {
    return {
      title: "OpenRouter powers ORVEL Core through one API key",
      text: oauth
        ? "OpenRouter support in this build expects an API key; OAuth remains available for providers that support it."
        : "ORVEL stores only a credential reference, verifies readiness through OpenRouter model discovery, and keeps the raw key out of the UI.",
    };
  }
  if (isXaiProviderName(name)) {
    return {
      title: "Grok / xAI uses OAuth or a vaulted API key",
      text: oauth
        ? "ORVEL stores only the xAI token reference in the OS credential store. ORVEL Core, ORVEL Node, and Overwatch can then select Grok models without copying the token."
        : "ORVEL stores only a credential reference for the xAI API. ORVEL Node and Overwatch can pin Grok independently of ORVEL Core.",
    };
  }
  if (name.includes("eleven")) {
    return {
      title: "ElevenLabs is Quarn voice infrastructure",
      text: "Desktop premium voice uses the selected account-owned ElevenLabs credential in Vault. Keep this selector on the ORVEL Core reasoning provider.",
    };
  }
  return null;
}

export function providerDisplayName(provider: WorkspaceProvider | null | undefined): string {
  return text(provider?.provider).trim() || "The provider";
}

// The provider ORVEL Core runs on: while a login replacing a connection is pending, the kept one.
export function routeProviderName(provider: WorkspaceProvider | null | undefined): string {
  return text(provider?.keptRoute?.provider).trim() || providerDisplayName(provider);
}
