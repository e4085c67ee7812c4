import type { MemoryGraphEdgeRecord, MemoryGraphNodeRecord } from "../memory/memoryDisplay";
import { humanizeLabel } from "../shell/primitives/labels";
import type { WorkspaceSnapshot } from "../shell/workspace";
import { providerNames } from "../providers/providerRules";
import { normaliseSummary } from "../sync/ombrelRecords";
import { pairingEvident, syncStatusLabel } from "../sync/syncRules";

export interface MemoryPicture {
  nodes: MemoryGraphNodeRecord[];
  edges: (MemoryGraphEdgeRecord & Record<string, unknown>)[];
}

const record = (value: unknown): Record<string, unknown> => (value && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : {});
const records = (value: unknown): Record<string, unknown>[] => (Array.isArray(value) ? value.map(record) : []);
const text = (value: unknown) => (typeof value === "string" ? value : typeof value === "number" ? String(value) : "");

function syncState(snapshot: WorkspaceSnapshot): Record<string, unknown> {
  const outer = record(snapshot.ombrelSync);
  const inner = record(outer.state);
  return Object.keys(inner).length ? inner : outer;
}

// The sync summary's memory details as the graph canvas reads them.
export function memoryPicture(snapshot: WorkspaceSnapshot): MemoryPicture {
  const state = syncState(snapshot);
  const details = record(state.memoryDetails);
  const updatedAt = text(state.updatedAt);
  const rawNodes = records(details.nodes).filter((node) => text(node.id));
  const rawEdges = records(details.edges).filter((edge) => text(edge.from) && text(edge.to));
  const joined = new Map<string, Set<string>>();
  const join = (a: string, b: string) => {
    if (!joined.has(a)) joined.set(a, new Set());
    joined.get(a)!.add(b);
  };
  for (const edge of rawEdges) {
    join(text(edge.from), text(edge.to));
    join(text(edge.to), text(edge.from));
  }
  const nodes = rawNodes.map((node) => ({
    nodeId: text(node.id),
    nodeType: text(node.kind),
    label: text(node.label),
    summary: text(node.summary),
    provenance: text(node.source),
    confidence: text(node.confidence),
    updatedAt: text(node.updatedAt),
    connectedItems: [...(joined.get(text(node.id)) ?? [])],
    advancedMetadata: { source: text(node.source) },
    suppressed: false,
  }));
  const edges = rawEdges.map((edge) => ({
    edgeId: text(edge.id),
    edgeType: text(edge.relation),
    fromNodeId: text(edge.from),
    toNodeId: text(edge.to),
    payload: { evidence: text(edge.evidence), source: text(edge.source) },
    createdAt: updatedAt,
    updatedAt,
    schemaVersion: 1,
  }));
  return { nodes, edges };
}

export interface HomeStatus {
  ombrel: string;
  ombrelReady: boolean;
  core: string;
  coreReady: boolean;
}

export function homeStatus(snapshot: WorkspaceSnapshot): HomeStatus {
  const raw = snapshot.ombrelSync;
  const summary = raw && typeof raw === "object" && Object.keys(raw).length ? normaliseSummary(raw) : null;
  const paired = pairingEvident(summary);
  const ombrel = `Ombrel ${paired ? (summary?.pairedDeviceName ?? "paired") : syncStatusLabel(summary?.pairingStatus ?? "ready_to_pair")}`;
  const coreReady = snapshot.provider?.assistantAvailable === true;
  const provider = (snapshot.provider?.provider ?? "").trim();
  // The catalogue's own names are already written for people.
  const shown = (providerNames as readonly string[]).includes(provider) ? provider : humanizeLabel(provider);
  const core = coreReady ? `ORVEL Core ready${provider ? ` · ${shown}` : ""}` : "ORVEL Core provider required";
  return { ombrel, ombrelReady: paired, core, coreReady };
}
