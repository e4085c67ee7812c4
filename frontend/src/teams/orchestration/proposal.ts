// Pellion's decomposition of one objective into one task per seat, and the checks it must pass before anyone sees it.
import { capacityExplanation, type SeatCapacity } from "./seatCapacity";
import type { ProposalWorkload, TeamAgent, TeamProposalDraft, TeamProposalSeat } from "../teamsModel";

export const unverifiableText = "Pellion returned a decomposition that Teams could not verify.";
export const onePerSeatText = "Pellion did not return one verifiable task for every seat.";
export const heavyOnExhaustedText =
  "The proposal put the heaviest work on a runtime with no measured headroom. Ask for a new proposal or hold that work until reset.";
export const allHeldText = "You confirmed that this work should stay held. We will not reschedule or dispatch it automatically.";

// The core refuses a held proposal whose texts run past these sizes (bytes of UTF-8).
const taskLimitBytes = 4000;
const rationaleLimitBytes = 4000;

export function proposalPrompt(objective: string, seats: readonly TeamAgent[], capacities: readonly SeatCapacity[]): string {
  const seatInput = seats.map((seat) => ({
    agentId: seat.agentId,
    roleTitle: seat.role.title,
    mission: seat.role.mission,
    allowedActions: seat.role.allowedActions,
    requiredProof: seat.role.requiredProof,
    runtime: seat.runtimeLabel,
    runtimeId: seat.runtimeId,
    model: seat.modelLabel,
    modelId: seat.modelId,
  }));
  return [
    "You are Pellion, the ORVEL OS team orchestrator. Propose bounded work; do not claim it has run.",
    'Return JSON only in this exact shape: {"assignments":[{"agentId":"...","task":"...","rationale":"...","workload":"light|standard|heavy"}]}',
    "Return exactly one assignment for every supplied seat. Keep each task within that seat's allowed actions and name the required proof.",
    "Use the measured capacity input when routing. Never assign the heaviest work to an EXHAUSTED seat when a HEADROOM seat can take heavy work. UNKNOWN is not free capacity and must not be described as measured.",
    "Explain the actual routing basis in plain language. If there is no basis, say exactly: No specific routing basis beyond this seat's stated role.",
    `Objective: ${objective.trim()}`,
    `Measured capacity: ${JSON.stringify(capacities)}`,
    `Seats: ${JSON.stringify(seatInput)}`,
  ].join("\n");
}

// The body of the first fenced block when there is one, else the whole answer; undefined when it is not JSON.
export function parseProposalAnswer(answer: string): unknown {
  const fenced = /```[^\S\r\n]*(?:json)?[^\S\r\n]*\r?\n?([\s\S]*?)```/i.exec(answer);
  const body = (fenced ? fenced[1] : answer).trim();
  try {
    return JSON.parse(body);
  } catch {
    return undefined;
  }
}

const utf8 = new TextEncoder();
const byteLength = (text: string) => utf8.encode(text).length;

function text(value: unknown): string {
  return typeof value === "string" ? value.trim() : "";
}

export type ProposalVerdict = { ok: true; assignments: TeamProposalSeat[] } | { ok: false; error: string };

export function verifyProposal(parsed: unknown, seats: readonly TeamAgent[], capacities: readonly SeatCapacity[]): ProposalVerdict {
  const list = parsed && typeof parsed === "object" && !Array.isArray(parsed) ? (parsed as { assignments?: unknown }).assignments : undefined;
  if (!Array.isArray(list)) return { ok: false, error: unverifiableText };
  const capacityOf = (agentId: string) => capacities.find((capacity) => capacity.agentId === agentId);
  const states = new Set(capacities.map((capacity) => capacity.state));
  const strict = states.has("EXHAUSTED") && states.has("HEADROOM");
  const kept: TeamProposalSeat[] = [];
  for (const item of list) {
    if (!item || typeof item !== "object") continue;
    const entry = item as Record<string, unknown>;
    const seat = seats.find((candidate) => candidate.agentId === entry.agentId);
    const task = text(entry.task);
    const rationale = text(entry.rationale);
    if (!seat || !task || !rationale) continue;
    const given = entry.workload;
    const known = given === "light" || given === "standard" || given === "heavy";
    if (strict && !known) continue;
    const workload: ProposalWorkload = given === "light" || given === "heavy" ? given : "standard";
    const capacity = capacityOf(seat.agentId) ?? { agentId: seat.agentId, runtimeId: seat.runtimeId, state: "UNKNOWN" as const, remainingPercent: null, measuredAt: null, resetsAt: null };
    const explanation = capacityExplanation(capacity);
    const fullRationale = `${rationale} ${explanation}`;
    // An assignment the core would refuse to hold is as unverifiable as a missing one.
    if (byteLength(task) > taskLimitBytes || byteLength(fullRationale) > rationaleLimitBytes) continue;
    kept.push({
      agentId: seat.agentId,
      task,
      rationale: fullRationale,
      workload,
      capacityExplanation: explanation,
      resetAt: capacity.state === "EXHAUSTED" ? capacity.resetsAt : null,
      heldUntilReset: false,
    });
  }
  const onePerSeat = kept.length === seats.length && seats.every((seat) => kept.filter((assignment) => assignment.agentId === seat.agentId).length === 1);
  if (!onePerSeat) return { ok: false, error: onePerSeatText };
  if (states.has("HEADROOM") && kept.some((assignment) => assignment.workload === "heavy" && capacityOf(assignment.agentId)?.state === "EXHAUSTED")) {
    return { ok: false, error: heavyOnExhaustedText };
  }
  return { ok: true, assignments: kept };
}

export function proposalDraft(objective: string, assignments: TeamProposalSeat[], previous: TeamProposalDraft | null | undefined, now: Date): TeamProposalDraft {
  return { objective: objective.trim(), assignments, createdAt: previous?.createdAt ?? now.toISOString() };
}

// The assignments that go out now; held ones stay behind without any later schedule.
export function dispatchableAssignments(proposal: TeamProposalDraft): TeamProposalSeat[] {
  return proposal.assignments.filter((assignment) => !assignment.heldUntilReset);
}

export function canConfirmProposal(proposal: TeamProposalDraft, saving: boolean): boolean {
  return !saving && proposal.assignments.length > 0 && proposal.assignments.every((assignment) => assignment.task.trim() !== "");
}
