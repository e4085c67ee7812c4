import { invokeCommand, type InvokeFn } from "../bridge/commandBridge";

// Nodes, edges, counters and the latest injection trace, as the memory page reads them.
export type MemoryGraphSnapshot = Record<string, unknown>;

// One page of the core's search over every memory record the graph would show.
export interface MemoryQueryRequest {
  query: string;
  memoryClass: string;
  profileFactsOnly?: boolean;
  order?: "newest" | "best";
  offset?: number;
  limit?: number;
  sectionLimit?: number;
}

export interface MemoryBackupExport {
  counts: { nodeCount: number; edgeCount: number; sensitiveSkippedCount: number };
}

export interface MemoryBackupImport {
  nodesAdded: number;
  nodesUpdated: number;
  nodesSkipped: number;
  edgesAdded: number;
  edgesUpdated: number;
  sensitiveSkippedCount: number;
}

export function createMemoryCommands(invoke: InvokeFn = invokeCommand) {
  return {
    readMemoryNodeGraph: () => invoke<MemoryGraphSnapshot>("read_memory_node_graph"),
    queryMemoryRecords: (request: MemoryQueryRequest) => invoke<Record<string, unknown>>("query_memory_records", { request }),
    suppressMemoryProfileFact: (key: string) => invoke<MemoryGraphSnapshot>("suppress_memory_profile_fact", { request: { key, reason: "user_suppressed" } }),
    restoreMemoryProfileFact: (key: string) => invoke<MemoryGraphSnapshot>("restore_memory_profile_fact", { request: { key, reason: "user_restored" } }),
    exportMemoryNodeBackup: (path: string, appVersion: string) => invoke<MemoryBackupExport>("export_memory_node_backup", { path, appVersion }),
    importMemoryNodeBackup: (path: string) => invoke<MemoryBackupImport>("import_memory_node_backup", { path }),
  };
}

export const memoryCommands = createMemoryCommands();
