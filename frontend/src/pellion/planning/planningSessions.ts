import { invokeCommand } from "../../shell/bridge/commandBridge";
import { listenToCore, PellionConversationBrain, type ChatMessage } from "./conversationBrain";
import {
  readChatStore,
  removeSession,
  renameSession,
  togglePin,
  withMessages,
  withNewSession,
  writeChatStore,
  type ChatSession,
  type PellionChatStore,
} from "./chatStore";

export type BrainFactory = (session: ChatSession, onChange: (messages: ChatMessage[]) => void) => PellionConversationBrain;

const liveBrain: BrainFactory = (session, onChange) =>
  new PellionConversationBrain(invokeCommand, listenToCore, { conversationId: session.conversationId, initialMessages: session.messages, onChange });

// While a reply streams, the store is written at most this often; everything else is written at once.
export const streamedWriteMs = 500;

// Calls `flush` when the page is hidden or left, so what streamed since the last write is kept.
export type PageHiddenHook = (flush: () => void) => void;

const whenPageHidden: PageHiddenHook = (flush) => {
  if (typeof document === "undefined" || typeof window === "undefined") return;
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") flush();
  });
  window.addEventListener("pagehide", flush);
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
// The store holds every session of the account: writing it and redrawing the rail for each
// streamed piece would grow with the history, so pieces are gathered and written (and the
// listeners told) a few times a second, and at once when the reply ends, on any other change
// and when the page is hidden. The stream's own pane follows its brain piece by piece.
export class PlanningSessions {
  private store: PellionChatStore;
  private readonly brains = new Map<string, PellionConversationBrain>();
  private readonly listeners = new Set<() => void>();
  private unwritten = false;
  private writeTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    readonly key: string,
    private readonly storage: Storage | undefined = pageStorage(),
    private readonly makeBrain: BrainFactory = liveBrain,
    private readonly clock: () => number = Date.now,
    whenHidden: PageHiddenHook = whenPageHidden,
  ) {
    this.store = readChatStore(storage, key, clock());
    writeChatStore(storage, key, this.store);
    whenHidden(() => this.flush());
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
    const cached = this.brains.get(sessionId);
    if (cached) return cached;
    const session = this.store.sessions.find((candidate) => candidate.id === sessionId);
    if (!session) return null;
    const brain = this.makeBrain(session, (messages) => {
      const before = this.store.sessions.find((candidate) => candidate.id === sessionId)?.messages ?? [];
      this.commit(withMessages(this.store, sessionId, messages, this.clock()), isStreamedPiece(before, messages));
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
    this.brains.get(sessionId)?.dispose();
    this.brains.delete(sessionId);
    this.commit(removeSession(this.store, sessionId, this.clock()));
  }

  // Writes what is not written yet and tells the listeners.
  flush(): void {
    if (this.writeTimer !== null) {
      clearTimeout(this.writeTimer);
      this.writeTimer = null;
    }
    if (!this.unwritten) return;
    this.unwritten = false;
    writeChatStore(this.storage, this.key, this.store);
    for (const listener of [...this.listeners]) listener();
  }

  private commit(next: PellionChatStore, streamedPiece = false): void {
    if (next === this.store) return;
    this.store = next;
    this.unwritten = true;
    if (!streamedPiece) this.flush();
    else this.writeTimer ??= setTimeout(() => this.flush(), streamedWriteMs);
  }
}

const byKey = new Map<string, PlanningSessions>();

export function planningSessionsFor(key: string): PlanningSessions {
  let sessions = byKey.get(key);
  if (!sessions) {
    sessions = new PlanningSessions(key);
    byKey.set(key, sessions);
  }
  return sessions;
}
