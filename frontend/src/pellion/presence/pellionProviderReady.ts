import { useEffect, useState } from "react";
import { pellionCommands } from "../../shell/commands/pellionCommands";
import type { WorkspaceProvider } from "../../shell/workspace";
import { subscribeExecutionAvailability } from "./executionAvailability";

// Pellion runs on the provider connected in Settings. A new login pending over a verified key
// leaves that key serving Pellion until the login connects: Pellion's provider entry says so.
export function usePellionProviderReady(provider: WorkspaceProvider | null | undefined): boolean {
  const connected = provider?.assistantAvailable === true;
  const pending = provider?.status === "oauth_pending";
  const login = pending ? String(provider?.credentialRef ?? "") : "";
  const [keptFor, setKeptFor] = useState<string | null>(null);
  useEffect(() => {
    if (!pending) return;
    let live = true;
    const read = () => {
      pellionCommands.nativeRuntimeOptions().then(
        (options) => {
          const ready = Array.isArray(options) && options.some((option) => option?.id === "provider" && option.ready === true);
          if (live) setKeptFor(ready ? login : null);
        },
        () => {
          if (live) setKeptFor(null);
        },
      );
    };
    read();
    const stop = subscribeExecutionAvailability(read);
    return () => {
      live = false;
      stop();
    };
  }, [pending, login]);
  return connected || (pending && keptFor === login);
}
