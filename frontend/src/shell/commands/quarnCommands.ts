import { invokeCommand, type InvokeFn } from "../bridge/commandBridge";
import type { LooseRecord } from "./commandTypes";


export interface QuarnModel {
  modelId: string;
  label: string;
  source: "static" | "network" | "cache";
  isDefault: boolean;
  executionReady: boolean;
}

export interface QuarnRuntimeSettings {
  model: string;
  iterationLimit: number;
  runTimeoutSeconds: number;
  toolConcurrency: number;
  toolBatchLimit: number;
  providerTimeoutSeconds: number;
  toolTimeoutSeconds: number;
  contextRecentIterations: number;
  mutatingApprovalMode: string;
  updatedAt?: string;
}

export interface QuarnIdentity {
  id?: string;
  displayName: string;
  // Null when not set.
  avatarUri: string | null;
  voice: string | null;
  personality: string;
}

export interface QuarnMcpServer {
  serverId: string;
  name: string;
  transport: "stdio" | "http";
  command?: string;
  args?: string[];
  envKeys?: string[];
  url?: string;
  enabled: boolean;
  status?: string;
  tools?: { toolId: string; displayName?: string; description?: string }[];
  lastError?: string | null;
}

export interface QuarnSkill {
  skillId: string;
  name: string;
  triggerDescription: string;
  markdown: string;
  toolAllowlist: string[];
  enabled: boolean;
}

// One conversation of the list; the preview is of its newest message.
export interface QuarnConversationSummary {
  conversationId: string;
  title: string;
  status: string;
  lastMessageAt: string | null;
  lastMessagePreview: string | null;
  createdAt: string;
  updatedAt: string;
}

// A page of the conversation list, newest update first; nextCursor reads the next one.
export interface QuarnConversationPage {
  conversations: QuarnConversationSummary[];
  conversationCount: number;
  nextCursor: string | null;
}

// One run while it works: its row and its messages after the last one read.
export interface QuarnRunProgress {
  run: LooseRecord & { runId: string; status: string };
  messages: LooseRecord[];
  // More messages follow the last one given; read again from it.
  hasMoreMessages: boolean;
}

export interface QuarnRuntimeSnapshot {
  identity: QuarnIdentity;
  provider: { configured: boolean; assistantAvailable: boolean; status?: string; provider?: string; method?: string };
  settings: QuarnRuntimeSettings;
  toolRegistry: { toolId: string; displayName: string; description: string; source: string; enabled: boolean; requiresApproval: boolean }[];
  toolPermissions: { toolId: string; enabled: boolean; approvalMode: string }[];
  mcpServers: QuarnMcpServer[];
  skills: QuarnSkill[];
  // The newest few; the whole list is read a page at a time with listQuarnConversations.
  conversations: LooseRecord[];
}

export interface QuarnMcpServerInput {
  serverId?: string;
  name: string;
  transport: "stdio" | "http";
  command?: string;
  args?: string[];
  // Only new secret values; names kept as they are go in preserveEnvKeys.
  env?: Record<string, string>;
  preserveEnvKeys?: string[];
  url?: string;
  enabled: boolean;
}

export interface QuarnSkillInput {
  skillId?: string;
  name: string;
  triggerDescription: string;
  markdown: string;
  toolAllowlist: string[];
  enabled: boolean;
}

export interface QuarnTurnInput {
  conversationId: string;
  content: string;
  // "quarn.request." followed by a UUID, reused when the same turn is retried.
  requestId: string;
  allowMemoryRead: boolean;
}

export interface QuarnDocument {
  markdown: string;
  revision: number;
  updatedAt?: string;
}

export interface UserProfileFact {
  key: string;
  value: string;
  source?: string;
  confidence?: number;
  revision: number;
}

export interface UserDocument {
  markdown: string;
  facts: UserProfileFact[];
}

export interface IdentityDocuments {
  quarn: QuarnDocument;
  user: UserDocument;
}

export function createQuarnCommands(invoke: InvokeFn = invokeCommand) {
  return {
    readQuarnRuntimeSnapshot: () => invoke<QuarnRuntimeSnapshot>("read_quarn_runtime_snapshot"),
    listQuarnModels: () => invoke<QuarnModel[]>("list_quarn_models"),
    updateQuarnIdentity: (input: Omit<QuarnIdentity, "id">) => invoke("update_quarn_identity", { input }),
    updateQuarnRuntimeSettings: (input: Omit<QuarnRuntimeSettings, "updatedAt"> & { allowCustomModel: boolean }) =>
      invoke<QuarnRuntimeSettings>("update_quarn_runtime_settings", { input }),
    setQuarnToolPermission: (input: { toolId: string; enabled: boolean; approvalMode: string }) => invoke("set_quarn_tool_permission", { input }),
    saveQuarnMcpServer: (input: QuarnMcpServerInput) => invoke<QuarnMcpServer>("save_quarn_mcp_server", { input }),
    refreshQuarnMcpServer: (serverId: string) => invoke<QuarnMcpServer>("refresh_quarn_mcp_server", { serverId }),
    deleteQuarnMcpServer: (serverId: string) => invoke("delete_quarn_mcp_server", { serverId }),
    saveQuarnSkill: (input: QuarnSkillInput) => invoke("save_quarn_skill", { input }),
    deleteQuarnSkill: (skillId: string) => invoke("delete_quarn_skill", { skillId }),
    // The export document as JSON text, saved to a file unchanged.
    exportQuarnSkills: () => invoke<string>("export_quarn_skills"),
    importQuarnSkills: (payload: string) => invoke<QuarnSkill[]>("import_quarn_skills", { payload }),
    createQuarnConversation: (title: string) => invoke<LooseRecord & { conversationId: string }>("create_quarn_conversation", { input: { title } }),
    // limit: 1 to 200, 50 when left out.
    listQuarnConversations: (cursor: string | null = null, limit?: number) =>
      invoke<QuarnConversationPage>("list_quarn_conversations", limit === undefined ? { cursor } : { cursor, limit }),
    readQuarnRunProgress: (runId: string, afterMessageId: string | null = null) =>
      invoke<QuarnRunProgress>("read_quarn_run_progress", { runId, afterMessageId }),
    readQuarnConversation: (conversationId: string) => invoke<LooseRecord & { runs?: LooseRecord[] }>("read_quarn_conversation", { conversationId }),
    executeQuarnTurn: (input: QuarnTurnInput) => invoke<LooseRecord>("execute_quarn_turn", { input }),
    cancelQuarnRun: (runId: string) => invoke("cancel_quarn_run", { runId }),
    retryQuarnRun: (runId: string) => invoke<LooseRecord>("retry_quarn_run", { runId }),
    resolveQuarnToolApproval: (approvalId: string, approve: boolean, spoken = false) => invoke<LooseRecord>("resolve_quarn_tool_approval", { input: { approvalId, approve, ...(spoken ? { spoken } : {}) } }),
    readIdentityDocuments: () => invoke<IdentityDocuments>("read_identity_documents"),
    writeQuarnDocument: (markdown: string, expectedRevision: number) => invoke<QuarnDocument>("write_quarn_document", { mutation: { markdown, expectedRevision } }),
    // expectedRevision is 0 for a new fact.
    writeUserProfileFact: (key: string, value: string, expectedRevision: number) =>
      invoke<UserDocument>("write_user_profile_fact", { mutation: { key, value, expectedRevision } }),
  };
}

export type QuarnCommands = ReturnType<typeof createQuarnCommands>;

export const quarnCommands = createQuarnCommands();
