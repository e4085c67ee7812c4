import { isInShell } from "../../shell/bridge/ipc";

export const executionAvailabilityEvent = "pellion://execution-availability";

const listeners = new Set<() => void>();
let subscribed = false;

// One core subscription for the whole page, made when the first listener registers and kept; the
// payload is not read. A failed registration is ignored: the listeners then simply hear nothing.
export function subscribeExecutionAvailability(listener: () => void): () => void {
  listeners.add(listener);
  if (!subscribed && isInShell()) {
    subscribed = true;
    import("../../shell/bridge/shellEvent")
      .then(({ listen }) =>
        listen(executionAvailabilityEvent, () => {
          for (const each of [...listeners]) each();
        }),
      )
      .catch(() => undefined);
  }
  return () => {
    listeners.delete(listener);
  };
}

// A change made on this page (a provider saved, verified or disconnected, a Vault key changed)
// reaches every listener at once, as the core's notice would: each screen showing provider
// readiness reads it again instead of keeping what it read on opening.
export function announceExecutionAvailability(): void {
  for (const each of [...listeners]) each();
}
