import { errorText } from "../../shell/bridge/commandBridge";
import { workspaceCommands } from "../../shell/commands/workspaceCommands";

// The Quarn store refuses to open when a protected row fails its check, and a
// value read from it then fails closed. Neither is the provider's fault.
const storeRefusalPrefixes = [
  "Quarn v4 row ",
  "Quarn field authentication failed closed",
  "Quarn account-bound crypto migration state is incomplete",
];

// The start-up status says this, word for word, when the start stopped for the store.
export const quarnStoreRepairText =
  "The Quarn conversations store needs repair because some of its saved data does not open: restore the workspace from a backup, then start ORVEL OS again.";

// The same, where a status row has room for a few words only.
export const quarnStoreRepairLabel = "Quarn conversations store needs repair";

export function isQuarnStoreRefusal(rejection: unknown): boolean {
  const text = errorText(rejection);
  return storeRefusalPrefixes.some((prefix) => text.startsWith(prefix));
}

// A Quarn call that failed: the store's own refusal, or a start that stopped for
// the store before Quarn's state existed (its calls then fail as unavailable).
export async function failedForQuarnStore(rejection: unknown, readStatus = workspaceCommands.readWorkspaceRepairStatus): Promise<boolean> {
  if (isQuarnStoreRefusal(rejection)) return true;
  try {
    const status = await readStatus();
    return status?.required === true && Array.isArray(status.details) && status.details.includes(quarnStoreRepairText);
  } catch {
    return false;
  }
}
