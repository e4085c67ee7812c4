import { awayReadText } from "./pageBridge/bridgeTexts";

// The object the desktop shell injects as `window.__ORVEL_IPC__` into its own pages before any
// script runs. Its presence is the one in-shell test of the whole front end.
//
// - invoke: a core command (snake_case name, one JSON object of camelCase arguments) resolves with
//   the command's JSON result, or rejects with the core's error string itself (not an Error).
//   The shell's own operations use the same call: "event:listen" {event, handler} resolves to an
//   event id; "event:unlisten" {event, eventId}; "dialog:open" / "dialog:save" {options} resolve to
//   the chosen path (a list for multiple selection) or null when cancelled.
// - registerCallback: keeps a page function under a new numeric id; the shell delivers each event
//   by calling the callback registered as `handler` with {event, id, payload}.
// - unregisterCallback: forgets the id; nothing is delivered to it afterwards.
// An action of the user's taken as they acted, for one call made later under it.
export interface UsersActionTicket {
  readonly number: number;
}

export interface ShellIpc {
  invoke(command: string, args: Record<string, unknown>, options?: Record<string, unknown>): Promise<unknown>;
  registerCallback(callback: (message: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  // How the shell refuses a call whose answer it could no longer bring (the browser shell's
  // closed event stream).
  readonly lostAnswerText?: string;
  // The page's deadlines this run sets (milliseconds by name, from the app's settings).
  readonly pageDeadlines?: Readonly<Record<string, number>>;
  // The account the page shows now (null: none): each action of the user's carries the one shown
  // as they acted, so the core makes it under that account or not at all.
  showAccount?(reference: string | null): void;
  // Numbers the user's action now, for a call made later with the option `action`: wherever it
  // waits, the call stands in the user's order and counts as theirs, whatever the page awaited first.
  takeAction?(): UsersActionTicket;
  // Resolves true once the app at the page's address proved itself (at once in the desktop
  // shell), false when something else answered there or nothing did.
  appProven?(): Promise<boolean>;
}

declare global {
  interface Window {
    __ORVEL_IPC__?: ShellIpc;
  }
}

export function shellIpc(): ShellIpc | undefined {
  if (typeof window === "undefined") return undefined;
  const candidate = window.__ORVEL_IPC__;
  return candidate && typeof candidate.invoke === "function" ? candidate : undefined;
}

export function isInShell(): boolean {
  return shellIpc() !== undefined;
}

// A deadline of the page's own, in milliseconds: as the shell sets it for this run, else the page's.
export function pageDeadline(name: string, fallback: number): number {
  const value = shellIpc()?.pageDeadlines?.[name];
  return typeof value === "number" && Number.isFinite(value) && value >= 1 ? value : fallback;
}

// A call cut off on its way got no answer: the browser's fetch failed (a TypeError; the browser
// shell's own refusal of a request that reached no app is one too), or the stream its answer was
// to come on closed. A refusal is the core's own words, a string.
export function isCallCutOff(rejection: unknown): boolean {
  return rejection instanceof TypeError || (typeof rejection === "string" && rejection === shellIpc()?.lostAnswerText);
}

// Whether the page may fetch more of itself (a screen's script and style) from its address now.
export function appProvenHere(): Promise<boolean> {
  const ipc = shellIpc();
  return ipc?.appProven ? ipc.appProven() : Promise.resolve(true);
}

// The page's modules had already, by name: importing one again fetches nothing.
const loadedModules = new Set<string>();

// A module of the page is fetched only from the app itself: once the app left the page's address,
// another program may answer there, and what it served would run as the page. The load fails
// instead, and can go again once the app is back. One loaded before loads at once, app or not.
export function fromTheApp<T>(name: string, load: () => Promise<T>): Promise<T> {
  if (loadedModules.has(name)) return load();
  return appProvenHere().then((proven) =>
    proven
      ? load().then((module) => {
          loadedModules.add(name);
          return module;
        })
      : Promise.reject(new TypeError(awayReadText)),
  );
}
