import { workspaceCommands, type WorkspaceRepairStatus } from "../shell/commands/workspaceCommands";

// The start-up status's message when a start stopped before the workspace was ready.
export const repairModeMessage = "ORVEL OS entered non-destructive repair mode; the workspace was not migrated.";

export function isRepairMode(status: unknown): status is WorkspaceRepairStatus {
  if (!status || typeof status !== "object") return false;
  const { message, details } = status as Partial<WorkspaceRepairStatus>;
  return message === repairModeMessage && Array.isArray(details) && details.every((detail) => typeof detail === "string");
}

// After a failed start-up call: the start-up status when the start stopped in repair mode,
// else null (the call's own failure is then what the page shows).
export async function readRepairMode(readStatus: () => Promise<unknown> = workspaceCommands.readWorkspaceRepairStatus): Promise<WorkspaceRepairStatus | null> {
  try {
    const status = await readStatus();
    return isRepairMode(status) ? status : null;
  } catch {
    return null;
  }
}

// The first detail says why the start stopped; the core adds after it, only when a restore
// or the kept copy is what stops it, the folder, each copy with when it was taken and what it
// holds against the workspace now, and what else the user can do.
export function repairReason(status: WorkspaceRepairStatus): { reason: string | null; restore: string[] } {
  const [reason = null, ...restore] = status.details;
  return { reason, restore };
}

// What a start that ended ready said beside its status (a wipe it carried out, say), for the
// first screen to show; null when it said nothing, or did not end ready.
export async function readStartNotice(readStatus: () => Promise<unknown> = workspaceCommands.readWorkspaceRepairStatus): Promise<string | null> {
  try {
    const status = (await readStatus()) as Partial<WorkspaceRepairStatus> | null;
    if (!status || status.required !== false || !Array.isArray(status.details)) return null;
    const said = status.details.filter((detail): detail is string => typeof detail === "string" && detail !== "");
    return said.length > 0 ? said.join(" ") : null;
  } catch {
    return null;
  }
}
