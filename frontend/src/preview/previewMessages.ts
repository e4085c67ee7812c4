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

// The fixed look of the Messages screen for visual checks (`?messages-visual-fixture=1` outside the shell):
// an agent conversation of twelve alternating messages and Transfer holding one picture.
export function wantsMessagesVisualFixture(search = typeof window === "undefined" ? "" : window.location.search): boolean {
  return new URLSearchParams(search).get("messages-visual-fixture") === "1";
}

const fixturePicture =
  "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

function fixtureSnapshot() {
  return {
    contactsAgents: [
      { entityId: "contact.fixture.atlas", kind: "agent", agentId: "agent.fixture.atlas", displayName: "Atlas", runtimeId: "runtime.local.atlas", profile: { role: "research_lead", runtimeStatus: "online", activeRunState: "thinking", voiceModeState: "ready" } },
    ],
    conversations: [
      { conversationId: "transfer.self", streamId: "stream.fixture.transfer", lastMessageText: "Shared site-photo.png", lastMessageAt: minutesAgo(30), updatedAt: minutesAgo(30) },
      { conversationId: "conversation.fixture.atlas", streamId: "stream.fixture.atlas", participantIds: ["agent.fixture.atlas"], status: "online", lastMessageText: "Message 12 from Atlas.", lastMessageAt: minutesAgo(1), unreadCount: 2, updatedAt: minutesAgo(1) },
    ],
    outbox: [],
    updatedAt: minutesAgo(1),
    warning: null,
  };
}

function fixtureConversation(conversationId: string) {
  const empty = { summary: { conversationId, updatedAt: minutesAgo(1) }, messages: [] as unknown[], richBlocks: [], toolCards: [], activeThinkingCards: [], receipts: [], attachments: [] as unknown[], outbox: [] };
  if (conversationId === "transfer.self") {
    return {
      ...empty,
      messages: [{ messageId: "message.fixture.transfer.1", conversationId, role: "user", text: "Shared site-photo.png", format: "plain", attachmentIds: ["attachment.fixture.photo"], status: "delivered", streamSequence: 1, occurredAt: minutesAgo(30), metadata: { transferState: "delivered", transferFileName: "site-photo.png" } }],
      attachments: [{ attachmentId: "attachment.fixture.photo", parentId: "message.fixture.transfer.1", messageId: "message.fixture.transfer.1", blobId: "blob.fixture.photo", title: "site-photo.png", fileName: "site-photo.png", mediaType: "image/png", status: "delivered", metadata: { byteLength: 68 }, previewUrl: fixturePicture }],
    };
  }
  if (conversationId !== "conversation.fixture.atlas") return empty;
  return {
    ...empty,
    messages: Array.from({ length: 12 }, (_, index) => {
      const own = index % 2 === 0;
      return {
        messageId: `message.fixture.atlas.${index + 1}`,
        conversationId,
        role: own ? "user" : "agent",
        senderAgentId: own ? null : "agent.fixture.atlas",
        text: own ? `Message ${index + 1} from you.` : `Message ${index + 1} from Atlas.`,
        format: "markdown",
        status: own ? "read" : "delivered",
        streamSequence: index + 1,
        occurredAt: minutesAgo(12 - index),
      };
    }),
  };
}

const fixtureRefusal = (text: string) => () => Promise.reject(text);

export const messagesVisualFixture = {
  readOmbrelMessagesSnapshot: async () => fixtureSnapshot(),
  readOmbrelMessagesConversation: async (conversationId: string) => fixtureConversation(conversationId),
  queueOmbrelMessagesOutbound: fixtureRefusal("Visual fixture does not transmit messages."),
  retryOmbrelMessagesOutbox: fixtureRefusal("Visual fixture has no retryable delivery."),
  readContinuityAvatarAsset: async () => null,
};
