import { useCallback, useRef, useState } from "react";
import { errorText } from "../shell/bridge/commandBridge";
import type { NavigationKey } from "../shell/frame/navigation";
import type { RailSyncState } from "../shell/frame/Rail";
import type { WorkspaceSnapshot } from "../shell/workspace";
import { ombrelClient } from "./ombrelClient";
import { normaliseSummary, type SyncNowResult } from "./ombrelRecords";
import { absoluteDate, pairingEvident } from "./syncRules";

// The rail's one-tap sync: before any pairing it only opens the Sync route.
export function useOneTapSync({
  snapshot,
  setSnapshot,
  switchView,
  setNotice,
}: {
  snapshot: WorkspaceSnapshot | null;
  setSnapshot(next: WorkspaceSnapshot): void;
  switchView(key: NavigationKey): void;
  setNotice(text: string | null): void;
}) {
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<SyncNowResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  const runningRef = useRef(false);
  const latest = useRef(snapshot);
  latest.current = snapshot;
  const raw = snapshot?.ombrelSync;
  const summary = raw && typeof raw === "object" && Object.keys(raw).length ? normaliseSummary(raw) : null;

  const run = useCallback(async () => {
    if (runningRef.current) return;
    const current = latest.current?.ombrelSync;
    const known = current && typeof current === "object" && Object.keys(current).length ? normaliseSummary(current) : null;
    if (!pairingEvident(known)) {
      switchView("Sync");
      setNotice("Pair an Ombrel phone before syncing.");
      return;
    }
    runningRef.current = true;
    setRunning(true);
    setResult(null);
    setError(null);
    try {
      const next = await ombrelClient.syncNow();
      setResult(next);
      if (latest.current) setSnapshot({ ...latest.current, ombrelSync: next.sync });
      if (!next.paired) switchView("Sync");
    } catch (rejection) {
      setError(errorText(rejection));
    } finally {
      runningRef.current = false;
      setRunning(false);
    }
  }, [setNotice, setSnapshot, switchView]);

  const status = running
    ? "Requesting signed sync…"
    : error ?? result?.message ?? (summary?.lastSyncAt ? `Last proven sync ${absoluteDate(summary.lastSyncAt)}` : "Tap to sync; setup opens only if unpaired.");
  const rail: RailSyncState = { running, acknowledged: result?.peerAcknowledged === true, status };
  return { rail, run };
}
