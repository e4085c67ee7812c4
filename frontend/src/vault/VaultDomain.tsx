import { useCallback, useEffect, useRef, useState } from "react";
import { KeyRound, Lock, RefreshCw, ShieldCheck } from "lucide-react";
import { errorText } from "../shell/bridge/commandBridge";
import { vaultCommands, type NodeAgentKey, type NodeAgentKeyList, type VaultBinding, type VaultEntry, type VaultSnapshot } from "../shell/commands/vaultCommands";
import type { LooseRecord } from "../shell/commands/commandTypes";
import { humanizeLabel } from "../shell/primitives/labels";
import { useGrowingPage } from "../shell/primitives/growingPage";
import { accountReference, type WorkspaceSnapshot } from "../shell/workspace";
import { VaultLocked, isVaultLockedError } from "./VaultLocked";
import { vaultErrorText } from "./vaultErrors";
import { announceExecutionAvailability } from "../pellion/presence/executionAvailability";
import { providerReadinessKey, useProviderCoverage, vaultOrderText, vaultVerifyFailedText } from "../providers/providerCoverage";
import { routeProviderName } from "../providers/providerRules";
import { AddKeyDialog, ClaimDialog, EditEntryDialog, MintKeyDialog, OneTimeRevealDialog, type AddKeyForm, type EditForm } from "./VaultDialogs";
import {
  agentScopes,
  availabilityLabel,
  belongsTo,
  entryCountText,
  lastUsedText,
  quotaLabel,
  revealLifetimeMs,
  sendableSyncPolicy,
  shortId,
  shortTime,
  statusBadgeLabel,
  syncPolicyLabels,
  vaultRequestId,
  verifiedRoute,
} from "./vaultRules";
import "./VaultDomain.css";

export interface VaultDomainProps {
  active: boolean;
  snapshot?: WorkspaceSnapshot | null;
}

type LockState = "unknown" | "locked" | "unlocked";

// Entry cards drawn at first; more come as the end of the list nears the view, or on "Show more".
const entryPageSize = 20;

const lockedNotice = "Vault locked. Provider features can still use approved local keys without revealing them here.";

interface Revealed {
  entryId: string;
  value: string;
}

function policyLabel(policy: unknown): string {
  const text = typeof policy === "string" ? policy : "";
  return syncPolicyLabels[text] ?? humanizeLabel(text);
}

function revisionOf(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

function capabilitiesOf(entry: VaultEntry): string[] {
  return Array.isArray(entry.capabilities) ? entry.capabilities.filter((item): item is string => typeof item === "string") : [];
}

export function VaultDomain(props: VaultDomainProps) {
  return (
    <div className="vault-host" data-active={props.active}>
      <VaultScreen {...props} />
    </div>
  );
}

function VaultScreen({ active, snapshot }: VaultDomainProps) {
  const signedIn = Boolean(snapshot?.account?.signedIn);
  const accountRef = signedIn ? accountReference(snapshot) : null;
  const authorityRevision = snapshot?.account?.authorityRevision ?? 0;
  const pellionReady = snapshot?.provider?.assistantAvailable === true;

  const [lockState, setLockState] = useState<LockState>("unknown");
  const [lockError, setLockError] = useState<string | null>(null);
  const [vault, setVault] = useState<VaultSnapshot | null>(null);
  const [agentKeys, setAgentKeys] = useState<NodeAgentKeyList | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  // One answer shows at a time: a refusal after a stored key must not read beside its success.
  const showNotice = useCallback((text: string) => {
    setError(null);
    setNotice(text);
  }, []);
  const showError = useCallback((text: string) => {
    setNotice(null);
    setError(text);
  }, []);
  const [revealed, setRevealed] = useState<Revealed | null>(null);
  const [adding, setAdding] = useState(false);
  const [addPriority, setAddPriority] = useState(10);
  const [editing, setEditing] = useState<VaultEntry | null>(null);
  const [confirmDelete, setConfirmDelete] = useState<string | null>(null);
  const [confirmRevoke, setConfirmRevoke] = useState<string | null>(null);
  const [claiming, setClaiming] = useState<LooseRecord | null>(null);
  const [minting, setMinting] = useState(false);
  const [oneTime, setOneTime] = useState<{ label: string; key: string } | null>(null);
  // Read beside the Vault's own snapshot, which names the key that holds Quarn and the lanes.
  const coverage = useProviderCoverage(signedIn && active, pellionReady, providerReadinessKey(snapshot?.provider), {
    providerName: routeProviderName(snapshot?.provider),
    vault,
  });

  // Moves whenever the binding changes or the screen goes away; a call that sees it moved drops its outcome.
  const generation = useRef(0);
  const busyRef = useRef(false);
  const binding: VaultBinding | null = accountRef ? { expectedAccountRef: accountRef, expectedAuthorityRevision: authorityRevision } : null;
  const bindingRef = useRef(binding);
  bindingRef.current = binding;
  const accountRefRef = useRef(accountRef);
  accountRefRef.current = accountRef;

  const acceptSnapshot = useCallback((next: VaultSnapshot | null | undefined) => {
    if (belongsTo(accountRefRef.current, next)) setVault(next as VaultSnapshot);
  }, []);
  const acceptKeys = useCallback((next: NodeAgentKeyList | null | undefined) => {
    if (belongsTo(accountRefRef.current, next)) setAgentKeys(next as NodeAgentKeyList);
  }, []);

  // One operation at a time; its outcome counts only under the generation it started in.
  const run = useCallback(async <T,>(key: string, action: (binding: VaultBinding) => Promise<T>, onDone: (result: T) => void, onError?: (message: string) => void) => {
    const current = bindingRef.current;
    if (!current || busyRef.current) return;
    const started = generation.current;
    busyRef.current = true;
    setBusy(key);
    try {
      const result = await action(current);
      if (generation.current !== started) return;
      onDone(result);
    } catch (rejection) {
      if (generation.current !== started) return;
      const refusal = errorText(rejection);
      const message = vaultErrorText(refusal);
      // Locked meanwhile (another window, or the core restarted): show the locked Vault, not its code.
      if (isVaultLockedError(refusal)) {
        clearOpenState();
        setLockState("locked");
      } else if (onError) onError(message);
      else showError(message);
    } finally {
      if (generation.current === started) {
        busyRef.current = false;
        setBusy(null);
      }
    }
  }, []);

  const readAll = (current: VaultBinding) =>
    Promise.all([vaultCommands.readApiVault(current), vaultCommands.listNodeAgentKeys(current, vaultRequestId("agent-key-list"))]);
  const takeAll = ([nextVault, nextKeys]: [VaultSnapshot, NodeAgentKeyList]) => {
    acceptSnapshot(nextVault);
    acceptKeys(nextKeys);
  };

  const clearOpenState = () => {
    setVault(null);
    setAgentKeys(null);
    setRevealed(null);
    setAdding(false);
    setEditing(null);
    setConfirmDelete(null);
    setConfirmRevoke(null);
    setClaiming(null);
    setMinting(false);
    setOneTime(null);
  };

  const readLockState = () =>
    run(
      "lock-state",
      async (current) => {
        const state = await vaultCommands.readApiVaultLockState(current);
        return state?.unlocked ? { unlocked: true as const, all: await readAll(current) } : { unlocked: false as const, all: null };
      },
      (result) => {
        setLockError(null);
        setLockState(result.unlocked ? "unlocked" : "locked");
        if (result.all) takeAll(result.all);
        if (result.unlocked) setNotice((shown) => (shown === lockedNotice ? null : shown));
      },
      (message) => setLockError(message),
    );

  useEffect(() => {
    generation.current += 1;
    busyRef.current = false;
    setBusy(null);
    setLockState("unknown");
    setLockError(null);
    setError(null);
    setNotice(null);
    clearOpenState();
    if (signedIn && accountRef) void readLockState();
    return () => {
      generation.current += 1;
    };
    // The binding alone decides when the screen starts over.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [signedIn, accountRef, authorityRevision]);

  useEffect(() => {
    if (!revealed) return;
    const timer = setTimeout(() => setRevealed(null), revealLifetimeMs);
    return () => clearTimeout(timer);
  }, [revealed]);

  const disabled = busy !== null;
  // A Vault of hundreds of keys draws a page of cards at a time: drawing them all held the screen.
  const entryList = useRef<HTMLElement>(null);
  const entryPage = useGrowingPage(vault?.localEntries?.length ?? 0, entryPageSize, ".workspace-scroller", (index) =>
    entryList.current?.querySelectorAll<HTMLElement>(":scope > .vault-card")[index]?.querySelector<HTMLElement>("button, summary")?.focus(),
  );

  if (!signedIn || !accountRef) {
    return (
      <section className="vault-domain vault-gate" data-active={active}>
        <Lock size={26} aria-hidden="true" />
        <h2>Sign in to open your API Key Vault</h2>
        <p>Vault entries are partitioned by your authenticated ORVEL account. Signed-out access fails closed.</p>
      </section>
    );
  }

  const unlock = () =>
    run(
      "unlock",
      async (current) => {
        const state = await vaultCommands.unlockApiVault(current);
        return state?.unlocked ? { unlocked: true as const, all: await readAll(current) } : { unlocked: false as const, all: null };
      },
      (result) => {
        setError(null);
        setLockState(result.unlocked ? "unlocked" : "locked");
        if (result.all) takeAll(result.all);
        // The open Vault no longer says it is locked.
        if (result.unlocked) setNotice((shown) => (shown === lockedNotice ? null : shown));
      },
    );

  const lock = () =>
    run(
      "lock",
      (current) => vaultCommands.lockApiVault(current),
      () => {
        clearOpenState();
        setLockState("locked");
        showNotice(lockedNotice);
      },
    );

  const refresh = () => run("refresh", readAll, takeAll);

  // A changed entry can change what Quarn and the lanes run on: every readiness reader hears of it.
  const takeChange = (next: VaultSnapshot | null | undefined) => {
    acceptSnapshot(next);
    announceExecutionAvailability();
  };

  const mutate = (key: string, action: (current: VaultBinding) => Promise<{ snapshot: VaultSnapshot }>, success: string, after?: () => void) =>
    run(key, action, (result) => {
      takeChange(result?.snapshot);
      after?.();
      showNotice(success);
    });

  // A check that did not pass is a failure with its reason, not the finished notice.
  const verify = (entry: VaultEntry) =>
    run("verify", (current) => vaultCommands.verifyApiVaultEntry(current, target(entry, "verify")), (result) => {
      takeChange(result?.snapshot);
      const checked = result?.snapshot?.localEntries?.find((candidate) => candidate.entryId === entry.entryId);
      if (checked && checked.healthState !== "verified") {
        setNotice(null);
        showError(vaultVerifyFailedText(checked));
      } else {
        setError(null);
        showNotice("Provider verification finished. Health and quota state were updated without exposing the key.");
      }
    });

  const target = (entry: VaultEntry, action: "verify" | "select" | "delete") => ({
    requestId: vaultRequestId(action),
    entryId: entry.entryId,
    expectedRevision: revisionOf(entry.revision),
  });

  const reveal = (entry: VaultEntry) =>
    run(
      "reveal",
      (current) => vaultCommands.revealApiVaultEntry(current, entry.entryId),
      (result) => {
        if (result && typeof result.value === "string") setRevealed({ entryId: entry.entryId, value: result.value });
      },
    );

  const copyRevealed = async () => {
    const value = revealed?.value ?? "";
    setRevealed(null);
    try {
      await navigator.clipboard.writeText(value);
      showNotice("Key copied. It has been hidden again; clear the clipboard when you finish pasting it.");
    } catch (rejection) {
      showError(`Clipboard unavailable: ${errorText(rejection)}`);
    }
  };

  // The dialog has already emptied its key field; it closes once the call ends, whatever its outcome.
  const submitAdd = (form: AddKeyForm) => {
    setAddPriority(form.priority);
    void run(
      "create",
      (current) =>
        vaultCommands.createApiVaultEntry(current, {
          requestId: vaultRequestId("create"),
          provider: form.provider || null,
          friendlyLabel: form.friendlyLabel.trim(),
          secret: form.secret,
          priority: form.priority,
          isDefault: form.isDefault,
          syncPolicy: form.syncPolicy,
        }),
      (result) => {
        takeChange(result?.snapshot);
        setAdding(false);
        showNotice("Credential stored in this desktop's secure credential store. Verify it before ORVEL Core can use it.");
      },
      (message) => {
        setAdding(false);
        showError(message);
      },
    );
  };

  const submitEdit = (entry: VaultEntry, form: EditForm) => {
    setEditing(null);
    void mutate(
      "update",
      (current) =>
        vaultCommands.updateApiVaultEntry(current, {
          requestId: vaultRequestId("update"),
          entryId: entry.entryId,
          expectedRevision: revisionOf(entry.revision),
          friendlyLabel: form.friendlyLabel.trim(),
          priority: form.priority,
          isDefault: form.isDefault,
          syncPolicy: sendableSyncPolicy(form.syncPolicy),
        }),
      "Vault metadata updated. The protected value was not read or rewritten.",
    );
  };

  const claim = (candidate: LooseRecord) => {
    setClaiming(null);
    const providerLabel = typeof candidate.providerLabel === "string" ? candidate.providerLabel : "provider";
    void mutate(
      "claim",
      (current) =>
        vaultCommands.claimApiVaultLegacyEntry(current, {
          requestId: vaultRequestId("claim"),
          quarantineId: String(candidate.quarantineId ?? ""),
          userConfirmed: true,
          friendlyLabel: `Imported ${providerLabel}`,
          priority: 20,
          isDefault: (vault?.localEntries.length ?? 0) === 0,
          syncPolicy: "desktop-only",
        }),
      "Legacy provider claimed by the active account. Verify it before ORVEL Core can use it.",
    );
  };

  // After every agent key action the list is read again; a failure leaves the shown list as it was.
  const keyAction = <T,>(key: string, action: (current: VaultBinding) => Promise<T>, onDone: (result: T) => void) =>
    run(
      key,
      async (current) => {
        const result = await action(current);
        const list = await vaultCommands.listNodeAgentKeys(current, vaultRequestId("agent-key-list")).catch(() => null);
        return { result, list };
      },
      ({ result, list }) => {
        acceptKeys(list);
        onDone(result);
      },
    );

  const mint = (name: string, agentId: string) => {
    setMinting(false);
    void keyAction(
      "mint",
      (current) => vaultCommands.mintNodeAgentKey(current, vaultRequestId("agent-key-mint"), agentId, name, [...agentScopes]),
      (result) => {
        if (typeof result?.revealedKey === "string") setOneTime({ label: name, key: result.revealedKey });
        showNotice(`Agent key minted for ${name}. Copy it now; it will not be shown again.`);
      },
    );
  };

  const regenerate = (key: NodeAgentKey) =>
    keyAction(
      "regenerate",
      (current) => vaultCommands.regenerateNodeAgentKey(current, { requestId: vaultRequestId("agent-key-regenerate"), keyId: key.keyId, expectedRevision: key.revision }),
      (result) => {
        if (typeof result?.revealedKey === "string") setOneTime({ label: key.label, key: result.revealedKey });
        showNotice(`A new key was generated for ${key.label}; the previous key is invalid.`);
      },
    );

  const revoke = (key: NodeAgentKey) => {
    setConfirmRevoke(null);
    void keyAction(
      "revoke",
      (current) => vaultCommands.revokeNodeAgentKey(current, { requestId: vaultRequestId("agent-key-revoke"), keyId: key.keyId, expectedRevision: key.revision }),
      () => showNotice(`${key.label} can no longer access ORVEL Node.`),
    );
  };

  const strips = (
    <>
      {error ? (
        <div className="vault-error" role="alert">
          <span>{error}</span>
          <button type="button" className="ghost-button" onClick={() => setError(null)}>
            Dismiss
          </button>
        </div>
      ) : null}
      {notice ? (
        <div className="vault-notice" role="status">
          <span>{notice}</span>
          <button type="button" className="ghost-button" aria-label="Dismiss notice" onClick={() => setNotice(null)}>
            ×
          </button>
        </div>
      ) : null}
    </>
  );

  if (lockState === "locked") {
    return (
      <section className="vault-domain" data-active={active}>
        {strips}
        <div className="vault-gate">
          <p className="vault-eyebrow">Account-owned secrets wallet</p>
          <Lock size={26} aria-hidden="true" />
          <h2>Vault locked</h2>
          <VaultLocked disabled={disabled} onUnlock={() => void unlock()} />
        </div>
      </section>
    );
  }

  if (lockState === "unknown" || !vault) {
    return (
      <section className="vault-domain" data-active={active}>
        {strips}
        <div className="vault-gate">
          {lockError ? (
            <>
              <p role="alert">{lockError}</p>
              <button type="button" className="primary-button" disabled={disabled} onClick={() => void readLockState()}>
                Retry
              </button>
            </>
          ) : (
            <p>Checking your account-owned Vault lock…</p>
          )}
        </div>
      </section>
    );
  }

  const localEntries = vault.localEntries ?? [];
  const remoteEntries = vault.remoteMetadata ?? [];
  const legacy = (vault.legacyCandidates ?? []).filter((candidate) => typeof candidate.quarantineId === "string");
  const keys = agentKeys?.keys ?? [];
  const cleanupPending = vault.cleanupPendingCount ?? localEntries.filter((entry) => entry.status === "cleanup_pending").length;
  const route = verifiedRoute(localEntries);
  const history = [...(agentKeys?.receipts ?? []).slice(0, 6), ...(vault.receipts ?? []).slice(0, 12)];
  const empty = localEntries.length === 0 && keys.length === 0;

  return (
    <section className="vault-domain vault-open" data-active={active}>
      <header className="vault-header">
        <div>
          <p className="vault-eyebrow">Account-owned API Key Vault</p>
          <h2>Provider access</h2>
        </div>
        <div className="vault-header-actions">
          <button type="button" className="ghost-button" disabled={disabled} onClick={() => void refresh()}>
            <RefreshCw size={15} aria-hidden="true" /> Refresh
          </button>
          <button type="button" className="ghost-button" disabled={disabled} onClick={() => void lock()}>
            <Lock size={15} aria-hidden="true" /> Lock Vault
          </button>
        </div>
      </header>
      {strips}
      {empty ? (
        <div className="vault-gate vault-empty">
          <ShieldCheck size={26} aria-hidden="true" />
          <h2>Your Vault is ready</h2>
          <p>Add a provider key when you want ORVEL to use a protected service credential.</p>
          <button type="button" className="primary-button" disabled={disabled} onClick={() => setAdding(true)}>
            Add a provider key
          </button>
        </div>
      ) : (
        <div className="vault-layout">
          <div className="vault-main">
            <section ref={entryList} className="vault-section" aria-label="This desktop">
              <header className="vault-section-head">
                <div>
                  <p className="vault-eyebrow">This desktop</p>
                  <h3>{entryCountText(localEntries.length)}</h3>
                </div>
                <span className="vault-chip">{cleanupPending > 0 ? `${cleanupPending} cleanup pending` : "Cleanup clear"}</span>
                <button type="button" className="primary-button" disabled={disabled} onClick={() => setAdding(true)}>
                  Add a provider key
                </button>
              </header>
              {localEntries.slice(0, entryPage.shown).map((entry) => (
                <article key={entry.entryId} className="vault-card" aria-label={entry.friendlyLabel ?? entry.entryId}>
                  <header className="vault-card-head">
                    <div>
                      <strong>{entry.friendlyLabel}</strong>
                      <span className="vault-muted">
                        {entry.providerLabel} · {entry.credentialKind === "api_key" ? "API key" : "OAuth token"}
                      </span>
                    </div>
                    <div className="vault-badges">
                      {entry.isDefault ? <span className="vault-badge good">Default</span> : null}
                      <span className="vault-badge">{statusBadgeLabel(entry)}</span>
                    </div>
                  </header>
                  {entry.status === "cleanup_pending" ? (
                    <div className="vault-cleanup">
                      <p>Secure-storage cleanup did not finish.</p>
                      <button
                        type="button"
                        className="ghost-button"
                        disabled={disabled}
                        onClick={() =>
                          void mutate(
                            "cleanup",
                            (current) => vaultCommands.retryApiVaultCleanup(current, vaultRequestId("cleanup"), entry.entryId),
                            "Secure-storage cleanup completed and the entry remains tombstoned.",
                          )
                        }
                      >
                        Retry cleanup
                      </button>
                    </div>
                  ) : (
                    <>
                      <div className="vault-key-row">
                        <code data-testid="vault-key-value">{revealed?.entryId === entry.entryId ? revealed.value : "••••••••••••••••••••"}</code>
                        {revealed?.entryId === entry.entryId ? (
                          <>
                            <button type="button" className="ghost-button" onClick={() => void copyRevealed()}>
                              Copy
                            </button>
                            <button type="button" className="ghost-button" onClick={() => setRevealed(null)}>
                              Hide
                            </button>
                          </>
                        ) : (
                          <button type="button" className="ghost-button" disabled={disabled} onClick={() => void reveal(entry)}>
                            Reveal for 20 seconds
                          </button>
                        )}
                      </div>
                      <dl className="vault-facts">
                        <dt>Fallback order</dt>
                        <dd>{entry.isDefault ? "First choice" : `Priority ${revisionOf(entry.priority)}`}</dd>
                        <dt>Device policy</dt>
                        <dd>{policyLabel(entry.syncPolicy)}</dd>
                        <dt>Available on</dt>
                        <dd>{availabilityLabel(entry.deviceAvailability)}</dd>
                        <dt>Provider limit</dt>
                        <dd>{quotaLabel(entry.quotaState)}</dd>
                        {capabilitiesOf(entry).length > 0 ? (
                          <>
                            <dt>Capabilities</dt>
                            <dd>{capabilitiesOf(entry).map(humanizeLabel).join(", ")}</dd>
                          </>
                        ) : null}
                      </dl>
                      <details className="vault-details">
                        <summary>Technical details</summary>
                        <span title={entry.entryId}>{shortId(entry.entryId)}</span> · revision {revisionOf(entry.revision)} · {String(entry.status ?? "")}
                      </details>
                      <div className="vault-actions">
                        <button type="button" className="ghost-button" disabled={disabled} onClick={() => void verify(entry)}>
                          Verify
                        </button>
                        {entry.isDefault ? null : (
                          <button type="button" className="ghost-button" disabled={disabled} onClick={() => void mutate("select", (current) => vaultCommands.selectApiVaultEntry(current, target(entry, "select")), "Default provider updated. ORVEL Core will use the next verified candidate deterministically.")}>
                            Make default
                          </button>
                        )}
                        <button type="button" className="ghost-button" disabled={disabled} onClick={() => setEditing(entry)}>
                          Edit
                        </button>
                        {confirmDelete === entry.entryId ? (
                          <>
                            <button
                              type="button"
                              className="ghost-button danger"
                              disabled={disabled}
                              onClick={() => {
                                setConfirmDelete(null);
                                void mutate("delete", (current) => vaultCommands.deleteApiVaultEntry(current, target(entry, "delete")), "Deletion recorded. If secure-storage cleanup needs attention, the retry action remains visible.");
                              }}
                            >
                              Confirm delete
                            </button>
                            <button type="button" className="ghost-button" onClick={() => setConfirmDelete(null)}>
                              Cancel
                            </button>
                          </>
                        ) : (
                          <button type="button" className="ghost-button" disabled={disabled} title="Delete key and retain a tombstone" onClick={() => setConfirmDelete(entry.entryId)}>
                            Delete
                          </button>
                        )}
                      </div>
                    </>
                  )}
                </article>
              ))}
              {localEntries.length > entryPage.shown ? (
                <button ref={entryPage.more} type="button" className="ghost-button" onClick={entryPage.showMore} onFocus={entryPage.showMore}>
                  Show more <span>{localEntries.length - entryPage.shown} more</span>
                </button>
              ) : null}
            </section>

            <section className="vault-section" aria-label="Agent Keys">
              <header className="vault-section-head">
                <div>
                  <p className="vault-eyebrow">External ORVEL Node access</p>
                  <h3>Agent Keys</h3>
                </div>
                <span className="vault-chip">{keys.filter((key) => key.state === "active").length} active</span>
                <button type="button" className="primary-button" disabled={disabled} onClick={() => setMinting(true)}>
                  <KeyRound size={15} aria-hidden="true" /> Mint an Agent Key
                </button>
              </header>
              {keys.map((key) => (
                <article key={key.keyId} className="vault-card" aria-label={key.label}>
                  <header className="vault-card-head">
                    <div>
                      <strong>{key.label}</strong>
                      <span className="vault-muted">{key.agentId} · ORVEL Node agent</span>
                    </div>
                    <span className="vault-badge">{humanizeLabel(key.state)}</span>
                  </header>
                  <dl className="vault-facts">
                    <dt>Scopes</dt>
                    <dd>{(key.scopes ?? []).join(", ")}</dd>
                    <dt>Last used</dt>
                    <dd>{lastUsedText(key.lastUsedAt)}</dd>
                    <dt>Revision</dt>
                    <dd>{key.revision}</dd>
                    <dt>Key ID</dt>
                    <dd title={key.keyId}>{shortId(key.keyId)}</dd>
                  </dl>
                  <div className="vault-actions">
                    <button type="button" className="ghost-button" disabled={disabled} onClick={() => void regenerate(key)}>
                      Regenerate
                    </button>
                    {key.state !== "active" ? null : confirmRevoke === key.keyId ? (
                      <>
                        <button type="button" className="ghost-button danger" disabled={disabled} onClick={() => revoke(key)}>
                          Confirm revoke
                        </button>
                        <button type="button" className="ghost-button" onClick={() => setConfirmRevoke(null)}>
                          Cancel
                        </button>
                      </>
                    ) : (
                      <button type="button" className="ghost-button" disabled={disabled} onClick={() => setConfirmRevoke(key.keyId)}>
                        Revoke
                      </button>
                    )}
                  </div>
                </article>
              ))}
            </section>

            {remoteEntries.length > 0 ? (
              <section className="vault-section" aria-label="Trusted devices">
                <header className="vault-section-head">
                  <div>
                    <p className="vault-eyebrow">Trusted devices</p>
                    <h3>Provider references</h3>
                  </div>
                  <span className="vault-chip">Keys remain protected</span>
                </header>
                {remoteEntries.map((entry) => (
                  <article key={`${String(entry.deviceId ?? "")}:${entry.entryId}`} className="vault-card" aria-label={entry.friendlyLabel ?? entry.entryId}>
                    <header className="vault-card-head">
                      <div>
                        <strong>{entry.friendlyLabel}</strong>
                        <span className="vault-muted">{entry.providerLabel} · reference only</span>
                      </div>
                      <span className="vault-badge">{statusBadgeLabel(entry)}</span>
                    </header>
                    <dl className="vault-facts">
                      <dt>Device policy</dt>
                      <dd>{policyLabel(entry.syncPolicy)}</dd>
                      <dt>Available on</dt>
                      <dd>Another trusted device</dd>
                      <dt>Status</dt>
                      <dd>{humanizeLabel(String(entry.status ?? ""))}</dd>
                    </dl>
                    <details className="vault-details">
                      <summary>Technical details</summary>
                      {shortId(entry.entryId)} · {shortId(String(entry.deviceId ?? ""))}
                    </details>
                    <p className="vault-fine">This desktop cannot use the protected value. A synced provider reference never gives ORVEL Core permission to run it here.</p>
                  </article>
                ))}
              </section>
            ) : null}

            {legacy.length > 0 ? (
              <section className="vault-section" aria-label="Legacy recovery">
                <header className="vault-section-head">
                  <div>
                    <p className="vault-eyebrow">Legacy recovery</p>
                    <h3>Unclaimed provider references</h3>
                  </div>
                  <span className="vault-chip">Explicit confirmation required</span>
                </header>
                {legacy.map((candidate) => (
                  <article key={String(candidate.quarantineId)} className="vault-card">
                    <strong>{String(candidate.providerLabel ?? "")}</strong>
                    <span className="vault-muted">{candidate.ownership === "this-account-unclaimed" ? "Previously linked to this account" : "No authenticated legacy owner"}</span>
                    <div className="vault-actions">
                      <button type="button" className="ghost-button" disabled={disabled} onClick={() => setClaiming(candidate)}>
                        Review claim
                      </button>
                    </div>
                  </article>
                ))}
              </section>
            ) : null}
          </div>

          <aside className="vault-side">
            <section className="vault-section" aria-label="ORVEL Core provider order">
              <h3>ORVEL Core provider order</h3>
              {route.length === 0 && coverage?.quarnFromSettings ? (
                <ol className="vault-route">
                  <li>
                    <span>{coverage.quarnProvider}</span>
                    <span className="vault-muted">Settings provider</span>
                  </li>
                </ol>
              ) : route.length === 0 ? (
                <p className="vault-muted vault-route-empty">{vaultOrderText(coverage)}</p>
              ) : (
                <ol className="vault-route">
                  {route.map((entry) => (
                    <li key={entry.entryId}>
                      <span title={entry.friendlyLabel}>{entry.friendlyLabel}</span>
                      <span className="vault-muted">{entry.isDefault ? "Default" : `Fallback ${revisionOf(entry.priority)}`}</span>
                    </li>
                  ))}
                </ol>
              )}
              {signedIn && !pellionReady ? <p className="vault-muted">Pellion needs a provider connected in Settings.</p> : null}
            </section>
            <section className="vault-section" aria-label="Recent activity">
              <h3>Recent activity</h3>
              {history.length === 0 ? (
                <p className="vault-muted">No Vault activity yet.</p>
              ) : (
                <ul className="vault-history">
                  {history.map((receipt, index) => (
                    <li key={`${String(receipt.receiptId ?? "")}:${index}`}>
                      <strong>{humanizeLabel(String(receipt.action ?? ""))}</strong>
                      <span>
                        {humanizeLabel(String(receipt.result ?? ""))} · {humanizeLabel(String(receipt.detailCode ?? ""))}
                      </span>
                      <span className="vault-muted">{shortTime(receipt.occurredAt)}</span>
                      <details>
                        <summary>Receipt</summary>
                        {shortId(String(receipt.receiptId ?? ""))}
                      </details>
                    </li>
                  ))}
                </ul>
              )}
            </section>
          </aside>
        </div>
      )}

      <AddKeyDialog open={adding} priority={addPriority} disabled={disabled} onClose={() => setAdding(false)} onSubmit={submitAdd} />
      {editing ? <EditEntryDialog entry={editing} disabled={disabled} onClose={() => setEditing(null)} onSubmit={(form) => submitEdit(editing, form)} /> : null}
      <ClaimDialog candidate={claiming} disabled={disabled} onClose={() => setClaiming(null)} onConfirm={claim} />
      <MintKeyDialog open={minting} disabled={disabled} onClose={() => setMinting(false)} onSubmit={mint} />
      <OneTimeRevealDialog
        reveal={oneTime}
        onCopied={(failure) => (failure ? showError(`Clipboard unavailable: ${failure}`) : showNotice("Agent key copied. Store it in the agent harness's protected secret configuration."))}
        onClose={() => setOneTime(null)}
      />
    </section>
  );
}
