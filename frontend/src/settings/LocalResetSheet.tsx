import { useState } from "react";
import { systemCommands } from "../shell/bridge/systemCommands";
import { errorText } from "../shell/bridge/commandBridge";
import { maintenanceCommands, type StartFreshResult } from "../shell/commands/maintenanceCommands";
import { workspaceCommands } from "../shell/commands/workspaceCommands";
import type { RunAction } from "../shell/viewProps";
import type { WorkspaceSnapshot } from "../shell/workspace";

export type WipeState = "idle" | "wiping" | "restarting";

const restartDelayMs = 1600;

export interface LocalResetOptions {
  runAction: RunAction;
  onSnapshot(next: WorkspaceSnapshot): void;
  showError(text: string): void;
  // The pairing and repair state of the Sync page belongs to the reset workspace.
  onStartedFresh(): void;
}

// Held by the settings page, so closing the sheet keeps what was typed and the last result.
export function useLocalReset({ runAction, onSnapshot, showError, onStartedFresh }: LocalResetOptions) {
  const [clearQuarn, setClearQuarn] = useState(false);
  const [clearMemory, setClearMemory] = useState(false);
  const [resetConfirm, setResetConfirm] = useState("");
  const [result, setResult] = useState<StartFreshResult | null>(null);
  const [wipeConfirm, setWipeConfirm] = useState("");
  const [wipeState, setWipeState] = useState<WipeState>("idle");

  const startFresh = () => {
    if (resetConfirm !== "RESET") return;
    void runAction(
      "start-fresh",
      async () => {
        const answer = await maintenanceCommands.startFreshApp({ confirm: "RESET", clearQuarn, clearMemory });
        // The reset has happened once the core answers, whatever the re-read below does.
        setResult(answer);
        setResetConfirm("");
        onStartedFresh();
        onSnapshot(await workspaceCommands.bootstrapWorkspace());
        return answer;
      },
      (answer) => `ORVEL OS started fresh. Backup written to ${answer.backupPath}`,
    );
  };

  const wipe = () => {
    if (wipeConfirm !== "WIPE" || wipeState !== "idle") return;
    void runAction(
      "wipe-everything",
      async () => {
        setWipeState("wiping");
        let answer;
        try {
          answer = await maintenanceCommands.wipeEverything({ confirm: "WIPE" });
        } catch (rejection) {
          setWipeState("idle");
          throw rejection;
        }
        setWipeConfirm("");
        setWipeState("restarting");
        // The restart is not cancelled when the page changes: the install is already wiped.
        setTimeout(() => systemCommands.restartApp().catch((rejection) => showError(errorText(rejection))), restartDelayMs);
        return answer;
      },
      (answer) => `Everything wiped. Backup saved to ${answer.backupPath}. ORVEL OS is restarting into first-run setup…`,
    );
  };

  return { clearQuarn, setClearQuarn, clearMemory, setClearMemory, resetConfirm, setResetConfirm, result, wipeConfirm, setWipeConfirm, wipeState, startFresh, wipe };
}

export type LocalReset = ReturnType<typeof useLocalReset>;

function Switch({ label, detail, checked, disabled, onChange }: { label: string; detail: string; checked: boolean; disabled: boolean; onChange(on: boolean): void }) {
  return (
    <label className="settings-switch">
      <input type="checkbox" role="switch" checked={checked} disabled={disabled} onChange={(event) => onChange(event.target.checked)} />
      <span>
        {label}
        <small>{detail}</small>
      </span>
    </label>
  );
}

export function LocalResetSheet({ reset, busyAction }: { reset: LocalReset; busyAction: string | null }) {
  const resetting = busyAction === "start-fresh";
  const busy = busyAction !== null;
  const wipeLabel = reset.wipeState === "wiping" ? "Backing up and wiping" : reset.wipeState === "restarting" ? "Restarting into first-run setup…" : "Back up and wipe everything";
  return (
    <div className="settings-sheet local-reset">
      <div className="local-reset-warning">
        <strong>Return this ORVEL OS install to a first-run-clean state.</strong>
        <p>A verified backup is written first; the reset stops if it fails.</p>
      </div>
      <Switch
        label="Also clear Quarn history"
        detail="Runs, conversations, messages, tool calls, approvals, and run receipts"
        checked={reset.clearQuarn}
        disabled={resetting}
        onChange={reset.setClearQuarn}
      />
      <Switch
        label="Also clear Memory and ORVEL Node records"
        detail="Local memory records, graph, embeddings, cognition queues, and imported phone memory"
        checked={reset.clearMemory}
        disabled={resetting}
        onChange={reset.setClearMemory}
      />
      <label className="field-label">
        Type RESET to confirm
        <input type="text" autoComplete="off" autoCorrect="off" autoCapitalize="off" spellCheck={false} value={reset.resetConfirm} onChange={(event) => reset.setResetConfirm(event.target.value)} />
      </label>
      <button type="button" className="primary-button danger" disabled={busy || reset.resetConfirm !== "RESET"} onClick={reset.startFresh}>
        {resetting ? "Backing up and resetting" : "Back up and start fresh"}
      </button>
      {reset.result ? (
        <div className="local-reset-result" role="status">
          <strong>Backup verified and local state cleared.</strong>
          <code>{reset.result.backupPath}</code>
        </div>
      ) : null}
      <section className="local-reset-wipe" aria-label="Wipe everything and start over">
        <h3>Wipe everything and start over</h3>
        <p>Erases this entire ORVEL OS install, including credentials and account session, after saving a verified backup. Phone-side Ombrel data is not touched.</p>
        <label className="field-label">
          Type WIPE to confirm
          <input type="text" autoComplete="off" autoCorrect="off" autoCapitalize="off" spellCheck={false} value={reset.wipeConfirm} onChange={(event) => reset.setWipeConfirm(event.target.value)} />
        </label>
        <button type="button" className="primary-button danger" disabled={busy || reset.wipeConfirm !== "WIPE" || reset.wipeState !== "idle"} onClick={reset.wipe}>
          {wipeLabel}
        </button>
      </section>
    </div>
  );
}
