import { useCallback, useEffect, useRef, useState } from "react";
import { MonitorSmartphone, RefreshCw, Save } from "lucide-react";
import { isInShell } from "../shell/bridge/ipc";
import { useCoreEvent } from "../shell/bridge/useCoreEvent";
import { backgroundCommands, type BackgroundCompanionSettingsInput, type BackgroundCompanionStatus } from "../shell/commands/backgroundCommands";
import { humanizeLabel } from "../shell/primitives/labels";
import { onThisPlatform } from "../shell/primitives/platformWords";
import {
  companionTime,
  draftDirty,
  draftOf,
  healthBadge,
  launchAtLoginLine,
  mergeSignals,
  previewCompanionStatus,
  scopeLabel,
  signalsOf,
  transitionLabels,
  trayLabel,
  type OverwatchSignal,
} from "./companionRules";

// `pairedPhones` names the phones the Sync page lists; the status is read again when they change.
export function DesktopCompanionPanel({ pairedPhones = "" }: { pairedPhones?: string }) {
  const inShell = isInShell();
  const [status, setStatus] = useState<BackgroundCompanionStatus>(previewCompanionStatus);
  const [draft, setDraft] = useState<BackgroundCompanionSettingsInput>(() => draftOf(previewCompanionStatus));
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [signals, setSignals] = useState<OverwatchSignal[]>([]);

  const take = (next: BackgroundCompanionStatus) => {
    setStatus(next);
    setDraft(draftOf(next));
  };

  const refresh = useCallback(async () => {
    if (!inShell) return;
    setBusy(true);
    setError(null);
    try {
      take(await backgroundCommands.readBackgroundCompanionStatus());
    } catch {
      setError("Desktop companion status could not be read.");
    } finally {
      setBusy(false);
    }
  }, [inShell]);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  // A phone paired, removed or unpaired changes the trusted count: read again, keeping an
  // unsaved change of the switches.
  const shownStatus = useRef(status);
  shownStatus.current = status;
  const listedPhones = useRef(pairedPhones);
  useEffect(() => {
    if (!inShell || listedPhones.current === pairedPhones) return;
    listedPhones.current = pairedPhones;
    let current = true;
    backgroundCommands.readBackgroundCompanionStatus().then(
      (next) => {
        if (!current) return;
        setDraft((draft) => (draftDirty(draft, shownStatus.current) ? draft : draftOf(next)));
        setStatus(next);
      },
      () => current && setError("Desktop companion status could not be read."),
    );
    return () => {
      current = false;
    };
  }, [inShell, pairedPhones]);

  useCoreEvent("ombrel://messages-updated", (event) => {
    const incoming = signalsOf(event.payload);
    if (incoming.length) setSignals((earlier) => mergeSignals(incoming, earlier));
  });

  const dirty = draftDirty(draft, status);
  const save = async () => {
    setMessage(null);
    setError(null);
    setBusy(true);
    try {
      take(await backgroundCommands.updateBackgroundCompanionSettings(draft));
      setMessage("Settings saved for this installation.");
    } catch {
      setError("Desktop companion settings could not be saved.");
    } finally {
      setBusy(false);
    }
  };
  const change = (key: keyof BackgroundCompanionSettingsInput, value: boolean) => {
    setDraft((current) => ({ ...current, [key]: value }));
    setMessage(null);
  };
  const badge = healthBadge(status.listenerStatus);
  const switchesDisabled = !inShell || busy;

  return (
    <section className="panel sync-panel companion-panel" aria-label="Desktop Companion">
      <div className="sync-panel-head">
        <div>
          <div className="panel-header">
            <MonitorSmartphone size={18} aria-hidden="true" />
            <h2>Desktop Companion</h2>
          </div>
          <p className="sync-muted">Tray, login launch, and trusted continuity</p>
        </div>
        <span className={`sync-badge sync-badge-${badge.tone}`}>{badge.label}</span>
      </div>
      {inShell ? null : <p className="sync-muted">{onThisPlatform("Open the installed ORVEL OS app to manage tray and Windows startup.")}</p>}
      <div className="sync-fact-block">
        <span className="sync-eyebrow">Current mode</span>
        <strong>{humanizeLabel(status.processMode)}</strong>
        <p className="sync-muted">{status.listenerDetail}</p>
      </div>
      <div className="companion-switches">
        <Switch label="Keep ORVEL available in the tray" hint="Closing the window hides it. Quit from the tray exits the process." checked={draft.closeToTray} disabled={switchesDisabled} onChange={(value) => change("closeToTray", value)} />
        <Switch label={onThisPlatform("Launch at Windows login")} hint={launchAtLoginLine(status)} checked={draft.launchAtLogin} disabled={switchesDisabled} onChange={(value) => change("launchAtLogin", value)} />
        <Switch
          label="Notify for trusted inbound activity"
          hint="Notify after a trusted Ombrel message, or an Overwatch work item that is blocked, waiting on you, finished, or out of sight, reaches this desktop."
          checked={draft.notificationsEnabled}
          disabled={switchesDisabled}
          onChange={(value) => change("notificationsEnabled", value)}
        />
      </div>
      <dl className="sync-facts">
        <Fact label="Tray" value={trayLabel(status.trayStatus)} />
        <Fact label="Trusted devices" value={String(status.trustedDeviceCount ?? 0)} />
        <Fact label="Pending outbound" value={String(status.pendingOutboundCount ?? 0)} />
        <Fact label="Last continuity event" value={companionTime(status.lastContinuityEventAt)} />
        <Fact label="Last desktop signal" value={companionTime(status.lastContinuitySignalAt)} />
        <Fact label="Device scope" value={scopeLabel(status.deviceScope)} />
      </dl>
      {signals.length ? (
        <div className="overwatch-signals">
          <span className="sync-eyebrow">Recent Overwatch signals</span>
          <ol>
            {signals.map((signal) => (
              <li key={signal.workIdentity} data-work-identity={signal.workIdentity}>
                <strong>{transitionLabels[signal.transition]}</strong>
                <span>{signal.preview}</span>
                <small>{signal.workIdentity}</small>
              </li>
            ))}
          </ol>
        </div>
      ) : null}
      {status.lastError ? <p role="alert" className="sync-alert">{status.lastError}</p> : null}
      {error ? <p role="alert" className="sync-alert">{error}</p> : null}
      {message && !dirty ? <p className="sync-ok">{message}</p> : null}
      <div className="sync-actions">
        <button type="button" className="ghost-button" disabled={!inShell || busy} onClick={() => void refresh()}>
          <RefreshCw size={15} aria-hidden="true" /> Refresh status
        </button>
        <button type="button" className="primary-button" disabled={!inShell || !dirty || busy} onClick={() => void save()}>
          <Save size={15} aria-hidden="true" /> Save companion settings
        </button>
      </div>
    </section>
  );
}

function Switch({ label, hint, checked, disabled, onChange }: { label: string; hint: string; checked: boolean; disabled: boolean; onChange(value: boolean): void }) {
  return (
    <label className="companion-switch">
      <input type="checkbox" role="switch" checked={checked} disabled={disabled} onChange={(event) => onChange(event.target.checked)} />
      <span>
        <strong>{label}</strong>
        <small>{hint}</small>
      </span>
    </label>
  );
}

function Fact({ label, value }: { label: string; value: string }) {
  return (
    <div>
      <dt>{label}</dt>
      <dd>{value}</dd>
    </div>
  );
}
