import { invokeCommand } from "../../shell/bridge/commandBridge";
import type { ChatMessage } from "./chatMessage";
import { closeSharedPellionBrain, listenToCore, PellionConversationBrain } from "./conversationBrain";
import {
  chatStorageKey,
  mergeChatStores,
  openChatStore,
  readRecentSessionIds,
  readRemovals,
  readStoredChatStore,
  recentChangesKey,
  removalsKey,
  withRemovals,
  writeRemovals,
  type ChatRemovals,
  removeSession,
  renameSession,
  togglePin,
  withMessages,
  withNewSession,
  writeChatStore,
  writeRecentChanges,
  type ChatSession,
  type PellionChatStore,
} from "./chatStore";

export type BrainFactory = (session: ChatSession, onChange: (messages: ChatMessage[]) => void) => PellionConversationBrain;

const liveBrain: BrainFactory = (session, onChange) =>
  new PellionConversationBrain(invokeCommand, listenToCore, { conversationId: session.conversationId, initialMessages: session.messages, onChange });

// While a reply streams, its session is written at most this often; everything else is written at once.
export const streamedWriteMs = 500;
// The whole store, once what a reply changed is written on its own, follows when the page is idle
// long enough for it, and at the latest after this.
export const wholeWriteMs = 2000;

// Runs `work` when the page has time for it: given how long the page is free, or nothing once
// `timeoutMs` has passed without such a time.
export type IdleScheduler = (work: (freeMs: number | null) => void, timeoutMs: number) => () => void;

const pageIdle: IdleScheduler = (work, timeoutMs) => {
  if (typeof window !== "undefined" && typeof window.requestIdleCallback === "function") {
    const handle = window.requestIdleCallback((deadline) => work(deadline.didTimeout ? null : deadline.timeRemaining()), { timeout: timeoutMs });
    return () => window.cancelIdleCallback(handle);
  }
  const timer = setTimeout(() => work(null), timeoutMs);
  return () => clearTimeout(timer);
};

// Calls `flush` when the page is hidden or left, so what streamed since the last write is kept;
// what it returns stops that (the sessions closed, nothing of them stays held by the page).
export type PageHiddenHook = (flush: () => void) => (() => void) | void;

const whenPageHidden: PageHiddenHook = (flush) => {
  if (typeof document === "undefined" || typeof window === "undefined") return;
  const hidden = () => {
    if (document.visibilityState === "hidden") flush();
  };
  document.addEventListener("visibilitychange", hidden);
  window.addEventListener("pagehide", flush);
  return () => {
    document.removeEventListener("visibilitychange", hidden);
    window.removeEventListener("pagehide", flush);
  };
};

// Calls `takeIn` when another tab of the page changed what is stored under one of `keys`; what
// it returns stops that.
export type StoreChangeHook = (keys: readonly string[], takeIn: () => void) => (() => void) | void;

const otherTabsWrites: StoreChangeHook = (keys, takeIn) => {
  if (typeof window === "undefined") return;
  const heard = (event: StorageEvent) => {
    if (event.storageArea === pageStorage() && (event.key === null || keys.includes(event.key))) takeIn();
  };
  window.addEventListener("storage", heard);
  return () => window.removeEventListener("storage", heard);
};

function isPending(message: ChatMessage): boolean {
  return message.pending;
}

// A streamed piece: the same messages, where only a reply still pending before and after changed its text.
export function isStreamedPiece(before: readonly ChatMessage[], after: readonly ChatMessage[]): boolean {
  if (before.length !== after.length || !before.some(isPending)) return false;
  return before.every((message, index) => {
    const next = after[index];
    if (message.id !== next.id || message.role !== next.role || message.pending !== next.pending) return false;
    return message.text === next.text || (message.pending && next.pending);
  });
}

function pageStorage(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

// One account's planning sessions and their brains. It outlives the route, so a stream keeps
// filling its session while another screen is open.
// The store holds every session of the account: writing it whole and redrawing the rail for each
// streamed piece would grow with the history. So what the brains change is written as the
// sessions they changed (cheap, whatever the history), pieces gathered a few times a second and
// the rest at once; the whole store follows once no reply streams and the page is idle, and at
// once on any other change, a session switch and when the page is hidden. The stream's own pane
// follows its brain piece by piece.
export class PlanningSessions {
  private store: PellionChatStore;
  private readonly brains = new Map<string, PellionConversationBrain>();
  private readonly listeners = new Set<() => void>();
  // Sessions changed since the store was last written whole, and those not written at all yet.
  private readonly changed = new Set<string>();
  private unwritten = false;
  private writeTimer: ReturnType<typeof setTimeout> | null = null;
  private cancelWholeWrite: (() => void) | null = null;
  private wholeWriteDue = 0;
  // How long the last whole write took: the idle time one needs.
  private wholeWriteCost = 0;
  private removals: ChatRemovals;
  private closed = false;
  private readonly unhook: (() => void)[] = [];

  constructor(
    readonly key: string,
    private readonly storage: Storage | undefined = pageStorage(),
    private readonly makeBrain: BrainFactory = liveBrain,
    private readonly clock: () => number = Date.now,
    whenHidden: PageHiddenHook = whenPageHidden,
    private readonly idle: IdleScheduler = pageIdle,
    whenStoreChanges: StoreChangeHook = otherTabsWrites,
  ) {
    // A long history costs milliseconds to write: it is written back on opening only when the
    // store alone did not give it (a fresh start, or recent changes to take in).
    const opened = openChatStore(storage, key, clock());
    this.store = opened.store;
    this.removals = readRemovals(storage, key);
    if (!opened.asStored) this.writeWhole();
    for (const stop of [whenHidden(() => this.flush()), whenStoreChanges([key, recentChangesKey(key), removalsKey(key)], () => this.takeIn())]) if (stop) this.unhook.push(stop);
    this.followPending();
  }

  // A reply pending in a session (cut off by a reload, or streaming in another tab) is followed to
  // its end by the session's brain, on screen or not.
  private followPending(): void {
    for (const session of this.store.sessions) {
      if (session.messages.some((message) => message.pending && message.turnId)) this.brainFor(session.id)?.follow();
    }
  }

  // Another tab of the account wrote: its sessions and messages join these, none of either lost,
  // and what it lacks is written back for it to take in the same way.
  takeIn(writeBack = true): void {
    if (this.closed) return;
    const stored = readStoredChatStore(this.storage, this.key);
    this.removals = withRemovals(this.removals, readRemovals(this.storage, this.key));
    if (!stored) return;
    const heldHere = new Set([...this.brains.values()].flatMap((brain) => brain.turnsHeldHere()));
    const { store, changed } = mergeChatStores(this.store, stored, this.removals, heldHere);
    if (store !== this.store) {
      const before = this.store;
      this.store = store;
      for (const session of store.sessions) {
        if (before.sessions.find((candidate) => candidate.id === session.id) !== session) this.brains.get(session.id)?.adopt(session.messages);
      }
      for (const session of before.sessions) {
        if (!store.sessions.some((candidate) => candidate.id === session.id)) this.dropBrain(session.id, true);
      }
      this.followPending();
      this.tell();
    }
    if (changed && writeBack) this.writeWhole();
  }

  state(): PellionChatStore {
    return this.store;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  brainFor(sessionId: string): PellionConversationBrain | null {
    if (this.closed) return null;
    const cached = this.brains.get(sessionId);
    if (cached) return cached;
    const session = this.store.sessions.find((candidate) => candidate.id === sessionId);
    if (!session) return null;
    const brain = this.makeBrain(session, (messages) => {
      if (this.closed) return;
      const before = this.store.sessions.find((candidate) => candidate.id === sessionId)?.messages ?? [];
      const next = withMessages(this.store, sessionId, messages, this.clock());
      if (next === this.store) return;
      // A reply asked again in place of a refused one: the refusal is gone for every tab.
      const kept = new Set(messages.map((message) => message.id));
      const removed = before.filter((message) => !kept.has(message.id)).map((message) => message.id);
      if (removed.length > 0) this.remember({ sessions: [], messages: removed });
      this.store = next;
      this.changed.add(sessionId);
      this.unwritten = true;
      if (!isStreamedPiece(before, messages)) this.writeChanges();
      else this.writeTimer ??= setTimeout(() => this.writeChanges(), streamedWriteMs);
    });
    this.brains.set(sessionId, brain);
    return brain;
  }

  createSession(): void {
    this.commit(withNewSession(this.store, this.clock()));
  }

  select(sessionId: string): void {
    if (this.store.activeSessionId === sessionId || !this.store.sessions.some((session) => session.id === sessionId)) return;
    this.commit({ ...this.store, activeSessionId: sessionId });
  }

  togglePin(sessionId: string): string {
    const outcome = togglePin(this.store, sessionId, this.clock());
    this.commit(outcome.store);
    return outcome.status;
  }

  rename(sessionId: string, title: string): void {
    this.commit(renameSession(this.store, sessionId, title, this.clock()));
  }

  remove(sessionId: string): void {
    this.dropBrain(sessionId, true);
    this.remember({ sessions: [sessionId], messages: [] });
    this.commit(removeSession(this.store, sessionId, this.clock()));
  }

  private dropBrain(sessionId: string, deleted = false): void {
    this.brains.get(sessionId)?.dispose(deleted);
    this.brains.delete(sessionId);
  }

  // Written before the store, so another tab reading the store knows already what left it.
  private remember(removed: ChatRemovals): void {
    this.removals = withRemovals(withRemovals(readRemovals(this.storage, this.key), this.removals), removed);
    writeRemovals(this.storage, this.key, this.removals);
  }

  // Writes the whole store if anything is not in it yet, and tells the listeners of what they were not told.
  flush(): void {
    if (this.closed) return;
    const untold = this.unwritten;
    if (this.changed.size > 0 || this.unwritten) this.writeWhole();
    if (untold) this.tell();
  }

  // The account signed out: what is not stored yet is written, and its conversations are no
  // longer followed here. A reply still running stays as stored, for the account's next page to
  // collect from the core.
  close(): void {
    if (this.closed) return;
    this.flush();
    this.closed = true;
    this.stopTimer();
    this.cancelWholeWrite?.();
    this.cancelWholeWrite = null;
    for (const sessionId of [...this.brains.keys()]) this.dropBrain(sessionId);
    this.listeners.clear();
    for (const stop of this.unhook.splice(0)) stop();
  }

  private commit(next: PellionChatStore): void {
    if (next === this.store || this.closed) return;
    this.store = next;
    this.writeWhole();
    this.tell();
  }

  private tell(): void {
    for (const listener of [...this.listeners]) listener();
  }

  private stopTimer(): void {
    if (this.writeTimer !== null) {
      clearTimeout(this.writeTimer);
      this.writeTimer = null;
    }
  }

  // The changed sessions written on their own, and the whole store asked for once no reply streams.
  private writeChanges(): void {
    this.stopTimer();
    if (!this.unwritten) return;
    // Another tab may have written its recent changes since this one heard: they join these
    // first and are written with them, so this write does not take them away (two tabs follow
    // one streaming session, each writing it).
    const theirs = readRecentSessionIds(this.storage, this.key);
    if (theirs.length > 0) this.takeIn(false);
    if (!this.unwritten) return;
    this.unwritten = false;
    const written = new Set([...this.changed, ...theirs]);
    const changed = this.store.sessions.filter((session) => written.has(session.id));
    if (!writeRecentChanges(this.storage, this.key, changed)) {
      this.writeWhole();
    } else if (!this.streaming()) {
      this.askWholeWrite();
    }
    this.tell();
  }

  private streaming(): boolean {
    return this.store.sessions.some((session) => session.messages.some((message) => message.pending));
  }

  // A reply that starts streaming meanwhile puts it off until that one ends.
  private askWholeWrite(): void {
    if (this.cancelWholeWrite) return;
    this.wholeWriteDue = performance.now() + wholeWriteMs;
    const ask = () => {
      this.cancelWholeWrite = this.idle(
        (freeMs) => {
          this.cancelWholeWrite = null;
          // Too short a spell would hold up what comes next (an input, a timer, a frame): another one is awaited.
          if (this.changed.size === 0 || this.streaming()) return;
          if (freeMs !== null && freeMs < this.wholeWriteCost && performance.now() < this.wholeWriteDue) ask();
          else this.writeWhole();
        },
        Math.max(0, this.wholeWriteDue - performance.now()),
      );
    };
    ask();
  }

  private writeWhole(): void {
    // The whole store written drops the recent changes: another tab's, not heard yet, join first.
    if (readRecentSessionIds(this.storage, this.key).length > 0) this.takeIn(false);
    this.stopTimer();
    this.cancelWholeWrite?.();
    this.cancelWholeWrite = null;
    const started = performance.now();
    writeChatStore(this.storage, this.key, this.store);
    this.wholeWriteCost = performance.now() - started;
    this.changed.clear();
    this.unwritten = false;
  }
}

const byKey = new Map<string, PlanningSessions>();
// The account the page was last kept to, and those another tab told it the page left.
let keptKey: string | null = null;
const localKey = chatStorageKey(null);

export function planningSessionsFor(key: string): PlanningSessions {
  let sessions = byKey.get(key);
  if (!sessions) {
    sessions = new PlanningSessions(key);
    byKey.set(key, sessions);
  }
  return sessions;
}

// An account the page left (a sign-out or a switch in one tab; the core has one account for all
// of them), written where every tab of the page hears it: they end what they follow of it too.
export const accountLeftKey = "orvel.pellion.account-left.v1";

function closeSessionsOf(key: string): void {
  byKey.get(key)?.close();
  byKey.delete(key);
}

// The account the page is signed in to now: the planning sessions of any other are closed, as is
// the explainers' exchange of the account before, and a change from an account is told to the
// other tabs.
export function keepOnlyPlanningSessionsFor(key: string): void {
  const left = keptKey;
  keptKey = key;
  for (const other of [...byKey.keys()]) if (other !== key) closeSessionsOf(other);
  if (left !== null && left !== key) closeSharedPellionBrain();
  if (left === null || left === key || left === localKey) return;
  try {
    pageStorage()?.setItem(accountLeftKey, JSON.stringify({ key: left, at: Date.now() }));
  } catch {
    // Unstored, the other tabs learn of it when they next read the workspace.
  }
}

// Calls `told` with the account another tab left, once its sessions here are closed.
export function whenAnotherTabLeavesAccount(told: (key: string) => void): () => void {
  if (typeof window === "undefined") return () => undefined;
  const heard = (event: StorageEvent) => {
    if (event.storageArea !== pageStorage() || event.key !== accountLeftKey || !event.newValue) return;
    let key: unknown;
    try {
      key = (JSON.parse(event.newValue) as { key?: unknown }).key;
    } catch {
      return;
    }
    if (typeof key !== "string" || key === localKey) return;
    closeSessionsOf(key);
    // This page is told already: its own leaving of the account is no news to the others.
    if (keptKey === key) {
      keptKey = null;
      closeSharedPellionBrain();
    }
    told(key);
  };
  window.addEventListener("storage", heard);
  return () => window.removeEventListener("storage", heard);
}
