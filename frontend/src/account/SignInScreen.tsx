import { useId, useState, type FormEvent } from "react";
import { Eye, EyeOff } from "lucide-react";
import { errorText } from "../shell/bridge/commandBridge";
import { systemCommands } from "../shell/bridge/systemCommands";
import { workspaceCommands } from "../shell/commands/workspaceCommands";
import { frontendSettings } from "../shell/frontendSettings";
import type { WorkspaceSnapshot } from "../shell/workspace";

export interface SignInScreenProps {
  error: string | null;
  notice: string | null;
  // What the start said, beside any passing notice.
  startNotice?: string | null;
  busyAction: string | null;
  setBusyAction(key: string | null): void;
  setError(text: string | null): void;
  setNotice(text: string | null): void;
  onSnapshot(next: WorkspaceSnapshot): void;
  onOpenUsers(): void;
}

export function SignInScreen({ error, notice, startNotice = null, busyAction, setBusyAction, setError, setNotice, onSnapshot, onOpenUsers }: SignInScreenProps) {
  const [handle, setHandle] = useState("");
  const [password, setPassword] = useState("");
  const [visible, setVisible] = useState(false);
  const headingId = useId();
  const signingIn = busyAction === "sign-in-account";

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    setNotice(null);
    setError(null);
    setBusyAction("sign-in-account");
    try {
      const next = await workspaceCommands.signInAccount(handle.trim(), password);
      setHandle("");
      setPassword("");
      setVisible(false);
      onSnapshot(next);
      setNotice("Vaskerune sign-in complete.");
    } catch (rejection) {
      setError(errorText(rejection));
    } finally {
      setBusyAction(null);
    }
  };

  const openLink = (url: string) => {
    systemCommands.openExternalUrl(url).catch((rejection) => setError(errorText(rejection)));
  };

  return (
    <main className="startup-screen">
      <div className="panel sign-in-panel">
        <img className="startup-logo" src="/orvel-os-logo.png" alt="ORVEL OS" width={96} height={96} />
        <p className="sign-in-lede">Sign in to your Vaskerune account to open ORVEL OS.</p>
        <form aria-labelledby={headingId} onSubmit={submit}>
          <h1 id={headingId}>Sign in to ORVEL OS</h1>
          <label className="field-label">
            Email
            <input
              type="text"
              inputMode="email"
              autoComplete="username"
              autoCapitalize="none"
              autoCorrect="off"
              spellCheck={false}
              required
              disabled={signingIn}
              value={handle}
              onChange={(event) => setHandle(event.target.value)}
            />
          </label>
          <label className="field-label">
            Password
            <span className="password-field">
              <input
                type={visible ? "text" : "password"}
                autoComplete="current-password"
                required
                disabled={signingIn}
                value={password}
                onChange={(event) => setPassword(event.target.value)}
              />
              <button
                type="button"
                className="icon-toggle"
                tabIndex={-1}
                disabled={signingIn}
                aria-label={visible ? "Hide password" : "Show password"}
                onClick={() => setVisible((shown) => !shown)}
              >
                {visible ? <EyeOff size={17} aria-hidden="true" /> : <Eye size={17} aria-hidden="true" />}
              </button>
            </span>
          </label>
          {error ? (
            <p className="form-error" role="alert">
              {error}
            </p>
          ) : null}
          {startNotice ? (
            <p className="form-notice" role="status">
              {startNotice}
            </p>
          ) : null}
          {notice ? (
            <p className="form-notice" role="status">
              {notice}
            </p>
          ) : null}
          <div className="sign-in-actions">
            <button type="submit" className="primary-button" disabled={signingIn}>
              {signingIn ? "Signing in" : "Sign in"}
            </button>
            <button type="button" className="ghost-button" disabled={signingIn} onClick={() => openLink(frontendSettings.accountSignUpUrl)}>
              Create account
            </button>
            <button type="button" className="ghost-button" disabled={signingIn} onClick={onOpenUsers}>
              Users
            </button>
            <button type="button" className="link-button" onClick={() => openLink(frontendSettings.accountPasswordResetUrl)}>
              Forgot password?
            </button>
          </div>
        </form>
      </div>
    </main>
  );
}
