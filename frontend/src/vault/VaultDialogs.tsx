import { useEffect, useState } from "react";
import { flushSync } from "react-dom";
import { Modal } from "../shell/kit/Modal";
import { errorText } from "../shell/bridge/commandBridge";
import type { LooseRecord } from "../shell/commands/commandTypes";
import type { VaultEntry } from "../shell/commands/vaultCommands";
import { agentIdFor, labelLimit, offeredSyncPolicies, priorityLimit, providerChoices, sendableSyncPolicy, syncPolicyLabels } from "./vaultRules";

export interface AddKeyForm {
  provider: string;
  friendlyLabel: string;
  secret: string;
  priority: number;
  isDefault: boolean;
  syncPolicy: string;
}

export interface EditForm {
  friendlyLabel: string;
  priority: number;
  isDefault: boolean;
  syncPolicy: string;
}

function clampPriority(raw: string): number {
  const value = Math.trunc(Number(raw));
  if (!Number.isFinite(value)) return 0;
  return Math.min(priorityLimit, Math.max(0, value));
}

function PolicySelect({ value, onChange, showCurrent }: { value: string; onChange(value: string): void; showCurrent?: string }) {
  // A policy the screen may not send is still shown as the entry's current one.
  const options: string[] = [...offeredSyncPolicies];
  if (showCurrent && !options.includes(showCurrent)) options.push(showCurrent);
  return (
    <label className="field-label">
      Sync policy
      <select value={value} onChange={(event) => onChange(event.target.value)}>
        {options.map((policy) => (
          <option key={policy} value={policy} disabled={!(offeredSyncPolicies as readonly string[]).includes(policy)}>
            {syncPolicyLabels[policy] ?? policy}
          </option>
        ))}
      </select>
    </label>
  );
}

export function AddKeyDialog({ open, priority, disabled, onClose, onSubmit }: { open: boolean; priority: number; disabled: boolean; onClose(): void; onSubmit(form: AddKeyForm): void }) {
  const blank = (): AddKeyForm => ({ provider: "", friendlyLabel: "", secret: "", priority, isDefault: false, syncPolicy: "local-device-only" });
  const [form, setForm] = useState<AddKeyForm>(blank);
  useEffect(() => {
    if (open) setForm(blank());
    // Each opening starts from the defaults with the last priority used.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);
  const set = <K extends keyof AddKeyForm>(key: K, value: AddKeyForm[K]) => setForm((current) => ({ ...current, [key]: value }));
  const ready = form.friendlyLabel.trim().length > 0 && form.secret.length > 0 && !disabled;

  const submit = () => {
    if (!ready) return;
    const taken = form;
    // The key leaves the form (and the page's input) before the call is made.
    flushSync(() => setForm({ ...blank(), priority: taken.priority }));
    onSubmit(taken);
  };

  return (
    <Modal
      open={open}
      title="Add credential"
      onClose={onClose}
      footer={
        <>
          <button type="button" className="ghost-button" onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="primary-button" disabled={!ready} onClick={submit}>
            Store securely
          </button>
        </>
      }
    >
      <p className="vault-eyebrow">Secure provider key</p>
      <label className="field-label">
        Provider
        <select value={form.provider} onChange={(event) => set("provider", event.target.value)}>
          {providerChoices.map((choice) => (
            <option key={choice.value} value={choice.value}>
              {choice.label}
            </option>
          ))}
        </select>
      </label>
      <label className="field-label">
        Friendly label
        <input value={form.friendlyLabel} maxLength={labelLimit} required placeholder="Production OpenAI" onChange={(event) => set("friendlyLabel", event.target.value)} />
      </label>
      <label className="field-label">
        API key
        <input type="password" autoComplete="off" value={form.secret} required onChange={(event) => set("secret", event.target.value)} />
      </label>
      <label className="field-label">
        Fallback priority
        <input type="number" min={0} max={priorityLimit} value={form.priority} onChange={(event) => set("priority", clampPriority(event.target.value))} />
      </label>
      <PolicySelect value={form.syncPolicy} onChange={(value) => set("syncPolicy", value)} />
      <label className="vault-check">
        <input type="checkbox" checked={form.isDefault} onChange={(event) => set("isDefault", event.target.checked)} />
        Make default after storing
      </label>
    </Modal>
  );
}

export function EditEntryDialog({ entry, disabled, onClose, onSubmit }: { entry: VaultEntry; disabled: boolean; onClose(): void; onSubmit(form: EditForm): void }) {
  const current = typeof entry.syncPolicy === "string" ? entry.syncPolicy : "local-device-only";
  const [form, setForm] = useState<EditForm>(() => ({
    friendlyLabel: entry.friendlyLabel ?? "",
    priority: typeof entry.priority === "number" ? entry.priority : 10,
    isDefault: Boolean(entry.isDefault),
    syncPolicy: current,
  }));
  const set = <K extends keyof EditForm>(key: K, value: EditForm[K]) => setForm((previous) => ({ ...previous, [key]: value }));
  const ready = form.friendlyLabel.trim().length > 0 && !disabled;
  return (
    <Modal
      open
      title={`Edit ${entry.friendlyLabel ?? ""}`}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="ghost-button" onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="primary-button" disabled={!ready} onClick={() => onSubmit({ ...form, syncPolicy: sendableSyncPolicy(form.syncPolicy) })}>
            Save metadata
          </button>
        </>
      }
    >
      <p className="vault-eyebrow">Metadata only</p>
      <label className="field-label">
        Friendly label
        <input value={form.friendlyLabel} maxLength={labelLimit} onChange={(event) => set("friendlyLabel", event.target.value)} />
      </label>
      <label className="field-label">
        Fallback priority
        <input type="number" min={0} max={priorityLimit} value={form.priority} onChange={(event) => set("priority", clampPriority(event.target.value))} />
      </label>
      <PolicySelect value={form.syncPolicy} showCurrent={current} onChange={(value) => set("syncPolicy", value)} />
      <label className="vault-check">
        <input type="checkbox" checked={form.isDefault} onChange={(event) => set("isDefault", event.target.checked)} />
        Default provider
      </label>
    </Modal>
  );
}

export function ClaimDialog({ candidate, disabled, onClose, onConfirm }: { candidate: LooseRecord | null; disabled: boolean; onClose(): void; onConfirm(candidate: LooseRecord): void }) {
  return (
    <Modal
      open={candidate !== null}
      title={`Claim ${String(candidate?.providerLabel ?? "")}`}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="ghost-button" onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="primary-button" disabled={disabled} onClick={() => candidate && onConfirm(candidate)}>
            I recognize it — claim
          </button>
        </>
      }
    >
      <p>Claim only if you recognize this provider setup. A claim binds its existing secure-storage entry to the active account; the protected value is never shown.</p>
    </Modal>
  );
}

export function MintKeyDialog({ open, disabled, onClose, onSubmit }: { open: boolean; disabled: boolean; onClose(): void; onSubmit(name: string, agentId: string): void }) {
  const [name, setName] = useState("");
  const [understood, setUnderstood] = useState(false);
  useEffect(() => {
    if (!open) return;
    setName("");
    setUnderstood(false);
  }, [open]);
  const agentId = agentIdFor(name);
  const ready = name.trim().length > 0 && agentId.length > 0 && understood && !disabled;
  return (
    <Modal
      open={open}
      title="Mint an Agent Key"
      onClose={onClose}
      footer={
        <>
          <button type="button" className="ghost-button" onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="primary-button" disabled={!ready} onClick={() => ready && onSubmit(name.trim(), agentId)}>
            Mint key
          </button>
        </>
      }
    >
      <label className="field-label">
        Agent name
        <input value={name} maxLength={labelLimit} required placeholder="Hermes on the studio workstation" onChange={(event) => setName(event.target.value)} />
      </label>
      <label className="vault-check">
        <input type="checkbox" checked={understood} onChange={(event) => setUnderstood(event.target.checked)} />
        I understand this key grants access to my ORVEL Node and must be treated like a password.
      </label>
      <p className="vault-fine">This key grants access to your ORVEL Node. Treat it like a password. It is revealed once; ORVEL stores only its hash.</p>
    </Modal>
  );
}

export function OneTimeRevealDialog({ reveal, onCopied, onClose }: { reveal: { label: string; key: string } | null; onCopied(failure: string | null): void; onClose(): void }) {
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(reveal?.key ?? "");
      onCopied(null);
    } catch (rejection) {
      onCopied(errorText(rejection));
    }
  };
  return (
    <Modal
      open={reveal !== null}
      title={`${reveal?.label ?? ""} Agent Key`}
      onClose={onClose}
      role="alertdialog"
      footer={
        <>
          <button type="button" className="ghost-button" onClick={() => void copy()}>
            Copy key
          </button>
          <button type="button" className="primary-button" onClick={onClose}>
            I stored it — close
          </button>
        </>
      }
    >
      <p className="vault-eyebrow">One-time reveal</p>
      <p>Treat this key like a password. Anyone holding it can read bounded context and submit observations to your ORVEL Node. It will not be shown again after you close this window.</p>
      <code className="vault-one-time" data-testid="agent-key-value">
        {reveal?.key}
      </code>
    </Modal>
  );
}
