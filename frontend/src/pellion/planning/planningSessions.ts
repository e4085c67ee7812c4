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

function pageStorage(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

// One account's planning sessions and their brains. It outlives the route, so a stream keeps
// filling its session while another screen is open.
export class PlanningSessions {
  private store: PellionChatStore;
  private readonly brains = new Map<string, PellionConversationBrain>();
  private readonly listeners = new Set<() => void>();

  constructor(
    readonly key: string,
    private readonly storage: Storage | undefined = pageStorage(),
    private readonly makeBrain: BrainFactory = liveBrain,
    private readonly clock: () => number = Date.now,
  ) {
    this.store = readChatStore(storage, key, clock());
    writeChatStore(storage, key, this.store);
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
    const brain = this.makeBrain(session, (messages) => this.commit(withMessages(this.store, sessionId, messages, this.clock())));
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

  private commit(next: PellionChatStore): void {
    if (next === this.store) return;
    this.store = next;
    writeChatStore(this.storage, this.key, next);
    for (const listener of [...this.listeners]) listener();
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
