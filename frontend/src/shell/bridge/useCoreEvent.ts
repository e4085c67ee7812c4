import { useEffect, useRef } from "react";
import { isInShell } from "./ipc";
import type { CoreEvent } from "./shellEvent";

// Listens to a core event while the component is mounted; a registration that arrives after
// unmounting is removed at once, and a late handler changes nothing. A failing registration is
// given to onError when there is one, else ignored.
export function useCoreEvent<T = unknown>(
  event: string,
  handler: (event: CoreEvent<T>) => void,
  enabled = true,
  onError?: (rejection: unknown) => void,
): void {
  const latest = useRef(handler);
  latest.current = handler;
  const latestError = useRef(onError);
  latestError.current = onError;
  useEffect(() => {
    if (!enabled || !isInShell()) return;
    let disposed = false;
    let unlisten: (() => void) | undefined;
    import("./shellEvent")
      .then(({ listen }) =>
        listen<T>(event, (received) => {
          if (!disposed) latest.current(received);
        }),
      )
      .then((remove) => {
        if (disposed) remove();
        else unlisten = remove;
      })
      .catch((rejection) => {
        if (!disposed) latestError.current?.(rejection);
      });
    return () => {
      disposed = true;
      unlisten?.();
    };
  }, [event, enabled]);
}
