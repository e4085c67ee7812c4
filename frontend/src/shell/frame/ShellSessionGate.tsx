import { Fragment, useSyncExternalStore, type ReactNode } from "react";
import {
  awayElsewhereLine,
  awayLine,
  behindLine,
  dismissNotSent,
  holdingLine,
  noSessionLine,
  notSentOtherAccountLine,
  notSentSignedOutLine,
  restartedLine,
  useShellSession,
} from "../bridge/shellSession";
import { otherAccountSignedIn, shownAccountReference, subscribeShownAccount } from "../workspace";

// A refused token fails every call alike, so the page says it once, over the screens, which
// stay as they were: their calls wait for a new token and go again under it, so what the user
// typed, and what they read, is still there once the printed address is opened.
export function ShellSessionGate({ children }: { children: ReactNode }) {
  const session = useShellSession();
  // A message refused as another account's is said as the page stands now: with nobody signed in,
  // no other account is.
  const shownAccount = useSyncExternalStore(subscribeShownAccount, shownAccountReference);
  const inWords = (text: string) => (text === notSentOtherAccountLine && !shownAccount ? notSentSignedOutLine : text);
  // Another account signed in in another tab: this tab, which cannot read the workspace now, shows
  // nothing of the account it showed until it has (its screens stay, hidden, with what was typed).
  const hidden = useSyncExternalStore(subscribeShownAccount, otherAccountSignedIn) && session.refused;
  return (
    <Fragment>
      <div className="shell-account-screens" style={{ display: hidden ? "none" : "contents" }} aria-hidden={hidden || undefined}>
        {children}
      </div>
      {session.refused ? (
        <div className="shell-session-line" role="alert">
          {session.restarted ? restartedLine : noSessionLine}
          {session.holding ? <p>{holdingLine}</p> : null}
        </div>
      ) : session.away ? (
        <div className="shell-session-line" role="alert">
          {session.awayElsewhere ? awayElsewhereLine : awayLine}
          {session.holding ? <p>{holdingLine}</p> : null}
        </div>
      ) : session.behind ? (
        <div className="shell-session-line" role="alert">
          {behindLine}
        </div>
      ) : session.notSent.length ? (
        <div className="shell-session-line" role="alert">
          {session.notSent.map((text) => (
            <p key={text}>{inWords(text)}</p>
          ))}
          <button type="button" onClick={dismissNotSent}>
            Dismiss
          </button>
        </div>
      ) : null}
    </Fragment>
  );
}
