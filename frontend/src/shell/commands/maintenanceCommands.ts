import { invokeCommand, type InvokeFn } from "../bridge/commandBridge";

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

// Start fresh and wipe everything stay with the window and system wrappers: they fail at once in a browser.
export function createMaintenanceCommands(invoke: InvokeFn = invokeCommand) {
  return {
    checkUpdateManifest: (url: string) => invoke<UpdateManifest>("check_update_manifest", { url }),
    installUpdateFromManifest: (url: string) => invoke<UpdateInstallResult>("install_update_from_manifest", { url }),
  };
}

export const maintenanceCommands = createMaintenanceCommands();
