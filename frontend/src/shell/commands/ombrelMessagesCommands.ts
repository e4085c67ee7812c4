import { invokeCommand, type InvokeFn } from "../bridge/commandBridge";
import type { LooseRecord } from "./commandTypes";


export interface OmbrelContactAgent {
  entityId: string;
  kind: string;
  contactId?: string;
  agentId?: string;
  displayName: string;
  // Ids beginning "runtime.ombrel." are phone-synced agents.
  runtimeId?: string;
  profile?: unknown;
  updatedAt?: string;
}

export interface OmbrelConversation {
  conversationId: string;
  entityId?: string;
  status?: string;
  participantIds?: string[];
  metadata?: unknown;
  streamId?: string;
  lastMessageId?: string;
  lastMessageText?: string;
  lastMessageAt?: string;
  unreadCount?: number;
  updatedAt?: string;
}

// Set when protected rows could not be revealed and were left out or thinned.
export interface OmbrelMessagesWarning {
  code: string;
  degradedRowCount: number;
  message: string;
}

export interface OmbrelMessagesSnapshot {
  contactsAgents: OmbrelContactAgent[];
  conversations: OmbrelConversation[];
  // The newest items not yet delivered; outboxCounts counts them all.
  outbox: LooseRecord[];
  updatedAt?: string;
  warning: OmbrelMessagesWarning | null;
  outboxCounts?: { total: number; delivered: number; pending: number };
}

export interface OmbrelMessage {
  messageId: string;
  conversationId: string;
  replyToMessageId?: string | null;
  senderAgentId?: string | null;
  senderDeviceId?: string | null;
  role: string;
  // Null when the sealed message holds no text.
  text: string | null;
  format: string;
  attachmentIds?: string[];
  status?: string;
  streamSequence?: number;
  occurredAt?: string;
  metadata?: unknown;
  revision?: number;
  provenance?: unknown;
}

export interface OmbrelConversationDetail {
  summary: LooseRecord;
  messages: OmbrelMessage[];
  richBlocks: LooseRecord[];
  toolCards: LooseRecord[];
  activeThinkingCards: LooseRecord[];
  receipts: { receiptId: string; status: string; summary?: string; redacted?: boolean }[];
  attachments: LooseRecord[];
  outbox: LooseRecord[];
  // The page holds the newest messages (or those before `before`); earlier ones remain when set.
  hasEarlier?: boolean;
  // Every live message of the conversation, shown or not.
  messageCount?: number;
}

// No `before`: the newest messages; `limit`: how many of them (every message otherwise).
export interface OmbrelConversationPage {
  before?: string;
  limit?: number;
}

export interface OmbrelOutboundInput {
  conversationId: string;
  streamId: string;
  text: string;
  // Reused when the same message is sent again.
  idempotencyKey: string;
  format: "markdown" | "plain";
  messageId?: string;
  attachmentIds?: string[];
}

// A phone conversation whose binding and trusted session are current; sessionId is
// null while no Coding session of this computer is connected to it.
export interface OmbrelPellionConversation {
  conversationId: string;
  title: string;
  arrivedAt: string;
  deviceId: string;
  deviceLabel: string;
  sessionId: string | null;
}

export interface OmbrelPellionConversationBinding {
  bindingId: string;
  conversationId: string;
  sessionId: string;
}

export function createOmbrelMessagesCommands(invoke: InvokeFn = invokeCommand) {
  return {
    readOmbrelMessagesSnapshot: () => invoke<OmbrelMessagesSnapshot>("read_ombrel_messages_snapshot"),
    readOmbrelMessagesConversation: (conversationId: string, page: OmbrelConversationPage = {}) =>
      invoke<OmbrelConversationDetail>("read_ombrel_messages_conversation", {
        conversationId,
        ...(page.before !== undefined ? { before: page.before } : {}),
        ...(page.limit !== undefined ? { limit: page.limit } : {}),
      }),
    queueOmbrelMessagesOutbound: (input: OmbrelOutboundInput) => invoke<LooseRecord & { status?: string }>("queue_ombrel_messages_outbound", { input }),
    retryOmbrelMessagesOutbox: (eventId: string) => invoke("retry_ombrel_messages_outbox", { eventId }),
    // A data URL, or nothing when the avatar is unknown.
    readContinuityAvatarAsset: (reference: string) => invoke<string | null>("read_continuity_avatar_asset", { reference }),
    listOmbrelPellionConversations: () => invoke<OmbrelPellionConversation[]>("list_ombrel_pellion_conversations"),
    // Also moves a conversation bound to another session.
    bindExistingOmbrelPellionConversation: (conversationId: string, sessionId: string) =>
      invoke<OmbrelPellionConversationBinding>("bind_existing_ombrel_pellion_conversation", { conversationId, sessionId }),
    unbindOmbrelPellionConversation: (conversationId: string, sessionId: string) =>
      invoke<null>("unbind_ombrel_pellion_conversation", { conversationId, sessionId }),
  };
}

export const ombrelMessagesCommands = createOmbrelMessagesCommands();
