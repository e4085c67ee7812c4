import { invokeCommand, type InvokeFn } from "../bridge/commandBridge";
import type { WorkspaceSnapshot } from "../workspace";

export interface OmbrelConversationCount {
  unreadCount?: number;
}

export interface WorkspaceRepairStatus {
  required: boolean;
  message: string;
  details: string[];
}

export function createWorkspaceCommands(invoke: InvokeFn = invokeCommand) {
  return {
    bootstrapWorkspace: () => invoke<WorkspaceSnapshot>("bootstrap_workspace"),
    resetBrowserPreview: () => invoke<WorkspaceSnapshot>("reset_browser_preview"),
    signInAccount: (handle: string, password: string) => invoke<WorkspaceSnapshot>("sign_in_account", { input: { handle, password } }),
    signOutAccount: () => invoke<WorkspaceSnapshot>("sign_out_account"),
    readOmbrelMessagesSnapshot: () => invoke<{ conversations?: OmbrelConversationCount[] }>("read_ombrel_messages_snapshot"),
    readWorkspaceRepairStatus: () => invoke<WorkspaceRepairStatus>("read_workspace_repair_status"),
    applyWindowChrome: (captionColor: string, textColor: string) => invoke("apply_window_chrome", { captionColor, textColor }),
  };
}

export const workspaceCommands = createWorkspaceCommands();
