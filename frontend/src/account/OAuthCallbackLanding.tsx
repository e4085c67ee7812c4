import { clearOAuthCallbackStorage } from "./oauthCallbackStorage";

// The browser preview's landing for a provider's OAuth redirect.
export function isOAuthCallbackLanding(location: Location, inShell: boolean): boolean {
  if (inShell) return false;
  const query = new URLSearchParams(location.search);
  return location.pathname === "/oauth/callback" && query.has("code") && !query.has("resetPreview");
}

function clearPreviewKeys() {
  clearOAuthCallbackStorage();
  try {
    window.localStorage.removeItem("orvel_os_mock_state");
  } catch {
    // Storage errors are ignored.
  }
}

export function OAuthCallbackLanding({ error = null, busy = false }: { error?: string | null; busy?: boolean }) {
  return (
    <main className="startup-screen">
      <div className="panel oauth-landing">
        <img className="startup-logo" src="/orvel-os-logo.png" alt="ORVEL OS" width={96} height={96} />
        <p>OAuth callback captured. Return to the original ORVEL tab to continue.</p>
        {busy ? <p role="status">Completing the provider sign-in…</p> : null}
        {error ? (
          <p className="form-error" role="alert">
            {error}
          </p>
        ) : null}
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
