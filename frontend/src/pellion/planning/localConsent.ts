import { ensureDispatchAcknowledged, type DispatchTarget } from "../dispatchAuthority";
import { isCommandLineRuntime, pellionRuntimeLabel, pellionRuntimes } from "../presence/runtimeCatalogue";
import { pellionPresence, type RuntimeSelection } from "../presenceStore";
import type { ChatMessage } from "./chatMessage";

// The core's refusal of a native turn that would start a coding CLI on a computer nobody acknowledged.
export const localConsentRefusalText =
  "Pellion would start a coding CLI on this computer for this turn, running with the reach of the account that started ORVEL, and you have not acknowledged this machine yet. Open Teams, read what a run started here is allowed to do, and acknowledge this computer once. We ask once per machine and never ask again.";

export function isLocalConsentRefusal(message: ChatMessage): boolean {
  return message.role === "assistant" && !message.pending && message.text.trim() === localConsentRefusalText;
}

// The runtime the turn was meant for; a selection moved back to the provider since names every CLI.
export function planningTurnTargets(selection: RuntimeSelection): DispatchTarget[] {
  const target = (runtimeId: string, runtimeLabel: string): DispatchTarget => ({ runtimeKind: `pellion:${runtimeId}`, runtimeLabel, hostLabel: "This computer", sshHost: null });
  if (isCommandLineRuntime(selection.runtimeId)) return [target(selection.runtimeId, pellionRuntimeLabel(selection.runtimeId))];
  return pellionRuntimes.map((runtime) => target(runtime.id, runtime.label));
}

// Opens the dispatch-authority sheet for this computer; true once it is acknowledged (now or before).
export function acknowledgeThisComputerForPlanning(acknowledge: typeof ensureDispatchAcknowledged = ensureDispatchAcknowledged): Promise<boolean> {
  return acknowledge(planningTurnTargets(pellionPresence.getRuntimeSelection()));
}
