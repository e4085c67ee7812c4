import { Fragment, type ReactNode } from "react";
import { useShellSession } from "../bridge/shellSession";
import { StartupScreen } from "./StartupScreen";

export const restartedLine = "ORVEL OS was restarted: open the address it printed to reconnect this page.";

// A refused token fails every call alike, so the page says it once instead of each screen its
// own failure; a new token mounts the screens afresh, and they read from the running app.
export function ShellSessionGate({ children }: { children: ReactNode }) {
  const session = useShellSession();
  if (session.refused) return <StartupScreen message={restartedLine} />;
  return <Fragment key={session.generation}>{children}</Fragment>;
}
