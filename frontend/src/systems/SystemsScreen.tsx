import { memo, useCallback, useEffect, useMemo, useRef, useState, type FormEvent } from "react";
import { KeyRound, Lock, Network, Radar, Server } from "lucide-react";
import { errorText } from "../shell/bridge/commandBridge";
import { useShellSession } from "../shell/bridge/shellSession";
import { useCoreEvent } from "../shell/bridge/useCoreEvent";
import {
  agentsMachinesCommands,
  localNetworkScanProgressEvent,
  type LocalNetworkScan,
  type LocalNetworkScanProgress,
} from "../shell/commands/agentsMachinesCommands";
import { vaultCommands, type VaultEntry } from "../shell/commands/vaultCommands";
import { EmptyState } from "../shell/kit/EmptyState";
import { Modal } from "../shell/kit/Modal";
import { keepUnchanged, keptReads } from "../shell/primitives/keptRows";
import { humanizeLabel } from "../shell/primitives/labels";
import { HelpDetails, PanelHeader, SecretField, StatusBadge } from "../shell/primitives/ViewPrimitives";
import { accountReference, type WorkspaceRecord, type WorkspaceSnapshot } from "../shell/workspace";
import { VaultLocked, isVaultLockedError } from "../vault/VaultLocked";
import {
  candidateMachineInput,
  candidateName,
  candidateSource,
  defaultScanTotal,
  emptyMachineForm,
  isSavedAddress,
  lastStatusChecks,
  machineFormFromMachine,
  machineInputFromForm,
  machineSavedNotice,
  machineTags,
  newScanId,
  osChoices,
  progressFromResult,
  scanNotice,
  startingProgress,
  statusCheckNotice,
  vaultIndexEntries,
  vaultIndexStatus,
  withConnectionMode,
  type MachineForm,
} from "./systemsRules";

import "./systems.css";

const waitingForAppLabel = "Waiting for ORVEL OS…";
const waitingForAppTitle = "The save waits for ORVEL OS to reconnect this page, and goes on by itself once it has.";

export interface SystemsScreenProps {
  snapshot: WorkspaceSnapshot;
  onSnapshot(next: WorkspaceSnapshot): void;
  onNotice(text: string | null): void;
  onError(text: string | null): void;
  commands?: typeof agentsMachinesCommands;
  vault?: Pick<typeof vaultCommands, "readApiVault" | "unlockApiVault">;
}

const signedOutVaultStatus = "Sign in to list API Vault metadata. Machine credentials remain available below.";
const vaultLoadingStatus = "Loading API Vault metadata...";

function text(record: Record<string, unknown>, key: string): string {
  const value = record[key];
  return typeof value === "string" ? value : "";
}

function vaultText(value: unknown): string {
  return typeof value === "string" ? humanizeLabel(value) : "Not available";
}

// The credential index last read, per reader and account, so a return to the screen draws it with
// the rest of the screen, and a read that brings the same draws nothing again.
interface VaultIndex {
  entries: VaultEntry[];
  status: string;
  locked: boolean;
}
const heldIndexesOf = keptReads<VaultIndex>();

type StatusCheck = ReturnType<typeof lastStatusChecks> extends Map<string, infer Entry> ? Entry : never;

// A tile or record is drawn again only when its machine or last check changed: a new snapshot for
// something else (the screen stays mounted behind others) leaves them as they were.
const MachineTile = memo(function MachineTile({ machine, check, onStatusCheck }: { machine: WorkspaceRecord; check: StatusCheck | undefined; onStatusCheck(machine: WorkspaceRecord): void }) {
  const tags = machineTags(machine);
  return (
    <article className="systems-tile" aria-label={machine.name}>
      <div className="systems-tile-head">
        <div>
          <strong>{machine.name}</strong>
          <span>{text(machine, "role")}</span>
        </div>
        <StatusBadge status={machine.status} />
      </div>
      <dl className="systems-facts">
        <dt>OS</dt>
        <dd>{text(machine, "os") || "not set"}</dd>
        <dt>Connection</dt>
        <dd>{text(machine, "sshHost") || "This computer"}</dd>
        <dt>Admin Mode</dt>
        <dd>{machine.sudoAccess === true ? "granted" : "not granted"}</dd>
        <dt>Tags</dt>
        <dd>{tags.length > 0 ? tags.join(", ") : "none"}</dd>
      </dl>
      <button type="button" className="ghost-button" onClick={() => onStatusCheck(machine)}>
        Status Check
      </button>
      {check ? (
        <div className="systems-last-check" aria-label="Last check">
          <span className="systems-eyebrow">Last check</span>
          <dl className="systems-facts">
            <dt>Hostname</dt>
            <dd>{check.hostname || "not reported"}</dd>
            <dt>OS</dt>
            <dd>{check.os || "not reported"}</dd>
            <dt>Kernel</dt>
            <dd>{check.kernel || "not reported"}</dd>
            <dt>Result</dt>
            <dd>{check.result}</dd>
          </dl>
        </div>
      ) : null}
    </article>
  );
});

const MachineCredential = memo(function MachineCredential({ machine, onEdit }: { machine: WorkspaceRecord; onEdit(machine: WorkspaceRecord): void }) {
  return (
    <li className="systems-record" aria-label={`${machine.name} credential`}>
      <strong>{machine.name}</strong>
      <dl className="systems-facts">
        <dt>Stored</dt>
        <dd>{machine.sudoAccess === true ? "Admin credential saved" : "No machine credential"}</dd>
        <dt>Where</dt>
        <dd>ORVEL_OS_MACHINE_SUDO · OS credential store</dd>
        <dt>Locator</dt>
        <dd>{text(machine, "sudoCredentialId") || "Not assigned"}</dd>
      </dl>
      <button type="button" className="ghost-button" onClick={() => onEdit(machine)}>
        {machine.sudoAccess === true ? "Replace credential" : "Add credential"}
      </button>
    </li>
  );
});

export function SystemsScreen({ snapshot, onSnapshot, onNotice, onError, commands = agentsMachinesCommands, vault = vaultCommands }: SystemsScreenProps) {
  const machines = useMemo(() => (Array.isArray(snapshot.machines) ? snapshot.machines : []), [snapshot.machines]);
  const checks = useMemo(() => lastStatusChecks(Array.isArray(snapshot.receipts) ? snapshot.receipts : []), [snapshot.receipts]);

  // Network scan. The token makes an answer that arrives after a cancel (or a newer scan) change nothing.
  const scanToken = useRef(0);
  const activeScan = useRef<string | null>(null);
  const [scanning, setScanning] = useState(false);
  const [progress, setProgress] = useState<LocalNetworkScanProgress | null>(null);
  const [result, setResult] = useState<LocalNetworkScan | null>(null);
  const [typedNames, setTypedNames] = useState<Record<string, string>>({});
  const [savingAddress, setSavingAddress] = useState<string | null>(null);

  useCoreEvent<LocalNetworkScanProgress>(localNetworkScanProgressEvent, (event) => {
    const payload = event.payload;
    if (!payload || payload.scanId !== activeScan.current) return;
    setProgress(payload);
  });

  const startScan = async () => {
    const scanId = newScanId();
    const token = ++scanToken.current;
    onError(null);
    onNotice(null);
    setResult(null);
    setTypedNames({});
    setProgress(startingProgress(scanId));
    activeScan.current = scanId;
    setScanning(true);
    try {
      const answer = await commands.scanLocalNetwork(scanId);
      if (token !== scanToken.current) return;
      setResult(answer);
      setProgress(progressFromResult(scanId, answer));
      onNotice(scanNotice(answer));
    } catch (rejection) {
      if (token !== scanToken.current) return;
      onError(errorText(rejection));
    }
    if (token !== scanToken.current) return;
    setScanning(false);
    activeScan.current = null;
  };

  const cancelScan = async () => {
    const scanId = activeScan.current;
    if (!scanId) return;
    scanToken.current += 1;
    setProgress((current) => (current && current.scanId === scanId ? { ...current, status: "cancelling" } : current));
    setScanning(false);
    activeScan.current = null;
    try {
      await commands.cancelLocalNetworkScan(scanId);
    } catch (rejection) {
      onError(errorText(rejection));
      return;
    }
    setProgress((current) => (current && current.scanId === scanId ? { ...current, status: "cancelled" } : current));
    onNotice("Network scan cancellation requested.");
  };

  const addCandidate = async (address: string) => {
    const candidate = result?.candidates.find((entry) => entry.address === address);
    if (!candidate) return;
    const input = candidateMachineInput(candidate, typedNames[address]);
    setSavingAddress(address);
    onError(null);
    try {
      onSnapshot(await commands.saveMachine(input));
      onNotice(`Machine saved: ${input.name}. Add credentials below only if this host needs them.`);
    } catch (rejection) {
      onError(errorText(rejection));
    } finally {
      setSavingAddress(null);
    }
  };

  // Machines form.
  const [form, setForm] = useState<MachineForm>(emptyMachineForm);
  const [passwordVisible, setPasswordVisible] = useState(false);
  const [savingMachine, setSavingMachine] = useState(false);
  const editing = form.id !== null;

  const saveMachine = async (event: FormEvent) => {
    event.preventDefault();
    setSavingMachine(true);
    onError(null);
    try {
      const next = await commands.saveMachine(machineInputFromForm(form));
      onSnapshot(next);
      onNotice(machineSavedNotice(form.name.trim(), form.accessPassword.trim() !== ""));
      setForm(emptyMachineForm);
      setPasswordVisible(false);
    } catch (rejection) {
      onError(errorText(rejection));
    } finally {
      setSavingMachine(false);
    }
  };

  const editCredentials = useCallback((machine: WorkspaceRecord) => {
    setForm(machineFormFromMachine(machine));
    setPasswordVisible(false);
    requestAnimationFrame(() => document.getElementById("machine-credentials-form")?.scrollIntoView({ behavior: "smooth", block: "center" }));
  }, []);

  // Status check.
  const [checkTarget, setCheckTarget] = useState<WorkspaceRecord | null>(null);
  const [checking, setChecking] = useState(false);
  // A slow host can take a minute to answer; a second click in that time must not start a second check.
  const checkingRef = useRef(false);
  const runCheck = async () => {
    if (!checkTarget || checkingRef.current) return;
    checkingRef.current = true;
    setChecking(true);
    onError(null);
    try {
      const next = await commands.runStatusCheck(checkTarget.id);
      onSnapshot(next);
      setCheckTarget(null);
      onNotice(statusCheckNotice(checkTarget.name, Array.isArray(next?.receipts) ? next.receipts : []));
    } catch (rejection) {
      onError(errorText(rejection));
    } finally {
      checkingRef.current = false;
      setChecking(false);
    }
  };

  // Credential index; read again whenever the account or its authority changes.
  const binding = accountReference(snapshot);
  const revision = snapshot.account?.authorityRevision ?? 0;
  const heldKey = binding ? `${binding}#${revision}` : "";
  const [held] = useState(() => (binding ? heldIndexesOf(vault).get(heldKey) : undefined));
  const [vaultEntries, setVaultEntries] = useState<VaultEntry[]>(held?.entries ?? []);
  const [vaultStatus, setVaultStatus] = useState(held?.status ?? "Sign in to list API Vault metadata.");
  const [vaultLocked, setVaultLocked] = useState(held?.locked ?? false);
  // A kept index is drawn while the fresh read is out, and says it is being checked until that
  // read comes; so is the index of an earlier run once the app was started again.
  const [vaultChecking, setVaultChecking] = useState(held !== undefined);
  const { generation, refused } = useShellSession();
  const [unlockingVault, setUnlockingVault] = useState(false);
  const vaultRead = useRef(0);
  const readVault = useCallback(async () => {
    const read = ++vaultRead.current;
    if (!binding) {
      setVaultLocked(false);
      setVaultEntries([]);
      setVaultStatus(signedOutVaultStatus);
      setVaultChecking(false);
      return;
    }
    const indexes = heldIndexesOf(vault);
    const show = (index: VaultIndex) => {
      if (read !== vaultRead.current) return;
      indexes.set(heldKey, index);
      setVaultEntries((shown) => keepUnchanged(shown, index.entries, (entry) => entry.entryId));
      setVaultStatus(index.status);
      setVaultLocked(index.locked);
      setVaultChecking(false);
    };
    // What was read before stays drawn until the answer replaces it.
    if (indexes.has(heldKey)) setVaultChecking(true);
    else {
      setVaultLocked(false);
      setVaultStatus(vaultLoadingStatus);
    }
    try {
      const entries = vaultIndexEntries(await vault.readApiVault({ expectedAccountRef: binding, expectedAuthorityRevision: revision }));
      show({ entries, status: vaultIndexStatus(entries.length), locked: false });
    } catch (rejection) {
      const message = errorText(rejection);
      // A locked Vault reads as the Vault screen says it, with the same unlock.
      const locked = isVaultLockedError(message);
      show({ entries: [], status: locked ? "Vault locked" : message, locked });
    }
  }, [binding, heldKey, revision, vault]);
  // Read again under each new token: the app that answered before was started again.
  useEffect(() => {
    void readVault();
  }, [readVault, generation]);
  const shownVaultStatus = binding && (vaultChecking || refused) ? vaultLoadingStatus : vaultStatus;

  const unlockVault = async () => {
    if (!binding || unlockingVault) return;
    setUnlockingVault(true);
    onError(null);
    try {
      await vault.unlockApiVault({ expectedAccountRef: binding, expectedAuthorityRevision: revision });
      await readVault();
    } catch (rejection) {
      onError(errorText(rejection));
    } finally {
      setUnlockingVault(false);
    }
  };

  const adminMachines = machines.filter((machine) => machine.sudoAccess === true);
  const candidates = result?.candidates ?? [];
  const fraction = progress && progress.totalHosts > 0 ? Math.min(1, progress.scannedHosts / progress.totalHosts) : 0;

  return (
    <section className="systems-screen" aria-label="Systems">
      <p className="systems-subtitle">The machines ORVEL can reach, and how healthy they are.</p>

      <section className="panel systems-scan" aria-label="Scan Local Network">
        <div className="systems-panel-head">
          <PanelHeader title="Scan Local Network" icon={Radar} />
          {scanning ? (
            <button type="button" className="ghost-button" onClick={() => void cancelScan()}>
              Cancel Scan
            </button>
          ) : (
            <button type="button" className="primary-button" onClick={() => void startScan()}>
              Scan Network
            </button>
          )}
        </div>
        <p className="systems-note">Read-only sweep of this subnet. Nothing saves until you add it.</p>
        {progress ? (
          <div className="systems-progress" aria-label="Scan progress">
            <p>
              <strong>{humanizeLabel(progress.status)}</strong>{" "}
              <span className="systems-progress-count">
                {progress.scannedHosts} / {progress.totalHosts || defaultScanTotal} hosts · {progress.candidateCount} candidates
              </span>
            </p>
            <div className="systems-progress-bar" role="progressbar" aria-valuemin={0} aria-valuemax={progress.totalHosts || defaultScanTotal} aria-valuenow={progress.scannedHosts}>
              <span style={{ width: `${Math.round(fraction * 100)}%` }} />
            </div>
          </div>
        ) : null}
        {candidates.length > 0 ? (
          <ul className="systems-candidates">
            {candidates.map((candidate) => {
              const saved = isSavedAddress(machines, candidate.address);
              return (
                <li key={candidate.address} className="systems-candidate" aria-label={candidate.address}>
                  <div className="systems-candidate-text">
                    <strong>{candidateName(candidate, typedNames[candidate.address])}</strong>
                    <span>{candidateSource(candidate)}</span>
                    <span className="systems-evidence">{(candidate.evidence ?? []).join(" · ")}</span>
                  </div>
                  {saved ? (
                    <span className="status-badge good">Saved</span>
                  ) : (
                    <div className="systems-candidate-actions">
                      <input
                        aria-label={`Name for ${candidate.address}`}
                        placeholder={candidate.address}
                        value={typedNames[candidate.address] ?? ""}
                        onChange={(event) => setTypedNames((names) => ({ ...names, [candidate.address]: event.target.value }))}
                      />
                      <button type="button" className="ghost-button" disabled={savingAddress !== null} onClick={() => void addCandidate(candidate.address)}>
                        Add machine
                      </button>
                    </div>
                  )}
                </li>
              );
            })}
          </ul>
        ) : result ? (
          <EmptyState
            icon={Network}
            title={humanizeLabel(result.status)}
            body={result.status === "cancelled" ? "The partial scan was discarded. Run it again whenever you are ready." : "No hosts answered on the bounded discovery port set."}
          />
        ) : !scanning ? (
          <EmptyState icon={Network} title="Ready for bounded discovery" body="Read-only, cancellable, and receipted." />
        ) : null}
        <HelpDetails>
          ORVEL checks the active /24 for SSH, RDP, web services, and known dashboard ports. The scan is read-only and cancellable, records a receipt with the ports and subnet evidence
          it saw, and never saves a candidate until you choose Add machine.
        </HelpDetails>
      </section>

      <div className="systems-grid">
        <section className="panel systems-machines" aria-label="Machines">
          <PanelHeader title="Machines" icon={Server} />
          {machines.length === 0 ? (
            <EmptyState icon={Server} title="No machines registered" body="Add this computer or a remote SSH host to begin." />
          ) : (
            <div className="systems-tiles">
              {machines.map((machine) => (
                <MachineTile key={machine.id} machine={machine} check={checks.get(machine.name)} onStatusCheck={setCheckTarget} />
              ))}
            </div>
          )}
        </section>

        <form id="machine-credentials-form" className="panel systems-form" aria-label={editing ? "Edit machine credentials" : "Add machine"} onSubmit={(event) => void saveMachine(event)}>
          <PanelHeader title={editing ? "Edit machine credentials" : "Add machine"} />
          <label className="field-label">
            Name
            <input required value={form.name} onChange={(event) => setForm({ ...form, name: event.target.value })} />
          </label>
          <label className="field-label">
            Role
            <input required value={form.role} onChange={(event) => setForm({ ...form, role: event.target.value })} />
          </label>
          <label className="field-label">
            OS
            <select value={form.os} onChange={(event) => setForm({ ...form, os: event.target.value })}>
              {(osChoices as readonly string[]).includes(form.os) ? null : <option value={form.os}>{form.os}</option>}
              {osChoices.map((choice) => (
                <option key={choice} value={choice}>
                  {choice || "Blank / Unset"}
                </option>
              ))}
            </select>
          </label>
          <label className="field-label">
            Connection
            <select value={form.connectionMode} onChange={(event) => setForm(withConnectionMode(form, event.target.value === "local" ? "local" : "ssh", snapshot.thisComputerOs))}>
              <option value="ssh">SSH / Remote</option>
              <option value="local">This Computer</option>
            </select>
          </label>
          {form.connectionMode === "ssh" ? (
            <label className="field-label">
              SSH
              <input value={form.sshHost} placeholder="user@hostname" onChange={(event) => setForm({ ...form, sshHost: event.target.value })} />
            </label>
          ) : null}
          <SecretField
            label="Admin Password"
            value={form.accessPassword}
            visible={passwordVisible}
            onToggle={() => setPasswordVisible((visible) => !visible)}
            onChange={(value) => setForm({ ...form, accessPassword: value })}
          />
          <label className="field-label">
            Tags
            <input value={form.tags} placeholder="comma, separated" onChange={(event) => setForm({ ...form, tags: event.target.value })} />
          </label>
          <div className="systems-form-actions">
            {editing ? (
              <button
                type="button"
                className="ghost-button"
                onClick={() => {
                  setForm(emptyMachineForm);
                  setPasswordVisible(false);
                }}
              >
                Cancel Edit
              </button>
            ) : null}
            {/* A save sent while the app restarts waits for its new session: the button says so, not only the line at the top. */}
            <button
              type="submit"
              className="primary-button"
              disabled={savingMachine}
              title={savingMachine && refused ? waitingForAppTitle : undefined}
            >
              {savingMachine && refused ? waitingForAppLabel : editing ? "Update Machine" : "Save Machine"}
            </button>
          </div>
        </form>
      </div>

      <section className="panel systems-credentials" aria-label="Credentials">
        <PanelHeader title="Credentials" icon={KeyRound} />
        <p className="systems-note">Secrets stay in the OS credential store. This index never shows one.</p>
        <div className="systems-credential-sections">
          <section aria-label="API Vault">
            <h3>API Vault</h3>
            <p className={`systems-index-status${vaultLocked ? " locked" : ""}`} role="status">
              {vaultLocked ? <Lock size={14} aria-hidden="true" /> : null}
              {shownVaultStatus}
            </p>
            {vaultLocked ? (
              <div className="systems-vault-locked">
                <VaultLocked disabled={unlockingVault} onUnlock={() => void unlockVault()} />
              </div>
            ) : vaultEntries.length === 0 ? (
              // The status line above already says why the list is empty.
              <EmptyState icon={KeyRound} title="No visible API credentials" />
            ) : (
              <ul className="systems-records">
                {vaultEntries.map((entry) => (
                  <li key={entry.entryId} className="systems-record" aria-label={entry.friendlyLabel || entry.providerLabel || entry.entryId}>
                    <strong>{entry.friendlyLabel || entry.providerLabel}</strong>
                    <span>{[entry.providerLabel, entry.credentialKind ? humanizeLabel(entry.credentialKind) : ""].filter(Boolean).join(" · ")}</span>
                    <dl className="systems-facts">
                      <dt>Stored</dt>
                      <dd>{vaultText(entry.localSecretState)}</dd>
                      <dt>Where</dt>
                      <dd>ORVEL API Vault · OS credential store</dd>
                      <dt>Device</dt>
                      <dd>{vaultText(entry.deviceAvailability)}</dd>
                    </dl>
                  </li>
                ))}
              </ul>
            )}
          </section>
          <section aria-label="Machine Admin">
            <h3>Machine Admin</h3>
            <p className="systems-index-status">{adminMachines.length} stored locators</p>
            {machines.length === 0 ? (
              <EmptyState icon={KeyRound} title="No machine credentials" body="Add a machine before storing an admin credential." />
            ) : (
              <ul className="systems-records">
                {machines.map((machine) => (
                  <MachineCredential key={machine.id} machine={machine} onEdit={editCredentials} />
                ))}
              </ul>
            )}
          </section>
        </div>
        <HelpDetails>
          Secret values stay in the operating system credential store. This read-only index shows only what is stored and where; ORVEL never reads or displays the secret.
        </HelpDetails>
      </section>

      <Modal open={checkTarget !== null} title="Run read-only status check?" onClose={() => (checking ? undefined : setCheckTarget(null))} width="sm">
        {checkTarget ? (
          <div className="systems-confirm" aria-busy={checking}>
            <p className="systems-eyebrow">Confirm Action</p>
            <dl className="systems-facts">
              <dt>Target</dt>
              <dd>{checkTarget.name}</dd>
              <dt>Connection</dt>
              <dd>{text(checkTarget, "sshHost") || "This computer"}</dd>
              <dt>Mode</dt>
              <dd>read-only</dd>
              <dt>Receipt</dt>
              <dd>required</dd>
            </dl>
            <div className="systems-form-actions">
              <button type="button" className="ghost-button" disabled={checking} onClick={() => setCheckTarget(null)}>
                Cancel
              </button>
              <button type="button" className="primary-button" disabled={checking} onClick={() => void runCheck()}>
                {checking ? "Checking…" : "Run Check"}
              </button>
            </div>
          </div>
        ) : null}
      </Modal>
    </section>
  );
}
