// Build-time settings of the front end (environment variables ORVEL_FRONTEND_*), each with a built-in default.
const env = (import.meta as unknown as { env?: Record<string, string | undefined> }).env ?? {};

export function frontendSetting(name: string, fallback: string): string {
  const value = env[name];
  return value && value.trim() ? value.trim() : fallback;
}

export const frontendSettings = {
  openAiSignInHost: frontendSetting("ORVEL_FRONTEND_OPENAI_SIGN_IN_HOST", "https://auth.openai.com"),
  openAiClientId: frontendSetting("ORVEL_FRONTEND_OPENAI_CLIENT_ID", "orvel-os-desktop"),
  // Host name only: it is named in the API-key note.
  openAiApiHost: frontendSetting("ORVEL_FRONTEND_OPENAI_API_HOST", "api.openai.com"),
  xaiSignInHost: frontendSetting("ORVEL_FRONTEND_XAI_SIGN_IN_HOST", "https://auth.x.ai"),
  xaiClientId: frontendSetting("ORVEL_FRONTEND_XAI_CLIENT_ID", "orvel-os-desktop"),
  xaiWebDomain: frontendSetting("ORVEL_FRONTEND_XAI_WEB_DOMAIN", "x.ai"),
  accountSignUpUrl: frontendSetting("ORVEL_FRONTEND_ACCOUNT_SIGN_UP_URL", "https://accounts.vaskerune.com/signup"),
  accountPasswordResetUrl: frontendSetting("ORVEL_FRONTEND_ACCOUNT_PASSWORD_RESET_URL", "https://accounts.vaskerune.com/forgot-password"),
};
