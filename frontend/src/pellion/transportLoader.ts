import { fromTheApp, isInShell } from "../shell/bridge/ipc";
import type { PellionTransport } from "./transport";

let registered: PellionTransport | null = null;
let loading: Promise<PellionTransport> | null = null;

export function setPellionTransport(transport: PellionTransport | null): void {
  registered = transport;
}

export function getPellionTransport(): PellionTransport {
  if (!registered) throw new Error("Pellion transport not initialised — call setPellionTransport() at boot.");
  return registered;
}

// Concurrent callers share one load; a failed load is forgotten so the next call tries again.
export function loadPellionTransport(): Promise<PellionTransport> {
  if (registered) return Promise.resolve(registered);
  if (!loading) {
    const attempt = (
      isInShell()
        ? fromTheApp("pellion/liveTransport", () => import("./liveTransport")).then((module) => module.createLiveTransport())
        : import("../preview/mockBrain").then((module) => module.createMockTransport())
    ).then((transport) => {
      registered = transport;
      return transport;
    });
    loading = attempt;
    attempt.catch(() => {
      if (loading === attempt) loading = null;
    });
  }
  return loading;
}
