import { frontendSettings } from "../shell/frontendSettings";

// Providers whose OAuth settings the provider form fills in by itself.
export interface OAuthCatalogueEntry {
  key: "openai" | "grok";
  label: string;
  authUrl: string;
  tokenUrl: string;
  clientId: string;
  redirectUri: string;
  scopes: string;
  deviceAuthorizationUrl: string | null;
  note: string;
  allowsInAppInterception: boolean;
  allowsPastedCallbackRecovery: boolean;
}

export function isXaiProviderName(provider: string): boolean {
  const name = provider.toLowerCase();
  return name.includes("grok") || name.includes("xai") || name.includes(frontendSettings.xaiWebDomain.toLowerCase());
}

export function oauthProviderKey(provider: string): string {
  const name = provider.toLowerCase();
  if (name.includes("openai")) return "openai";
  if (isXaiProviderName(name)) return "grok";
  return name.replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "");
}

export function oauthCatalogueEntry(provider: string): OAuthCatalogueEntry | null {
  const key = oauthProviderKey(provider);
  if (key === "openai")
    return {
      key,
      label: "OpenAI",
      authUrl: `${frontendSettings.openAiSignInHost}/oauth/authorize`,
      tokenUrl: `${frontendSettings.openAiSignInHost}/oauth/token`,
      clientId: frontendSettings.openAiClientId,
      redirectUri: "http://localhost:1455/auth/callback",
      scopes: "openid profile email offline_access",
      deviceAuthorizationUrl: null,
      note: "OpenAI publishes no device-authorization endpoint and supports authorization_code and refresh_token only.",
      allowsInAppInterception: true,
      allowsPastedCallbackRecovery: true,
    };
  if (key === "grok")
    return {
      key,
      label: "Grok / xAI",
      authUrl: `${frontendSettings.xaiSignInHost}/oauth2/authorize`,
      tokenUrl: `${frontendSettings.xaiSignInHost}/oauth2/token`,
      clientId: frontendSettings.xaiClientId,
      redirectUri: "http://127.0.0.1:56121/callback",
      scopes: "openid profile email offline_access grok-cli:access api:access",
      deviceAuthorizationUrl: `${frontendSettings.xaiSignInHost}/oauth2/device/code`,
      note: "Device-code sign-in is wired as a cancellable fallback after in-app sign-in, with pasted callback recovery still available.",
      allowsInAppInterception: true,
      allowsPastedCallbackRecovery: true,
    };
  return null;
}
