import type { OmbrelContactAgent, OmbrelConversation, OmbrelConversationDetail, OmbrelMessage, OmbrelMessagesSnapshot } from "../shell/commands/ombrelMessagesCommands";
import { newUuid } from "../shell/primitives/uuid";
import { dateFormatter } from "../shell/primitives/dateFormat";

type Loose = Record<string, unknown>;

export const transferConversationId = "transfer.self";
export const transferTextLimit = 20_000;
export const transferFileLimit = 20;
export const liveIntervalMs = 15_000;
export const quietIntervalMs = 60_000;
export const longestIntervalMs = 300_000;
// The messages one conversation read brings: the newest on opening and on every update, earlier ones on asking.
export const conversationPageSize = 50;

const loose = (value: unknown): Loose => (value && typeof value === "object" && !Array.isArray(value) ? (value as Loose) : {});
const str = (value: unknown): string => (typeof value === "string" ? value.trim() : "");

export function isTransfer(conversation: OmbrelConversation | null | undefined): boolean {
  if (!conversation) return false;
  return conversation.conversationId === transferConversationId || str(loose(conversation.metadata).kind) === "transfer";
}

export function mapMessagesError(text: string): string {
  const lower = text.toLowerCase();
  if (lower.includes("account_authority_denied") || lower.includes("sign in")) return "Sign in to load your messages.";
  if (["continuity_crypto", "protected data", "key_missing"].some((key) => lower.includes(key))) return "Secure message storage needs attention before this conversation can open.";
  if (lower.includes("transport_repair_required") || lower.includes("listener")) return "Ombrel connection needs attention. Open Sync to review the connection.";
  if (lower.includes("clipboard")) return "Copy is not available in this desktop session.";
  return "Messages couldn’t be updated. Please try again.";
}

// The next wait after a quiet refresh: the base after a change, else double, at most five minutes.
export function nextInterval(previous: number, base: number, changed: boolean): number {
  if (changed) return base;
  return Math.min(previous * 2, longestIntervalMs);
}

const liveStates = new Set(["active", "queued", "running", "thinking", "working", "in_progress", "streaming"]);

export function conversationIsLive(detail: OmbrelConversationDetail | null): boolean {
  if (!detail) return false;
  const cards = [...(detail.toolCards ?? []), ...(detail.activeThinkingCards ?? [])];
  const cardLive = cards.some((card) => {
    const state = str(card.toolState ?? card.thinkingState ?? card.state).toLowerCase();
    const progress = typeof card.progress === "number" ? card.progress : NaN;
    return liveStates.has(state) || (progress >= 0 && progress < 100);
  });
  return cardLive || (detail.outbox ?? []).some((item) => str(item.status) !== "delivered");
}

export function fingerprint(snapshot: OmbrelMessagesSnapshot | null, detail: OmbrelConversationDetail | null): string {
  const parts: unknown[] = [snapshot?.updatedAt ?? ""];
  for (const conversation of snapshot?.conversations ?? []) parts.push([conversation.conversationId, conversation.updatedAt, conversation.lastMessageId, conversation.unreadCount]);
  for (const item of snapshot?.outbox ?? []) parts.push([item.receiptId, item.status, item.attemptCount, item.updatedAt]);
  // The snapshot lists only the newest undelivered items; its counts notice the rest.
  if (snapshot?.outboxCounts) parts.push([snapshot.outboxCounts.total, snapshot.outboxCounts.delivered]);
  if (detail) {
    parts.push(loose(detail.summary).updatedAt ?? "");
    for (const message of detail.messages ?? []) parts.push([message.messageId, message.revision, message.status]);
    for (const card of [...(detail.toolCards ?? []), ...(detail.activeThinkingCards ?? [])]) parts.push([card.cardId ?? card.id, card.toolState, card.thinkingState, card.progress]);
    for (const receipt of detail.receipts ?? []) parts.push([receipt.receiptId, receipt.status]);
    for (const attachment of detail.attachments ?? []) parts.push([attachment.attachmentId, attachment.status]);
  }
  return JSON.stringify(parts);
}

export interface ConversationIdentity {
  name: string;
  role: string;
  contact: OmbrelContactAgent | null;
  runtimeId: string;
  runtimeStatus: string;
  activeState: string;
  voiceModeState: string;
}

const statusLabels: Record<string, string> = {
  acknowledged: "Delivered",
  active: "Active",
  complete: "Delivered",
  completed: "Complete",
  connected: "Online",
  delivered: "Delivered",
  disconnected: "Offline",
  error: "Needs attention",
  failed: "Needs attention",
  in_progress: "Working",
  offline: "Offline",
  online: "Online",
  open: "Active",
  pending: "Pending",
  queued: "Pending",
  read: "Read",
  ready: "Available",
  ready_to_pair: "Ready to pair",
  running: "Working",
  seen: "Read",
  sent: "Sent",
  sending: "Sending",
  streaming: "Working",
  thinking: "Thinking",
  working: "Working",
};

// A state word as people read it; unknown words are spaced and capitalised.
export function statusLabel(value: unknown): string {
  const state = str(value).toLowerCase();
  if (!state) return "";
  return statusLabels[state] ?? state.replace(/_/g, " ").replace(/\b\w/g, (letter) => letter.toUpperCase());
}

function firstText(records: Loose[], keys: string[]): string {
  for (const key of keys)
    for (const item of records) {
      const value = str(item[key]);
      if (value) return value;
    }
  return "";
}

// The runtime status, active state and voice state a contact reports, from its profile or the record itself.
export function contactStates(contact: OmbrelContactAgent | null): Pick<ConversationIdentity, "runtimeStatus" | "activeState" | "voiceModeState"> {
  if (!contact) return { runtimeStatus: "", activeState: "", voiceModeState: "" };
  const sources = [loose(contact.profile), contact as unknown as Loose];
  let runtimeStatus = firstText(sources, ["runtimeStatus", "connectionStatus", "status"]);
  if (!runtimeStatus)
    for (const key of ["online", "connected", "available"]) {
      const flag = sources.map((item) => item[key]).find((value) => typeof value === "boolean");
      if (typeof flag === "boolean") {
        runtimeStatus = flag ? "online" : "offline";
        break;
      }
    }
  return {
    runtimeStatus,
    activeState: firstText(sources, ["activeRunState", "runState", "activityState"]),
    voiceModeState: firstText(sources, ["voiceModeState", "voiceState"]),
  };
}

// The header's line: status, active state and "Voice available" when a voice state is known.
export function identityLine(identity: ConversationIdentity, conversationStatus?: string): string {
  const status = statusLabel(identity.runtimeStatus || conversationStatus);
  const active = statusLabel(identity.activeState);
  return [status, active && active !== status ? active : "", identity.voiceModeState ? "Voice available" : ""].filter(Boolean).join(" · ");
}

function metadataTitle(conversation: OmbrelConversation): string {
  const metadata = loose(conversation.metadata);
  const ids = new Set([conversation.conversationId, conversation.entityId, conversation.streamId].filter(Boolean));
  for (const key of ["title", "displayName", "conversationTitle"]) {
    const value = str(metadata[key]);
    if (value && !ids.has(value)) return value;
  }
  return "";
}

// The agent directory's role: the contact's word spaced and capitalised, else "Agent" or "Contact".
export function roleOf(contact: OmbrelContactAgent | null): string {
  const profile = loose(contact?.profile);
  const raw = str(profile.role) || str(profile.relationship) || str(profile.agentRole);
  if (raw) return raw.replace(/_/g, " ").replace(/\b\w/g, (letter) => letter.toUpperCase());
  return contact?.kind === "agent" ? "Agent" : "Contact";
}

// A contact's own name: its display name, else the profile's; a name that is only one of its ids counts as none.
function contactName(contact: OmbrelContactAgent): string {
  const ids = new Set([contact.entityId, contact.contactId, contact.agentId, contact.runtimeId].filter(Boolean));
  const profile = loose(contact.profile);
  for (const name of [str(contact.displayName), str(profile.displayName), str(profile.name)])
    if (name && !ids.has(name)) return name;
  return "Unknown contact";
}

// The role a conversation's identity carries: the contact's own word as given, else "Agent" for any agent kind, else the kind.
function identityRoleOf(contact: OmbrelContactAgent): string {
  const role = firstText([loose(contact.profile), contact as unknown as Loose], ["role", "relationship", "agentRole"]);
  if (role) return role;
  const kind = typeof contact.kind === "string" ? contact.kind : "";
  return kind.includes("agent") ? "Agent" : kind;
}

// Each id a contact carries to the first contact in the list that carries it: a phone's thousand
// conversations each find theirs without walking the directory.
const contactIndexes = new WeakMap<readonly OmbrelContactAgent[], Map<string, number>>();

function contactIndex(contacts: readonly OmbrelContactAgent[]): Map<string, number> {
  let index = contactIndexes.get(contacts);
  if (index) return index;
  index = new Map();
  contacts.forEach((contact, at) => {
    for (const id of [contact.entityId, contact.agentId, contact.contactId, contact.runtimeId]) if (id && !index!.has(id)) index!.set(id, at);
  });
  contactIndexes.set(contacts, index);
  return index;
}

export function identityOf(conversation: OmbrelConversation, contacts: OmbrelContactAgent[], messages: OmbrelMessage[] = []): ConversationIdentity {
  const none = contactStates(null);
  const of = (name: string, role: string, contact: OmbrelContactAgent | null, runtimeId = str(contact?.runtimeId)): ConversationIdentity => ({ name, role, contact, runtimeId, ...(contact ? contactStates(contact) : none) });
  const ofContact = (contact: OmbrelContactAgent, title = ""): ConversationIdentity => of(title || contactName(contact), identityRoleOf(contact), contact);
  if (isTransfer(conversation)) return of("Transfer", "Your phone and this desktop", null);
  const metadata = loose(conversation.metadata);
  const keys = new Set([...(conversation.participantIds ?? []), ...["agentId", "contactId", "runtimeId", "participantId"].map((key) => str(metadata[key]))].filter(Boolean));
  const title = metadataTitle(conversation);
  const index = contactIndex(contacts);
  let first = contacts.length;
  for (const key of keys) first = Math.min(first, index.get(key) ?? first);
  const contact = contacts[first];
  if (contact) return ofContact(contact, title);
  if (title) return of(title, "Conversation", null, str(metadata.runtimeId));
  const newest = [...messages].reverse();
  const sender = newest.find((message) => message.role !== "user" && message.senderAgentId);
  const senderContact = sender ? contacts.find((candidate) => candidate.agentId === sender.senderAgentId || candidate.entityId === sender.senderAgentId) : undefined;
  if (senderContact) return ofContact(senderContact);
  for (const message of newest) {
    const meta = loose(message.metadata);
    for (const key of ["senderDisplayName", "displayName", "senderName", "authorName", "name"]) {
      const value = str(meta[key]);
      if (value) return of(value, "Conversation", null);
    }
  }
  return of("Unknown contact", "Conversation", null);
}

export function conversationTime(conversation: OmbrelConversation): string {
  return conversation.lastMessageAt || conversation.updatedAt || "";
}

// Each time is read once, not once per comparison: a seasoned roster holds a thousand conversations.
export function sortConversations(conversations: OmbrelConversation[]): OmbrelConversation[] {
  return conversations
    .map((conversation) => ({ conversation, time: Date.parse(conversationTime(conversation)) || 0 }))
    .sort((a, b) => b.time - a.time || a.conversation.conversationId.localeCompare(b.conversation.conversationId))
    .map((entry) => entry.conversation);
}

// A local calendar day as one number; a day's label never changes once it is neither today nor yesterday.
const localDay = (date: Date) => date.getFullYear() * 512 + date.getMonth() * 32 + date.getDate();

const clockFormat: Intl.DateTimeFormatOptions = { hour: "numeric", minute: "2-digit" };
const shortDayFormat: Intl.DateTimeFormatOptions = { month: "short", day: "numeric" };

export function listTime(value: string, now = new Date()): string {
  const time = value ? Date.parse(value) : NaN;
  if (Number.isNaN(time)) return "";
  const day = localDay(new Date(time));
  if (day === localDay(now)) return dateFormatter(clockFormat).format(time);
  if (day === localDay(new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1))) return "Yesterday";
  return dateFormatter(shortDayFormat).format(time);
}

// The rows a roster draws: its first `shown`, and the selected one where it lies beyond them,
// so what is open is always in the list; the rest come a page at a time.
export const rosterPageSize = 50;

export function rosterWindow<T extends { conversationId: string }>(conversations: T[], shown: number, selectedId: string | null): { rows: T[]; beyond: T | null; remaining: number } {
  const rows = conversations.slice(0, shown);
  const at = selectedId === null ? -1 : conversations.findIndex((conversation) => conversation.conversationId === selectedId);
  return { rows, beyond: at >= shown ? conversations[at] : null, remaining: Math.max(0, conversations.length - rows.length) };
}

const dayFormat: Intl.DateTimeFormatOptions = { weekday: "short", month: "long", day: "numeric" };
const earlierDays = new Map<number, string>();

export function dayLabel(value: string | undefined, now = new Date()): string {
  const time = value ? Date.parse(value) : NaN;
  if (Number.isNaN(time)) return "Earlier";
  const date = new Date(time);
  const day = localDay(date);
  if (day === localDay(now)) return "Today";
  if (day === localDay(new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1))) return "Yesterday";
  let label = earlierDays.get(day);
  if (label === undefined) {
    label = dateFormatter(dayFormat).format(time);
    earlierDays.set(day, label);
  }
  return label;
}

export function deliveryMark(status: string | undefined): string {
  const value = (status ?? "").toLowerCase();
  if (value === "failed" || value === "error") return "!";
  if (["read", "seen", "delivered", "complete", "completed", "acknowledged"].includes(value)) return "✓✓";
  if (value === "sent") return "✓";
  return "○";
}

// The core's outbox item names its message and event inside the event it carries.
export function outboxMessageId(item: Loose): string {
  return str(item.messageId) || str(loose(loose(loose(item.event).payload).data).messageId);
}

export function outboxEventId(item: Loose): string {
  return str(item.eventId) || str(loose(item.event).eventId);
}

const finishedOutbox = new Set(["acknowledged", "complete", "completed", "delivered", "read", "seen"]);

export function outboxTexts(item: Loose): { title: string; detail: string; retry: boolean } {
  const status = str(item.status).toLowerCase();
  const lastError = str(item.lastError);
  const retry = !finishedOutbox.has(status);
  if (lastError || status === "failed" || status === "error") return { title: "Couldn’t send", detail: lastError || "Delivery paused. Try again when the connection is ready.", retry };
  if (["delivered", "read", "complete", "completed", "acknowledged"].includes(status)) return { title: "Delivered", detail: "Acknowledged by the phone", retry };
  if (status === "sent") return { title: "Sent", detail: "Waiting for phone acknowledgement", retry };
  if (status === "sending") return { title: "Sending", detail: "Sending to the phone", retry };
  return { title: "Pending", detail: "Saved on this desktop", retry };
}

export function shortId(id: string): string {
  return id.length > 28 ? `${id.slice(0, 12)}…${id.slice(-9)}` : id;
}

export function badgeTone(status: string | undefined): "danger" | "success" | "working" | "neutral" {
  const value = (status ?? "").toLowerCase();
  if (["failed", "error", "offline", "disconnected"].includes(value)) return "danger";
  if (["online", "ready", "connected", "open", "synced"].includes(value)) return "success";
  if (["active", "working", "running", "thinking", "streaming"].includes(value)) return "working";
  return "neutral";
}

// A phone's runtime, or none named, is the phone's; any other runtime is the local team's.
export function rosterOf(identity: Pick<ConversationIdentity, "runtimeId">): "local" | "synced" {
  return !identity.runtimeId || identity.runtimeId.toLowerCase().startsWith("runtime.ombrel.") ? "synced" : "local";
}

export function contactSource(contact: OmbrelContactAgent): string {
  if (!contact.runtimeId) return "Source not reported";
  return rosterOf({ runtimeId: contact.runtimeId }) === "synced" ? "Paired Ombrel" : "Local runtime";
}

export function cardArguments(card: Loose): string {
  const value = card.args ?? card.arguments ?? card.input ?? card.parameters;
  if (typeof value === "string") return value;
  return Object.entries(loose(value))
    .filter(([, entry]) => ["string", "number", "boolean"].includes(typeof entry))
    .map(([key, entry]) => `${key}: ${String(entry)}`)
    .join(" · ");
}

export function cardResult(card: Loose): string {
  for (const key of ["result", "output", "resultSummary", "error", "errorSummary", "body"]) {
    const value = card[key];
    if (typeof value === "string" && value.trim()) return value;
  }
  return "No result detail came across from Ombrel.";
}

export function thinkingLines(card: Loose): string[] {
  for (const key of ["lines", "steps", "progressLines"]) {
    const value = card[key];
    if (Array.isArray(value)) return value.filter((line): line is string => typeof line === "string");
  }
  const body = str(card.body);
  return body ? body.split("\n").filter((line) => line.trim()) : [];
}

// A message shows when it has something to show, or is still on its way. The ids that cards,
// shared responses and outbox items name are gathered once, not looked up per message.
export function messageVisibility(detail: OmbrelConversationDetail): (message: OmbrelMessage) => boolean {
  const tied = new Set<unknown>();
  for (const records of [detail.toolCards ?? [], detail.activeThinkingCards ?? [], detail.richBlocks ?? []]) for (const record of records) tied.add(record.messageId);
  for (const item of detail.outbox ?? []) tied.add(outboxMessageId(item));
  return (message) => {
    if (message.text && message.text.trim()) return true;
    if (message.attachmentIds?.length) return true;
    if (tied.has(message.messageId)) return true;
    return ["pending", "queued", "sending"].includes((message.status ?? "").toLowerCase());
  };
}

export const outboundKey = () => `idempotency.orvel.${newUuid()}`;

export function transferTextFileName(now = Date.now()): string {
  return `transfer-text-${now}.txt`;
}

// An avatar is a stored reference read through the core, or a plain web link; nothing else is loaded.
export function avatarSource(contact: OmbrelContactAgent | null | undefined): { kind: "reference" | "link"; value: string } | null {
  const profile = loose(contact?.profile);
  const raw = [profile.avatarRef, profile.avatar, profile.avatarUri, profile.avatarUrl, profile.imageUri].map(str).find(Boolean);
  if (!raw) return null;
  if (raw.startsWith("avatar.")) return { kind: "reference", value: raw };
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f]/.test(raw)) return null;
  try {
    const url = new URL(raw);
    return url.protocol === "http:" || url.protocol === "https:" ? { kind: "link", value: raw } : null;
  } catch {
    return null;
  }
}
