import { useState, type FormEvent } from "react";
import { Eye, EyeOff } from "lucide-react";
import type { WorkspaceSnapshot } from "../shell/workspace";
import type { RunAction } from "../shell/viewProps";
import { errorText } from "../shell/bridge/commandBridge";
import { systemCommands } from "../shell/bridge/systemCommands";
import { accountCommands } from "../shell/commands/accountCommands";
import { workspaceCommands } from "../shell/commands/workspaceCommands";
import { frontendSettings } from "../shell/frontendSettings";
import { InfoButton, useExplainer } from "../shell/kit/Explainer";
import { isWorkspaceSnapshot } from "../shell/workspace";

export interface AccountSheetProps {
  snapshot: WorkspaceSnapshot;
  busyAction: string | null;
  runAction: RunAction;
  onSnapshot(next: WorkspaceSnapshot): void;
  showError(text: string): void;
}

export function AccountSheet({ snapshot, busyAction, runAction, onSnapshot, showError }: AccountSheetProps) {
  const { askPellion } = useExplainer();
  const [handle, setHandle] = useState("");
  const [password, setPassword] = useState("");
  const [visible, setVisible] = useState(false);
  const account = snapshot.account;
  const running = busyAction !== null;

  const store = (next: unknown) => {
    if (isWorkspaceSnapshot(next)) onSnapshot(next);
    return next;
  };

  if (account?.signedIn) {
    return (
      <div className="settings-sheet">
        <p className="settings-account">{account.email || account.displayName || "Signed in"}</p>
        <div className="hero-actions">
          <button
            type="button"
            className="ghost-button"
            disabled={running}
            onClick={() =>
              runAction(
                "reconnect-account",
                async () => store(await accountCommands.reconnectAccount()),
                "Account session cleared. Sign in again; workspace files, Memory, ORVEL Node records, configured provider credentials, and phone data were preserved.",
              )
            }
          >
            {busyAction === "reconnect-account" ? "Reconnecting…" : "Reconnect account"}
          </button>
          <button
            type="button"
            className="ghost-button"
            disabled={running}
            onClick={() => runAction("sign-out", async () => store(await workspaceCommands.signOutAccount()), "Signed out of the local ORVEL OS account session.")}
          >
            {busyAction === "sign-out" ? "Signing out…" : "Sign Out"}
          </button>
          {/* Its own label, so the two buttons keep unique names. */}
          <InfoButton topic="Reconnect account and Sign Out data handling" label="How reconnecting and signing out treat your data" onAsk={askPellion} />
        </div>
        {/* The change waits for this account's running work to stop; the app stays usable meanwhile. */}
        {busyAction === "sign-out" || busyAction === "reconnect-account" ? (
          <p className="form-notice" role="status">
            {busyAction === "sign-out" ? "Signing out" : "Reconnecting"}: waiting for this account's running work to stop. Other screens keep working.
          </p>
        ) : null}
      </div>
    );
  }

  const signingIn = busyAction === "sign-in-account";
  const submit = async (event: FormEvent) => {
    event.preventDefault();
    const next = await runAction("sign-in-account", () => workspaceCommands.signInAccount(handle.trim(), password), "Vaskerune sign-in complete.");
    if (!next) return;
    setHandle("");
    setPassword("");
    setVisible(false);
    store(next);
  };
  return (
    <form className="settings-sheet" aria-label="Sign in to your Vaskerune account" onSubmit={submit}>
      <label className="field-label">
        Email or Username
        <input type="text" autoComplete="username" autoCapitalize="none" spellCheck={false} required disabled={signingIn} value={handle} onChange={(event) => setHandle(event.target.value)} />
      </label>
      <label className="field-label">
        Password
        <span className="password-field">
          <input type={visible ? "text" : "password"} autoComplete="current-password" required disabled={signingIn} value={password} onChange={(event) => setPassword(event.target.value)} />
          <button type="button" className="icon-toggle" disabled={signingIn} aria-label={visible ? "Hide password" : "Show password"} onClick={() => setVisible((shown) => !shown)}>
            {visible ? <EyeOff size={17} aria-hidden="true" /> : <Eye size={17} aria-hidden="true" />}
          </button>
        </span>
      </label>
      <div className="hero-actions">
        <button type="submit" className="primary-button" disabled={running}>
          {signingIn ? "Signing in…" : "Sign In"}
        </button>
        <button
          type="button"
          className="link-button"
          onClick={() => systemCommands.openExternalUrl(frontendSettings.accountSignUpUrl).catch((rejection) => showError(errorText(rejection)))}
        >
          Create Account
        </button>
      </div>
    </form>
  );
}
