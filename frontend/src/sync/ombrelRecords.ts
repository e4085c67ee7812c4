// The pairing and sync answers turned into complete records, so the views never test for missing fields.

export const pairingContractId = "orvel.os.ombrel.pairing.v1";
export const defaultCompanionRoute = "/android/sync-contract";
const frontendVersion = "0.2.7";

type Loose = Record<string, unknown>;

export function record(value: unknown): Loose {
  return value && typeof value === "object" && !Array.isArray(value) ? (value as Loose) : {};
}

export function text(value: unknown, fallback = ""): string {
  return typeof value === "string" && value.trim() ? value : fallback;
}

function optionalText(value: unknown): string | null {
  return typeof value === "string" && value.trim() ? value : null;
}

export function num(value: unknown, fallback = 0): number {
  return typeof value === "number" && Number.isFinite(value) ? value : fallback;
}

function records(value: unknown): Loose[] {
  return Array.isArray(value) ? value.filter((item) => item && typeof item === "object" && !Array.isArray(item)) : [];
}

function texts(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((item): item is string => typeof item === "string" && item.trim() !== "") : [];
}

function nowText(): string {
  return new Date().toISOString();
}

// The origin of a phone-reachable HTTPS address, or null for loopback, plain HTTP and anything unparsable.
export function publicHttpsOrigin(address: string): string | null {
  let url: URL;
  try {
    url = new URL(address.trim());
  } catch {
    return null;
  }
  if (url.protocol !== "https:") return null;
  const host = url.hostname.toLowerCase().replace(/^\[|\]$/g, "");
  if (!host || host === "localhost" || host.endsWith(".localhost") || host === "0.0.0.0" || host === "::" || host === "::1") return null;
  if (/^127\./.test(host)) return null;
  return url.origin;
}

export function readinessOf(value: unknown): string {
  const status = text(value, "ready_to_pair").trim().toLowerCase();
  if (status.includes("recent")) return "sync_recent";
  if (status === "paired" || status === "connected") return "paired";
  // The default itself holds "pair"; read literally it would turn every unknown state into "pairing".
  if (status === "ready_to_pair") return "ready_to_pair";
  if (status.includes("pair")) return "pairing";
  if (status.includes("error") || status.includes("blocked") || status.includes("failed")) return "sync_error";
  return "ready_to_pair";
}

export interface ServerTransport {
  kind: string;
  priority: number;
  baseUrl: string;
  tlsRequired: boolean;
}

export interface PairingServer {
  port: number;
  bindHost: string;
  serverUrl: string;
  localhostUrl: string;
  emulatorUrl: string;
  lanUrls: string[];
  allUrls: string[];
  transports: ServerTransport[];
  phoneReady: boolean;
  repair: string | null;
}

export function normaliseServer(value: unknown): PairingServer {
  const raw = record(value);
  return {
    port: num(raw.port),
    bindHost: text(raw.bindHost, "127.0.0.1"),
    serverUrl: text(raw.serverUrl),
    localhostUrl: text(raw.localhostUrl),
    emulatorUrl: text(raw.emulatorUrl),
    lanUrls: texts(raw.lanUrls),
    allUrls: texts(raw.allUrls),
    transports: records(raw.transports).map((transport) => ({
      kind: text(transport.kind, "unknown"),
      priority: num(transport.priority),
      baseUrl: text(transport.baseUrl),
      tlsRequired: transport.tlsRequired === true,
    })),
    phoneReady: raw.phoneReady === true,
    repair: optionalText(raw.repair),
  };
}

export interface PairedDevice {
  id: string;
  label: string;
  platform: string;
  status: string;
  pairedAt: string | null;
  lastSeenAt: string | null;
}

export function normaliseDevice(value: unknown): PairedDevice {
  const raw = record(value);
  return {
    id: text(raw.id, "ombrel-android"),
    label: text(raw.label, "Ombrel Android"),
    platform: text(raw.platform, "android"),
    status: text(raw.status, "paired"),
    pairedAt: optionalText(raw.pairedAt),
    lastSeenAt: optionalText(raw.lastSeenAt),
  };
}

export interface SyncRoutes {
  contract: string;
  pair: string;
  syncImport: string;
  syncState: string;
  events: string;
  upsert: string;
}

export interface PairingSession {
  sessionId: string;
  contract: string;
  contractVersion: number;
  status: string;
  setupCode: string;
  pairingUrl: string;
  serverUrl: string;
  localhostUrl: string;
  emulatorUrl: string;
  deviceId: string;
  deviceName: string;
  lanUrls: string[];
  allUrls: string[];
  syncRoutes: SyncRoutes;
  qrPayload: Loose;
  qrPayloadText: string;
  expiresAt: string;
  expiresAtEpochMs: number;
  createdAt: string;
  updatedAt: string;
}

// The text the phone scans: the setup code and the public server, nothing else.
export function qrTextOf(payload: Loose): string {
  const setupCode = text(payload.setupCode) || text(payload.code);
  const server = publicHttpsOrigin(text(payload.serverUrl));
  if (!setupCode || !server) return "";
  const query = new URLSearchParams();
  query.set("protocolId", text(payload.protocolId, pairingContractId));
  query.set("version", String(num(payload.version, 1)));
  query.set("messageType", text(payload.messageType, "bootstrap"));
  query.set("u", server);
  query.set("c", setupCode);
  return `ombrel://pair/orvel?${query.toString()}`;
}

export function normaliseSession(value: unknown): PairingSession {
  const raw = record(value);
  const routes = record(raw.syncRoutes);
  const syncRoutes: SyncRoutes = {
    contract: text(routes.contract, defaultCompanionRoute),
    pair: text(routes.pair, "/android/pair"),
    syncImport: text(routes.syncImport, "/android/sync/upsert"),
    syncState: text(routes.syncState, "/android/sync/state"),
    events: text(routes.events, "/android/sync/events"),
    upsert: text(routes.upsert, "/android/sync/upsert"),
  };
  const expiresAt = text(raw.expiresAt, nowText());
  const parsedExpiry = Date.parse(expiresAt);
  const session = {
    sessionId: text(raw.sessionId, "preview-session"),
    contract: text(raw.contract, pairingContractId),
    contractVersion: num(raw.contractVersion, 1),
    status: readinessOf(raw.status),
    setupCode: text(raw.setupCode),
    pairingUrl: text(raw.pairingUrl),
    serverUrl: text(raw.serverUrl),
    localhostUrl: text(raw.localhostUrl),
    emulatorUrl: text(raw.emulatorUrl),
    deviceId: text(raw.deviceId, "orvel-os-desktop"),
    deviceName: text(raw.deviceName, "ORVEL OS Desktop"),
    lanUrls: texts(raw.lanUrls),
    allUrls: texts(raw.allUrls),
    syncRoutes,
    expiresAt,
    expiresAtEpochMs: num(raw.expiresAtEpochMs, Number.isFinite(parsedExpiry) ? parsedExpiry : Date.now()),
    createdAt: text(raw.createdAt, nowText()),
    updatedAt: text(raw.updatedAt, nowText()),
  };
  const given = record(raw.qrPayload);
  const qrPayload = Object.keys(given).length > 0 ? given : builtPayload(session);
  return { ...session, qrPayload, qrPayloadText: text(raw.qrPayloadText) || qrTextOf(qrPayload) };
}

function builtPayload(session: Omit<PairingSession, "qrPayload" | "qrPayloadText">): Loose {
  const pair = session.syncRoutes.pair;
  return {
    contract: session.contract,
    contractVersion: session.contractVersion,
    setupCode: session.setupCode,
    code: session.setupCode,
    pairingUrl: session.pairingUrl,
    desktop: { deviceId: session.deviceId, name: session.deviceName, version: frontendVersion },
    serverUrl: session.serverUrl,
    expiresAtEpochMs: session.expiresAtEpochMs,
    pairing: {
      setupCode: session.setupCode,
      consumeEndpoint: pair,
      consumeUrl: `${session.serverUrl}${pair}`,
      pairingUrl: session.pairingUrl,
      pairingUrlTemplate: `${session.serverUrl}${pair}?setupCode={setupCode}`,
    },
    sync: { state: session.syncRoutes.syncState, events: session.syncRoutes.events, upsert: session.syncRoutes.upsert },
  };
}

export interface PairingState {
  session: PairingSession | null;
  server: PairingServer;
  pairingStatus: string;
  pairedDevices: PairedDevice[];
  updatedAt: string;
}

export function normalisePairingState(value: unknown): PairingState {
  const raw = record(value);
  const session = raw.session && typeof raw.session === "object" ? normaliseSession(raw.session) : null;
  return {
    session,
    server: normaliseServer(raw.server),
    pairingStatus: readinessOf(raw.pairingStatus),
    pairedDevices: records(raw.pairedDevices).map(normaliseDevice),
    updatedAt: text(raw.updatedAt, nowText()),
  };
}

export function previewPairingState(session: PairingSession | null = null): PairingState {
  return {
    session,
    server: { ...normaliseServer({ port: 1456 }), repair: "Install ORVEL OS to inspect and configure a secure pairing transport." },
    pairingStatus: session?.status === "pairing" ? "pairing" : "ready_to_pair",
    pairedDevices: [],
    updatedAt: nowText(),
  };
}

export interface TailscaleResult {
  outcome: string;
  changed: boolean;
  ready: boolean;
  message: string;
  diagnostics: string[];
  server: PairingServer;
}

export function normaliseTailscaleResult(value: unknown): TailscaleResult {
  const raw = record(value);
  return {
    outcome: text(raw.outcome, "transport_setup_unknown"),
    changed: raw.changed === true,
    ready: raw.ready === true,
    message: text(raw.message, "Transport setup did not return a diagnostic message."),
    diagnostics: texts(raw.diagnostics),
    server: normaliseServer(raw.server),
  };
}

export interface StreamGap {
  streamId: string;
  deviceId: string;
  status: string;
  missingFrom: number;
  missingThrough: number;
  requestedAt: string;
}

export interface SyncDomain {
  id: string;
  label: string;
  direction: string;
  status: string;
  description: string;
}

export interface MemorySummary {
  simpleStatus: string;
  nodeCount: number;
  eventCount: number;
  edgeCount: number;
  contextCardCount: number;
  importedRecordCount: number;
}

export interface AgentContext {
  id: string;
  name: string;
  role: string;
  runtimeKind: string;
  responsePersonality: string;
  profileStatus: string;
  runtimeStatus: string;
  contextStatus: string;
  redactionStatus: string;
  folderPath: string | null;
  source: string;
  notes: string[];
}

export interface FolderStatus {
  rootPath: string;
  codexReadyPath: string;
  status: string;
  exportedAt: string | null;
  itemCount: number;
  folders: { label: string; path: string; status: string }[];
  message: string;
}

export interface SyncSummary {
  enabled: boolean;
  bridgeBaseUrl: string | null;
  contractId: string;
  companionRoute: string;
  readiness: string;
  pairingStatus: string;
  syncMode: string;
  pairedDeviceName: string | null;
  lastSyncAt: string | null;
  lastImportedAt: string | null;
  syncSource: string;
  syncedConversationCount: number;
  syncedReceiptCount: number;
  advertisedStreamIds: string[];
  openGaps: StreamGap[];
  lastPeerErrorCode: string | null;
  lastPeerErrorMessage: string | null;
  lastPeerErrorAt: string | null;
  lastPeerErrorDeviceId: string | null;
  domains: SyncDomain[];
  memorySummary: MemorySummary;
  agentContexts: AgentContext[];
  folderStatus: FolderStatus | null;
  limitation: string;
  status: string;
  updatedAt: string;
}

function slug(value: string): string {
  return value.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "");
}

function runtimeKindOf(runtime: string): string {
  const lower = runtime.toLowerCase();
  if (lower.includes("orvel")) return "ORVEL";
  if (lower.includes("hermes")) return "Hermes";
  if (lower.includes("openclaw")) return "OpenClaw";
  if (lower.includes("agent zero")) return "Agent Zero";
  if (lower.includes("codex")) return "Codex";
  return "Custom";
}

function joinPath(root: string, ...parts: string[]): string {
  const separator = root.includes("\\") ? "\\" : "/";
  return [root.replace(/[\\/]+$/, ""), ...parts].join(separator);
}

function normaliseGaps(value: unknown): StreamGap[] {
  return records(value)
    .filter((gap) => text(gap.streamId) && text(gap.deviceId))
    .map((gap) => ({
      streamId: text(gap.streamId),
      deviceId: text(gap.deviceId),
      status: gap.status === "abandoned" ? "abandoned" : "requested",
      missingFrom: num(gap.missingFrom),
      missingThrough: num(gap.missingThrough),
      requestedAt: text(gap.requestedAt),
    }));
}

function normaliseFolderStatus(value: unknown): FolderStatus | null {
  const raw = record(value);
  const rootPath = text(raw.rootPath) || text(raw.root);
  if (!rootPath) return null;
  const folders = records(raw.folders).map((folder) => ({ label: text(folder.label, "Folder"), path: text(folder.path), status: text(folder.status, "ready") }));
  return {
    rootPath,
    codexReadyPath: text(raw.codexReadyPath, rootPath),
    status: text(raw.status, "preview_ready"),
    exportedAt: optionalText(raw.exportedAt),
    itemCount: num(raw.itemCount, folders.length),
    folders,
    message: text(raw.message, "Native ORVEL OS can write clean Ombrel context folders after export."),
  };
}

// A folder status from the export status alone, when the summary has none.
export function folderStatusFromExport(value: unknown, agents: AgentContext[]): FolderStatus | null {
  const raw = record(value);
  const receipt = record(raw.latestReceipt);
  const root = text(raw.exportRoot) || text(receipt.exportRoot);
  if (!root) return null;
  const exported = raw.exists === true || Object.keys(receipt).length > 0;
  const status = exported ? "exported" : "ready";
  const folders = agents.length
    ? agents.map((agent) => ({ label: agent.name, path: agent.folderPath ?? joinPath(root, "agents", slug(agent.name)), status }))
    : [
        { label: "Codex Handoff", path: joinPath(root, "agents", "codex-handoff"), status },
        { label: "ORVEL Node Memory", path: joinPath(root, "memory", "orvel-node"), status },
      ];
  const codex = folders.find((folder) => folder.label.toLowerCase().includes("codex")) ?? folders[0];
  return {
    rootPath: root.replace(/[\\/]+$/, ""),
    codexReadyPath: codex?.path ?? root,
    status: exported ? "exported" : "preview_ready",
    exportedAt: optionalText(raw.updatedAt) ?? optionalText(receipt.createdAt),
    itemCount: num(raw.fileCount, num(receipt.fileCount, folders.length)),
    folders,
    message: exported ? "Native ORVEL OS wrote clean Ombrel context folders for agent work." : "Native ORVEL OS can write clean Ombrel context folders after export.",
  };
}

function limitationFor(readiness: string): string {
  if (readiness === "sync_recent") return "Native ORVEL OS has recently imported Ombrel state through the paired desktop service.";
  if (readiness === "paired") return "Ombrel is paired. Waiting for the next sync payload from Android.";
  return "Use the QR setup payload to pair Ombrel with this ORVEL OS desktop.";
}

const legacyContracts = new Set(["ombrel.companion.android_sync.v1", "ombrel.desktop.continuation.v1"]);

// The core's summary may wrap its state in `state`; the gaps and advertised streams stay outside.
export function normaliseSummary(value: unknown): SyncSummary {
  const outer = record(value);
  const raw = Object.keys(record(outer.state)).length ? { ...record(outer.state), ...pick(outer, ["openGaps", "advertisedStreamIds"]) } : outer;
  const alreadySummary = ["memorySummary", "memoryDetails", "agentContexts", "folderStatus"].some((key) => key in raw);
  const devices = records(raw.pairedDevices);
  const readiness = readinessOf(raw.readiness ?? raw.pairingStatus);
  const contract = text(raw.contractId, pairingContractId);
  const route = text(raw.companionRoute, defaultCompanionRoute);
  const memory = record(raw.memorySummary);
  const nodeMemory = record(raw.orvelNodeMemory);
  const counts = {
    nodeCount: num(memory.nodeCount, records(nodeMemory.nodes).length),
    eventCount: num(memory.eventCount, records(nodeMemory.events).length),
    edgeCount: num(memory.edgeCount, records(nodeMemory.edges).length),
    contextCardCount: num(memory.contextCardCount, records(record(nodeMemory.detailed).contextCards).length),
  };
  const agents = records(raw.agentContexts ?? raw.importedAgents).map((agent): AgentContext => {
    const name = text(agent.name, "Imported agent");
    return {
      id: text(agent.id, `agent-${slug(text(agent.slug) || name)}`),
      name,
      role: text(agent.role, "Imported Ombrel agent"),
      runtimeKind: text(agent.runtimeKind) || runtimeKindOf(text(agent.runtime)),
      responsePersonality: text(agent.responsePersonality, "Safe response personality summary imported."),
      profileStatus: text(agent.profileStatus, "missing"),
      runtimeStatus: text(agent.runtimeStatus, "available"),
      contextStatus: text(agent.contextStatus, "preview_ready"),
      redactionStatus: text(agent.redactionStatus, "secrets_removed"),
      folderPath: optionalText(agent.folderPath),
      source: text(agent.source, "native"),
      notes: texts(agent.notes).length ? texts(agent.notes) : ["No imported context summary is available yet."],
    };
  });
  const syncMode = ["pull_only", "two_way_pending", "two_way"].includes(String(raw.syncMode)) || alreadySummary ? text(raw.syncMode, "not_paired") : "not_paired";
  const updatedAt = text(raw.updatedAt, nowText());
  return {
    enabled: typeof raw.enabled === "boolean" ? raw.enabled : alreadySummary,
    bridgeBaseUrl: optionalText(raw.bridgeBaseUrl),
    contractId: legacyContracts.has(contract) ? pairingContractId : contract,
    companionRoute: route === "/sync/state" ? defaultCompanionRoute : route,
    readiness,
    pairingStatus: readiness,
    syncMode,
    pairedDeviceName: optionalText(raw.pairedDeviceName) ?? (devices.length ? text(devices[0].label, "Ombrel Android device") : null),
    lastSyncAt: optionalText(raw.lastSyncAt),
    // A summary read again keeps its own answer, so normalising twice changes nothing.
    lastImportedAt: "lastImportedAt" in raw ? optionalText(raw.lastImportedAt) : (optionalText(raw.lastSyncAt) ?? (alreadySummary ? updatedAt : null)),
    syncSource: text(raw.syncSource, alreadySummary ? "imported" : "native"),
    syncedConversationCount: num(raw.syncedConversationCount),
    syncedReceiptCount: num(raw.syncedReceiptCount),
    advertisedStreamIds: texts(raw.advertisedStreamIds),
    openGaps: normaliseGaps(raw.openGaps),
    lastPeerErrorCode: optionalText(raw.lastPeerErrorCode),
    lastPeerErrorMessage: optionalText(raw.lastPeerErrorMessage),
    lastPeerErrorAt: optionalText(raw.lastPeerErrorAt),
    lastPeerErrorDeviceId: optionalText(raw.lastPeerErrorDeviceId),
    domains: records(raw.domains).map((domain) => {
      const label = text(domain.label, "Sync domain");
      return {
        id: text(domain.id, slug(label) || "domain"),
        label,
        direction: ["desktop_to_android", "two_way"].includes(String(domain.direction)) ? String(domain.direction) : "android_to_desktop",
        status: ["contract_ready", "pull_ready", "paired", "blocked"].includes(String(domain.status)) ? String(domain.status) : "planned",
        description: text(domain.description, "Ombrel sync domain."),
      };
    }),
    memorySummary: {
      simpleStatus: text(memory.simpleStatus) || text(nodeMemory.summaryMd),
      ...counts,
      importedRecordCount: num(memory.importedRecordCount, counts.nodeCount + counts.eventCount + counts.edgeCount + counts.contextCardCount),
    },
    agentContexts: agents,
    folderStatus: normaliseFolderStatus(raw.folderStatus),
    limitation: text(raw.limitation) || limitationFor(readiness),
    status: text(raw.status, alreadySummary ? "Ombrel sync state loaded." : "ORVEL OS is ready to pair with Ombrel from this desktop."),
    updatedAt,
  };
}

function pick(value: Loose, keys: string[]): Loose {
  return Object.fromEntries(keys.filter((key) => key in value).map((key) => [key, value[key]]));
}

export interface SyncNowResult {
  paired: boolean;
  attempted: boolean;
  peerAcknowledged: boolean;
  message: string;
  completedAt: string;
  sync: SyncSummary;
}

export function normaliseSyncNow(value: unknown): SyncNowResult {
  const raw = record(value);
  return {
    paired: raw.paired === true,
    attempted: raw.attempted === true,
    peerAcknowledged: raw.peerAcknowledged === true,
    message: text(raw.message, "The sync request returned no status."),
    completedAt: text(raw.completedAt, nowText()),
    sync: normaliseSummary(raw.summary),
  };
}
