import type { OmbrelConversationDetail, OmbrelMessage } from "../shell/commands/ombrelMessagesCommands";
import { outboxMessageId } from "./messagesRules";

type Loose = Record<string, unknown>;

// What the screen holds of one conversation: the pages read so far, merged in
// stream order, with whether earlier messages remain unread.
export interface HeldConversation extends OmbrelConversationDetail {
  hasEarlier: boolean;
  messageCount?: number;
}

const conversationOf = (detail: OmbrelConversationDetail): string => String((detail.summary as Loose | undefined)?.conversationId ?? "");
const textOf = (value: unknown): string => (typeof value === "string" ? value : "");

// The core's order: stream sequence, then occurred-at and message id, each compared as it stores them.
export function compareMessages(a: OmbrelMessage, b: OmbrelMessage): number {
  const sequence = (a.streamSequence ?? 0) - (b.streamSequence ?? 0);
  if (sequence) return sequence;
  const at = textOf(a.occurredAt) < textOf(b.occurredAt) ? -1 : textOf(a.occurredAt) > textOf(b.occurredAt) ? 1 : 0;
  if (at) return at;
  return a.messageId < b.messageId ? -1 : a.messageId > b.messageId ? 1 : 0;
}

// A record read again keeps the object the screen already holds when nothing in it changed,
// so the rows drawn from it are not drawn again.
function keepUnchanged<T>(held: Map<string, T>, key: (item: T) => string, next: T[]): T[] {
  return next.map((item) => {
    const before = held.get(key(item));
    return before !== undefined && JSON.stringify(before) === JSON.stringify(item) ? before : item;
  });
}

const messageKey = (message: OmbrelMessage) => message.messageId;
const cardKey = (card: Loose) => textOf(card.cardId ?? card.id);
const attachmentKey = (attachment: Loose) => textOf(attachment.attachmentId);
const outboxKey = (item: Loose) => textOf(item.receiptId) || textOf(item.eventId) || textOf((item.event as Loose | undefined)?.eventId);
const receiptKey = (receipt: { receiptId: string }) => receipt.receiptId;
const attachmentMessage = (attachment: Loose) => textOf(attachment.messageId) || textOf(attachment.parentId);

const byKey = <T>(items: T[], key: (item: T) => string) => new Map(items.map((item) => [key(item), item]));

// The held records tied to messages that stay, then the page's own (the page's win on a shared key).
function mergeRecords<T>(held: T[], page: T[], key: (item: T) => string, kept: (item: T) => boolean, pageFirst = false): T[] {
  const pageKeys = new Set(page.map(key));
  const stay = held.filter((item) => kept(item) && !pageKeys.has(key(item)));
  const fresh = keepUnchanged(byKey(held, key), key, page);
  return pageFirst ? [...fresh, ...stay] : [...stay, ...fresh];
}

function normalised(page: OmbrelConversationDetail): HeldConversation {
  const detail = page as Partial<HeldConversation>;
  // A core that sends no page members sends the whole conversation.
  return { ...page, messages: page.messages ?? [], hasEarlier: detail.hasEarlier === true, messageCount: detail.messageCount };
}

// The newest page read again: its messages replace the held ones from its first on (new,
// edited, removed or re-ordered), the held earlier ones stay. A page that does not reach back
// to what is held (more arrived than a page holds) starts the conversation over.
export function mergeNewestPage(held: HeldConversation | null, page: OmbrelConversationDetail): HeldConversation {
  const next = normalised(page);
  if (!held || conversationOf(held) !== conversationOf(next)) return next;
  const first = next.messages[0];
  const last = held.messages[held.messages.length - 1];
  if (next.hasEarlier && (!first || !last || compareMessages(last, first) < 0)) return next;
  const older = next.hasEarlier && first ? held.messages.filter((message) => compareMessages(message, first) < 0) : [];
  const olderIds = new Set(older.map(messageKey));
  const messages = [...older, ...keepUnchanged(byKey(held.messages, messageKey), messageKey, next.messages)];
  const ofOlder = (id: string) => olderIds.has(id);
  const toolCards = mergeRecords(held.toolCards ?? [], next.toolCards ?? [], cardKey, (card) => ofOlder(textOf(card.messageId)));
  const referenced = new Set(toolCards.map((card) => textOf(card.receiptId)));
  return {
    ...next,
    messages,
    hasEarlier: older.length ? held.hasEarlier : next.hasEarlier,
    richBlocks: mergeRecords(held.richBlocks ?? [], next.richBlocks ?? [], cardKey, (card) => ofOlder(textOf(card.messageId))),
    toolCards,
    activeThinkingCards: mergeRecords(held.activeThinkingCards ?? [], next.activeThinkingCards ?? [], cardKey, (card) => ofOlder(textOf(card.messageId))),
    receipts: mergeRecords(held.receipts ?? [], next.receipts ?? [], receiptKey, (receipt) => referenced.has(receipt.receiptId)),
    attachments: mergeRecords(held.attachments ?? [], next.attachments ?? [], attachmentKey, (attachment) => ofOlder(attachmentMessage(attachment))),
    // Every newest page lists what still waits for the phone: a waiting item it no longer lists was delivered since.
    outbox: mergeRecords(held.outbox ?? [], next.outbox ?? [], outboxKey, (item) => ofOlder(outboxMessageId(item)) && textOf(item.status) === "delivered"),
  };
}

// A page read before the first held message (`before`): prepended, unless what is held no
// longer starts there (a newest read started the conversation over meanwhile).
export function mergeEarlierPage(held: HeldConversation | null, page: OmbrelConversationDetail, before: string): HeldConversation | null {
  if (!held || conversationOf(held) !== conversationOf(page) || held.messages[0]?.messageId !== before) return held;
  const next = normalised(page);
  const heldIds = new Set(held.messages.map(messageKey));
  const messages = [...next.messages.filter((message) => !heldIds.has(message.messageId)), ...held.messages].sort(compareMessages);
  const all = () => true;
  return {
    ...held,
    messages,
    hasEarlier: next.hasEarlier,
    richBlocks: mergeRecords(held.richBlocks ?? [], next.richBlocks ?? [], cardKey, all, true),
    toolCards: mergeRecords(held.toolCards ?? [], next.toolCards ?? [], cardKey, all, true),
    activeThinkingCards: mergeRecords(held.activeThinkingCards ?? [], next.activeThinkingCards ?? [], cardKey, all, true),
    receipts: mergeRecords(held.receipts ?? [], next.receipts ?? [], receiptKey, all, true),
    attachments: mergeRecords(held.attachments ?? [], next.attachments ?? [], attachmentKey, all, true),
    outbox: mergeRecords(held.outbox ?? [], next.outbox ?? [], outboxKey, all, true),
  };
}
