// Browser-preview storage of a provider OAuth redirect captured on the landing page.
export const oauthCallbackStorageKey = "orvel_oauth_callback";
export const oauthRedirectAttemptKey = "orvel_oauth_redirect_attempt";

export function readOAuthCallback(): string | null {
  try {
    return window.localStorage.getItem(oauthCallbackStorageKey);
  } catch {
    return null;
  }
}

export function clearOAuthCallbackStorage(): void {
  try {
    window.localStorage.removeItem(oauthCallbackStorageKey);
    window.sessionStorage.removeItem(oauthRedirectAttemptKey);
  } catch {
    // Storage errors are ignored.
  }
}
