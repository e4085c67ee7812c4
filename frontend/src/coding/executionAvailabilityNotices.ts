import { isInShell } from "../shell/bridge/ipc";

export const executionAvailabilityEvent = "pellion://execution-availability";

// Calls back on each execution-availability notice (the payload is not read); returns the unsubscribe.
// Outside the shell nothing ever arrives.
export function subscribeExecutionAvailability(callback: () => void): () => void {
  if (!isInShell()) return () => undefined;
  let disposed = false;
  let unlisten: (() => void) | undefined;
  import("../shell/bridge/shellEvent")
    .then(({ listen }) => listen(executionAvailabilityEvent, () => {
      if (!disposed) callback();
    }))
    .then((remove) => {
      if (disposed) remove();
      else unlisten = remove;
    })
    .catch(() => undefined);
  return () => {
    disposed = true;
    unlisten?.();
  };
}
