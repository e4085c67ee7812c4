import type { MemoryGraphEdgeRecord, MemoryGraphNodeRecord } from "../memory/memoryDisplay";
import { humanizeLabel } from "../shell/primitives/labels";
import { isFullyCovered, joinNames, readyConsumers, type ProviderCoverage } from "../providers/providerCoverage";
import type { WorkspaceSnapshot } from "../shell/workspace";
import { providerNames } from "../providers/providerRules";
import { normaliseSummary } from "../sync/ombrelRecords";
import { quarnStoreRepairLabel } from "../pellion/presence/quarnStoreRefusal";
import { pairingEvident, syncStatusLabel } from "../sync/syncRules";

export interface MemoryPicture {
  nodes: MemoryGraphNodeRecord[];
  edges: (MemoryGraphEdgeRecord & Record<string, unknown>)[];
}


// The sync summary's node memory as the graph canvas reads it.
export function memoryPicture(snapshot: WorkspaceSnapshot): MemoryPicture {
  const raw = snapshot.ombrelSync;
  if (!raw || typeof raw !== "object" || !Object.keys(raw).length) return { nodes: [], edges: [] };
  const summary = normaliseSummary(raw);
  const details = summary.memoryDetails;
  const known = new Set(details.nodes.map((node) => node.id));
  const edges = details.edges.filter((edge) => known.has(edge.fromId) && known.has(edge.toId));
  const joined = new Map<string, Set<string>>();
  const join = (a: string, b: string) => {
    if (!joined.has(a)) joined.set(a, new Set());
    joined.get(a)!.add(b);
  };
  for (const edge of edges) {
    join(edge.fromId, edge.toId);
    join(edge.toId, edge.fromId);
  }
  const nodes = details.nodes.map((node) => ({
    nodeId: node.id,
    nodeType: node.kind,
    label: node.label,
    summary: node.summary,
    provenance: node.source,
    confidence: node.confidence,
    updatedAt: node.updatedAt,
    connectedItems: [...(joined.get(node.id) ?? [])],
    advancedMetadata: { source: node.source },
    suppressed: false,
  }));
  return {
    nodes,
    edges: edges.map((edge) => ({
      edgeId: edge.id,
      edgeType: edge.relation,
      fromNodeId: edge.fromId,
      toNodeId: edge.toId,
      payload: { evidence: edge.evidence, source: edge.source },
      createdAt: summary.updatedAt,
      updatedAt: summary.updatedAt,
      schemaVersion: 1,
    })),
  };
}

export interface HomeStatus {
  ombrel: string;
  ombrelReady: boolean;
  core: string;
  coreReady: boolean;
}

// `coverage`: what Quarn and the lanes would run on, once read; ORVEL Core is "ready" only when
// each of its consumers would run.
export function homeStatus(snapshot: WorkspaceSnapshot, coverage?: ProviderCoverage | null): HomeStatus {
  const raw = snapshot.ombrelSync;
  const summary = raw && typeof raw === "object" && Object.keys(raw).length ? normaliseSummary(raw) : null;
  const paired = pairingEvident(summary);
  const ombrel = `Ombrel ${paired ? (summary?.pairedDeviceName ?? "paired") : syncStatusLabel(summary?.pairingStatus ?? "ready_to_pair")}`;
  const coreReady = snapshot.provider?.assistantAvailable === true;
  const provider = (snapshot.provider?.provider ?? "").trim();
  // The catalogue's own names are already written for people.
  const shown = (providerNames as readonly string[]).includes(provider) ? provider : humanizeLabel(provider);
  // A store that needs repair is not a provider that is missing.
  if (coverage?.quarnStoreNeedsRepair) return { ombrel, ombrelReady: paired, core: quarnStoreRepairLabel, coreReady: false };
  if (coverage !== undefined) {
    const ready = coverage ? readyConsumers(coverage) : [];
    const covered = coverage !== null && isFullyCovered(coverage);
    const core = covered
      ? `ORVEL Core ready${provider ? ` · ${shown}` : ""}`
      : coverage === null
        ? coreReady
          ? "Checking ORVEL Core…"
          : "ORVEL Core provider required"
        : ready.length > 0
          ? `ORVEL Core ready for ${joinNames(ready)}`
          : "ORVEL Core provider required";
    return { ombrel, ombrelReady: paired, core, coreReady: covered };
  }
  const core = coreReady ? `ORVEL Core ready${provider ? ` · ${shown}` : ""}` : "ORVEL Core provider required";
  return { ombrel, ombrelReady: paired, core, coreReady };
}
