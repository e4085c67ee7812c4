import { invokeCommand, type InvokeFn } from "../bridge/commandBridge";

// Nodes, edges, counters and the latest injection trace, as the memory page reads them.
export type MemoryGraphSnapshot = Record<string, unknown>;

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
    suppressMemoryProfileFact: (key: string) => invoke<MemoryGraphSnapshot>("suppress_memory_profile_fact", { request: { key, reason: "user_suppressed" } }),
    restoreMemoryProfileFact: (key: string) => invoke<MemoryGraphSnapshot>("restore_memory_profile_fact", { request: { key, reason: "user_restored" } }),
    exportMemoryNodeBackup: (path: string, appVersion: string) => invoke<MemoryBackupExport>("export_memory_node_backup", { path, appVersion }),
    importMemoryNodeBackup: (path: string) => invoke<MemoryBackupImport>("import_memory_node_backup", { path }),
  };
}

export const memoryCommands = createMemoryCommands();
