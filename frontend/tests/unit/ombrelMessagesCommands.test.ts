import { describe, expect, expectTypeOf, it } from "vitest";
import {
  createOmbrelMessagesCommands,
  type OmbrelMessage,
  type OmbrelPellionConversation,
  type OmbrelPellionConversationBinding,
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

  it("types the phone conversations with their device and a nullable session", async () => {
    expectTypeOf<OmbrelPellionConversation>().toEqualTypeOf<{
      conversationId: string;
      title: string;
      arrivedAt: string;
      deviceId: string;
      deviceLabel: string;
      sessionId: string | null;
    }>();
    expectTypeOf<OmbrelPellionConversationBinding>().toEqualTypeOf<{
      bindingId: string;
      conversationId: string;
      sessionId: string;
    }>();
    const calls: Array<[string, unknown]> = [];
    const answers: Record<string, unknown> = {
      list_ombrel_pellion_conversations: [
        {
          conversationId: "conversation.phone.one",
          title: "From the phone",
          arrivedAt: "2026-01-02T03:04:05Z",
          deviceId: "device.phone.one",
          deviceLabel: "Test Phone",
          sessionId: null,
        },
      ],
      bind_existing_ombrel_pellion_conversation: {
        bindingId: "binding.pellion.3abcc36ea5656fe3abdd4447",
        conversationId: "conversation.phone.one",
        sessionId: "ses-1",
      },
      unbind_ombrel_pellion_conversation: null,
    };
    const invoke = (async (command: string, args?: unknown) => {
      calls.push([command, args]);
      return answers[command];
    }) as InvokeFn;
    const commands = createOmbrelMessagesCommands(invoke);
    expectTypeOf(commands.listOmbrelPellionConversations).returns.resolves.toEqualTypeOf<OmbrelPellionConversation[]>();
    expectTypeOf(commands.bindExistingOmbrelPellionConversation).returns.resolves.toEqualTypeOf<OmbrelPellionConversationBinding>();
    expectTypeOf(commands.unbindOmbrelPellionConversation).returns.resolves.toEqualTypeOf<null>();

    const [listed] = await commands.listOmbrelPellionConversations();
    expect(listed.sessionId).toBeNull();
    expect(listed.deviceId).toBe("device.phone.one");
    const bound = await commands.bindExistingOmbrelPellionConversation("conversation.phone.one", "ses-1");
    expect(bound.bindingId).toMatch(/^binding\.pellion\.[0-9a-f]{24}$/);
    expect(await commands.unbindOmbrelPellionConversation("conversation.phone.one", "ses-1")).toBeNull();
    expect(calls.map(([command, args]) => [command, args])).toEqual([
      ["list_ombrel_pellion_conversations", undefined],
      ["bind_existing_ombrel_pellion_conversation", { conversationId: "conversation.phone.one", sessionId: "ses-1" }],
      ["unbind_ombrel_pellion_conversation", { conversationId: "conversation.phone.one", sessionId: "ses-1" }],
    ]);
  });
});
