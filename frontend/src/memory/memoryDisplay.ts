// How memory data reaches the screen: masked, cut to size, classified and filtered.
import { formatDate } from "../shell/primitives/dateFormat";

export interface MemoryGraphNodeRecord {
  nodeId: string;
  label: string;
  nodeType: string;
  summary: string;
  provenance: string;
  confidence: string;
  updatedAt: string;
  suppressed: boolean;
  connectedItems: string[];
  advancedMetadata: unknown;
}

export interface MemoryGraphEdgeRecord {
  edgeId: string;
  fromNodeId: string;
  toNodeId: string;
}

export interface MemoryNodeCountsView {
  nodeCount: number;
  edgeCount: number;
  eventCount: number;
  embeddingCount: number;
  pendingCognitionCount: number;
  suppressedFactCount: number;
}

export interface MemoryInjectionTraceView {
  injectedIntoNativePrompt?: boolean;
  currentRequestLabel?: string;
  selectedFactIds?: string[];
  selectedFactKeys?: string[];
  selectedReasons?: string[];
  rejectedCandidateIds?: string[];
  rejectionReasons?: string[];
  providerComputeStatus?: string;
  selectorVersion?: string;
  finalCardCharCount?: number;
}

export interface MemoryGraphView {
  nodes: MemoryGraphNodeRecord[];
  edges: MemoryGraphEdgeRecord[];
  counts: Partial<MemoryNodeCountsView>;
  latestInjectionTrace: MemoryInjectionTraceView | null;
}

export type MemoryClass = "all" | "projects" | "agents" | "docs" | "tasks" | "decisions" | "preferences" | "events";
export type MemoryDomain = Exclude<MemoryClass, "all">;

export const memoryClasses: readonly { id: MemoryClass; chip: string; subtitle: string }[] = [
  { id: "all", chip: "All", subtitle: "All local memory" },
  { id: "projects", chip: "Projects", subtitle: "Projects, repositories, and builds" },
  { id: "agents", chip: "Agents", subtitle: "Agents, runtimes, and tools" },
  { id: "docs", chip: "Docs", subtitle: "Documents, files, and proof" },
  { id: "tasks", chip: "Tasks", subtitle: "Tasks, goals, and blockers" },
  { id: "decisions", chip: "Decisions", subtitle: "Durable decisions" },
  { id: "preferences", chip: "Preferences", subtitle: "Profile and workflow preferences" },
  { id: "events", chip: "Events", subtitle: "Recent operational memory" },
];

export const memoryDomains: readonly MemoryDomain[] = ["projects", "agents", "docs", "tasks", "decisions", "preferences", "events"];

export interface SourceMessageRef {
  conversationId: string;
  messageId: string;
}

const secretAssignment =
  /\b(password|secret|(?:api|private)[_-]?key|(?:access|refresh|oauth)[_-]?token)(\s*[:=]\s*)[^\s,;]+/gi;
const bearerToken = /\bBearer\s+[A-Za-z0-9._~+/=-]+/gi;
const openAiKey = /sk-(?:proj-)?[A-Za-z0-9_-]{8,}/g;
const urlSecret = /([?&](?:token|signature|sig|key|code)=)[^&\s#]*/gi;
const longMixedWord = /[A-Za-z0-9+_=-]{24,}/g;

// Masks secret-looking text and keeps it within the budget, so no secret that reached memory is painted.
export function redactForDisplay(value: unknown, budget = 240): string {
  if (typeof value !== "string") return "";
  const masked = value
    .replace(secretAssignment, (_match, name: string, separator: string) => `${name}${separator}[REDACTED]`)
    .replace(bearerToken, "Bearer [REDACTED]")
    .replace(openAiKey, "[REDACTED]")
    .replace(urlSecret, (_match, name: string) => `${name}[REDACTED_URL]`)
    .replace(longMixedWord, (word) => (/[a-z]/.test(word) && /[A-Z]/.test(word) && /[0-9]/.test(word) ? "[REDACTED]" : word))
    .replace(/\s+/g, " ")
    .trim();
  if (masked.length <= budget) return masked;
  let piece = masked.slice(0, Math.max(0, budget - 1));
  const lastSpace = piece.lastIndexOf(" ");
  if (lastSpace > budget * 0.6) piece = piece.slice(0, lastSpace);
  return `${piece.trimEnd()}…`;
}

export function safeMemoryId(value: unknown): string | null {
  if (typeof value !== "string") return null;
  const trimmed = value.trim();
  return /^[A-Za-z0-9._-]{1,160}$/.test(trimmed) ? trimmed : null;
}

export function formatMemoryDate(value: unknown, now = new Date()): string {
  const time = typeof value === "string" ? Date.parse(value) : NaN;
  if (!Number.isFinite(time)) return "Unknown";
  const date = new Date(time);
  const options: Intl.DateTimeFormatOptions = { month: "short", day: "numeric" };
  if (date.getFullYear() !== now.getFullYear()) options.year = "numeric";
  return formatDate(date, options);
}

export function freshnessLabel(value: unknown, now = Date.now()): string {
  const time = typeof value === "string" ? Date.parse(value) : NaN;
  if (!Number.isFinite(time)) return "Unknown";
  const days = Math.max(0, now - time) / 86_400_000;
  if (days <= 30) return "Current";
  if (days <= 90) return "Aging";
  return "Stale";
}

function metadataObject(metadata: unknown): Record<string, unknown> | null {
  return metadata && typeof metadata === "object" && !Array.isArray(metadata) ? (metadata as Record<string, unknown>) : null;
}

export function sourceMessageRefs(metadata: unknown): SourceMessageRef[] {
  const object = metadataObject(metadata);
  if (!object) return [];
  const refs: SourceMessageRef[] = [];
  const add = (conversationId: string, messageId: string) => {
    if (!refs.some((ref) => ref.conversationId === conversationId && ref.messageId === messageId)) refs.push({ conversationId, messageId });
  };
  const conversationId = safeMemoryId(object.sourceConversationId);
  const messageId = safeMemoryId(object.sourceMessageId);
  if (conversationId && messageId) add(conversationId, messageId);
  const list = Array.isArray(object.sourceMessages) ? object.sourceMessages : Array.isArray(object.evidenceRefs) ? object.evidenceRefs : [];
  for (const entry of list) {
    if (typeof entry !== "string") continue;
    const match = /^conversation:([A-Za-z0-9._-]+):message:([A-Za-z0-9._-]+)$/.exec(entry.trim());
    if (match) add(match[1], match[2]);
  }
  return refs;
}

export function contradictionLines(metadata: unknown): string[] {
  const object = metadataObject(metadata);
  if (!object || !Array.isArray(object.contradictions)) return [];
  return object.contradictions
    .map((entry) => redactForDisplay(entry, 140))
    .filter((line) => line.length > 0)
    .slice(0, 4);
}

const classByType: Record<string, MemoryDomain> = {
  project: "projects", repo: "projects", build: "projects",
  agent: "agents", runtime: "agents", tool: "agents", toolrun: "agents",
  document: "docs", doc: "docs", file: "docs", referenceasset: "docs", proof: "docs",
  task: "tasks", workorder: "tasks", goal: "tasks", problem: "tasks", blocker: "tasks", checklist: "tasks", bug: "tasks",
  decision: "decisions",
  preference: "preferences", profilefact: "preferences", fact: "preferences",
};

export function classifyMemoryNode(nodeType: unknown): MemoryDomain {
  const key = String(nodeType ?? "").toLowerCase().replace(/_/g, "");
  return classByType[key] ?? "events";
}

export function filterMemoryNodes<T extends Pick<MemoryGraphNodeRecord, "label" | "nodeType" | "summary" | "provenance" | "connectedItems" | "updatedAt">>(
  nodes: readonly T[],
  filter: MemoryClass,
  query: string,
): T[] {
  const needle = query.trim().toLowerCase();
  const matches = nodes.filter((node) => {
    if (filter !== "all" && classifyMemoryNode(node.nodeType) !== filter) return false;
    if (!needle) return true;
    const fields = [node.label, node.nodeType, node.summary, node.provenance, ...(Array.isArray(node.connectedItems) ? node.connectedItems : [])];
    return fields.some((field) => String(field ?? "").toLowerCase().includes(needle));
  });
  return matches.sort((a, b) => {
    const timeA = String(a.updatedAt ?? "");
    const timeB = String(b.updatedAt ?? "");
    if (timeA !== timeB) return timeA > timeB ? -1 : 1;
    const labelA = String(a.label ?? "");
    const labelB = String(b.label ?? "");
    return labelA < labelB ? -1 : labelA > labelB ? 1 : 0;
  });
}

export function isProfileFact(node: Pick<MemoryGraphNodeRecord, "nodeId" | "nodeType">): boolean {
  return String(node.nodeType ?? "").toLowerCase().replace(/_/g, "") === "profilefact" || String(node.nodeId ?? "").startsWith("profile_fact:");
}

export function profileFactKey(node: Pick<MemoryGraphNodeRecord, "nodeId" | "advancedMetadata">): string | null {
  const metadata = metadataObject(node.advancedMetadata);
  const fromMetadata = metadata ? safeMemoryId(metadata.key) : null;
  if (fromMetadata) return fromMetadata;
  const id = String(node.nodeId ?? "");
  return id.startsWith("profile_fact:") ? safeMemoryId(id.slice("profile_fact:".length)) : null;
}

function textOf(value: unknown): string {
  return typeof value === "string" ? value : value === null || value === undefined ? "" : String(value);
}

function textList(value: unknown): string[] {
  return Array.isArray(value) ? value.map(textOf) : [];
}

function readNode(raw: unknown): MemoryGraphNodeRecord {
  const node = metadataObject(raw) ?? {};
  return {
    nodeId: textOf(node.nodeId),
    label: textOf(node.label),
    nodeType: textOf(node.nodeType),
    summary: textOf(node.summary),
    provenance: textOf(node.provenance),
    confidence: textOf(node.confidence),
    updatedAt: textOf(node.updatedAt),
    suppressed: node.suppressed === true,
    connectedItems: textList(node.connectedItems),
    advancedMetadata: node.advancedMetadata ?? null,
  };
}

function readNodes(value: unknown): MemoryGraphNodeRecord[] {
  return (Array.isArray(value) ? value : []).map(readNode);
}

function wholeNumber(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) && value >= 0 ? Math.floor(value) : 0;
}

// Reads the snapshot loosely: a missing or malformed field becomes its empty form.
export function readMemoryGraphView(value: unknown): MemoryGraphView {
  const object = metadataObject(value) ?? {};
  const nodes = readNodes(object.nodes);
  const edges = (Array.isArray(object.edges) ? object.edges : []).map((raw) => {
    const edge = metadataObject(raw) ?? {};
    return { edgeId: textOf(edge.edgeId), fromNodeId: textOf(edge.fromNodeId), toNodeId: textOf(edge.toNodeId) };
  });
  const counts = (metadataObject(object.counts) ?? {}) as Partial<MemoryNodeCountsView>;
  const trace = metadataObject(object.latestInjectionTrace) as MemoryInjectionTraceView | null;
  return { nodes, edges, counts, latestInjectionTrace: trace };
}

export interface MemoryQuerySection {
  memoryClass: MemoryDomain;
  total: number;
  nodes: MemoryGraphNodeRecord[];
}

// A page of the core's memory search, with the true counts of everything it matched.
export interface MemoryQueryPage {
  nodes: MemoryGraphNodeRecord[];
  total: number;
  nextOffset: number | null;
  classCounts: Record<MemoryDomain, number>;
  profileFactCount: number;
  sections: MemoryQuerySection[];
  // Records still wait for their search rows (after an upgrade): the page holds only those indexed.
  indexRebuilding: boolean;
}

export function readMemoryQueryPage(value: unknown): MemoryQueryPage {
  const object = metadataObject(value) ?? {};
  const counts = metadataObject(object.classCounts) ?? {};
  const classCounts = Object.fromEntries(memoryDomains.map((domain) => [domain, wholeNumber(counts[domain])])) as Record<MemoryDomain, number>;
  const sections = (Array.isArray(object.sections) ? object.sections : [])
    .map((raw) => metadataObject(raw) ?? {})
    .filter((section) => memoryDomains.includes(section.memoryClass as MemoryDomain))
    .map((section) => ({ memoryClass: section.memoryClass as MemoryDomain, total: wholeNumber(section.total), nodes: readNodes(section.nodes) }));
  return {
    nodes: readNodes(object.nodes),
    total: wholeNumber(object.total),
    nextOffset: typeof object.nextOffset === "number" ? object.nextOffset : null,
    classCounts,
    profileFactCount: wholeNumber(object.profileFactCount),
    sections,
    indexRebuilding: object.indexRebuilding === true,
  };
}

// The number of records of the class (every class for "all") that the search matched.
export function matchingCount(page: MemoryQueryPage, filter: MemoryClass): number {
  return filter === "all" ? memoryDomains.reduce((sum, domain) => sum + page.classCounts[domain], 0) : page.classCounts[filter];
}
