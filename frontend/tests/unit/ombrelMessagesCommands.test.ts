import { describe, expect, expectTypeOf, it } from "vitest";
import {
  createOmbrelMessagesCommands,
  type OmbrelMessage,
  type OmbrelMessagesSnapshot,
  type OmbrelMessagesWarning,
} from "../../src/shell/commands/ombrelMessagesCommands";
import type { InvokeFn } from "../../src/shell/bridge/commandBridge";

function answering(answer: unknown): InvokeFn {
  return (async () => answer) as InvokeFn;
}

describe("Ombrel messages command types", () => {
  it("types the snapshot warning as the degraded-row record or null", async () => {
    expectTypeOf<OmbrelMessagesSnapshot["warning"]>().toEqualTypeOf<OmbrelMessagesWarning | null>();
    expectTypeOf<OmbrelMessagesWarning>().toEqualTypeOf<{ code: string; degradedRowCount: number; message: string }>();
    const warning = {
      code: "continuity_snapshot_degraded",
      degradedRowCount: 2,
      message: "2 protected continuity row(s) could not be revealed and were omitted or shown with limited identity.",
    };
    const commands = createOmbrelMessagesCommands(
      answering({ contactsAgents: [], conversations: [], outbox: [], warning, updatedAt: "2026-01-02T03:04:05Z" }),
    );
    const snapshot = await commands.readOmbrelMessagesSnapshot();
    expect(snapshot.warning?.degradedRowCount).toBe(2);
    expect(snapshot.warning?.code).toBe("continuity_snapshot_degraded");
  });

  it("types a message text as nullable", async () => {
    expectTypeOf<OmbrelMessage["text"]>().toEqualTypeOf<string | null>();
    const commands = createOmbrelMessagesCommands(
      answering({
        summary: {},
        messages: [{ messageId: "m", conversationId: "c", role: "user", text: null, format: "markdown" }],
        richBlocks: [],
        toolCards: [],
        activeThinkingCards: [],
        receipts: [],
        attachments: [],
        outbox: [],
      }),
    );
    const view = await commands.readOmbrelMessagesConversation("c");
    expect(view.messages[0].text).toBeNull();
  });
});
