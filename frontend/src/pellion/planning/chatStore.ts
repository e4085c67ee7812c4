import { interruptedReply, type ChatMessage } from "./chatMessage";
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
  // When the title and the pin were last changed, each on its own: a streamed piece bumps
  // `updatedAt`, a pin never does. Copies stored before these existed lack them.
  titleChangedAt?: number;
  pinChangedAt?: number;
  messages: ChatMessage[];
}

export interface PellionChatStore {
  version: 1;
  activeSessionId: string;
  sessions: ChatSession[];
}

export const newSessionTitle = "New plan";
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

// The empty session that takes the place of the last one deleted. Every tab that sees that
// deletion makes the same one (its ids follow from the deleted session's), so two tabs do not
// each add an empty session of their own.
function sessionAfter(removedId: string, now: number): ChatSession {
  const id = idFrom(`after:${removedId}`);
  return { id, conversationId: idFrom(`conversation:${id}`), title: newSessionTitle, createdAt: now, updatedAt: now, pinnedAt: null, messages: [] };
}

// A text turned into an id of the UUID form, the same for the same text (four 32-bit FNV-1a hashes).
function idFrom(text: string): string {
  let hex = "";
  for (let round = 0; round < 4; round += 1) {
    let hash = 0x811c9dc5 ^ round;
    for (let index = 0; index < text.length; index += 1) hash = Math.imul(hash ^ text.charCodeAt(index), 0x01000193) >>> 0;
    hex += hash.toString(16).padStart(8, "0");
  }
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function readMessage(value: unknown): ChatMessage | null {
  if (!isRecord(value)) return null;
  const { id, role, text, createdAt, turnId } = value;
  if (typeof id !== "string" || (role !== "user" && role !== "assistant") || typeof text !== "string") return null;
  const stamp = typeof createdAt === "number" && Number.isFinite(createdAt) ? createdAt : 0;
  const message: ChatMessage = { id, role, text, createdAt: stamp, pending: false };
  if (typeof turnId === "string" && turnId) message.turnId = turnId;
  if (value.cutOff === true) message.cutOff = true;
  if (message.cutOff && (value.cutOffWhy === "expired" || value.cutOffWhy === "evicted" || value.cutOffWhy === "length" || value.cutOffWhy === "stopped"))
    message.cutOffWhy = value.cutOffWhy;
  if (value.lost === true) message.lost = true;
  if (value.refused === true) message.refused = true;
  if (value.unsent === true) message.unsent = true;
  if (value.pending === true && value.held === true) {
    message.held = true;
    if (typeof value.heldBy === "string" && value.heldBy) message.heldBy = value.heldBy;
    if (value.heldElsewhere === true) message.heldElsewhere = true;
  }
  // A reply left pending stays so when its turn is known: the page asks the core for the rest.
  // Without one nothing can be had of it, as after a restart: it ends here.
  if (value.pending === true) return asStoredRead({ ...message, pending: true });
  return message;
}

function readStamp(value: unknown): number | undefined {
  return typeof value === "number" && Number.isFinite(value) ? value : undefined;
}

function readSession(value: unknown): ChatSession | null {
  if (!isRecord(value)) return null;
  const { id, conversationId, title, createdAt, updatedAt, pinnedAt, messages } = value;
  if (typeof id !== "string" || typeof conversationId !== "string" || typeof title !== "string") return null;
  if (typeof createdAt !== "number" || typeof updatedAt !== "number" || !Array.isArray(messages)) return null;
  const session: ChatSession = {
    id,
    conversationId,
    title: normaliseTitle(title),
    createdAt,
    updatedAt,
    pinnedAt: typeof pinnedAt === "number" ? pinnedAt : null,
    messages: messages.map(readMessage).filter((message): message is ChatMessage => message !== null),
  };
  const titleChangedAt = readStamp(value.titleChangedAt);
  const pinChangedAt = readStamp(value.pinChangedAt);
  if (titleChangedAt !== undefined) session.titleChangedAt = titleChangedAt;
  if (pinChangedAt !== undefined) session.pinChangedAt = pinChangedAt;
  return session;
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

// The ids of the sessions the recent changes hold, as stored now.
export function readRecentSessionIds(storage: Storage | undefined, key: string): string[] {
  try {
    const parsed: unknown = JSON.parse(readRaw(storage, recentChangesKey(key)) ?? "null");
    if (!isRecord(parsed) || !Array.isArray(parsed.sessions)) return [];
    return parsed.sessions.flatMap((session) => (isRecord(session) && typeof session.id === "string" ? [session.id] : []));
  } catch {
    return [];
  }
}

// The store as read (anything unreadable starts afresh), and whether the stored store alone
// gave it (no fresh start, no recent changes taken in): then writing it back would only put
// the same sessions there again.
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
    return { store: replaceSession(store, sessionId, { pinnedAt: null, pinChangedAt: now }), status: "Deliberate pin removed." };
  }
  if (store.sessions.filter((session) => session.pinnedAt !== null).length >= pinLimit) {
    return { store, status: "The deliberate shortlist already has 10 pins." };
  }
  return { store: replaceSession(store, sessionId, { pinnedAt: now, pinChangedAt: now }), status: "Pinned in the top-ten shortlist." };
}

export function renameSession(store: PellionChatStore, sessionId: string, title: string, now: number): PellionChatStore {
  if (!title.trim()) return store;
  return replaceSession(store, sessionId, { title: normaliseTitle(title), titleChangedAt: now, updatedAt: now });
}

export function removeSession(store: PellionChatStore, sessionId: string, now: number): PellionChatStore {
  const sessions = store.sessions.filter((session) => session.id !== sessionId);
  if (sessions.length === store.sessions.length) return store;
  if (sessions.length === 0) {
    const session = sessionAfter(sessionId, now);
    return { ...store, activeSessionId: session.id, sessions: [session] };
  }
  const activeSessionId = store.activeSessionId === sessionId ? byRecency(sessions)[0].id : store.activeSessionId;
  return { ...store, activeSessionId, sessions };
}

// Whether two copies of a message show and store the same: the one place that knows its fields.
export function sameMessage(a: ChatMessage, b: ChatMessage): boolean {
  return (
    a.id === b.id &&
    a.role === b.role &&
    a.text === b.text &&
    a.pending === b.pending &&
    a.turnId === b.turnId &&
    Boolean(a.cutOff) === Boolean(b.cutOff) &&
    a.cutOffWhy === b.cutOffWhy &&
    Boolean(a.stalled) === Boolean(b.stalled) &&
    Boolean(a.lost) === Boolean(b.lost) &&
    Boolean(a.refused) === Boolean(b.refused) &&
    Boolean(a.held) === Boolean(b.held) &&
    a.heldBy === b.heldBy &&
    Boolean(a.heldElsewhere) === Boolean(b.heldElsewhere) &&
    Boolean(a.unsent) === Boolean(b.unsent)
  );
}

function sameMessages(a: readonly ChatMessage[], b: readonly ChatMessage[]): boolean {
  return a.length === b.length && a.every((message, index) => sameMessage(message, b[index]));
}

// What a session keeps of the messages its brain publishes.
export function withMessages(store: PellionChatStore, sessionId: string, messages: ChatMessage[], now: number): PellionChatStore {
  const session = store.sessions.find((candidate) => candidate.id === sessionId);
  if (!session || sameMessages(session.messages, messages)) return store;
  const firstUser = messages.find((message) => message.role === "user");
  const title = session.title === newSessionTitle ? titleFromFirstMessage(firstUser?.text ?? "") : session.title;
  const titled = title !== session.title ? { title, titleChangedAt: now } : {};
  return replaceSession(store, sessionId, { messages: messages.map((message) => ({ ...message })), updatedAt: now, ...titled });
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

// What a tab removed on purpose (a deleted session, a refused reply asked again), kept under a key
// of its own so that another tab's copy of the store does not bring it back. The newest are kept.
export interface ChatRemovals {
  sessions: string[];
  messages: string[];
}

export const removalsKept = 200;

export function removalsKey(key: string): string {
  const binding = key.startsWith(chatKeyPrefix) ? key.slice(chatKeyPrefix.length) : key;
  return `orvel.pellion.chat-removed.v1:${binding}`;
}

const textIds = (value: unknown): string[] => (Array.isArray(value) ? value.filter((id): id is string => typeof id === "string") : []);

export function readRemovals(storage: Storage | undefined, key: string): ChatRemovals {
  try {
    const parsed: unknown = JSON.parse(readRaw(storage, removalsKey(key)) ?? "null");
    if (isRecord(parsed) && parsed.version === 1) return { sessions: textIds(parsed.sessions), messages: textIds(parsed.messages) };
  } catch {
    // Unreadable: nothing is known removed.
  }
  return { sessions: [], messages: [] };
}

export function withRemovals(a: ChatRemovals, b: ChatRemovals): ChatRemovals {
  const newest = (first: string[], second: string[]) => [...new Set([...first, ...second])].slice(-removalsKept);
  return { sessions: newest(a.sessions, b.sessions), messages: newest(a.messages, b.messages) };
}

export function writeRemovals(storage: Storage | undefined, key: string, removals: ChatRemovals): boolean {
  if (!storage) return false;
  try {
    storage.setItem(removalsKey(key), JSON.stringify({ version: 1, ...removals }));
    return true;
  } catch {
    return false;
  }
}

// The stored store as another tab left it: the store with its recent changes, or null when
// nothing readable is stored.
export function readStoredChatStore(storage: Storage | undefined, key: string): PellionChatStore | null {
  const raw = readRaw(storage, key);
  // While another tab streams it writes only its recent changes: the store itself, unchanged, is not read again.
  if (raw !== lastStored.raw) lastStored = { raw, store: readStoredStore(raw) };
  return lastStored.store && withRecentChanges(lastStored.store, readRaw(storage, recentChangesKey(key)));
}

let lastStored: { raw: string | null; store: PellionChatStore | null } = { raw: null, store: null };

// A message as another tab reads it from storage: a pending reply of a known turn goes on
// streaming there (that tab follows the turn); one without a turn ends, as after a restart,
// marked as not whole.
function asStoredRead(message: ChatMessage): ChatMessage {
  if (!message.pending || message.turnId) return message;
  return { ...message, text: interruptedReply(message.text), pending: false, ...(message.text ? { cutOff: true } : { lost: true }) };
}

// How far a copy of a reply got: still streaming, ended short of its end (or lost), or ended whole.
function reach(message: ChatMessage): number {
  if (message.pending) return 0;
  return message.cutOff || message.lost ? 1 : 2;
}

// `read`: whether `a` is what a tab reads of `b` once stored.
function sameSession(a: ChatSession, b: ChatSession, read = false): boolean {
  return (
    a === b ||
    (a.conversationId === b.conversationId &&
      a.title === b.title &&
      a.createdAt === b.createdAt &&
      a.updatedAt === b.updatedAt &&
      a.pinnedAt === b.pinnedAt &&
      a.titleChangedAt === b.titleChangedAt &&
      a.pinChangedAt === b.pinChangedAt &&
      a.messages.length === b.messages.length &&
      a.messages.every((message, index) => sameMessage(read ? asStoredRead(message) : message, b.messages[index])))
  );
}

type StampedField = { value: "title"; stamp: "titleChangedAt" } | { value: "pinnedAt"; stamp: "pinChangedAt" };

// One field of a session as two tabs hold it: the copy that changed it last. A stamped change
// is later than any unstamped one; with neither stamped, the copy changed last gives it, as before.
function mergedField(ours: ChatSession, theirs: ChatSession, newer: ChatSession, field: StampedField): Partial<ChatSession> {
  const mine = ours[field.stamp];
  const other = theirs[field.stamp];
  const from = mine === undefined && other === undefined ? newer : other === undefined || (mine !== undefined && mine > other) ? ours : mine === other ? newer : theirs;
  const merged: Partial<ChatSession> = { [field.value]: from[field.value] };
  merged[field.stamp] = from[field.stamp];
  return merged;
}

// One session as two tabs hold it: every message of either once, in the order they were written.
// Where both hold a message, a reply ended whole wins over any part of it or mark of cut off; a
// reply this tab asked for, or hears streaming, stays as it is here over anything less; whether a
// reply waits unsent comes from the copy that says otherwise than this tab's; a part of
// the answer wins over a note that nothing of it came; else the copy that got further (ended
// over pending), the longer part of two cut off, else the copy of the session changed last.
// The title and the pin each come from the copy that changed them last. `beyondTheirs`: theirs
// lacks some of it.
function mergeSession(ours: ChatSession, theirs: ChatSession, removed: ReadonlySet<string>, heldHere: ReadonlySet<string>): { session: ChatSession; beyondTheirs: boolean } {
  const newer = ours.updatedAt > theirs.updatedAt ? ours : theirs;
  const mine = new Map(ours.messages.map((message) => [message.id, message]));
  const known = new Set(theirs.messages.map((message) => message.id));
  const shared = theirs.messages
    .filter((message) => !removed.has(message.id))
    .map((message) => {
      const own = mine.get(message.id);
      if (!own || sameMessage(asStoredRead(own), message)) return own ?? message;
      const [ownReach, theirReach] = [reach(own), reach(message)];
      // The tab that asked, or that hears the reply stream, is the one that knows how it stands
      // until its own follow ends it, or another has it whole (its own end may never reach it).
      if (own.pending && (!own.turnId || heldHere.has(own.turnId)) && theirReach < 2) return own;
      // Whether a reply waits unsent is said by the tab that keeps it.
      if (own.pending && message.pending && (Boolean(own.held) !== Boolean(message.held) || Boolean(own.heldElsewhere) !== Boolean(message.heldElsewhere))) return message;
      // A note of what became of a reply never takes the place of a part of it: nothing more can
      // be had, so a part still streaming ends there, cut off.
      if (Boolean(own.lost) !== Boolean(message.lost)) {
        const part = own.lost ? message : own;
        if (part.text) return part.pending ? { ...part, pending: false, cutOff: true } : part;
      }
      if (ownReach !== theirReach) return ownReach > theirReach ? own : message;
      if (ownReach === 1 && own.text.length !== message.text.length) return own.text.length > message.text.length ? own : message;
      return own.pending || newer === ours ? own : message;
    });
  const onlyOurs = ours.messages.filter((message) => !known.has(message.id) && !removed.has(message.id));
  const messages: ChatMessage[] = [];
  let at = 0;
  for (const message of shared) {
    while (at < onlyOurs.length && onlyOurs[at].createdAt < message.createdAt) messages.push(onlyOurs[at++]);
    messages.push(message);
  }
  messages.push(...onlyOurs.slice(at));
  const merged: ChatSession = {
    ...newer,
    ...mergedField(ours, theirs, newer, { value: "title", stamp: "titleChangedAt" }),
    ...mergedField(ours, theirs, newer, { value: "pinnedAt", stamp: "pinChangedAt" }),
    updatedAt: Math.max(ours.updatedAt, theirs.updatedAt),
    messages,
  };
  for (const stamp of ["titleChangedAt", "pinChangedAt"] as const) if (merged[stamp] === undefined) delete merged[stamp];
  const beyondTheirs = !sameSession(merged, theirs, true);
  return { session: sameSession(merged, ours) ? ours : beyondTheirs ? merged : theirs, beyondTheirs };
}

// This tab's store with what another tab stored: every session and message of either, once, but
// for those removed on purpose. `changed` says whether the stored store lacks any of it (it is to
// be written back), `store` is this tab's own object when the stored one brought nothing new.
// `heldHere`: the turns this tab asked for, or hears streaming, that still stream.
export function mergeChatStores(
  ours: PellionChatStore,
  theirs: PellionChatStore,
  removals: ChatRemovals,
  heldHere: ReadonlySet<string> = new Set(),
): { store: PellionChatStore; changed: boolean } {
  const removedSessions = new Set(removals.sessions);
  const removedMessages = new Set(removals.messages);
  const mine = new Map(ours.sessions.map((session) => [session.id, session]));
  const known = new Set(theirs.sessions.map((session) => session.id));
  let changed = false;
  const fromTheirs = theirs.sessions
    .filter((session) => !removedSessions.has(session.id))
    .map((session) => {
      const own = mine.get(session.id);
      if (!own) return session;
      const merged = mergeSession(own, session, removedMessages, heldHere);
      // A session with a reply streaming here is written by its stream anyway, a few times a
      // second: written back now as well, two tabs streaming would answer each other's every write.
      if (merged.beyondTheirs && !own.messages.some((message) => message.pending)) changed = true;
      return merged.session;
    });
  const onlyOurs = ours.sessions.filter((session) => !known.has(session.id) && !removedSessions.has(session.id));
  if (onlyOurs.length > 0 || fromTheirs.length < theirs.sessions.length) changed = true;
  let sessions = [...onlyOurs, ...fromTheirs];
  if (sessions.length === 0) {
    const lastRemoved = [...removals.sessions].reverse().find((id) => mine.has(id));
    sessions = [lastRemoved ? sessionAfter(lastRemoved, Date.now()) : newSession(Date.now())];
  }
  const activeSessionId = sessions.some((session) => session.id === ours.activeSessionId) ? ours.activeSessionId : byRecency(sessions)[0].id;
  const same = sessions.length === ours.sessions.length && sessions.every((session) => mine.get(session.id) === session) && activeSessionId === ours.activeSessionId;
  return { store: same ? ours : { ...ours, activeSessionId, sessions }, changed };
}
