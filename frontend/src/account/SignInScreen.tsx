import { useState, type FormEvent } from "react";
import { errorText } from "../shell/bridge/commandBridge";
import { workspaceCommands } from "../shell/commands/workspaceCommands";
import type { WorkspaceSnapshot } from "../shell/workspace";
import { SecretField, TextField } from "../shell/primitives/ViewPrimitives";

export function SignInScreen({ onSnapshot }: { onSnapshot(next: WorkspaceSnapshot): void }) {
  const [handle, setHandle] = useState("");
  const [password, setPassword] = useState("");
  const [visible, setVisible] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    setBusy(true);
    setError(null);
    try {
      onSnapshot(await workspaceCommands.signInAccount(handle.trim(), password));
    } catch (rejection) {
      setError(errorText(rejection));
    } finally {
      setBusy(false);
      setPassword("");
    }
  };

  return (
    <main className="startup-screen">
      <form className="panel sign-in-panel" onSubmit={submit}>
        <img className="startup-logo" src="/orvel-os-logo.png" alt="ORVEL OS" width={96} height={96} />
        <h1>Sign in to ORVEL OS</h1>
        <TextField label="Vaskerune account" value={handle} onChange={setHandle} required />
        <SecretField label="Password" value={password} visible={visible} onToggle={() => setVisible(!visible)} onChange={setPassword} />
        {error ? (
          <p className="form-error" role="alert">
            {error}
          </p>
        ) : null}
        <button type="submit" className="primary-button" disabled={busy || !handle.trim() || !password}>
          {busy ? "Signing in…" : "Sign in"}
        </button>
      </form>
    </main>
  );
}
