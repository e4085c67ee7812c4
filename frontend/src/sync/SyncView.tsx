import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import QRCode from "qrcode";
import {
  Bot,
  CalendarClock,
  Copy,
  Download,
  FileText,
  FolderOpen,
  Link2,
  MessageSquare,
  Mic,
  QrCode,
  Receipt,
  RefreshCw,
  ShieldCheck,
  Smartphone,
  Sparkles,
  type LucideIcon,
} from "lucide-react";
import { errorText } from "../shell/bridge/commandBridge";
import { Modal } from "../shell/kit/Modal";
import { humanizeLabel, plural } from "../shell/primitives/labels";
import type { NavigationKey } from "../shell/frame/navigation";
import { latestReads } from "../shell/primitives/latestRead";
import { readLocal, writeLocal } from "../shell/primitives/localPreferences";
import { accountReference, type WorkspaceSnapshot } from "../shell/workspace";
import { ombrelClient } from "./ombrelClient";
import { normaliseServer, normaliseSession, normaliseSummary, type PairedDevice, type PairingServer, type PairingSession, type SyncSummary, type TailscaleResult } from "./ombrelRecords";
import {
  absoluteDate,
  countdownText,
  desktopConnectionText,
  directionLabel,
  groupStreamGaps,
  pairingExists,
  pairingLabel,
  pairingReadyLine,
  phoneReachableUrls,
  recoveryText,
  relativeTime,
  routeText,
  secureTransportReadyText,
  sessionExpired,
  setupCodeDisplay,
  syncModeLabel,
  syncSourceLabel,
  syncStatusLabel,
  visibleDevices,
} from "./syncRules";
import { StreamRepairPanel } from "./StreamRepairPanel";
import { TeamPairingPanel } from "./TeamPairingPanel";
import { DesktopCompanionPanel } from "./DesktopCompanionPanel";
import type { PairingRevokedRefresh } from "./usePairingRevoked";
import "./sync.css";

const pairingLookMs = 1000;

export interface SyncViewProps {
  active: boolean;
  snapshot: WorkspaceSnapshot;
  onSnapshot(next: WorkspaceSnapshot): void;
  switchView(key: NavigationKey): void;
  showNotice(text: string | null): void;
  showError(text: string | null): void;
  // The App's pairing-revoked listener hands the event to the mounted page.
  onPairingRevoked(refresh: PairingRevokedRefresh | null): void;
}

interface Drawer {
  eyebrow: string;
  title: string;
  status?: string;
  rows: [string, string][];
  section: string;
  body: string;
}

const qrOptions = { errorCorrectionLevel: "Q", margin: 4, scale: 10, color: { dark: "#050704", light: "#ffffff" } } as const;

function domainIcon(id: string, label: string): LucideIcon {
  const key = `${id} ${label}`.toLowerCase();
  const table: [string[], LucideIcon][] = [
    [["agent context"], FolderOpen],
    [["agent"], Bot],
    [["bridge", "readiness"], Link2],
    [["calendar", "schedule"], CalendarClock],
    [["memory", "node"], Sparkles],
    [["folder"], FolderOpen],
    [["export", "file"], FileText],
    [["message", "conversation"], MessageSquare],
    [["receipt", "proof"], Receipt],
    [["voice", "audio"], Mic],
  ];
  return table.find(([words]) => words.some((word) => key.includes(word)))?.[1] ?? ShieldCheck;
}

// Where the phone chosen on this page is kept, per account.
const chosenPhoneKey = (account: string | null) => `orvel_sync_phone:${account ?? "signed-out"}`;

export function SyncView({ active, snapshot, onSnapshot, switchView, showNotice, showError, onPairingRevoked }: SyncViewProps) {
  const [session, setSession] = useState<PairingSession | null>(null);
  const [server, setServer] = useState<PairingServer>(() => normaliseServer({}));
  const [devices, setDevices] = useState<PairedDevice[]>([]);
  const [trustedPhoneId, setTrustedPhoneId] = useState("");
  const [removingId, setRemovingId] = useState<string | null>(null);
  const [qrImage, setQrImage] = useState<string | null>(null);
  const [qrError, setQrError] = useState<string | null>(null);
  const [clock, setClock] = useState(() => Date.now());
  const [tailscale, setTailscale] = useState<TailscaleResult | null>(null);
  const [connectionText, setConnectionText] = useState("Native pairing server not checked yet.");
  const [streamId, setStreamId] = useState("");
  const [streamConfirm, setStreamConfirm] = useState("");
  const [repairReceipt, setRepairReceipt] = useState<Record<string, unknown> | null>(null);
  const [repairConfirm, setRepairConfirm] = useState("");
  const [repairReceiptId, setRepairReceiptId] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [drawer, setDrawer] = useState<Drawer | null>(null);

  const stored = useMemo(() => (snapshot.ombrelSync && Object.keys(snapshot.ombrelSync as object).length ? normaliseSummary(snapshot.ombrelSync) : null), [snapshot.ombrelSync]);
  // The streams the phone was offered come only with this page's own summary read (the workspace
  // read leaves them out): they are kept here, so a workspace read again does not take them away,
  // with the account they were read for. The view stays mounted through a sign-out and a sign-in:
  // another account's streams are never offered.
  const signedInAs = accountReference(snapshot);
  const accountRef = useRef(signedInAs);
  accountRef.current = signedInAs;
  const [advertised, setAdvertised] = useState<{ account: string | null; ids: string[] } | null>(null);
  const advertisedIds = advertised && advertised.account === signedInAs ? advertised.ids : null;
  const summary = useMemo(() => (stored && advertisedIds ? { ...stored, advertisedStreamIds: advertisedIds } : stored), [stored, advertisedIds]);
  const latestSnapshot = useRef(snapshot);
  latestSnapshot.current = snapshot;
  const storedSummary = useRef(stored);
  storedSummary.current = stored;
  const summaryReads = useState(latestReads)[0];
  // A summary that reads as the one stored, streams aside, is not stored back: a new snapshot
  // redraws every screen. A read for an account no longer signed in is dropped.
  const takeSummary = useCallback(
    (next: SyncSummary, readFor: string | null = accountRef.current) => {
      if (readFor !== accountRef.current) return;
      setAdvertised((current) =>
        current && current.account === readFor && current.ids.join("\n") === next.advertisedStreamIds.join("\n") ? current : { account: readFor, ids: next.advertisedStreamIds },
      );
      const streamsAside = (value: SyncSummary) => JSON.stringify({ ...value, advertisedStreamIds: [] });
      if (storedSummary.current && streamsAside(storedSummary.current) === streamsAside(next)) return;
      onSnapshot({ ...latestSnapshot.current, ombrelSync: next });
    },
    [onSnapshot],
  );
  // What was chosen for one account is not carried to the next.
  const shownAccount = useRef(signedInAs);
  useEffect(() => {
    if (shownAccount.current === signedInAs) return;
    shownAccount.current = signedInAs;
    summaryReads.forget();
    firstPhoneChosen.current = false;
    setAdvertised(null);
    setStreamId("");
    setStreamConfirm("");
    setRepairReceipt(null);
  }, [signedInAs, summaryReads]);

  // Another phone chosen, by the user or because the chosen one went, never inherits the typed RESET.
  // The choice is kept in the page's storage for the account, so a reload shows the phone the user
  // chose, not the first listed.
  const trustedPhone = useRef("");
  const chooseTrustedPhone = useCallback((id: string) => {
    if (trustedPhone.current !== id) setRepairConfirm("");
    trustedPhone.current = id;
    setTrustedPhoneId(id);
    writeLocal(chosenPhoneKey(accountRef.current), id || null);
  }, []);

  // A chosen phone stays chosen only while it is listed. Only the first read that lists phones
  // chooses for the user: the phone they chose before the page was loaded, while it is listed, else
  // the first; later reads choose none for the user, after a phone went or after the user chose none.
  const firstPhoneChosen = useRef(false);
  const readPairing = useCallback(async () => {
    const state = await ombrelClient.readPairingState();
    setSession(state.session);
    setServer(state.server);
    setDevices(state.pairedDevices);
    const listed = visibleDevices(state.pairedDevices);
    const isListed = (id: string | null) => id !== null && id !== "" && listed.some((device) => device.id === id);
    const kept = isListed(trustedPhone.current) ? trustedPhone.current : "";
    const chooseFirst = !firstPhoneChosen.current && listed.length > 0;
    if (listed.length > 0) firstPhoneChosen.current = true;
    const stored = readLocal(chosenPhoneKey(accountRef.current));
    chooseTrustedPhone(chooseFirst && !kept ? (isListed(stored) ? stored! : listed[0].id) : kept);
    setConnectionText(desktopConnectionText(state.server));
  }, [chooseTrustedPhone]);

  // A summary read older than the one shown never replaces it.
  const readSummary = useCallback(async () => {
    const readFor = accountRef.current;
    const fresh = summaryReads.ask();
    const next = await ombrelClient.readSummary();
    if (fresh()) takeSummary(next, readFor);
  }, [takeSummary, summaryReads]);

  // The pairing state is read once the workspace is there, and again when its root changes.
  useEffect(() => {
    readPairing().catch((rejection) => setConnectionText(errorText(rejection)));
  }, [snapshot.rootPath, readPairing]);

  useEffect(() => {
    if (!active) return;
    readSummary().catch((rejection) => showError(errorText(rejection)));
  }, [active, signedInAs, readSummary, showError]);

  useEffect(() => {
    if (!session) return;
    setClock(Date.now());
    const timer = setInterval(() => setClock(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [session?.sessionId, session?.expiresAtEpochMs]);

  const payload = session?.qrPayloadText ?? "";
  useEffect(() => {
    let current = true;
    if (!payload) {
      setQrImage(null);
      setQrError(null);
      return;
    }
    QRCode.toDataURL(payload, qrOptions).then(
      (url) => current && (setQrImage(url), setQrError(null)),
      () => current && (setQrImage(null), setQrError("QR render failed. Use Copy or refresh the pairing session.")),
    );
    return () => {
      current = false;
    };
  }, [payload]);

  useEffect(() => {
    onPairingRevoked(async () => {
      await Promise.all([readPairing(), readSummary()]);
    });
    return () => onPairingRevoked(null);
  }, [onPairingRevoked, readPairing, readSummary]);

  const run = async (key: string, action: () => Promise<string | null>) => {
    showNotice(null);
    showError(null);
    setBusy(key);
    try {
      const notice = await action();
      if (notice) showNotice(notice);
    } catch (rejection) {
      showError(errorText(rejection));
    } finally {
      setBusy(null);
    }
  };

  const expired = sessionExpired(session, clock);
  const hosts = phoneReachableUrls(session, server);
  const listedDevices = visibleDevices(devices);
  const paired = pairingExists(devices, summary);
  // While the code is shown, unexpired, and no phone has paired, the screen looks again each
  // second: a phone that pairs shows as paired in a moment, without Sync.
  useEffect(() => {
    if (!active || !payload || paired || expired) return;
    const timer = setInterval(() => {
      readPairing().catch(() => undefined);
      readSummary().catch(() => undefined);
    }, pairingLookMs);
    return () => clearInterval(timer);
  }, [active, payload, paired, expired, readPairing, readSummary]);
  const gaps = groupStreamGaps(summary?.openGaps ?? []);
  const recovery = recoveryText(summary);
  const account = snapshot.account;
  const disabled = busy !== null;

  const actions = {
    tailscale: () =>
      run("tailscale", async () => {
        const result = await ombrelClient.configureTailscaleServe();
        setTailscale(result);
        setServer(result.server);
        setConnectionText(desktopConnectionText(result.server));
        if (result.ready) await readPairing();
        return result.message;
      }),
    start: () =>
      run("start", async () => {
        setSession(await ombrelClient.createPairingSession());
        await readSummary();
        return "Ombrel pairing session created.";
      }),
    refresh: () =>
      run("refresh", async () => {
        setSession(await ombrelClient.refreshPairingSession());
        await readSummary();
        return "Ombrel pairing payload refreshed.";
      }),
    copy: () =>
      run("copy", async () => {
        await navigator.clipboard.writeText(session?.qrPayloadText ?? "");
        return "Ombrel pairing link copied.";
      }),
    sync: () =>
      run("sync", async () => {
        await readSummary();
        await readPairing();
        return "Ombrel sync summary refreshed.";
      }),
    exportFolders: () =>
      run("export", async () => {
        onSnapshot(await ombrelClient.exportAgentContexts());
        return "Agent context folder export preview staged.";
      }),
    readFolders: () =>
      run("folders", async () => {
        const folderStatus = await ombrelClient.readFolderStatus();
        const base = summary ?? normaliseSummary({ enabled: true, pairingStatus: "ready_to_pair", syncedConversationCount: 0, syncedReceiptCount: 0, status: "Folder status loaded.", updatedAt: new Date().toISOString() });
        takeSummary({ ...base, folderStatus });
        return "Agent context folder status refreshed.";
      }),
    clearPeerError: () =>
      run("clear-peer-error", async () => {
        const readFor = accountRef.current;
        takeSummary(await ombrelClient.clearPeerError(), readFor);
        return "Recorded phone error cleared.";
      }),
    repairStream: () => {
      if (!streamId || streamConfirm !== "RESET") return;
      void run("stream-repair", async () => {
        const receipt = await ombrelClient.repairStream(streamId, "RESET");
        await readSummary();
        setRepairReceipt(receipt);
        setStreamId("");
        setStreamConfirm("");
        return `Ombrel sync repair completed. Receipt ${String(receipt?.receiptId ?? "")} recorded.`;
      });
    },
    removePhone: (device: PairedDevice) =>
      run("remove-phone", async () => {
        await ombrelClient.removePhone(device.id);
        setRemovingId(null);
        await readPairing();
        await readSummary();
        return `${device.label} was removed. Sync with it has stopped and its synced content stays here.`;
      }),
    forceRepair: () => {
      if (!trustedPhoneId || repairConfirm !== "RESET") return;
      void run("force-repair", async () => {
        const revokedId = trustedPhoneId;
        const receipt = await ombrelClient.forceRepair(revokedId, "RESET");
        const receiptId = String(receipt?.receiptId ?? "");
        setRepairReceiptId(receiptId);
        if (receipt?.pairingSession) setSession(normaliseSession(receipt.pairingSession));
        // Only the chosen phone lost its trust: any other paired phone stays listed.
        setDevices((current) => current.filter((device) => device.id !== revokedId));
        chooseTrustedPhone("");
        setRepairConfirm("");
        await readSummary();
        return `Prior phone trust revoked. Scan the new QR to re-pair. Receipt ${receiptId}.`;
      });
    },
  };

  const qrLabel = session && !expired && qrImage ? "Real Ombrel pairing QR code" : expired ? "Pairing QR expired" : "Pairing QR not generated";
  const sessionLine = session
    ? "Setup payload is ready. Use QR or Copy; token and nonce diagnostics stay redacted."
    : server.phoneReady
      ? pairingReadyLine(server)
      : "Secure HTTPS discovery transport is required before pairing. Configure Tailscale Serve or a trusted LAN HTTPS proxy, then refresh pairing.";
  const memory = summary?.memorySummary;

  return (
    <div className="sync-page">
      <p className="sync-subtitle">Pair the phone and watch the bridge stay honest.</p>
      <section className="panel sync-panel pairing-panel" id="ombrel-agent-pairing" tabIndex={-1} aria-label="Ombrel Pairing">
        <div className="panel-header">
          <Smartphone size={18} aria-hidden="true" />
          <h2>Ombrel Pairing</h2>
        </div>
        <div className="pairing-body">
          <figure className="qr-card" aria-label={qrLabel} data-state={session && !expired && qrImage ? "ready" : expired ? "expired" : "none"}>
            {session && !expired && qrImage ? <img className="qr-image" src={qrImage} alt="Ombrel pairing QR code" /> : <QrCode size={72} aria-hidden="true" />}
            <figcaption>{qrLabel}</figcaption>
          </figure>
          <div className="pairing-copy">
            <span className="sync-eyebrow">ORVEL OS pairing QR</span>
            <strong className="setup-code">{session?.setupCode ? setupCodeDisplay(session.setupCode) : "No active setup code"}</strong>
            <p id="ombrel-pairing-line">{sessionLine}</p>
            <p className="sync-muted">{account?.signedIn && account.email ? `Signed in as ${account.email}` : "Not signed in on this desktop"}</p>
            <p className={`pairing-countdown${expired ? " expired" : ""}`}>{session ? countdownText(session.expiresAtEpochMs, clock) : "No active pairing session."}</p>
            {qrError ? <p className="sync-alert">{qrError}</p> : null}
            {tailscale ? <p className={tailscale.ready ? "sync-ok" : "sync-warning"}>{tailscale.message}</p> : null}
            <div className="sync-actions">
              {server.phoneReady ? null : (
                <button type="button" className="ghost-button" disabled={disabled} onClick={() => void actions.tailscale()}>
                  <ShieldCheck size={15} aria-hidden="true" /> {busy === "tailscale" ? "Inspecting Serve" : "Enable Tailscale Serve"}
                </button>
              )}
              <button
                type="button"
                className="primary-button"
                disabled={disabled || !server.phoneReady}
                title={server.phoneReady ? undefined : sessionLine}
                aria-describedby={server.phoneReady ? undefined : "ombrel-pairing-line"}
                onClick={() => void actions.start()}
              >
                <QrCode size={15} aria-hidden="true" /> {session ? "New" : "Start"}
              </button>
              <button type="button" className="ghost-button" disabled={disabled || !server.phoneReady} onClick={() => void actions.refresh()}>
                <RefreshCw size={15} aria-hidden="true" /> Refresh QR
              </button>
              {session ? (
                <button type="button" className="ghost-button" disabled={disabled} onClick={() => void actions.copy()}>
                  <Copy size={15} aria-hidden="true" /> Copy
                </button>
              ) : null}
              <button type="button" className="ghost-button" disabled={disabled} onClick={() => void actions.sync()}>
                <RefreshCw size={15} aria-hidden="true" /> Sync
              </button>
              <button type="button" className="ghost-button" disabled={disabled} onClick={() => void actions.exportFolders()}>
                <Download size={15} aria-hidden="true" /> Export
              </button>
            </div>
            {hosts.length ? (
              <ul className="sync-hosts" aria-label="Phone-reachable addresses">
                {hosts.map((url) => (
                  <li key={url}>{url}</li>
                ))}
              </ul>
            ) : (
              <p className="sync-muted sync-hosts-empty">No secure phone connection is configured yet. Enable Tailscale Serve to make this desktop reachable from Ombrel.</p>
            )}
          </div>
        </div>
      </section>

      <section className="panel sync-panel" aria-label="Sync bridge state">
        <div className="sync-panel-head">
          <div>
            <span className="sync-eyebrow">Sync bridge state</span>
            <h2>{session ? "Ombrel setup is active" : "Sync bridge not connected"}</h2>
            <p className="sync-muted">{summary?.limitation || "Start a pairing session, then confirm the setup from Ombrel. Until then, authenticated continuity delivery remains unavailable."}</p>
          </div>
          <span className="sync-badge">{syncStatusLabel(summary?.readiness ?? "ready_to_pair")}</span>
        </div>
        <div className="sync-tiles">
          <Tile label="Pairing" value={pairingLabel(session, server, summary)} note={syncModeLabel(summary?.syncMode ?? "not_paired")} />
          <Tile label="Paired device" value={summary?.pairedDeviceName ?? "Waiting"} note={syncSourceLabel(summary?.syncSource ?? "none")} />
          <Tile label="Last sync" value={absoluteDate(summary?.lastSyncAt)} note="From this desktop" />
          <Tile label="Last import" value={absoluteDate(summary?.lastImportedAt)} note={plural(memory?.importedRecordCount ?? 0, "record", "records")} />
          <Tile label="Conversations" value={String(summary?.syncedConversationCount ?? 0)} note="From Ombrel" />
          <Tile label="Receipts" value={String(summary?.syncedReceiptCount ?? 0)} note="Verified history" />
        </div>
      </section>

      {summary && (summary.lastPeerErrorCode || summary.lastPeerErrorMessage) ? (
        <section className="panel sync-panel peer-error" aria-label="Last peer error">
          <span className="sync-eyebrow">Last peer error</span>
          <strong>{summary.lastPeerErrorCode ?? "Phone request rejected"}</strong>
          <p>{summary.lastPeerErrorMessage ?? "This desktop turned a phone request away."}</p>
          <p className="sync-muted">
            {relativeTime(summary.lastPeerErrorAt)}
            {summary.lastPeerErrorDeviceId ? ` · ${summary.lastPeerErrorDeviceId}` : ""}
          </p>
          <button type="button" className="ghost-button" disabled={disabled} onClick={() => void actions.clearPeerError()}>
            {busy === "clear-peer-error" ? "Clearing" : "Clear"}
          </button>
        </section>
      ) : null}

      {recovery ? (
        <section className="panel sync-panel" aria-label="Sync recovery">
          <span className="sync-eyebrow">Sync recovery</span>
          <strong>Continuity restored</strong>
          <p>{recovery}</p>
        </section>
      ) : null}

      <section className="sync-domains" aria-label="Sync domains">
        {summary?.domains.length ? (
          summary.domains.map((domain) => {
            const Icon = domainIcon(domain.id, domain.label);
            return (
              <article key={domain.id} className="panel sync-domain">
                <Icon size={18} aria-hidden="true" />
                <strong>{domain.label}</strong>
                <span className="sync-muted">{directionLabel(domain.direction)}</span>
                <span className="sync-badge">{syncStatusLabel(domain.status)}</span>
                <button
                  type="button"
                  className="link-button"
                  onClick={() =>
                    setDrawer({ eyebrow: "Ombrel Sync Domain", title: domain.label, status: syncStatusLabel(domain.status), rows: [["Direction", directionLabel(domain.direction)], ["Status", syncStatusLabel(domain.status)]], section: "Readiness", body: domain.description })
                  }
                >
                  View details
                </button>
              </article>
            );
          })
        ) : (
          <div className="panel sync-panel sync-empty">
            <strong>No sync domains loaded</strong>
            <p className="sync-muted">The Ombrel contract loads with the native backend.</p>
          </div>
        )}
      </section>

      <section className="panel sync-panel" aria-label="ORVEL Node memory">
        <div className="sync-panel-head">
          <div>
            <span className="sync-eyebrow">ORVEL Node memory</span>
            <p>{memory?.simpleStatus || "No imported memory summary loaded."}</p>
          </div>
          <span className="sync-badge">{plural(memory?.importedRecordCount ?? 0, "record", "records")}</span>
        </div>
        <p className="sync-muted">
          {[plural(memory?.nodeCount ?? 0, "node", "nodes"), plural(memory?.eventCount ?? 0, "event", "events"), plural(memory?.edgeCount ?? 0, "edge", "edges"), plural(memory?.contextCardCount ?? 0, "card", "cards")].join(" · ")}
        </p>
        {memory?.highlights.length ? (
          <ul className="sync-memory-highlights">
            {memory.highlights.map((highlight) => (
              <li key={highlight}>{highlight}</li>
            ))}
          </ul>
        ) : null}
      </section>

      <details className="panel sync-panel sync-disclosure">
        <summary>Advanced route details</summary>
        <dl className="sync-facts">
          <Fact label="Desktop connection" value={connectionText} />
          <Fact label="Secure transport" value={server.phoneReady ? secureTransportReadyText(server) : "Repair required"} />
          <Fact label="Transport repair" value={tailscale?.message ?? server.repair ?? "No repair required."} />
          {tailscale?.diagnostics.length ? <Fact label="Connection checks" value={tailscale.ready ? "Secure connection checks passed" : "Connection setup still needs attention"} /> : null}
          <Fact label="Status" value={summary?.status ?? "ORVEL OS is ready to pair with Ombrel from this desktop."} />
          {summary?.lastPeerErrorMessage ? (
            <Fact
              label="Phone-reported failure"
              value={`${summary.lastPeerErrorCode ? `${summary.lastPeerErrorCode}: ` : ""}${summary.lastPeerErrorMessage} · ${relativeTime(summary.lastPeerErrorAt, "time unavailable")}${summary.lastPeerErrorDeviceId ? ` · ${summary.lastPeerErrorDeviceId}` : ""}`}
            />
          ) : null}
          <Fact label="Folder handoff" value={summary?.folderStatus?.rootPath ? "Ready for review" : "Not prepared yet"} />
        </dl>
        <StreamRepairPanel
          pairingExists={paired}
          streams={gaps}
          advertisedStreamIds={summary?.advertisedStreamIds ?? []}
          selectedStreamId={streamId}
          confirmation={streamConfirm}
          busy={busy === "stream-repair"}
          onSelectStream={(id) => {
            setStreamId(id);
            setStreamConfirm("");
          }}
          onConfirmationChange={setStreamConfirm}
          onRepair={actions.repairStream}
        />
        {repairReceipt ? (
          <div className="sync-subpanel">
            <h3>Sync repair receipt</h3>
            <p className="sync-muted">Desktop history archived; waiting for the phone's next sync.</p>
            <dl className="sync-facts">
              <Fact label="Receipt" value={String(repairReceipt.receiptId ?? "")} />
              <Fact label="Archived events" value={String(repairReceipt.archivedCount ?? 0)} />
              <Fact label="Previous endpoint" value={String(repairReceipt.priorMaxSequence ?? 0)} />
              <Fact label="Completed" value={absoluteDate(String(repairReceipt.resetAt ?? ""))} />
            </dl>
          </div>
        ) : null}
        <div className="sync-subpanel" aria-label="Paired phones">
          <h3>Paired phones</h3>
          <p className="sync-muted">Phones this desktop is currently syncing with.</p>
          <ul className="paired-phones">
            {listedDevices.map((device) => (
              <li key={device.id} data-device-id={device.id}>
                <Smartphone size={16} aria-hidden="true" />
                <strong>{listedDevices.some((other) => other.id !== device.id && other.label === device.label) ? `${device.label} · ${device.id}` : device.label}</strong>
                <span className="sync-muted">{device.lastSeenAt ? `Last seen ${absoluteDate(device.lastSeenAt)}` : "Not seen yet"}</span>
                {removingId === device.id ? (
                  <span className="remove-confirm">
                    <span>Sync with {device.label} stops. Its synced content stays here.</span>
                    <button type="button" className="primary-button danger" disabled={disabled} onClick={() => void actions.removePhone(device)}>
                      {busy === "remove-phone" ? "Removing phone" : "Remove phone"}
                    </button>
                    <button type="button" className="ghost-button" disabled={disabled} onClick={() => setRemovingId(null)}>
                      Keep it
                    </button>
                  </span>
                ) : (
                  <button type="button" className="ghost-button" disabled={disabled} onClick={() => setRemovingId(device.id)}>
                    Remove
                  </button>
                )}
              </li>
            ))}
          </ul>
        </div>
        {paired ? (
          <div className="sync-subpanel" aria-label="Force re-pair / reset continuity">
            <h3>Force re-pair / reset continuity</h3>
            <p>Revoke this desktop-to-phone trust and generate a new pairing QR.</p>
            <p className="sync-muted">Revokes the selected phone and issues a fresh QR. No phone data is deleted.</p>
            <details className="panel-help">
              <summary>Exactly what is reset</summary>
              <p>This revokes the selected trusted phone and its session, clears its pull and served cursors, abandons its open gap requests, and creates a fresh QR. It does not delete phone data or your Vaskerune account credentials.</p>
            </details>
            <label className="field-label">
              Trusted phone
              <select
                value={trustedPhoneId}
                disabled={disabled}
                onChange={(event) => chooseTrustedPhone(event.target.value)}
              >
                <option value="">Choose a paired phone</option>
                {listedDevices.map((device) => (
                  <option key={device.id} value={device.id}>
                    {device.label} · {device.id}
                  </option>
                ))}
              </select>
            </label>
            <label className="field-label">
              Type RESET to confirm
              <input value={repairConfirm} disabled={disabled} onChange={(event) => setRepairConfirm(event.target.value)} />
            </label>
            <button type="button" className="primary-button danger" disabled={disabled || !trustedPhoneId || repairConfirm !== "RESET"} onClick={actions.forceRepair}>
              {busy === "force-repair" ? "Resetting continuity" : "Revoke and generate new QR"}
            </button>
            {repairReceiptId ? <p className="sync-ok">Receipt {repairReceiptId} recorded. Scan the new pairing QR above to reconnect.</p> : null}
          </div>
        ) : null}
        <div className="sync-subpanel">
          <h3>Technical diagnostics</h3>
          <dl className="sync-facts">
            <Fact label="Contract ID" value={summary?.contractId ?? "orvel.os.ombrel.pairing.v1"} />
            <Fact label="Route" value={routeText(session, summary)} />
            <Fact label="Setup details" value={tailscale?.diagnostics.join(" / ") ?? ""} />
            <Fact label="Export path" value={summary?.folderStatus?.rootPath ?? "Not prepared"} />
          </dl>
        </div>
      </details>

      <details className="panel sync-panel sync-disclosure">
        <summary>Hand context and folder export</summary>
        <span className="sync-eyebrow">Hand context sync</span>
        <p>{summary?.agentContexts.length ? "Imported agent profiles are ready for review." : "No agent contexts imported."}</p>
        <button type="button" className="ghost-button" disabled={disabled} onClick={() => void actions.readFolders()}>
          Read folders
        </button>
        <div className="sync-agent-cards">
          {summary?.agentContexts.length ? (
            summary.agentContexts.map((agent) => (
              <article key={agent.id} className="sync-agent-card">
                <strong>{agent.name}</strong>
                <span className="sync-muted">
                  {agent.role} / {agent.runtimeKind}
                </span>
                <dl className="sync-facts">
                  <Fact label="Personality" value={agent.responsePersonality} />
                  <Fact label="Context" value={humanizeLabel(agent.contextStatus)} />
                  <Fact label="Folder" value={agent.folderPath ?? "not exported"} />
                </dl>
                <button
                  type="button"
                  className="link-button"
                  onClick={() =>
                    setDrawer({
                      eyebrow: "Agent Context",
                      title: agent.name,
                      status: [agent.runtimeKind, agent.role].join(" / "),
                      rows: [["Profile", agent.profileStatus], ["Runtime", agent.runtimeStatus], ["Context", agent.contextStatus], ["Redaction", agent.redactionStatus], ["Folder", agent.folderPath ?? "not exported"], ["Source", agent.source]],
                      section: "Response Personality",
                      body: [agent.responsePersonality, ...agent.notes].join("\n\n"),
                    })
                  }
                >
                  Inspect
                </button>
              </article>
            ))
          ) : (
            <div className="sync-empty">
              <strong>No agent context</strong>
              <p className="sync-muted">Paired Ombrel sync provides these records.</p>
            </div>
          )}
        </div>
        {summary?.folderStatus ? (
          <div className="sync-subpanel">
            <h3>Codex-ready folder</h3>
            <code>{summary.folderStatus.codexReadyPath || "not staged"}</code>
            <p className="sync-muted">{summary.folderStatus.message}</p>
            <button
              type="button"
              className="link-button"
              onClick={() => {
                const folder = summary.folderStatus!;
                setDrawer({
                  eyebrow: "PC Folder Export",
                  title: humanizeLabel(folder.status),
                  status: folder.message,
                  rows: [["Root", folder.rootPath || "not configured"], ["Codex Path", folder.codexReadyPath || "not staged"], ["Items", String(folder.itemCount)], ["Exported", folder.exportedAt ? absoluteDate(folder.exportedAt) : "not written"]],
                  section: "Folders",
                  body: folder.folders.map((entry) => `${entry.label}: ${entry.path} (${humanizeLabel(entry.status)})`).join("\n"),
                });
              }}
            >
              View export
            </button>
          </div>
        ) : null}
      </details>

      <TeamPairingPanel onSetup={() => switchView("Settings")} />
      <DesktopCompanionPanel pairedPhones={listedDevices.map((device) => device.id).join("\n")} />

      <Modal open={drawer !== null} title={drawer?.title ?? ""} onClose={() => setDrawer(null)}>
        {drawer ? (
          <div className="sync-drawer">
            <span className="sync-eyebrow">{drawer.eyebrow}</span>
            {drawer.status ? <p>{drawer.status}</p> : null}
            <dl className="sync-facts">
              {drawer.rows.map(([label, value]) => (
                <Fact key={label} label={label} value={value} />
              ))}
            </dl>
            <h3>{drawer.section}</h3>
            <p className="sync-drawer-body">{drawer.body}</p>
          </div>
        ) : null}
      </Modal>
    </div>
  );
}

function Tile({ label, value, note }: { label: string; value: ReactNode; note: string }) {
  return (
    <div className="sync-tile">
      <span className="sync-eyebrow">{label}</span>
      <strong>{value}</strong>
      <small>{note}</small>
    </div>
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
