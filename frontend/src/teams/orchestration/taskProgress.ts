// Where a referenced task stands, for the synthesis batch and for judgment rooms, and the synthesis itself.
import type { TeamAgentSnapshot } from "../../shell/commands/teamsCommands";
import { cutToSize } from "../../shell/primitives/characters";
import type { TeamRecord, TeamSynthesis, TeamTaskRef } from "../teamsModel";

export const noSnapshotText = "This seat returned no typed snapshot.";
export const reassignedText = "This seat was given other work before it returned a position.";
export const noSynthesisReason = "No selected seat returned a typed snapshot, so Pellion did not create a synthesis.";
export const nothingDispatchedText = "The reviewed assignments did not dispatch, so Pellion has nothing to synthesize.";
export const waitingForSnapshotsText = "Pellion dispatched the reviewed assignments and is waiting for typed snapshots.";
export const writingSynthesisText = "Every seat has answered. Pellion is writing the synthesis of the typed snapshots.";
export const synthesisStalledText = "Nothing has come from the AI provider for a while. You can stop this synthesis.";
export const proposalStalledText = "Nothing has come from the AI provider for a while. You can stop asking.";

export type TaskProgress =
  | { status: "returned"; snapshot: TeamAgentSnapshot }
  | { status: "waiting" }
  | { status: "lost"; reason: string };

const activeStates = new Set(["assigned", "running"]);

// startedAt is the synthesis request or the room's convening.
export function taskProgress(team: TeamRecord, ref: TeamTaskRef, startedAt: string): TaskProgress {
  const snapshot = team.snapshots.find((entry) => entry.agentId === ref.agentId && entry.taskId === ref.taskId);
  if (snapshot) return { status: "returned", snapshot };
  const delegation = team.delegations.find((entry) => entry.agentId === ref.agentId && entry.taskId === ref.taskId);
  if (delegation) {
    if (activeStates.has(delegation.state)) return { status: "waiting" };
    return { status: "lost", reason: delegation.blockedReason?.trim() || noSnapshotText };
  }
  const current = team.delegations.find((entry) => entry.agentId === ref.agentId);
  const assignedAt = current?.assignedAt ? Date.parse(current.assignedAt) : Number.NaN;
  if (Number.isFinite(assignedAt) && assignedAt > Date.parse(startedAt)) return { status: "lost", reason: reassignedText };
  return { status: "waiting" };
}

export function newSynthesis(tasks: TeamTaskRef[], batchId: string, now: Date): TeamSynthesis {
  return { batchId, tasks, requestedAt: now.toISOString(), summary: null, unavailableReason: null, settledAt: null };
}

export type SynthesisStep = { kind: "wait" } | { kind: "unavailable"; reason: string } | { kind: "ask"; snapshots: TeamAgentSnapshot[] };

export function synthesisStep(team: TeamRecord, synthesis: TeamSynthesis): SynthesisStep {
  const progress = synthesis.tasks.map((ref) => taskProgress(team, ref, synthesis.requestedAt));
  if (progress.some((entry) => entry.status === "waiting")) return { kind: "wait" };
  const snapshots = progress.flatMap((entry) => (entry.status === "returned" ? [entry.snapshot] : []));
  if (snapshots.length === 0) return { kind: "unavailable", reason: noSynthesisReason };
  return { kind: "ask", snapshots };
}

export function synthesisPrompt(snapshots: readonly TeamAgentSnapshot[]): string {
  const typed = snapshots.map((snapshot) => ({
    agentId: snapshot.agentId,
    outcome: snapshot.summary.outcome,
    keyFindings: snapshot.summary.keyFindings,
    openQuestions: snapshot.summary.openQuestions,
    receipts: snapshot.receipts,
  }));
  return [
    "You are Pellion, the ORVEL OS team orchestrator. Briefly synthesize the completed work for the person.",
    "Use exclusively the typed snapshots below. Do not imply access to any other context or to work that did not return a snapshot.",
    `Typed snapshots: ${JSON.stringify(typed)}`,
  ].join("\n");
}

// The core holds at most this much of either text (bytes of UTF-8); a longer answer is cut rather than refused.
const summaryLimitBytes = 8000;
const reasonLimitBytes = 2000;

export function settleSynthesis(team: TeamRecord, batchId: string, result: { summary: string } | { reason: string }, now: Date): TeamRecord {
  if (team.synthesis?.batchId !== batchId) return team;
  const at = now.toISOString();
  const summary = "summary" in result ? cutToSize(result.summary, summaryLimitBytes, "utf8") : null;
  const unavailableReason = "reason" in result ? cutToSize(result.reason, reasonLimitBytes, "utf8") : null;
  return { ...team, synthesis: { ...team.synthesis, summary, unavailableReason, settledAt: at }, updatedAt: at };
}

// `writing`: Pellion is being asked for the synthesis (every seat has answered).
export function synthesisStatus(synthesis: TeamSynthesis | null | undefined, writing = false): string | null {
  if (!synthesis) return null;
  if (!synthesis.settledAt) return writing ? writingSynthesisText : waitingForSnapshotsText;
  return synthesis.summary ?? synthesis.unavailableReason ?? null;
}
