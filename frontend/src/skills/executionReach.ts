// What a Pellion turn or an agent command can reach on the machine it runs on, in the words the screens show.
import { dispatchReadings, type DispatchControl, type DispatchTarget } from "../pellion/dispatchAuthority";
import type { RuntimeSelection } from "../pellion/presenceStore";
import type { TeamsDispatchAuthority } from "../shell/commands/teamsCommands";

export const providerTurnReachText =
  "Pellion answers through the connected provider API. That turn starts no program on this computer and reaches no file or command here.";

export function commandLineTurnReachText(runtimeLabel: string): string {
  return `Pellion runs ${runtimeLabel} on this computer for orchestrator turns, with the reach of the account that started ORVEL.`;
}

// Runtimes whose turns start a program on this computer rather than calling a provider.
export const commandLineRuntimeIds: ReadonlySet<string> = new Set(["claude-code", "codex", "grok-cli", "hermes"]);

export function pellionDispatchTarget(selection: Pick<RuntimeSelection, "runtimeId" | "runtimeLabel">, hostLabel = "This computer"): DispatchTarget | null {
  if (!commandLineRuntimeIds.has(selection.runtimeId)) return null;
  return { runtimeKind: `pellion:${selection.runtimeId}`, runtimeLabel: selection.runtimeLabel, hostLabel, sshHost: null };
}

export type ExecutionSummary =
  | { kind: "provider" }
  | { kind: "cli"; runtimeKind: string; runtimeLabel: string; determined: boolean; disabledControls: DispatchControl[] };

export function executionSummary(selection: Pick<RuntimeSelection, "runtimeId" | "runtimeLabel">, authorities: readonly TeamsDispatchAuthority[]): ExecutionSummary {
  const target = pellionDispatchTarget(selection);
  if (!target) return { kind: "provider" };
  const runtime = dispatchReadings([target], [...authorities])[0].runtimes[0];
  return { kind: "cli", runtimeKind: target.runtimeKind, runtimeLabel: target.runtimeLabel, determined: runtime.determined, disabledControls: runtime.disabledControls };
}

export function executionReachText(summary: ExecutionSummary): string {
  return summary.kind === "provider" ? providerTurnReachText : commandLineTurnReachText(summary.runtimeLabel);
}

// The agent message command runs on the machine it is configured for.
export function agentMessageTarget(machine: { name?: string | null; sshHost?: string | null }): DispatchTarget {
  const sshHost = machine.sshHost?.trim() || null;
  return {
    runtimeKind: "agent:message",
    runtimeLabel: "Configured message command",
    hostLabel: sshHost ? machine.name?.trim() || sshHost : "This computer",
    sshHost,
  };
}
