import type { ChatMessage } from "./conversationBrain";
import { cutToCharacters } from "../../shell/primitives/characters";
import { newUuid } from "../../shell/primitives/uuid";

export interface ChatSession {
  id: string;
  conversationId: string;
  title: string;
  // Milliseconds since the epoch.
  createdAt: number;
  updatedAt: number;
  pinnedAt: number | null;
  messages: ChatMessage[];
}

export interface PellionChatStore {
  version: 1;
  activeSessionId: string;
  sessions: ChatSession[];
}

export const newSessionTitle = "New plan";
export const interruptedText = "This reply was interrupted when ORVEL OS closed.";
export const titleLimit = 72;
export const pinLimit = 10;
export const topListSize = 10;

const chatKeyPrefix = "orvel.pellion.chat.v1:";

export function chatStorageKey(binding: string | null | undefined): string {
  return `${chatKeyPrefix}${binding?.trim() || "local"}`;
}

export function normaliseTitle(text: string): string {
  return cutToCharacters(text.replace(/\s+/g, " ").trim(), titleLimit) || newSessionTitle;
}

// The title a session takes from its first user message.
export function titleFromFirstMessage(text: string): string {
  const collapsed = text.replace(/\s+/g, " ").trim();
  return normaliseTitle(collapsed.length > 52 ? `${collapsed.slice(0, 51)}…` : collapsed);
}

export function newSession(now: number): ChatSession {
  return { id: newUuid(), conversationId: newUuid(), title: newSessionTitle, createdAt: now, updatedAt: now, pinnedAt: null, messages: [] };
}

export function freshStore(now: number): PellionChatStore {
  const session = newSession(now);
  return { version: 1, activeSessionId: session.id, sessions: [session] };
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// The text of a reply that stopped before its end: what had come, or the interruption when nothing had.
export function interruptedReply(text: string): string {
  return text || interruptedText;
}

function readMessage(value: unknown): ChatMessage | null {
  if (!isRecord(value)) return null;
  const { id, role, text, createdAt } = value;
  if (typeof id !== "string" || (role !== "user" && role !== "assistant") || typeof text !== "string") return null;
  const stamp = typeof createdAt === "number" && Number.isFinite(createdAt) ? createdAt : 0;
  // Nothing streams across a restart: a reply left pending ends here.
  return { id, role, text: value.pending === true ? interruptedReply(text) : text, createdAt: stamp, pending: false };
}

function readSession(value: unknown): ChatSession | null {
  if (!isRecord(value)) return null;
  const { id, conversationId, title, createdAt, updatedAt, pinnedAt, messages } = value;
  if (typeof id !== "string" || typeof conversationId !== "string" || typeof title !== "string") return null;
  if (typeof createdAt !== "number" || typeof updatedAt !== "number" || !Array.isArray(messages)) return null;
  return {
    id,
    conversationId,
    title: normaliseTitle(title),
    createdAt,
    updatedAt,
    pinnedAt: typeof pinnedAt === "number" ? pinnedAt : null,
    messages: messages.map(readMessage).filter((message): message is ChatMessage => message !== null),
  };
}

// The stored text read, or null when nothing readable with a session is stored.
function readStoredStore(raw: string | null | undefined): PellionChatStore | null {
  if (!raw) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return null;
  }
  if (!isRecord(parsed) || parsed.version !== 1 || !Array.isArray(parsed.sessions)) return null;
  const sessions = parsed.sessions.map(readSession).filter((session): session is ChatSession => session !== null);
  if (sessions.length === 0) return null;
  const active = sessions.some((session) => session.id === parsed.activeSessionId) ? (parsed.activeSessionId as string) : sessions[0].id;
  return { version: 1, activeSessionId: active, sessions };
}

// Reads the stored text; anything unreadable starts afresh.
export function parseChatStore(raw: string | null | undefined, now: number): PellionChatStore {
  return readStoredStore(raw) ?? freshStore(now);
}

// The sessions changed since the store was last written whole, kept under a key of their own:
// a write of the whole store costs the page milliseconds once the history is long, and what a
// streaming reply changes is one session. Pages that know only the store read it as it was.
export function recentChangesKey(key: string): string {
  const binding = key.startsWith(chatKeyPrefix) ? key.slice(chatKeyPrefix.length) : key;
  return `orvel.pellion.chat-recent.v1:${binding}`;
}

// A session's stored text is kept with it: sessions change by being replaced, so each is written
// out once and the store's text is put together from the pieces (the same text JSON.stringify gives).
const sessionTexts = new WeakMap<ChatSession, string>();

function sessionText(session: ChatSession): string {
  let text = sessionTexts.get(session);
  if (text === undefined) {
    text = JSON.stringify(session);
    sessionTexts.set(session, text);
  }
  return text;
}

function storeText(fields: Record<string, unknown>, sessions: readonly ChatSession[]): string {
  const head = JSON.stringify({ ...fields, sessions: [] });
  return `${head.slice(0, -3)}[${sessions.map(sessionText).join(",")}]}`;
}

export function serialiseChatStore(store: PellionChatStore): string {
  return storeText({ version: store.version, activeSessionId: store.activeSessionId }, store.sessions);
}

function readRaw(storage: Storage | undefined, key: string): string | null {
  try {
    return storage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

// A recent change replaces the stored session it was made to, unless that has changed since
// (a page that knows only the store wrote it); one of a session no longer stored is dropped.
function withRecentChanges(store: PellionChatStore, raw: string | null): PellionChatStore {
  if (!raw) return store;
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return store;
  }
  if (!isRecord(parsed) || parsed.version !== 1 || !Array.isArray(parsed.sessions)) return store;
  const recent = new Map<string, ChatSession>();
  for (const value of parsed.sessions) {
    const session = readSession(value);
    if (session) recent.set(session.id, session);
  }
  if (recent.size === 0) return store;
  const sessions = store.sessions.map((session) => {
    const changed = recent.get(session.id);
    return changed && changed.updatedAt >= session.updatedAt ? changed : session;
  });
  return { ...store, sessions };
}

export function readChatStore(storage: Storage | undefined, key: string, now: number): PellionChatStore {
  return openChatStore(storage, key, now).store;
}

// The store as read, and whether the stored store alone gave it (no fresh start, no recent
// changes taken in): then writing it back would only put the same sessions there again.
export function openChatStore(storage: Storage | undefined, key: string, now: number): { store: PellionChatStore; asStored: boolean } {
  const stored = readStoredStore(readRaw(storage, key));
  const recent = readRaw(storage, recentChangesKey(key));
  return { store: withRecentChanges(stored ?? freshStore(now), recent), asStored: stored !== null && recent === null };
}

// A full or refused storage leaves the sessions working for this page; false says the write was lost.
// The whole store written takes in the recent changes, so their record goes.
export function writeChatStore(storage: Storage | undefined, key: string, store: PellionChatStore): boolean {
  if (!storage) return false;
  try {
    storage.setItem(key, serialiseChatStore(store));
  } catch {
    return false;
  }
  try {
    storage.removeItem(recentChangesKey(key));
  } catch {
    // Left behind, it holds nothing newer than the store.
  }
  return true;
}

// Writes the given sessions as the recent changes, in place of the earlier record of them.
export function writeRecentChanges(storage: Storage | undefined, key: string, sessions: readonly ChatSession[]): boolean {
  if (!storage) return false;
  try {
    storage.setItem(recentChangesKey(key), storeText({ version: 1 }, sessions));
    return true;
  } catch {
    return false;
  }
}

export function byRecency(sessions: readonly ChatSession[]): ChatSession[] {
  return [...sessions].sort((a, b) => b.updatedAt - a.updatedAt || b.createdAt - a.createdAt);
}

// The deliberate pins first (newest pin first, at most ten), filled with the most recent others; shown by recency.
export function topTen(sessions: readonly ChatSession[]): ChatSession[] {
  const pinned = sessions
    .filter((session) => session.pinnedAt !== null)
    .sort((a, b) => (b.pinnedAt ?? 0) - (a.pinnedAt ?? 0))
    .slice(0, topListSize);
  const chosen = new Set(pinned.map((session) => session.id));
  const others = byRecency(sessions).filter((session) => !chosen.has(session.id));
  return byRecency([...pinned, ...others.slice(0, topListSize - pinned.length)]);
}

export function withNewSession(store: PellionChatStore, now: number): PellionChatStore {
  const session = newSession(now);
  return { ...store, activeSessionId: session.id, sessions: [session, ...store.sessions] };
}

export type PinOutcome = { store: PellionChatStore; status: string };

export function togglePin(store: PellionChatStore, sessionId: string, now: number): PinOutcome {
  const target = store.sessions.find((session) => session.id === sessionId);
  if (!target) return { store, status: "" };
  if (target.pinnedAt !== null) {
    return { store: replaceSession(store, sessionId, { pinnedAt: null }), status: "Deliberate pin removed." };
  }
  if (store.sessions.filter((session) => session.pinnedAt !== null).length >= pinLimit) {
    return { store, status: "The deliberate shortlist already has 10 pins." };
  }
  return { store: replaceSession(store, sessionId, { pinnedAt: now }), status: "Pinned in the top-ten shortlist." };
}

export function renameSession(store: PellionChatStore, sessionId: string, title: string, now: number): PellionChatStore {
  if (!title.trim()) return store;
  return replaceSession(store, sessionId, { title: normaliseTitle(title), updatedAt: now });
}

export function removeSession(store: PellionChatStore, sessionId: string, now: number): PellionChatStore {
  const sessions = store.sessions.filter((session) => session.id !== sessionId);
  if (sessions.length === store.sessions.length) return store;
  if (sessions.length === 0) return freshStore(now);
  const activeSessionId = store.activeSessionId === sessionId ? byRecency(sessions)[0].id : store.activeSessionId;
  return { ...store, activeSessionId, sessions };
}

function sameMessages(a: readonly ChatMessage[], b: readonly ChatMessage[]): boolean {
  return a.length === b.length && a.every((message, index) => {
    const other = b[index];
    return message.id === other.id && message.role === other.role && message.text === other.text && message.pending === other.pending;
  });
}

// What a session keeps of the messages its brain publishes.
export function withMessages(store: PellionChatStore, sessionId: string, messages: ChatMessage[], now: number): PellionChatStore {
  const session = store.sessions.find((candidate) => candidate.id === sessionId);
  if (!session || sameMessages(session.messages, messages)) return store;
  const firstUser = messages.find((message) => message.role === "user");
  const title = session.title === newSessionTitle ? titleFromFirstMessage(firstUser?.text ?? "") : session.title;
  return replaceSession(store, sessionId, { messages: messages.map((message) => ({ ...message })), updatedAt: now, title });
}

function replaceSession(store: PellionChatStore, sessionId: string, change: Partial<ChatSession>): PellionChatStore {
  return { ...store, sessions: store.sessions.map((session) => (session.id === sessionId ? { ...session, ...change } : session)) };
}

export function ageText(updatedAt: number, now: number): string {
  const minutes = Math.floor(Math.max(0, now - updatedAt) / 60_000);
  if (minutes < 1) return "now";
  if (minutes < 60) return `${minutes}m`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h`;
  return `${Math.floor(hours / 24)}d`;
}

export function sessionPreview(messages: readonly ChatMessage[]): string {
  for (let index = messages.length - 1; index >= 0; index -= 1) {
    const text = messages[index].text.replace(/\s+/g, " ").trim();
    if (text) return text.slice(0, 84);
  }
  return "Ready for a new plan";
}
