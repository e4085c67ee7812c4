// Re-seating proposals: a seat whose role has a clearly better record on another runtime and model.
import type { DelegationOutcomeEntry, TeamAgent, TeamRecord } from "../teamsModel";
import { formatDate } from "../../shell/primitives/dateFormat";

export const minimumKnownOutcomes = 8;

export interface SeatEvidence {
  knownOutcomes: number;
  successes: number;
  unknownOutcomes: number;
  successRate: number;
  entries: DelegationOutcomeEntry[];
}

export interface PromotionProposal {
  proposalId: string;
  seat: TeamAgent;
  candidate: TeamAgent;
  roleId: string;
  seatEvidence: SeatEvidence;
  candidateEvidence: SeatEvidence;
  window: { start: string; end: string } | null;
  explanation: string;
  windowText: string;
}

function evidenceOf(entries: readonly DelegationOutcomeEntry[], agentId: string, roleId: string, runtimeId: string, modelId: string): SeatEvidence {
  const matching = entries.filter((entry) => entry.agentId === agentId && entry.roleId === roleId && entry.runtimeId === runtimeId && entry.modelId === modelId);
  const knownOutcomes = matching.filter((entry) => entry.outcome !== "UNKNOWN").length;
  const successes = matching.filter((entry) => entry.outcome === "SUCCEEDED").length;
  return {
    knownOutcomes,
    successes,
    unknownOutcomes: matching.length - knownOutcomes,
    successRate: knownOutcomes > 0 ? successes / knownOutcomes : 0,
    entries: matching,
  };
}

// Rates compared as fractions, so 0.7 against 0.5 counts as the full 0.2 it is.
function leadsByAFifth(candidate: SeatEvidence, seat: SeatEvidence): boolean {
  return 5 * (candidate.successes * seat.knownOutcomes - seat.successes * candidate.knownOutcomes) >= candidate.knownOutcomes * seat.knownOutcomes;
}

function better(a: SeatEvidence, b: SeatEvidence): boolean {
  const difference = a.successes * b.knownOutcomes - b.successes * a.knownOutcomes;
  return difference > 0 || (difference === 0 && a.knownOutcomes > b.knownOutcomes);
}

function pairOf(seat: TeamAgent): string {
  return `${seat.runtimeLabel} · ${seat.modelLabel}`;
}

function comparedWindow(entries: readonly DelegationOutcomeEntry[]): { start: string; end: string } | null {
  const times = entries.map((entry) => entry.finishedAt).filter((time): time is string => time !== null && Number.isFinite(Date.parse(time)));
  if (times.length === 0) return null;
  times.sort((a, b) => Date.parse(a) - Date.parse(b));
  return { start: times[0], end: times[times.length - 1] };
}

export function formatWindowTime(time: string): string {
  return formatDate(time, { dateStyle: "medium", timeStyle: "short" });
}

export function promotionProposals(team: TeamRecord, allTeams: readonly TeamRecord[], entries: readonly DelegationOutcomeEntry[]): PromotionProposal[] {
  const proposals: PromotionProposal[] = [];
  for (const seat of team.agents) {
    const roleId = seat.role.roleId;
    const seatEvidence = evidenceOf(entries, seat.agentId, roleId, seat.runtimeId, seat.modelId);
    if (seatEvidence.knownOutcomes < minimumKnownOutcomes) continue;
    let best: { candidate: TeamAgent; evidence: SeatEvidence } | null = null;
    for (const candidate of allTeams.flatMap((entry) => entry.agents)) {
      if (candidate.agentId === seat.agentId || candidate.role.roleId !== roleId) continue;
      if (candidate.runtimeId === seat.runtimeId && candidate.modelId === seat.modelId) continue;
      const evidence = evidenceOf(entries, candidate.agentId, roleId, candidate.runtimeId, candidate.modelId);
      if (evidence.knownOutcomes < minimumKnownOutcomes || !leadsByAFifth(evidence, seatEvidence)) continue;
      if (!best || better(evidence, best.evidence)) best = { candidate, evidence };
    }
    if (!best) continue;
    const { candidate, evidence } = best;
    const unknown = seatEvidence.unknownOutcomes + evidence.unknownOutcomes;
    const explanation =
      `${candidate.name} succeeded on ${evidence.successes} of ${evidence.knownOutcomes} recorded dispatches on ${pairOf(candidate)} for ${seat.role.title.toLowerCase()} work; ` +
      `${seat.name} succeeded on ${seatEvidence.successes} of ${seatEvidence.knownOutcomes} on ${pairOf(seat)}. ` +
      `Seat ${pairOf(candidate)} here instead?` +
      (unknown > 0 ? ` ${unknown} unknown ${unknown === 1 ? "outcome was" : "outcomes were"} excluded.` : "");
    const window = comparedWindow([...seatEvidence.entries, ...evidence.entries]);
    const windowText = window
      ? `Compared ${formatWindowTime(window.start)} through ${formatWindowTime(window.end)}. Minimum: ${minimumKnownOutcomes} known outcomes per seat.`
      : `Minimum: ${minimumKnownOutcomes} known outcomes per seat.`;
    proposals.push({
      proposalId: `${seat.agentId}:${candidate.agentId}:${roleId}`,
      seat,
      candidate,
      roleId,
      seatEvidence,
      candidateEvidence: evidence,
      window,
      explanation,
      windowText,
    });
  }
  return proposals;
}

export function reseated(team: TeamRecord, proposal: PromotionProposal, now: Date): TeamRecord {
  const at = now.toISOString();
  return {
    ...team,
    agents: team.agents.map((seat) =>
      seat.agentId === proposal.seat.agentId
        ? { ...seat, runtimeId: proposal.candidate.runtimeId, runtimeLabel: proposal.candidate.runtimeLabel, modelId: proposal.candidate.modelId, modelLabel: proposal.candidate.modelLabel }
        : seat,
    ),
    updatedAt: at,
  };
}
