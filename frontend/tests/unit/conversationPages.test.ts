import { describe, expect, it } from "vitest";
import { compareMessages, mergeEarlierPage, mergeNewestPage, type HeldConversation } from "../../src/messages/conversationPages";
import type { OmbrelConversationDetail, OmbrelMessage } from "../../src/shell/commands/ombrelMessagesCommands";

const conversationId = "conversation.one";

function message(id: string, sequence: number, extra: Partial<OmbrelMessage> = {}): OmbrelMessage {
  return { messageId: id, conversationId, role: "assistant", text: id, format: "markdown", status: "complete", streamSequence: sequence, occurredAt: "2026-03-01T08:00:00Z", revision: 1, ...extra };
}

function page(messages: OmbrelMessage[], hasEarlier: boolean, extra: Partial<OmbrelConversationDetail> = {}, id = conversationId): OmbrelConversationDetail & { hasEarlier: boolean } {
  return { summary: { conversationId: id }, messages, richBlocks: [], toolCards: [], activeThinkingCards: [], receipts: [], attachments: [], outbox: [], hasEarlier, ...extra };
}

const ids = (held: HeldConversation | null) => held?.messages.map((item) => item.messageId) ?? [];
const outboxItem = (id: string, messageId: string, status: string) => ({ receiptId: `receipt.${id}`, status, event: { eventId: `event.${id}`, payload: { data: { messageId } } } });

describe("conversation pages", () => {
  const m = Array.from({ length: 10 }, (_, index) => message(`m.${index}`, index + 1));
  const held = mergeNewestPage(null, page(m.slice(4), true));

  it.each([
    ["a first read is held as it came", null, page(m.slice(4), true), ["m.4", "m.5", "m.6", "m.7", "m.8", "m.9"], true],
    ["duplicates of held messages are held once", held, page(m.slice(5), true), ["m.4", "m.5", "m.6", "m.7", "m.8", "m.9"], true],
    ["a new message follows the held ones", held, page([...m.slice(6), message("m.10", 11)], true), ["m.4", "m.5", "m.6", "m.7", "m.8", "m.9", "m.10"], true],
    ["a message arriving out of order takes its place", held, page([m[6], message("m.6b", 7, { occurredAt: "2026-03-01T08:00:01Z" }), ...m.slice(7)], true), ["m.4", "m.5", "m.6", "m.6b", "m.7", "m.8", "m.9"], true],
    ["a message gone from the newest page's range is gone", held, page([m[6], m[7], m[9]], true), ["m.4", "m.5", "m.6", "m.7", "m.9"], true],
    ["a page that no longer reaches what is held starts over", held, page([message("m.20", 21), message("m.21", 22)], true), ["m.20", "m.21"], true],
    ["a whole conversation replaces what is held", held, page(m.slice(8), false), ["m.8", "m.9"], false],
    ["another conversation replaces what is held", held, page([message("x.1", 1)], false, {}, "conversation.two"), ["x.1"], false],
  ])("%s", (_, before, next, expected, hasEarlier) => {
    const merged = mergeNewestPage(before, next);
    expect(ids(merged)).toEqual(expected);
    expect(merged.hasEarlier).toBe(hasEarlier);
    expect([...merged.messages].sort(compareMessages)).toEqual(merged.messages);
  });

  it("keeps unchanged messages as they were held and takes edits and status changes", () => {
    const merged = mergeNewestPage(held, page([m[4], { ...m[5], status: "delivered" }, { ...m[6], text: "edited", revision: 2 }, ...m.slice(7).map((item) => ({ ...item }))], true));
    expect(merged.messages[0]).toBe(held.messages[0]);
    expect(merged.messages[3]).toBe(held.messages[3]);
    expect(merged.messages[1].status).toBe("delivered");
    expect(merged.messages[2].text).toBe("edited");
    expect(merged.messages[1]).not.toBe(held.messages[1]);
  });

  it("keeps what older held messages carry and takes the page's own", () => {
    const before = mergeNewestPage(null, page(m.slice(4), true, {
      toolCards: [{ cardId: "card.4", messageId: "m.4", receiptId: "r.4" }, { cardId: "card.8", messageId: "m.8", toolState: "running" }],
      receipts: [{ receiptId: "r.4", status: "verified" }],
      attachments: [{ attachmentId: "a.5", messageId: "m.5" }],
      outbox: [outboxItem("4", "m.4", "delivered"), outboxItem("5", "m.5", "queued")],
    }));
    // The newest page now starts at m.6: m.4 and m.5 stay held with their records; m.5's item was delivered meanwhile.
    const merged = mergeNewestPage(before, page(m.slice(6), true, { toolCards: [{ cardId: "card.8", messageId: "m.8", toolState: "completed" }] }));
    expect(merged.toolCards.map((card) => [card.cardId, card.toolState])).toEqual([["card.4", undefined], ["card.8", "completed"]]);
    expect(merged.receipts.map((receipt) => receipt.receiptId)).toEqual(["r.4"]);
    expect(merged.attachments.map((attachment) => attachment.attachmentId)).toEqual(["a.5"]);
    expect(merged.outbox.map((item) => item.receiptId)).toEqual(["receipt.4"]);
  });

  it("puts an earlier page before what is held, once, and only where it was asked for", () => {
    const earlier = page(m.slice(0, 4), false, { toolCards: [{ cardId: "card.1", messageId: "m.1" }], outbox: [outboxItem("2", "m.2", "queued")] });
    const merged = mergeEarlierPage(held, earlier, "m.4")!;
    expect(ids(merged)).toEqual(m.map((item) => item.messageId));
    expect(merged.hasEarlier).toBe(false);
    expect(merged.toolCards.map((card) => card.cardId)).toEqual(["card.1"]);
    expect(merged.outbox.map((item) => item.receiptId)).toEqual(["receipt.2"]);
    expect(mergeEarlierPage(merged, earlier, "m.0")!.messages).toHaveLength(10);
    // The held conversation started over meanwhile: a page asked for before m.4 no longer fits.
    const restarted = mergeNewestPage(held, page([message("m.20", 21)], true));
    expect(mergeEarlierPage(restarted, earlier, "m.4")).toBe(restarted);
    expect(mergeEarlierPage(held, page(m.slice(0, 2), true, {}, "conversation.two"), "m.4")).toBe(held);
  });
});
