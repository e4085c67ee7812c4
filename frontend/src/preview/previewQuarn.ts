import { readMemoryGraphView } from "../memory/memoryDisplay";
import { answerMemoryQuery } from "./previewMemoryQuery";
import type { PreviewState } from "./previewState";

// Quarn's settings and the ORVEL Node memory graph as the browser preview keeps them.

type Args = Record<string, any>;

const previewModels = [
  { modelId: "gpt-5.1", label: "GPT-5.1", source: "static", isDefault: true, executionReady: true },
  { modelId: "gpt-5.1-mini", label: "GPT-5.1 mini", source: "static", isDefault: false, executionReady: true },
  { modelId: "gpt-5.1-codex", label: "GPT-5.1 Codex", source: "cache", isDefault: false, executionReady: true },
];

const previewTools = [
  { toolId: "workspace.read_file", displayName: "Read workspace file", description: "Reads a file inside the workspace.", source: "builtin", enabled: true, requiresApproval: false },
  { toolId: "workspace.write_file", displayName: "Write workspace file", description: "Writes a file inside the workspace.", source: "builtin", enabled: true, requiresApproval: false },
  { toolId: "shell.run", displayName: "Run shell command", description: "Runs one command with exact approval.", source: "builtin", enabled: false, requiresApproval: true },
  { toolId: "memory.read", displayName: "Read memory", description: "Reads the user's memory context.", source: "builtin", enabled: true, requiresApproval: false },
];

function defaultQuarn() {
  return {
    identity: { id: "quarn", displayName: "Quarn", avatarUri: null, voice: null, personality: "Direct, careful and proof-minded." },
    settings: {
      model: "gpt-5.1",
      iterationLimit: 200,
      runTimeoutSeconds: 7200,
      toolConcurrency: 8,
      toolBatchLimit: 64,
      providerTimeoutSeconds: 300,
      toolTimeoutSeconds: 120,
      contextRecentIterations: 24,
      mutatingApprovalMode: "ask",
      maxContextMessages: 80,
      noProgressRepeatLimit: 3,
      invalidToolRetryLimit: 2,
      malformedArgsRetryLimit: 2,
      contextToolOutputChars: 12000,
      updatedAt: new Date().toISOString(),
    },
    toolPermissions: previewTools.map((tool) => ({ toolId: tool.toolId, enabled: tool.enabled, approvalMode: tool.requiresApproval ? "ask" : tool.toolId.endsWith("write_file") ? "ask" : "allow" })),
    mcpServers: [] as any[],
    skills: [] as any[],
    lanes: {
      node: { providerId: "inherit", modelId: "" },
      overwatch: { providerId: "inherit", modelId: "" },
    } as Record<string, { providerId: string; modelId: string }>,
  };
}

function quarnOf(state: PreviewState) {
  if (!state.quarnPreview || typeof state.quarnPreview !== "object") state.quarnPreview = defaultQuarn();
  return state.quarnPreview as ReturnType<typeof defaultQuarn>;
}

let nextId = 0;
const previewId = (prefix: string) => `${prefix}-${Date.now()}-${++nextId}`;

function runtimeSnapshot(state: PreviewState) {
  const quarn = quarnOf(state);
  const skillTools = quarn.skills.map((skill: any) => ({ toolId: `skill.${skill.skillId}`, displayName: skill.name, description: skill.triggerDescription, source: "skill", enabled: skill.enabled, requiresApproval: false }));
  return {
    identity: quarn.identity,
    provider: {
      configured: Boolean(state.provider?.configured),
      assistantAvailable: Boolean(state.provider?.assistantAvailable),
      status: state.provider?.status ?? "not_configured",
      provider: state.provider?.provider ?? "",
      method: state.provider?.method ?? "",
    },
    settings: quarn.settings,
    toolRegistry: [...previewTools, ...skillTools],
    toolPermissions: quarn.toolPermissions,
    mcpServers: quarn.mcpServers,
    skills: quarn.skills,
    conversations: [],
  };
}

function laneView(state: PreviewState, lane: string) {
  const settings = quarnOf(state).lanes[lane] ?? { providerId: "inherit", modelId: "" };
  const inherit = settings.providerId === "inherit";
  return {
    lane,
    settings,
    models: inherit ? [] : previewModels,
    provider: { provider: inherit ? state.provider?.provider || "" : settings.providerId, model: inherit ? quarnOf(state).settings.model : settings.modelId },
    executionReady: Boolean(state.provider?.assistantAvailable),
    readinessMessage: state.provider?.assistantAvailable ? "Ready in the browser preview." : "Verify a provider to run this lane.",
    inheritQuarn: inherit,
    grokConnected: false,
  };
}

const previewNodes = [
  { nodeId: "profile_fact:preferred_name", label: "Preferred name", nodeType: "profile_fact", summary: "Ada prefers to be called Ada.", provenance: "Quarn conversation", confidence: "0.99", connectedItems: ["agent:quarn"], advancedMetadata: { key: "preferred_name", sourceConversationId: "conversation-1", sourceMessageId: "message-4" } },
  { nodeId: "profile_fact:review_style", label: "Review style", nodeType: "profile_fact", summary: "Wants exact proof before a change is called done.", provenance: "Quarn conversation", confidence: "0.86", connectedItems: [], advancedMetadata: { key: "review_style", contradictions: ["Once asked for a quick summary without proof."] } },
  { nodeId: "memory-project-desktop", label: "ORVEL OS desktop", nodeType: "project", summary: "The Debian desktop build of ORVEL OS.", provenance: "workspace", confidence: "0.9", connectedItems: ["repo"], advancedMetadata: {} },
  { nodeId: "memory-task-release", label: "Release checklist", nodeType: "task", summary: "Hashes, receipts and the signed manifest for the next release.", provenance: "workspace", confidence: "0.8", connectedItems: [], advancedMetadata: {} },
  { nodeId: "memory-decision-sqlite", label: "One SQLite workspace", nodeType: "decision", summary: "Every record lives in the workspace database.", provenance: "architecture", confidence: "0.95", connectedItems: [], advancedMetadata: {} },
  { nodeId: "memory-doc-handbook", label: "Operator handbook", nodeType: "document", summary: "How the desktop node is run day to day.", provenance: "files", confidence: "0.7", connectedItems: [], advancedMetadata: {} },
];

function memoryGraph(state: PreviewState) {
  const suppressed: string[] = Array.isArray(state.memoryNodeSuppressed) ? state.memoryNodeSuppressed : [];
  const now = Date.now();
  const nodes = previewNodes.map((node, index) => ({
    ...node,
    updatedAt: new Date(now - index * 3 * 86_400_000).toISOString(),
    suppressed: suppressed.includes(String((node.advancedMetadata as any).key ?? "")),
  }));
  return {
    nodes,
    edges: [{ edgeId: "edge-preview-1", edgeType: "relates_to", fromNodeId: "memory-project-desktop", toNodeId: "memory-task-release" }],
    counts: { nodeCount: nodes.length, edgeCount: 1, eventCount: 3, embeddingCount: nodes.length, pendingCognitionCount: 0, suppressedFactCount: suppressed.length },
    latestInjectionTrace: {
      injectedIntoNativePrompt: true,
      currentRequestLabel: "Browser preview turn",
      selectedFactIds: ["profile_fact:preferred_name"],
      selectedFactKeys: ["preferred_name"],
      selectedReasons: ["identity"],
      rejectedCandidateIds: ["profile_fact:review_style"],
      rejectionReasons: ["low relevance"],
      providerComputeStatus: "local selector",
      selectorVersion: "preview",
      finalCardCharCount: 182,
    },
  };
}

function governFact(state: PreviewState, args: Args, suppress: boolean) {
  const key = String(args.request?.key ?? "");
  if (!previewNodes.some((node) => (node.advancedMetadata as any).key === key)) throw new Error(`Unknown profile fact ${key}.`);
  const current: string[] = Array.isArray(state.memoryNodeSuppressed) ? state.memoryNodeSuppressed : [];
  state.memoryNodeSuppressed = suppress ? [...new Set([...current, key])] : current.filter((entry) => entry !== key);
  return memoryGraph(state);
}

// Each entry: whether it changes the stored state, and its body.
export const quarnPreviewCommands: Record<string, { writes: boolean; run(state: PreviewState, args: Args): unknown }> = {
  read_quarn_runtime_snapshot: { writes: false, run: (state) => runtimeSnapshot(state) },
  list_quarn_models: { writes: false, run: () => previewModels },
  update_quarn_identity: {
    writes: true,
    run(state, args) {
      const quarn = quarnOf(state);
      quarn.identity = { ...quarn.identity, ...(args.input ?? {}), id: "quarn" };
      return quarn.identity;
    },
  },
  update_quarn_runtime_settings: {
    writes: true,
    run(state, args) {
      const quarn = quarnOf(state);
      const { allowCustomModel, ...settings } = args.input ?? {};
      if (!allowCustomModel && settings.model && !previewModels.some((model) => model.modelId === settings.model)) throw new Error(`Model ${settings.model} is not in the provider's catalog.`);
      quarn.settings = { ...quarn.settings, ...settings, updatedAt: new Date().toISOString() };
      return quarn.settings;
    },
  },
  set_quarn_tool_permission: {
    writes: true,
    run(state, args) {
      const quarn = quarnOf(state);
      const input = args.input ?? {};
      quarn.toolPermissions = quarn.toolPermissions.map((permission: any) => (permission.toolId === input.toolId ? { ...permission, enabled: Boolean(input.enabled), approvalMode: String(input.approvalMode) } : permission));
      return quarn.toolPermissions.find((permission: any) => permission.toolId === input.toolId);
    },
  },
  save_quarn_mcp_server: {
    writes: true,
    run(state, args) {
      const quarn = quarnOf(state);
      const input = args.input ?? {};
      const existing = quarn.mcpServers.find((server: any) => server.serverId === input.serverId);
      // Secret values are never kept by the preview; only their names.
      const envKeys = [...new Set([...(input.preserveEnvKeys ?? []), ...Object.keys(input.env ?? {})])];
      const server = {
        serverId: existing?.serverId ?? previewId("mcp"),
        name: input.name,
        transport: input.transport,
        command: input.command ?? "",
        args: input.args ?? [],
        envKeys,
        url: input.url ?? "",
        enabled: Boolean(input.enabled),
        status: input.enabled ? "configured" : "disabled",
        tools: [],
        lastError: null,
      };
      quarn.mcpServers = existing ? quarn.mcpServers.map((entry: any) => (entry.serverId === server.serverId ? server : entry)) : [...quarn.mcpServers, server];
      return server;
    },
  },
  refresh_quarn_mcp_server: {
    writes: true,
    run() {
      throw new Error("Connecting MCP servers requires the installed ORVEL OS desktop app.");
    },
  },
  delete_quarn_mcp_server: {
    writes: true,
    run(state, args) {
      const quarn = quarnOf(state);
      quarn.mcpServers = quarn.mcpServers.filter((server: any) => server.serverId !== args.serverId);
      return null;
    },
  },
  save_quarn_skill: {
    writes: true,
    run(state, args) {
      const quarn = quarnOf(state);
      const input = args.input ?? {};
      const skill = { ...input, skillId: input.skillId ?? previewId("skill") };
      quarn.skills = quarn.skills.some((entry: any) => entry.skillId === skill.skillId) ? quarn.skills.map((entry: any) => (entry.skillId === skill.skillId ? skill : entry)) : [...quarn.skills, skill];
      return skill;
    },
  },
  delete_quarn_skill: {
    writes: true,
    run(state, args) {
      const quarn = quarnOf(state);
      quarn.skills = quarn.skills.filter((skill: any) => skill.skillId !== args.skillId);
      return null;
    },
  },
  export_quarn_skills: { writes: false, run: (state) => JSON.stringify({ format: "orvel.quarn.skills.v1", skills: quarnOf(state).skills }, null, 2) },
  import_quarn_skills: {
    writes: true,
    run(state, args) {
      let parsed: any;
      try {
        parsed = JSON.parse(String(args.payload ?? ""));
      } catch {
        throw new Error("The skills file is not valid JSON.");
      }
      const incoming = Array.isArray(parsed?.skills) ? parsed.skills : [];
      const quarn = quarnOf(state);
      const imported = incoming.map((skill: any) => ({ ...skill, skillId: previewId("skill") }));
      quarn.skills = [...quarn.skills, ...imported];
      return imported;
    },
  },
  read_native_lanes_snapshot: { writes: false, run: (state) => ({ node: laneView(state, "node"), overwatch: laneView(state, "overwatch") }) },
  update_native_lane_settings: {
    writes: true,
    run(state, args) {
      const input = args.input ?? {};
      quarnOf(state).lanes[input.lane] = { providerId: input.providerId, modelId: input.modelId ?? "" };
      return laneView(state, input.lane);
    },
  },
  read_memory_node_graph: { writes: false, run: (state) => memoryGraph(state) },
  query_memory_records: { writes: false, run: (state, args) => answerMemoryQuery(readMemoryGraphView(memoryGraph(state)).nodes, args.request) },
  suppress_memory_profile_fact: { writes: true, run: (state, args) => governFact(state, args, true) },
  restore_memory_profile_fact: { writes: true, run: (state, args) => governFact(state, args, false) },
  export_memory_node_backup: { writes: false, run: (state) => ({ counts: { nodeCount: memoryGraph(state).nodes.length, edgeCount: 1, sensitiveSkippedCount: 0 } }) },
  import_memory_node_backup: { writes: false, run: () => ({ nodesAdded: 0, nodesUpdated: 0, nodesSkipped: previewNodes.length, edgesAdded: 0, edgesUpdated: 0, sensitiveSkippedCount: 0 }) },
};
