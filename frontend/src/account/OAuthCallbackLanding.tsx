export const oauthRedirectAttemptKey = "orvel_oauth_redirect_attempt";

// The browser preview's landing for a provider's OAuth redirect.
export function isOAuthCallbackLanding(location: Location, inShell: boolean): boolean {
  if (inShell) return false;
  const query = new URLSearchParams(location.search);
  return location.pathname === "/oauth/callback" && query.has("code") && !query.has("resetPreview");
}

function clearPreviewKeys() {
  try {
    window.localStorage.removeItem("orvel_oauth_callback");
    window.localStorage.removeItem("orvel_os_mock_state");
    window.sessionStorage.removeItem(oauthRedirectAttemptKey);
  } catch {
    // Storage errors are ignored.
  }
}

export function OAuthCallbackLanding() {
  return (
    <main className="startup-screen">
      <div className="panel oauth-landing">
        <img className="startup-logo" src="/orvel-os-logo.png" alt="ORVEL OS" width={96} height={96} />
        <p>OAuth callback captured. Return to the original ORVEL tab to continue.</p>
        <div className="hero-actions">
          <button type="button" className="primary-button" onClick={() => window.location.assign("/")}>
            Return to ORVEL
          </button>
          <button
            type="button"
            className="ghost-button"
            onClick={() => {
              clearPreviewKeys();
              window.location.assign("/?resetPreview=1");
            }}
          >
            Reset Local Preview
          </button>
        </div>
      </div>
    </main>
  );
}
