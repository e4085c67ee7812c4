// A look at the Messages screen outside the desktop: fixed conversations, nothing is sent.

const minutesAgo = (minutes: number) => new Date(Date.now() - minutes * 60_000).toISOString();

function previewSnapshot() {
  return {
    contactsAgents: [
      { entityId: "contact.quarn", kind: "agent", agentId: "agent.quarn", displayName: "Quarn", runtimeId: "runtime.local.quarn", profile: { role: "research_lead" } },
      { entityId: "contact.field", kind: "agent", agentId: "agent.field", displayName: "Field Scout", runtimeId: "runtime.ombrel.phone", profile: { relationship: "field_agent" } },
    ],
    conversations: [
      { conversationId: "transfer.self", streamId: "stream.transfer", lastMessageText: "Boarding pass.pdf", lastMessageAt: minutesAgo(90), updatedAt: minutesAgo(90) },
      { conversationId: "conversation.preview.quarn", streamId: "stream.preview.quarn", participantIds: ["agent.quarn"], status: "online", lastMessageText: "The summary is ready for review.", lastMessageAt: minutesAgo(4), unreadCount: 1, updatedAt: minutesAgo(4) },
      { conversationId: "conversation.preview.field", streamId: "stream.preview.field", participantIds: ["agent.field"], status: "offline", lastMessageText: "Photos synced from the site visit.", lastMessageAt: minutesAgo(60 * 26), updatedAt: minutesAgo(60 * 26) },
    ],
    outbox: [],
    updatedAt: minutesAgo(4),
    warning: null,
  };
}

function previewConversation(conversationId: string) {
  const empty = { summary: { conversationId, updatedAt: minutesAgo(4) }, messages: [], richBlocks: [], toolCards: [], activeThinkingCards: [], receipts: [], attachments: [], outbox: [] };
  if (conversationId !== "conversation.preview.quarn") return empty;
  return {
    ...empty,
    messages: [
      { messageId: "message.preview.1", conversationId, role: "user", text: "Can you summarise the **release notes**?", format: "markdown", status: "delivered", streamSequence: 1, occurredAt: minutesAgo(8) },
      { messageId: "message.preview.2", conversationId, role: "agent", senderAgentId: "agent.quarn", text: "The summary is ready for review.", format: "markdown", status: "delivered", streamSequence: 2, occurredAt: minutesAgo(4) },
    ],
    toolCards: [{ cardId: "card.preview.1", messageId: "message.preview.2", toolName: "Read file", toolState: "completed", args: { path: "RELEASE.md" }, result: "42 lines read." }],
  };
}

const desktopOnly = (operation: string) => () => {
  throw `${operation} requires the installed ORVEL OS desktop app.`;
};

export const messagesPreviewCommands: Record<string, (args: Record<string, any>) => unknown> = {
  read_ombrel_messages_snapshot: () => previewSnapshot(),
  read_ombrel_messages_conversation: (args) => previewConversation(String(args.conversationId ?? "")),
  queue_ombrel_messages_outbound: desktopOnly("Sending a message"),
  retry_ombrel_messages_outbox: desktopOnly("Retrying a message"),
  read_continuity_avatar_asset: () => null,
};
