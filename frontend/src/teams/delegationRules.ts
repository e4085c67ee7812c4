import type { TeamAgentSnapshot, TeamTaskExecutionRequest } from "../shell/commands/teamsCommands";
import type { WorkspaceRecord } from "../shell/workspace";
import { newUuid } from "../shell/primitives/uuid";
import { isExecutable, type Capability } from "../skills/teamRuntimeRows";
import { orchestratorFor, roleContract, type TeamPack } from "./capabilities";
import {
  delegationOf,
  isBusy,
  newestUpdatedAt,
  plural,
  type CapabilityIntake,
  type DelegationOutcomeEntry,
  type Outcome,
  type TeamDelegation,
  type TeamRecord,
  type TeamsDocument,
} from "./teamsModel";

export const busyOrNotConnectedText =
  "One or more Teams seats are busy or not connected to a proven execution adapter. Recheck the rows and try again.";

export interface DelegationTask {
  agentId: string;
  instruction: string;
  taskId?: string;
}

export function sshHostFor(capability: Capability, machines: readonly WorkspaceRecord[]): string | null {
  const machine = machines.find((entry) => entry.id === capability.hostId);
  const saved = typeof machine?.sshHost === "string" ? machine.sshHost.trim() : "";
  // A host surveyed from elsewhere than the saved machines still runs there, never here.
  return saved || capability.hostSshHost;
}

export function hostLabelFor(capability: Capability | undefined, sshHost: string | null): string {
  return capability?.hostLabel || sshHost || "This computer";
}

// One request per task; any seat that is missing, busy or not executable fails the whole batch.
export function buildRequests(
  team: TeamRecord,
  tasks: readonly DelegationTask[],
  capabilities: readonly Capability[],
  machines: readonly WorkspaceRecord[],
  workingDirectory: string,
): { requests: TeamTaskExecutionRequest[] } | { error: string } {
  const requests: TeamTaskExecutionRequest[] = [];
  for (const task of tasks) {
    const agent = team.agents.find((entry) => entry.agentId === task.agentId);
    const delegation = delegationOf(team, task.agentId);
    const capability = agent ? capabilities.find((entry) => entry.runtimeId === agent.runtimeId) : undefined;
    if (!agent || !delegation || !capability || !isExecutable(capability) || isBusy(delegation)) return { error: busyOrNotConnectedText };
    requests.push({
      teamId: team.teamId,
      agentId: agent.agentId,
      taskId: task.taskId || `task.${newUuid()}`,
      taskTitle: `${agent.role.title} task`,
      runtimeId: agent.runtimeId,
      runtimeKind: capability.runtimeKind,
      runtimeLabel: agent.runtimeLabel,
      modelId: agent.modelId,
      roleContract: agent.role,
      instruction: task.instruction.trim(),
      workingDirectory: workingDirectory.trim(),
      sshHost: sshHostFor(capability, machines),
    });
  }
  return { requests };
}

const failureTexts: readonly [readonly string[], string][] = [
  [["busy"], "One of the selected seats is already working. Wait for it to finish, then try again."],
  [["adapter", "runtime", "cli"], "A selected runtime could not start this task. Recheck its connection, then try again."],
  [["directory", "folder"], "The working directory could not be used. Check the path, then try again."],
];

export function dispatchFailureText(raw: string): string {
  const lower = raw.toLowerCase();
  for (const [words, message] of failureTexts) if (words.some((word) => lower.includes(word))) return message;
  return "We could not delegate this task. Review the technical details, then try again.";
}

// A pushed document wins when it is at least as new; the dispatch answer only when strictly newer.
export const adoptsProgress = (held: TeamsDocument, incoming: TeamsDocument) => newestUpdatedAt(incoming) >= newestUpdatedAt(held);
export const adoptsDispatchResult = (held: TeamsDocument, incoming: TeamsDocument) => newestUpdatedAt(incoming) > newestUpdatedAt(held);

// --- Agent performance record -------------------------------------------------------------

export interface PerformanceRecord {
  runs: number;
  known: number;
  successRate: string | null;
  averageWallTime: string | null;
  streak: number;
  unknown: number;
}

const oneDecimal = (value: number) => (Number.isInteger(value) ? String(value) : value.toFixed(1));

export function rateText(successes: number, known: number): string {
  return `${oneDecimal(Math.floor((successes * 1000) / known) / 10)}%`;
}

export function wallTimeText(ms: number): string {
  if (ms < 1000) return `${Math.floor(ms)} ms`;
  return `${oneDecimal(Math.floor(ms / 100) / 10)} s`;
}

export function performanceRecord(entries: readonly DelegationOutcomeEntry[], agentId: string): PerformanceRecord | null {
  const mine = entries.filter((entry) => entry.agentId === agentId);
  if (mine.length === 0) return null;
  const known = mine.filter((entry) => entry.outcome !== "UNKNOWN");
  const successes = known.filter((entry) => entry.outcome === "SUCCEEDED").length;
  const timed = mine.filter((entry) => typeof entry.wallTimeMs === "number" && Number.isFinite(entry.wallTimeMs));
  let streak = 0;
  for (let index = mine.length - 1; index >= 0 && mine[index].outcome === "SUCCEEDED"; index -= 1) streak += 1;
  return {
    runs: mine.length,
    known: known.length,
    successRate: known.length ? rateText(successes, known.length) : null,
    averageWallTime: timed.length ? wallTimeText(timed.reduce((sum, entry) => sum + (entry.wallTimeMs as number), 0) / timed.length) : null,
    streak,
    unknown: mine.length - known.length,
  };
}

export function unknownExcludedText(count: number): string {
  return `${plural(count, "unknown outcome", "unknown outcomes")} ${count === 1 ? "is" : "are"} excluded from the dispatch success rate.`;
}

// --- Board details ------------------------------------------------------------------------

export function elapsedText(delegation: TeamDelegation | undefined, now: number): string {
  const start = delegation?.startedAt ? Date.parse(delegation.startedAt) : NaN;
  if (!Number.isFinite(start)) return "00:00";
  const end = delegation?.finishedAt ? Date.parse(delegation.finishedAt) : now;
  const seconds = Math.max(0, Math.floor(((Number.isFinite(end) ? end : now) - start) / 1000));
  const pad = (value: number) => String(value).padStart(2, "0");
  return `${pad(Math.floor(seconds / 60))}:${pad(seconds % 60)}`;
}

export function stateLabel(delegation: TeamDelegation | undefined): string {
  if (!delegation) return "Idle";
  return delegation.state.charAt(0).toUpperCase() + delegation.state.slice(1);
}

// Absolute paths of either family may be opened; anything else is only copied.
export function isOpenableLocator(locator: string): boolean {
  return locator.startsWith("/") || /^[A-Za-z]:[\\/]/.test(locator) || locator.startsWith("\\\\");
}

// --- Teams from packs ---------------------------------------------------------------------

export const newTeamDetail = "Choose a ready seat and run one bounded task. ORVEL will accept only a typed snapshot with receipts.";

export function idleDelegation(agentId: string): TeamDelegation {
  return { taskId: `task.${newUuid()}`, agentId, title: "", state: "idle", assignedAt: null, startedAt: null, finishedAt: null, blockedReason: null };
}

export function teamFromPack(pack: TeamPack, capabilities: readonly Capability[], intake: CapabilityIntake | null, now: Date): TeamRecord {
  const at = now.toISOString();
  const agents = pack.seats.map((seat) => ({
    agentId: `agent.${newUuid()}`,
    name: seat.role.name,
    role: roleContract(seat.role),
    runtimeId: seat.runtimeId,
    runtimeLabel: seat.runtimeLabel,
    modelId: seat.modelId,
    modelLabel: seat.modelLabel,
  }));
  return {
    teamId: `team.${newUuid()}`,
    name: pack.name,
    packId: pack.packId,
    orchestrator: { identityId: "pellion", ...orchestratorFor(capabilities, intake) },
    agents,
    delegations: agents.map((agent) => idleDelegation(agent.agentId)),
    snapshots: [],
    execution: { connected: false, detail: newTeamDetail },
    proposal: null,
    synthesis: null,
    rooms: [],
    createdAt: at,
    updatedAt: at,
  };
}

// --- The browser preview's own batch --------------------------------------------------------

export function markRunning(team: TeamRecord, requests: readonly TeamTaskExecutionRequest[], now: Date): TeamRecord {
  const at = now.toISOString();
  const byAgent = new Map(requests.map((request) => [request.agentId, request]));
  const delegations = team.delegations.map((delegation): TeamDelegation => {
    const request = byAgent.get(delegation.agentId);
    if (!request) return delegation;
    return { ...delegation, taskId: request.taskId, title: request.instruction, state: "running", assignedAt: at, startedAt: at, finishedAt: null, blockedReason: null };
  });
  const count = requests.length;
  const detail = `${plural(count, "delegated task", "delegated tasks")} ${count === 1 ? "is" : "are"} running. A typed snapshot will verify the result.`;
  return { ...team, delegations, execution: { ...team.execution, detail }, updatedAt: at };
}

export type TaskResult = { request: TeamTaskExecutionRequest } & ({ snapshot: TeamAgentSnapshot } | { failure: string });

export function markFinished(team: TeamRecord, results: readonly TaskResult[], now: Date): TeamRecord {
  const at = now.toISOString();
  const byAgent = new Map(results.map((result) => [result.request.agentId, result]));
  const delegations = team.delegations.map((delegation): TeamDelegation => {
    const result = byAgent.get(delegation.agentId);
    if (!result) return delegation;
    return "snapshot" in result
      ? { ...delegation, state: "done", finishedAt: at, blockedReason: null }
      : { ...delegation, state: "blocked", finishedAt: at, blockedReason: result.failure };
  });
  const returned = results.flatMap((result) => ("snapshot" in result ? [result.snapshot] : []));
  const allSucceeded = returned.length === results.length;
  return {
    ...team,
    delegations,
    snapshots: [...returned, ...team.snapshots].slice(0, 200),
    execution: {
      connected: team.execution.connected || returned.length > 0,
      detail: allSucceeded
        ? "The delegated batch returned typed snapshots with runtime-supplied receipts."
        : "Some delegated work stopped without a verified snapshot. Review the blocked tasks before retrying.",
    },
    updatedAt: at,
  };
}

function outcomeOf(result: TaskResult): Outcome {
  if ("failure" in result) return "FAILED";
  if (result.snapshot.summary.status === "done") return "SUCCEEDED";
  if (result.snapshot.summary.status === "failed") return "FAILED";
  return "UNKNOWN";
}

function wallTime(delegation: TeamDelegation | undefined): number | null {
  const finish = delegation?.finishedAt ? Date.parse(delegation.finishedAt) : NaN;
  const start = Date.parse(delegation?.startedAt ?? delegation?.assignedAt ?? "");
  return Number.isFinite(finish) && Number.isFinite(start) ? finish - start : null;
}

export function outcomeEntries(ledger: readonly DelegationOutcomeEntry[], team: TeamRecord, results: readonly TaskResult[]): DelegationOutcomeEntry[] {
  return results.map((result) => {
    const { request } = result;
    const delegation = delegationOf(team, request.agentId);
    const snapshot = "snapshot" in result ? result.snapshot : null;
    return {
      schemaVersion: 1,
      entryId: `outcome.${newUuid()}`,
      teamId: request.teamId,
      agentId: request.agentId,
      roleId: request.roleContract?.roleId ?? "",
      runtimeId: request.runtimeId,
      runtimeKind: request.runtimeKind,
      modelId: request.modelId,
      taskId: request.taskId,
      taskTitle: request.taskTitle,
      outcome: outcomeOf(result),
      assignedAt: delegation?.assignedAt ?? null,
      startedAt: delegation?.startedAt ?? null,
      finishedAt: delegation?.finishedAt ?? null,
      wallTimeMs: wallTime(delegation),
      retryCount: ledger.filter((entry) => entry.teamId === request.teamId && entry.agentId === request.agentId && entry.taskId === request.taskId).length,
      blockedReason: delegation?.blockedReason ?? null,
      snapshotId: snapshot?.snapshotId ?? null,
      receiptCount: snapshot?.receipts.length ?? 0,
    };
  });
}
