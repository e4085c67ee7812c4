import { invokeCommand, type InvokeFn } from "../shell/bridge/commandBridge";
import { isInShell } from "../shell/bridge/ipc";
import { createOmbrelSyncCommands } from "../shell/commands/ombrelSyncCommands";
import { createWorkspaceCommands } from "../shell/commands/workspaceCommands";
import type { WorkspaceSnapshot } from "../shell/workspace";
import {
  folderStatusFromExport,
  normalisePairingState,
  normaliseSession,
  normaliseSummary,
  normaliseSyncNow,
  normaliseTailscaleResult,
  previewPairingState,
  type FolderStatus,
  type PairingSession,
  type PairingState,
  type SyncNowResult,
  type SyncSummary,
  type TailscaleResult,
} from "./ombrelRecords";

// Desktop-only operations fail at once in a plain browser, without calling anything.
function desktopOnly<T>(operation: string, inShell: () => boolean, run: () => Promise<T>): Promise<T> {
  if (!inShell()) return Promise.reject(`${operation} requires the installed ORVEL OS desktop app.`);
  return run();
}

function requiredId(value: string, message: string): string {
  const id = value.trim();
  if (!id) throw message;
  return id;
}

export function createOmbrelClient(invoke: InvokeFn = invokeCommand, inShell: () => boolean = isInShell) {
  const raw = createOmbrelSyncCommands(invoke);
  const workspace = createWorkspaceCommands(invoke);
  const readSummary = async (): Promise<SyncSummary> => normaliseSummary(await raw.readOmbrelSyncStateSummary());
  return {
    createPairingSession: (): Promise<PairingSession> =>
      desktopOnly("Pairing session creation", inShell, async () => normaliseSession(await raw.createOmbrelPairingSession())),
    readPairingState: async (): Promise<PairingState> => (inShell() ? normalisePairingState(await raw.readOmbrelPairingSession()) : previewPairingState()),
    refreshPairingSession: (): Promise<PairingSession> =>
      desktopOnly("Pairing session refresh", inShell, async () => normaliseSession(await raw.refreshOmbrelPairingSession())),
    configureTailscaleServe: (): Promise<TailscaleResult> =>
      desktopOnly("Tailscale Serve setup", inShell, async () => normaliseTailscaleResult(await raw.configureOmbrelTailscaleServe())),
    clearPeerError: (): Promise<SyncSummary> =>
      desktopOnly("Clearing the recorded phone error", inShell, async () => {
        await raw.clearOmbrelPeerError();
        return readSummary();
      }),
    readSummary,
    syncNow: (): Promise<SyncNowResult> => desktopOnly("One-tap Ombrel sync", inShell, async () => normaliseSyncNow(await raw.triggerOmbrelSyncNow())),
    repairStream: (streamId: string, confirm: string) =>
      desktopOnly("Sync repair", inShell, () => raw.resetOmbrelContinuityStreamBaseline(streamId, confirm)),
    removePhone: async (deviceId: string) => {
      const id = requiredId(deviceId, "Choose a paired phone to remove.");
      return desktopOnly("Removing a paired phone", inShell, () => raw.revokeOmbrelTrustedDevice(id));
    },
    pairMember: async (memberId: string) => {
      const id = requiredId(memberId, "Choose a team member to pair.");
      return desktopOnly("Member pairing", inShell, () => raw.pairOmbrelMember(id));
    },
    unpairMember: async (memberId: string) => {
      const id = requiredId(memberId, "Choose a team member to unpair.");
      return desktopOnly("Member unpairing", inShell, () => raw.unpairOmbrelMember(id));
    },
    forceRepair: (deviceId: string, confirm: string) => desktopOnly("Force re-pair", inShell, () => raw.forceRepairOmbrelPairing(deviceId, confirm)),
    // The export answers its status; the page takes the workspace read after it.
    exportAgentContexts: async (): Promise<WorkspaceSnapshot> => {
      if (!inShell()) {
        await invoke("export_agent_context_folders");
        return workspace.bootstrapWorkspace();
      }
      const status = await raw.exportOmbrelAgentContextFolders();
      const snapshot = await workspace.bootstrapWorkspace();
      return { ...snapshot, ombrelSync: normaliseSummary(snapshot.ombrelSync, status) };
    },
    readFolderStatus: async (): Promise<FolderStatus | null> => {
      if (!inShell()) return normaliseSummary({ folderStatus: await invoke("read_agent_context_export_status") }).folderStatus;
      const [status, summary] = await Promise.all([raw.readOmbrelExportStatus(), raw.readOmbrelSyncStateSummary()]);
      const derived = normaliseSummary(summary, status);
      return derived.folderStatus ?? folderStatusFromExport(status, derived.agentContexts);
    },
  };
}

export type OmbrelClient = ReturnType<typeof createOmbrelClient>;
export const ombrelClient = createOmbrelClient();
