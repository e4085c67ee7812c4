// Before an agent command first runs on a machine, the user acknowledges what a dispatched process may reach there.
export interface DispatchTarget {
  runtimeKind: string;
  runtimeLabel: string;
  hostLabel: string;
  sshHost: string | null;
}

// Resolves true when the dispatch may proceed (nothing pending, or the user acknowledged and it was saved).
export async function ensureDispatchAcknowledged(_targets: DispatchTarget[]): Promise<boolean> {
  throw new Error("Dispatch acknowledgement is not available yet.");
}
