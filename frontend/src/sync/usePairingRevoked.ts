import { useCallback, useRef } from "react";
import { errorText } from "../shell/bridge/commandBridge";
import { useCoreEvent } from "../shell/bridge/useCoreEvent";
import { accountReference, type WorkspaceSnapshot } from "../shell/workspace";
import { ombrelClient } from "./ombrelClient";

export type PairingRevokedRefresh = () => Promise<void>;

export const pairingRevokedNotice = "A paired phone unpaired itself. Its synced content stays on this desktop.";

// A phone can unpair itself at any time, before the Sync page was ever shown too: the App listens
// for its whole life. The mounted page refreshes its phones and summary itself; without it the
// summary is read into the workspace.
export function usePairingRevoked({
  snapshot,
  setSnapshot,
  showNotice,
  showError,
}: {
  snapshot: WorkspaceSnapshot | null;
  setSnapshot(next: WorkspaceSnapshot): void;
  showNotice(text: string | null): void;
  showError(text: string | null): void;
}): (refresh: PairingRevokedRefresh | null) => void {
  const pageRefresh = useRef<PairingRevokedRefresh | null>(null);
  const latest = useRef(snapshot);
  latest.current = snapshot;

  useCoreEvent("ombrel://pairing-revoked", () => {
    const refresh =
      pageRefresh.current ??
      (async () => {
        const readFor = accountReference(latest.current);
        const summary = await ombrelClient.readSummary();
        // A read for an account no longer signed in is dropped.
        if (latest.current && accountReference(latest.current) === readFor) setSnapshot({ ...latest.current, ombrelSync: summary });
      });
    refresh()
      .then(() => showNotice(pairingRevokedNotice))
      .catch((rejection) => showError(errorText(rejection)));
  });

  return useCallback((refresh: PairingRevokedRefresh | null) => {
    pageRefresh.current = refresh;
  }, []);
}
