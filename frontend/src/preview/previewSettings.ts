// Build-time settings of the browser preview (environment variables ORVEL_FRONTEND_*).
const env = (import.meta as unknown as { env?: Record<string, string | undefined> }).env ?? {};

function setting(name: string, fallback: string): string {
  const value = env[name];
  return value && value.trim() ? value.trim() : fallback;
}

export const previewSettings = {
  openAiSignInHost: setting("ORVEL_FRONTEND_OPENAI_SIGN_IN_HOST", "https://auth.openai.com"),
  openAiClientId: setting("ORVEL_FRONTEND_OPENAI_CLIENT_ID", "orvel-os-desktop"),
  xaiSignInHost: setting("ORVEL_FRONTEND_XAI_SIGN_IN_HOST", "https://auth.x.ai"),
  xaiClientId: setting("ORVEL_FRONTEND_XAI_CLIENT_ID", "orvel-os-desktop"),
  xaiWebDomain: setting("ORVEL_FRONTEND_XAI_WEB_DOMAIN", "x.ai"),
  updateDownloadUrl: setting("ORVEL_FRONTEND_UPDATE_DOWNLOAD_URL", "https://downloads.vaskerune.example/orvel-os/ORVEL-OS-0.2.7-setup.exe"),
  releasePageUrl: setting("ORVEL_FRONTEND_RELEASE_PAGE_URL", "https://vaskerune.example/orvel-os/releases"),
};

export interface OAuthCatalogueEntry {
  key: "openai" | "grok";
  label: string;
  authUrl: string;
  tokenUrl: string;
  clientId: string;
  redirectUri: string;
  scopes: string;
}

export function oauthProviderKey(provider: string): string {
  const name = provider.toLowerCase();
  if (name.includes("openai")) return "openai";
  if (name.includes("grok") || name.includes("xai") || name.includes(previewSettings.xaiWebDomain.toLowerCase())) return "grok";
  return name.replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "");
}

export function oauthCatalogueEntry(provider: string): OAuthCatalogueEntry | null {
  const key = oauthProviderKey(provider);
  if (key === "openai")
    return {
      key,
      label: "OpenAI",
      authUrl: `${previewSettings.openAiSignInHost}/oauth/authorize`,
      tokenUrl: `${previewSettings.openAiSignInHost}/oauth/token`,
      clientId: previewSettings.openAiClientId,
      redirectUri: "http://localhost:1455/auth/callback",
      scopes: "openid profile email offline_access",
    };
  if (key === "grok")
    return {
      key,
      label: "Grok / xAI",
      authUrl: `${previewSettings.xaiSignInHost}/oauth2/authorize`,
      tokenUrl: `${previewSettings.xaiSignInHost}/oauth2/token`,
      clientId: previewSettings.xaiClientId,
      redirectUri: "http://127.0.0.1:56121/callback",
      scopes: "openid profile email offline_access grok-cli:access api:access",
    };
  return null;
}
