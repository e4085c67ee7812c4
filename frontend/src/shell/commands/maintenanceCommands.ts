import { invokeCommand, type InvokeFn } from "../bridge/commandBridge";
import { createSystemCommands } from "../bridge/systemCommands";

export interface UpdatePackage {
  url?: string;
  sha256?: string;
  size?: number | string;
  sizeBytes?: number;
  fileName?: string;
  package?: string;
}

export interface UpdateManifest extends UpdatePackage {
  version: string;
  platform?: string;
  platforms?: Record<string, UpdatePackage>;
}

export interface UpdateInstallResult {
  // Begins with "current" when nothing was installed.
  status: string;
  version?: string;
  sha256?: string;
}

export interface StartFreshAppInput {
  confirm: string;
  clearQuarn: boolean;
  clearMemory: boolean;
}

export interface StartFreshCleared {
  scope: string;
  rowCount: number;
}

export interface StartFreshResult {
  receiptId: string;
  backupPath: string;
  backupSha256: string;
  sqliteIntegrity: string;
  cleared: StartFreshCleared[];
}

export interface WipeEverythingInput {
  confirm: string;
}

export interface WipeEverythingResult {
  backupPath: string;
}

type SystemWrappers = Pick<ReturnType<typeof createSystemCommands>, "startFreshApp" | "wipeEverything">;

// Start fresh and wipe everything go through the window and system wrappers, which fail at once in a browser.
export function createMaintenanceCommands(invoke: InvokeFn = invokeCommand, system: SystemWrappers = createSystemCommands(invoke)) {
  return {
    checkUpdateManifest: (url: string) => invoke<UpdateManifest>("check_update_manifest", { url }),
    installUpdateFromManifest: (url: string) => invoke<UpdateInstallResult>("install_update_from_manifest", { url }),
    startFreshApp: (input: StartFreshAppInput) => system.startFreshApp({ ...input }) as Promise<StartFreshResult>,
    wipeEverything: (input: WipeEverythingInput) => system.wipeEverything({ ...input }) as Promise<WipeEverythingResult>,
  };
}

export const maintenanceCommands = createMaintenanceCommands();
