import { invokeCommand, type InvokeFn } from "../bridge/commandBridge";

export interface BackgroundCompanionStatus {
  installedRuntime?: boolean;
  deviceScope?: string;
  closeToTray: boolean;
  launchAtLoginDesired: boolean;
  launchAtLoginEnabled: boolean | null;
  launchAtLoginState?: string;
  notificationsEnabled: boolean;
  windowVisible?: boolean;
  processMode?: string;
  trayStatus?: string;
  listenerStatus?: string;
  listenerDetail?: string;
  trustedDeviceCount?: number;
  pendingOutboundCount?: number;
  lastContinuityEventAt?: string | null;
  lastContinuitySignalAt?: string | null;
  lastNotificationAt?: string | null;
  startCount?: number;
  startedInBackground?: boolean;
  lastError?: string | null;
  updatedAt?: string;
}

export interface BackgroundCompanionSettingsInput {
  closeToTray: boolean;
  launchAtLogin: boolean;
  notificationsEnabled: boolean;
}

export function createBackgroundCommands(invoke: InvokeFn = invokeCommand) {
  return {
    readBackgroundCompanionStatus: () => invoke<BackgroundCompanionStatus>("read_background_companion_status"),
    updateBackgroundCompanionSettings: (input: BackgroundCompanionSettingsInput) =>
      invoke<BackgroundCompanionStatus>("update_background_companion_settings", { input }),
  };
}

export const backgroundCommands = createBackgroundCommands();
