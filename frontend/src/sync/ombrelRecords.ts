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
  highlights: string[];
  nodeCount: number;
  eventCount: number;
  edgeCount: number;
  contextCardCount: number;
  importedRecordCount: number;
}

export interface MemoryNode {
  id: string;
  label: string;
  kind: string;
  summary: string;
  source: string;
  confidence: string;
  updatedAt: string;
}

export interface MemoryEvent {
  id: string;
  title: string;
  actor: string;
  occurredAt: string;
  summary: string;
  source: string;
}

// `from` and `to` are what a person reads; the ids stay beside them for the graph.
export interface MemoryEdge {
  id: string;
  from: string;
  to: string;
  fromId: string;
  toId: string;
  relation: string;
  evidence: string;
  source: string;
}

export interface ContextCard {
  id: string;
  title: string;
  role: string;
  body: string;
  tags: string[];
  redaction: string;
  source: string;
}

export interface ImportedRecord {
  id: string;
  title: string;
  type: string;
  sourcePath: string | null;
  updatedAt: string | null;
  status: string;
}

export interface MemoryDetails {
  nodes: MemoryNode[];
  events: MemoryEvent[];
  edges: MemoryEdge[];
  contextCards: ContextCard[];
  importedRecords: ImportedRecord[];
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
  updatedAt: string;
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
  desktopRole: string;
  memoryDetails: MemoryDetails;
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
  return buildFolderStatus(exportAtHand(value, []), agents);
}

function limitationFor(readiness: string): string {
  if (readiness === "sync_recent") return "Native ORVEL OS has recently imported Ombrel state through the paired desktop service.";
  if (readiness === "paired") return "Ombrel is paired. Waiting for the next sync payload from Android.";
  return "Use the QR setup payload to pair Ombrel with this ORVEL OS desktop.";
}

const legacyContracts = new Set(["ombrel.companion.android_sync.v1", "ombrel.desktop.continuation.v1"]);

export const desktopRole = "ORVEL OS is the desktop continuation surface for Ombrel mobile context.";
const nativeSource = "native Ombrel sync";

function nodeKind(value: unknown): string {
  const kind = text(value);
  return ["agent", "project", "conversation", "device", "receipt"].includes(kind) ? kind : "memory";
}

function normaliseNode(raw: Loose, now: string): MemoryNode {
  const label = text(raw.label, "Imported memory node");
  const metadata = record(raw.metadata);
  return {
    id: text(raw.id, `node-${slug(text(raw.label)) || "memory"}`),
    label,
    kind: nodeKind(raw.kind),
    summary: text(metadata.summary, text(raw.summary, "Imported ORVEL Node memory record.")),
    source: text(metadata.source, text(raw.source, nativeSource)),
    confidence: "native",
    updatedAt: text(raw.updatedAt, now),
  };
}

function normaliseEvent(raw: Loose, now: string): MemoryEvent {
  const metadata = record(raw.metadata);
  return {
    id: text(raw.id, `event-${slug(text(raw.title)) || "memory-event"}`),
    title: text(raw.title, text(raw.label, "ORVEL Node event")),
    actor: text(metadata.actor, text(raw.actor, "Ombrel sync")),
    occurredAt: text(raw.occurredAt, text(raw.at, now)),
    summary: text(raw.bodyMd, text(raw.summary, "Imported Ombrel memory event.")),
    source: text(metadata.source, text(raw.source, nativeSource)),
  };
}

function normaliseEdge(raw: Loose, nodes: MemoryNode[]): MemoryEdge {
  const metadata = record(raw.metadata);
  // An edge normalised before keeps its ids beside the names it shows.
  const normalised = typeof raw.fromId === "string" || typeof raw.toId === "string";
  const fromId = text(raw.sourceId, text(raw.fromId, text(raw.from)));
  const toId = text(raw.targetId, text(raw.toId, text(raw.to)));
  const labelOf = (id: string, fallback: string) => nodes.find((node) => node.id === id)?.label ?? (id || fallback);
  return {
    id: text(raw.id, `edge-${slug(fromId)}-${slug(toId)}`),
    from: text(metadata.from) || (normalised ? text(raw.from) : "") || labelOf(fromId, "source"),
    to: text(metadata.to) || (normalised ? text(raw.to) : "") || labelOf(toId, "target"),
    fromId,
    toId,
    relation: text(raw.relation, "related"),
    evidence: text(metadata.evidence, text(raw.evidence, "Imported Ombrel relation.")),
    source: text(metadata.source, text(raw.source, nativeSource)),
  };
}

function normaliseCard(raw: Loose, position: number): ContextCard {
  const redaction = text(raw.redaction);
  return {
    id: text(raw.id, `context-${position + 1}`),
    title: text(raw.title, "Context card"),
    role: text(raw.role, "Context"),
    body: text(raw.body, "Imported Ombrel context card."),
    tags: texts(raw.tags),
    redaction: ["none", "sensitive_removed"].includes(redaction) ? redaction : "safe_summary",
    source: text(raw.source, nativeSource),
  };
}

function defaultCards(agentCount: number, summaryTime: string): ContextCard[] {
  return [
    {
      id: "context-desktop-continuation",
      title: "Desktop continuation",
      role: "Architecture",
      body: "ORVEL OS presents Ombrel context on the desktop while live sync remains gated by pairing.",
      tags: ["orvel", "ombrel", "sync", "safe_summary"],
      redaction: "safe_summary",
      source: nativeSource,
    },
    {
      id: "context-agent-export",
      title: "Agent context export",
      role: "Codex handoff",
      body: agentCount > 0 ? `${agentCount} imported agent context records can be exported to clean local folders.` : "Imported agent context records will appear here after Android sync or preview import.",
      tags: ["agents", "export", "safe_summary"],
      redaction: "safe_summary",
      source: `native ${summaryTime}`,
    },
  ];
}

interface ExportAtHand {
  root: string | null;
  exported: boolean;
  receipt: Loose | null;
  status: Loose | null;
}

// The latest export: the export status when one is at hand, else the newest receipt of the sync state.
function exportAtHand(exportStatus: unknown, receipts: Loose[]): ExportAtHand {
  const status = Object.keys(record(exportStatus)).length ? record(exportStatus) : null;
  const latest = status && Object.keys(record(status.latestReceipt)).length ? record(status.latestReceipt) : null;
  const receipt = status ? latest : (receipts[0] ?? null);
  const root = (status ? optionalText(status.exportRoot) : null) ?? (receipt ? optionalText(receipt.exportRoot) : null);
  return { root, exported: status?.exists === true || receipt !== null, receipt, status };
}

function deriveAgentContext(agent: Loose, hand: ExportAtHand): AgentContext {
  const name = text(agent.name, "Imported agent");
  const agentSlug = slug(text(agent.slug) || name);
  const runtimeKind = runtimeKindOf(text(agent.runtime));
  const personality = text(agent.personalityMd)
    .split(/\r?\n/)
    .map((line) => line.replace(/^\s*#+\s*/, "").trim())
    .find(Boolean);
  const context = text(agent.contextMd)
    .split(/\r?\n/)
    .map((line) => line.trim())
    .find(Boolean);
  return {
    id: text(agent.id, `agent-${agentSlug}`),
    name,
    role: text(agent.role, "Imported Ombrel agent"),
    runtimeKind,
    responsePersonality: personality ?? "Safe response personality summary imported.",
    profileStatus: Object.keys(record(agent.profile)).length ? "imported" : "missing",
    runtimeStatus: runtimeKind === "Codex" && !hand.exported ? "needs_pairing" : "available",
    contextStatus: hand.exported ? "exported" : "preview_ready",
    redactionStatus: "secrets_removed",
    folderPath: hand.root ? joinPath(hand.root, "agents", agentSlug) : null,
    source: "native",
    updatedAt: text(agent.updatedAt, nowText()),
    notes: [context ?? "No imported context summary is available yet."],
  };
}

function buildFolderStatus(hand: ExportAtHand, agents: AgentContext[]): FolderStatus | null {
  const root = hand.root?.replace(/[\\/]+$/, "");
  if (!root) return null;
  const status = hand.exported ? "exported" : "ready";
  const folders = agents.length
    ? agents.map((agent) => ({ label: agent.name, path: agent.folderPath ?? joinPath(root, "agents", slug(agent.name)), status }))
    : [
        { label: "Codex Handoff", path: joinPath(root, "agents", "codex-handoff"), status },
        { label: "ORVEL Node Memory", path: joinPath(root, "memory", "orvel-node"), status },
      ];
  const codex = folders.find((folder) => folder.label.toLowerCase().includes("codex")) ?? folders[0];
  return {
    rootPath: root,
    codexReadyPath: codex?.path ?? root,
    status: hand.exported ? "exported" : "preview_ready",
    exportedAt: (hand.status ? optionalText(hand.status.updatedAt) : null) ?? (hand.receipt ? optionalText(hand.receipt.createdAt) : null),
    itemCount: hand.status && typeof hand.status.fileCount === "number" ? num(hand.status.fileCount) : hand.receipt && typeof hand.receipt.fileCount === "number" ? num(hand.receipt.fileCount) : folders.length,
    folders,
    message: hand.exported ? "Native ORVEL OS wrote clean Ombrel context folders for agent work." : "Native ORVEL OS can write clean Ombrel context folders after export.",
  };
}

// The node memory of the core's sync state as the desktop's records, with the imported agents and the latest export.
function nodeMemoryDetails(nodeMemory: Loose, agents: Loose[], hand: ExportAtHand, summaryTime: string): MemoryDetails {
  const now = nowText();
  const nodes = records(nodeMemory.nodes).map((node) => normaliseNode(node, now));
  const events = records(nodeMemory.events).map((event) => normaliseEvent(event, now));
  const edges = records(nodeMemory.edges).map((edge) => normaliseEdge(edge, nodes));
  const givenCards = records(record(nodeMemory.detailed).contextCards).map(normaliseCard);
  const contextCards = givenCards.length ? givenCards : defaultCards(agents.length, summaryTime);
  const importedRecords: ImportedRecord[] = [
    ...nodes.map((node) => ({ id: `record-${node.id}`, title: node.label, type: "node", sourcePath: "native://ombrel/memory/nodes", updatedAt: node.updatedAt, status: "indexed" })),
    ...events.map((event) => ({ id: `record-${event.id}`, title: event.title, type: "event", sourcePath: "native://ombrel/memory/events", updatedAt: event.occurredAt, status: "indexed" })),
    ...edges.map((edge) => ({ id: `record-${edge.id}`, title: `${edge.from} -> ${edge.to}`, type: "edge", sourcePath: "native://ombrel/memory/edges", updatedAt: summaryTime, status: "indexed" })),
    ...contextCards.map((card) => ({ id: `record-${card.id}`, title: card.title, type: "context", sourcePath: "native://ombrel/memory/context-cards", updatedAt: summaryTime, status: "indexed" })),
    ...agents.map((agent) => ({
      id: `record-${text(agent.id) || slug(text(agent.name)) || "agent"}`,
      title: text(agent.name, "Imported agent context"),
      type: "context",
      sourcePath: "native://ombrel/agents/context",
      updatedAt: optionalText(agent.updatedAt),
      status: "indexed",
    })),
  ];
  if (hand.receipt)
    importedRecords.push({ id: "record-latest-export", title: "Latest Ombrel context folder export", type: "receipt", sourcePath: optionalText(hand.receipt.exportRoot), updatedAt: optionalText(hand.receipt.createdAt), status: "indexed" });
  return { nodes, events, edges, contextCards, importedRecords };
}

function countsOf(details: MemoryDetails) {
  return {
    nodeCount: details.nodes.length,
    eventCount: details.events.length,
    edgeCount: details.edges.length,
    contextCardCount: details.contextCards.length,
    importedRecordCount: details.importedRecords.length,
  };
}

function highlightsOf(summaryMd: string): string[] {
  const pieces = summaryMd
    .split(/[.\r\n]+/)
    .map((piece) => piece.trim())
    .filter(Boolean)
    .slice(0, 3);
  return pieces.length ? pieces : ["Pair Android for live sync or import a preview payload for desktop review."];
}

const placeholderRecord: ImportedRecord = { id: "native-sync-placeholder", title: "Ombrel sync contract", type: "context", sourcePath: null, updatedAt: null, status: "indexed" };

// Details a summary already carries, kept with every record complete.
function givenDetails(value: unknown): MemoryDetails {
  const raw = record(value);
  const now = nowText();
  const nodes = records(raw.nodes).map((node) => normaliseNode(node, now));
  const importedRecords = records(raw.importedRecords ?? raw.records).map((item) => ({
    id: text(item.id, "record"),
    title: text(item.title, "Imported record"),
    type: text(item.type, "context"),
    sourcePath: optionalText(item.sourcePath) ?? optionalText(item.path),
    updatedAt: optionalText(item.updatedAt),
    status: text(item.status, "indexed"),
  }));
  return {
    nodes,
    events: records(raw.events).map((event) => normaliseEvent(event, now)),
    edges: records(raw.edges).map((edge) => normaliseEdge(edge, nodes)),
    contextCards: records(raw.contextCards).map(normaliseCard),
    importedRecords,
  };
}

function takenAgentContext(agent: Loose): AgentContext {
  const name = text(agent.name, text(agent.agent, "Imported agent"));
  const notes = texts(agent.notes);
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
    updatedAt: text(agent.updatedAt, nowText()),
    notes: notes.length ? notes : [text(agent.summary, "No imported context summary is available yet.")],
  };
}

// The core's summary may wrap its state in `state`; the gaps and advertised streams stay outside.
// An export status, when the caller has one, decides the agent folders and the folder status.
export function normaliseSummary(value: unknown, exportStatus?: unknown): SyncSummary {
  const outer = record(value);
  const raw = Object.keys(record(outer.state)).length ? { ...record(outer.state), ...pick(outer, ["openGaps", "advertisedStreamIds"]) } : outer;
  const alreadySummary = ["memorySummary", "memoryDetails", "agentContexts", "folderStatus"].some((key) => key in raw);
  const devices = records(raw.pairedDevices);
  const readiness = readinessOf(raw.readiness ?? raw.pairingStatus);
  const contract = text(raw.contractId, pairingContractId);
  const route = text(raw.companionRoute, defaultCompanionRoute);
  const updatedAt = text(raw.updatedAt, nowText());
  const hand = exportAtHand(exportStatus, records(raw.exportReceipts));

  let memoryDetails: MemoryDetails;
  let memorySummary: MemorySummary;
  let agentContexts: AgentContext[];
  let folderStatus: FolderStatus | null;
  if (alreadySummary) {
    memoryDetails = "memoryDetails" in raw ? givenDetails(raw.memoryDetails) : { nodes: [], events: [], edges: [], contextCards: [], importedRecords: [placeholderRecord] };
    agentContexts = records(raw.agentContexts).map(takenAgentContext);
    const given = record(raw.memorySummary);
    const counts = countsOf(memoryDetails);
    const cardBodies = memoryDetails.contextCards.map((card) => card.body.trim()).filter(Boolean).slice(0, 3);
    memorySummary = Object.keys(given).length
      ? {
          simpleStatus: text(given.simpleStatus) || text(given.summaryMd) || (counts.importedRecordCount ? "Imported Ombrel memory records are indexed for review." : "No imported memory summary loaded."),
          highlights: texts(given.highlights).length ? texts(given.highlights) : cardBodies,
          nodeCount: num(given.nodeCount, counts.nodeCount),
          eventCount: num(given.eventCount, counts.eventCount),
          edgeCount: num(given.edgeCount, counts.edgeCount),
          contextCardCount: num(given.contextCardCount, counts.contextCardCount),
          importedRecordCount: num(given.importedRecordCount, counts.importedRecordCount),
        }
      : {
          simpleStatus: counts.importedRecordCount ? "Imported Ombrel memory records are indexed for review." : "No imported memory summary loaded.",
          highlights: cardBodies,
          ...counts,
        };
    folderStatus = (hand.status ? buildFolderStatus(hand, agentContexts) : null) ?? normaliseFolderStatus(raw.folderStatus);
  } else {
    const agents = records(raw.importedAgents);
    const nodeMemory = record(raw.orvelNodeMemory);
    agentContexts = agents.map((agent) => deriveAgentContext(agent, hand));
    memoryDetails = nodeMemoryDetails(nodeMemory, agents, hand, updatedAt);
    const summaryMd = text(nodeMemory.summaryMd);
    memorySummary = {
      simpleStatus: summaryMd || "No imported ORVEL Node memory summary is available yet.",
      highlights: highlightsOf(summaryMd),
      ...countsOf(memoryDetails),
    };
    folderStatus = buildFolderStatus(hand, agentContexts);
  }

  const syncMode = ["pull_only", "two_way_pending", "two_way"].includes(String(raw.syncMode)) || alreadySummary ? text(raw.syncMode, "not_paired") : "not_paired";
  return {
    enabled: typeof raw.enabled === "boolean" ? raw.enabled : alreadySummary,
    bridgeBaseUrl: optionalText(raw.bridgeBaseUrl),
    contractId: legacyContracts.has(contract) ? pairingContractId : contract,
    companionRoute: route === "/sync/state" ? defaultCompanionRoute : route,
    readiness,
    pairingStatus: readiness,
    desktopRole,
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
    memoryDetails,
    memorySummary,
    agentContexts,
    folderStatus,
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
