import { previewNoteHash } from "./noteIndex";

export type PreviewState = Record<string, any>;

export const mockStateKey = "orvel_os_mock_state";
export const previewMemoryContentsKey = "orvel_os_preview_memory_contents";
export { oauthCallbackStorageKey as oauthCallbackKey } from "../account/oauthCallbackStorage";

export const pairingContractId = "orvel.os.ombrel.pairing.v1";
const legacyContractIds = new Set(["ombrel.companion.android_sync.v1", "ombrel.desktop.continuation.v1"]);
const unconfiguredSyncStatus = "Ombrel sync is not configured.";

export function isoNow(): string {
  return new Date().toISOString();
}

export function signedOutAccount(revision = 0) {
  return {
    status: "signed_out",
    accountId: null,
    email: "",
    displayName: "",
    signedIn: false,
    authorityRevision: revision,
    updatedAt: isoNow(),
    message: "Vaskerune account sign-in is required before normal ORVEL OS use.",
  };
}

export function unconfiguredProvider() {
  return {
    configured: false,
    provider: "",
    method: "",
    credentialRef: "",
    oauthAuthUrl: "",
    oauthRedirectUri: "",
    oauthScopes: [] as string[],
    status: "not_configured",
    assistantAvailable: false,
    oauthError: null,
    updatedAt: isoNow(),
  };
}

function defaultSeats() {
  return [
    {
      id: "agent-seat-quarn",
      name: "Quarn",
      kind: "builtin_orvel",
      runtime: "ORVEL",
      role: "Quarn operator",
      status: "needs_setup",
      userConfigurable: false,
      policy: { allowedCapabilityIds: ["memory.context.read", "machine.status.read", "ombrel.sync.read"], approvalMode: "auto_read", memoryAccess: "scoped", receiptScope: "full_proof" },
    },
    {
      id: "agent-seat-external",
      name: "External Agent Seat",
      kind: "external",
      runtime: "Custom",
      role: "External agent",
      status: "needs_setup",
      userConfigurable: true,
      policy: { allowedCapabilityIds: [] as string[], approvalMode: "approval_required", memoryAccess: "private", receiptScope: "summary" },
    },
  ];
}

function defaultCapabilities() {
  return [
    { id: "memory.context.read", name: "Read Memory Context", access: "read", approval: "auto_read", receipted: true, enabled: true },
    { id: "machine.status.read", name: "Check Machine Status", access: "read", approval: "ask_each_time", receipted: true, enabled: true },
    { id: "productivity.todo.write", name: "Update Todos", access: "write", approval: "approval_required", receipted: true, enabled: true },
    { id: "ombrel.sync.read", name: "Read Ombrel Sync State", access: "read", approval: "ask_each_time", receipted: true, enabled: true },
  ];
}

function defaultDomains() {
  return [
    { id: "readiness", direction: "android_to_desktop", status: "contract_ready" },
    { id: "memory", direction: "android_to_desktop", status: "pull_ready" },
    { id: "agent-context", direction: "two_way", status: "contract_ready" },
    { id: "pc-folder-export", direction: "desktop_to_android", status: "contract_ready" },
  ];
}

function defaultMemoryDetails() {
  return {
    nodes: [
      { id: "node-orvel-desktop", label: "ORVEL OS desktop", kind: "device" },
      { id: "node-ombrel-phone", label: "Ombrel phone", kind: "device" },
      { id: "node-quarn", label: "Quarn", kind: "agent" },
      { id: "node-project", label: "ORVEL OS project", kind: "project" },
    ],
    events: [
      { id: "event-pairing", label: "Pairing prepared", at: isoNow() },
      { id: "event-context", label: "Agent context staged", at: isoNow() },
      { id: "event-import", label: "Preview import ready", at: isoNow() },
    ],
    edges: [
      { id: "edge-1", from: "node-orvel-desktop", to: "node-ombrel-phone", relation: "pairs_with" },
      { id: "edge-2", from: "node-quarn", to: "node-orvel-desktop", relation: "runs_on" },
      { id: "edge-3", from: "node-quarn", to: "node-project", relation: "works_on" },
      { id: "edge-4", from: "node-ombrel-phone", to: "node-quarn", relation: "talks_to" },
    ],
    contextCards: [
      { id: "card-1", title: "Operator preferences", body: "Prefers short status updates with receipts." },
      { id: "card-2", title: "Current focus", body: "Desktop shell and phone pairing." },
      { id: "card-3", title: "Working agreement", body: "Ask before touching production machines." },
    ],
    records: [
      { id: "native-sync-placeholder", title: "Ombrel sync contract", type: "context", path: null, status: "indexed" },
    ],
  };
}

export function folderStatusFor(rootPath: string, agentNames: string[], stagedAt: string | null) {
  const root = `${rootPath}/exports/ombrel-context`;
  return {
    root,
    status: stagedAt ? "staged" : "not_exported",
    stagedAt,
    folders: agentNames.map((name) => ({ agent: name, path: `${root}/${name.replace(/[^A-Za-z0-9]/g, "_")}` })),
  };
}

export function previewSyncState(rootPath = "ORVEL_OS") {
  return {
    contractId: pairingContractId,
    companionRoute: "/android/sync-contract",
    status: "Ombrel sync preview contract is ready.",
    readiness: "ready_to_pair",
    pairingStatus: "ready_to_pair",
    syncMode: "not_paired",
    syncSource: "browser_mock",
    enabled: true,
    domains: defaultDomains(),
    memorySummary: {
      summaryMd: "Preview memory from the Ombrel contract: the desktop, the phone, Quarn and one project.",
      nodeCount: 4,
      eventCount: 3,
      edgeCount: 4,
      contextCardCount: 3,
      importedRecordCount: 6,
    },
    memoryDetails: defaultMemoryDetails(),
    agentContexts: [
      { id: "agent-context-quarn", agent: "Quarn", summary: "Quarn keeps the operator's working context." },
      { id: "agent-context-codex", agent: "Codex hand-off", summary: "Hand-off notes for the Codex runtime." },
    ],
    folderStatus: folderStatusFor(rootPath, ["Quarn", "Codex hand-off"], null),
    lastImportedAt: null as string | null,
    updatedAt: isoNow(),
  };
}

function foldReadiness(value: unknown): string {
  const text = String(value ?? "").toLowerCase();
  if (text.includes("recent")) return "sync_recent";
  if (text.includes("paired") || text.includes("connected")) return "paired";
  if (text.includes("pairing")) return "pairing";
  if (text.includes("error") || text.includes("failed") || text.includes("blocked")) return "sync_error";
  return "ready_to_pair";
}

export function normalisePreviewSyncState(stored: any, rootPath = "ORVEL_OS") {
  const defaults = previewSyncState(rootPath);
  if (!stored || typeof stored !== "object") return defaults;
  const contractId = stored.contractId;
  if (!stored.status || stored.status === unconfiguredSyncStatus || legacyContractIds.has(contractId) || !contractId) {
    return { ...defaults, ...stored, ...pickDefaults(defaults), domains: listOr(stored.domains, defaults.domains) };
  }
  return {
    ...defaults,
    ...stored,
    readiness: foldReadiness(stored.readiness),
    pairingStatus: foldReadiness(stored.pairingStatus),
    domains: listOr(stored.domains, defaults.domains),
    agentContexts: listOr(stored.agentContexts, defaults.agentContexts),
  };
}

function pickDefaults(defaults: ReturnType<typeof previewSyncState>) {
  return {
    contractId: defaults.contractId,
    companionRoute: defaults.companionRoute,
    status: defaults.status,
    readiness: defaults.readiness,
    pairingStatus: defaults.pairingStatus,
    syncMode: defaults.syncMode,
    syncSource: defaults.syncSource,
  };
}

function listOr<T>(value: unknown, fallback: T[]): T[] {
  return Array.isArray(value) && value.length > 0 ? (value as T[]) : fallback;
}

export function freshPreviewState(): PreviewState {
  const now = isoNow();
  return {
    rootPath: "ORVEL_OS",
    folders: {
      registry: "ORVEL_OS/registry",
      agents: "ORVEL_OS/agents",
      projects: "ORVEL_OS/projects",
      vault: "ORVEL_OS/vault",
      files: "ORVEL_OS/files",
      skills: "ORVEL_OS/skills",
      memory: "ORVEL_OS/memory",
      actions: "ORVEL_OS/actions",
      receipts: "ORVEL_OS/receipts",
      artwork: "ORVEL_OS/artwork",
      system: "ORVEL_OS/system",
    },
    account: signedOutAccount(),
    provider: unconfiguredProvider(),
    memoryVault: {
      id: "default",
      name: "ORVEL Local Vault",
      connector: "local_folder",
      rootPath: "ORVEL_OS/memory/vault",
      machineId: null,
      status: "ready",
      noteCount: 0,
      linkCount: 0,
      manifestPath: "ORVEL_OS/memory/context-manifest.json",
      lastSyncedAt: null,
    },
    memoryNotes: [],
    memoryLinks: [],
    agentSeats: defaultSeats(),
    toolCapabilities: defaultCapabilities(),
    toolExecutionReceipts: [],
    productivity: { calendars: [], events: [], todos: [], timeEntries: [] },
    ombrelSync: previewSyncState(),
    machines: [],
    agents: [],
    dashboards: [],
    projects: [],
    actions: [
      { id: "action-stack-health", name: "Check Stack Health", scope: "stack", target: "all machines", readOnly: true, risk: "low", confirmationRequired: true },
      { id: "action-machine-status", name: "Machine Status Check", scope: "machine", target: "selected machine", readOnly: true, risk: "low", confirmationRequired: true },
    ],
    receipts: [],
    identityDocuments: {
      quarn: { memoryId: "agent_doc:quarn", markdown: "# Quarn.md\n\nQuarn is the calm operator who keeps this desktop's work moving.\n", revision: 1 },
      user: { memoryId: "user_doc:operator", facts: [{ key: "preferred_name", value: "Operator", confidence: 0.99, source: "quarn" }], revision: 1 },
    },
    updatedAt: now,
  };
}

function noteWithDefaults(note: any) {
  const relativePath = note.relativePath ?? note.path ?? `${note.title ?? "note"}.md`;
  return {
    ...note,
    relativePath,
    hash: note.hash ?? previewNoteHash(String(note.content ?? note.title ?? "")),
    links: Array.isArray(note.links) ? note.links : [],
    tags: Array.isArray(note.tags) ? note.tags : [],
    backlinks: Array.isArray(note.backlinks) ? note.backlinks : [],
    attachments: Array.isArray(note.attachments) ? note.attachments : [],
  };
}

// A stored state is merged over a fresh one so older or partial states keep working.
export function mergeStoredState(stored: any): PreviewState {
  const fresh = freshPreviewState();
  if (!stored || typeof stored !== "object" || Array.isArray(stored)) return fresh;
  const merged: PreviewState = { ...fresh, ...stored };
  merged.account = { ...fresh.account, ...(stored.account ?? {}) };
  merged.provider = { ...fresh.provider, ...(stored.provider ?? {}) };
  merged.memoryVault = { ...fresh.memoryVault, ...(stored.memoryVault ?? {}) };
  if (!Array.isArray(stored.agentSeats) || stored.agentSeats.length === 0) merged.agentSeats = fresh.agentSeats;
  if (!Array.isArray(stored.toolCapabilities) || stored.toolCapabilities.length === 0) merged.toolCapabilities = fresh.toolCapabilities;
  merged.memoryNotes = Array.isArray(stored.memoryNotes) ? stored.memoryNotes.map(noteWithDefaults) : [];
  merged.machines = Array.isArray(stored.machines)
    ? stored.machines.map((machine: any) =>
        machine?.status === "mock checked" ? { ...machine, status: machine.sshHost ? "configured" : "needs host" } : machine,
      )
    : [];
  for (const key of ["agents", "dashboards", "projects", "receipts", "toolExecutionReceipts", "actions"]) {
    if (!Array.isArray(merged[key])) merged[key] = fresh[key];
  }
  merged.ombrelSync = normalisePreviewSyncState(stored.ombrelSync, merged.rootPath);
  return merged;
}
