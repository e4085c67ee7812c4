import { invokeCommand, type InvokeFn } from "../bridge/commandBridge";
import type { WorkspaceSnapshot } from "../workspace";

// Signing in and out live with the workspace commands; this holds the rest of the account's calls.
export function createAccountCommands(invoke: InvokeFn = invokeCommand) {
  return {
    reconnectAccount: () => invoke<WorkspaceSnapshot>("reconnect_account"),
  };
}

export const accountCommands = createAccountCommands();
