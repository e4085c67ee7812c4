import { Fragment, type ReactNode } from "react";
import { useShellSession } from "../bridge/shellSession";

export const restartedLine = "ORVEL OS was restarted: open the address it printed to reconnect this page.";
export const noSessionLine = "This page has no valid ORVEL OS session: open the address ORVEL OS printed when it started.";

// A refused token fails every call alike, so the page says it once, over the screens, which
// stay as they were: their calls wait for a new token and go again under it, so what the user
// typed, and what they read, is still there once the printed address is opened.
export function ShellSessionGate({ children }: { children: ReactNode }) {
  const session = useShellSession();
  return (
    <Fragment>
      {children}
      {session.refused ? (
        <div className="shell-session-line" role="alert">
          {session.restarted ? restartedLine : noSessionLine}
        </div>
      ) : null}
    </Fragment>
  );
}
