import { useSyncExternalStore } from "react";

// What the browser shell's page bridge says, as window events, about the page's token: refused
// once the shell answers 401 (after a restart, with another token, when the token had worked
// here; else the page never had a session), renewed when the page took a new token from its
// address. The desktop shell never says either.
export const ShellSessionEvent = {
  refused: "orvel:session-refused",
  renewed: "orvel:session-renewed",
  // {away}: the page keeps actions of the user's that found no app to take them, or no longer.
  away: "orvel:app-away",
  // {behind}: what the page kept waits behind something another tab of this address kept, done before it.
  behind: "orvel:held-behind",
  // {holding}: another tab of this address waits for what this page keeps, done before its own.
  holding: "orvel:holding-others",
  // {text}: something the user did here was not made, in words that say what.
  notSent: "orvel:not-sent",
} as const;

// The page bridge's own words: it refuses a call with the first once it keeps no more for the
// new token.
export { restartedLine } from "./pageBridge/bridgeTexts";
export const noSessionLine = "This page has no valid ORVEL OS session: open the address ORVEL OS printed when it started.";
export const awayLine = "ORVEL OS is not running: start it again, and what you did here is made once it is back.";
// Said instead once nothing has answered at this address for a long while: the app may be at another.
export const awayElsewhereLine =
  "ORVEL OS has not answered at this address for a while: what you did here is made only if it is started again here. Started at another address, it cannot have it: open the address it printed and do those again there.";
export const behindLine = "What you did here waits for another tab, where something was done before it: open the address ORVEL OS printed in that tab too, or close it.";
// Said in that other tab: what it keeps holds the others back until it has the app's address.
export const holdingLine = "Another tab waits for what you did here, done before what was done there: open the address ORVEL OS printed in this tab too, or close it.";
// What was kept for the app's return and then not made, since it was no longer the user's to make.
export const notSentOtherAccountLine = "A message to Pellion written in this tab was not sent: another account is signed in now.";
// Said instead while nobody is signed in.
export const notSentSignedOutLine = "A message to Pellion written in this tab was not sent: its account is signed out now.";
export const notSentDeletedLine = "A message to Pellion written in this tab was not sent: its conversation was deleted meanwhile.";

// Tells the page, in words, of something the user did that was not made.
export function sayNotSent(text: string): void {
  if (typeof window === "undefined") return;
  window.dispatchEvent(new CustomEvent(ShellSessionEvent.notSent, { detail: { text } }));
}

export interface ShellSession {
  refused: boolean;
  // Whether the refused token had worked before: the app was started again.
  restarted: boolean;
  // Grows with each new token: what was read under an earlier one came from another run.
  generation: number;
  // Actions of the user's wait for the app, which answered none of them.
  away: boolean;
  // And nothing has answered at this address for a long while.
  awayElsewhere: boolean;
  // What the page kept waits for another tab's earlier action to go first.
  behind: boolean;
  // Another tab's action waits for what this page keeps.
  holding: boolean;
  // What of the user's was not made, each said once, until dismissed.
  notSent: string[];
}

let session: ShellSession = { refused: false, restarted: false, generation: 0, away: false, awayElsewhere: false, behind: false, holding: false, notSent: [] };
const subscribers = new Set<() => void>();
let watching = false;

function change(next: ShellSession) {
  session = next;
  for (const subscriber of subscribers) subscriber();
}

function refusalRestarted(event: Event): boolean {
  const detail = (event as CustomEvent<unknown>).detail;
  return typeof detail === "object" && detail !== null && (detail as { restarted?: unknown }).restarted === true;
}

// Starts listening before any call is made, so the first refusal is heard. Idempotent.
export function watchShellSession(): void {
  if (watching || typeof window === "undefined") return;
  watching = true;
  window.addEventListener(ShellSessionEvent.refused, (event) => {
    const restarted = refusalRestarted(event);
    if (!session.refused || session.restarted !== restarted) change({ ...session, refused: true, restarted });
  });
  window.addEventListener(ShellSessionEvent.renewed, () => change({ ...session, refused: false, restarted: false, generation: session.generation + 1 }));
  window.addEventListener(ShellSessionEvent.away, (event) => {
    const detail = (event as CustomEvent<unknown>).detail;
    const away = typeof detail === "object" && detail !== null && (detail as { away?: unknown }).away === true;
    const awayElsewhere = away && (detail as { elsewhere?: unknown }).elsewhere === true;
    if (session.away !== away || session.awayElsewhere !== awayElsewhere) change({ ...session, away, awayElsewhere });
  });
  window.addEventListener(ShellSessionEvent.behind, (event) => {
    const detail = (event as CustomEvent<unknown>).detail;
    const behind = typeof detail === "object" && detail !== null && (detail as { behind?: unknown }).behind === true;
    if (session.behind !== behind) change({ ...session, behind });
  });
  window.addEventListener(ShellSessionEvent.holding, (event) => {
    const detail = (event as CustomEvent<unknown>).detail;
    const holding = typeof detail === "object" && detail !== null && (detail as { holding?: unknown }).holding === true;
    if (session.holding !== holding) change({ ...session, holding });
  });
  window.addEventListener(ShellSessionEvent.notSent, (event) => {
    const detail = (event as CustomEvent<unknown>).detail;
    const text = typeof detail === "object" && detail !== null ? (detail as { text?: unknown }).text : undefined;
    if (typeof text === "string" && text && !session.notSent.includes(text)) change({ ...session, notSent: [...session.notSent, text] });
  });
}

export function dismissNotSent(): void {
  if (session.notSent.length) change({ ...session, notSent: [] });
}

// The session as it stands, for what is not drawn: it changes under the listeners of `subscribe`.
export function currentShellSession(): ShellSession {
  return session;
}

export function subscribe(subscriber: () => void) {
  subscribers.add(subscriber);
  return () => {
    subscribers.delete(subscriber);
  };
}

export function useShellSession(): ShellSession {
  return useSyncExternalStore(subscribe, () => session, () => session);
}
