// The team records of the teams state document as the Teams screens read and write them.
import type { TeamAgentSnapshot, TeamsState } from "../../shell/commands/teamsCommands";

export interface TeamRoleContract {
  roleId: string;
  title: string;
  mission: string;
  allowedActions: string[];
  requiredProof: string[];
}

export interface TeamAgent {
  agentId: string;
  name: string;
  role: TeamRoleContract;
  runtimeId: string;
  runtimeLabel: string;
  modelId: string;
  modelLabel: string;
}

export type TeamDelegationState = "idle" | "assigned" | "running" | "done" | "blocked";

export interface TeamDelegation {
  taskId: string;
  agentId: string;
  title: string;
  // Free text in the document; the dispatch writes the five states above.
  state: TeamDelegationState | string;
  assignedAt: string | null;
  startedAt: string | null;
  finishedAt: string | null;
  blockedReason: string | null;
}

export interface TeamTaskRef {
  agentId: string;
  taskId: string;
}

export type ProposalWorkload = "light" | "standard" | "heavy";

export interface TeamProposalSeat {
  agentId: string;
  task: string;
  rationale: string;
  workload: ProposalWorkload;
  capacityExplanation: string;
  // Seconds since the epoch.
  resetAt: number | null;
  heldUntilReset: boolean;
}

export interface TeamProposalDraft {
  objective: string;
  assignments: TeamProposalSeat[];
  createdAt: string;
}

export interface TeamSynthesis {
  batchId: string;
  tasks: TeamTaskRef[];
  requestedAt: string;
  summary: string | null;
  unavailableReason: string | null;
  settledAt: string | null;
}

export type InterjectionKind = "accept" | "reconsider" | "note";

export interface JudgmentInterjection {
  interjectionId: string;
  author: string;
  kind: InterjectionKind;
  body: string;
  seatId: string | null;
  createdAt: string;
}

export interface JudgmentRoomRecord {
  roomId: string;
  artifactSnapshotId: string;
  reviewers: TeamTaskRef[];
  interjections: JudgmentInterjection[];
  convenedAt: string;
}

export interface TeamRecord {
  teamId: string;
  name: string;
  packId: string;
  orchestrator: { identityId: string; runtimeId: string; modelId: string };
  agents: TeamAgent[];
  delegations: TeamDelegation[];
  snapshots: TeamAgentSnapshot[];
  execution: { connected: boolean; detail: string };
  rooms?: JudgmentRoomRecord[];
  synthesis?: TeamSynthesis | null;
  proposal?: TeamProposalDraft | null;
  createdAt: string;
  updatedAt: string;
}

export type DelegationOutcome = "SUCCEEDED" | "FAILED" | "UNKNOWN";

export interface DelegationOutcomeEntry {
  schemaVersion: number;
  entryId: string;
  teamId: string;
  agentId: string;
  roleId: string;
  runtimeId: string;
  runtimeKind: string;
  modelId: string;
  taskId: string;
  taskTitle: string;
  outcome: DelegationOutcome | string;
  assignedAt: string | null;
  startedAt: string | null;
  finishedAt: string;
  wallTimeMs: number | null;
  retryCount: number;
  blockedReason: string | null;
  snapshotId: string | null;
  receiptCount: number;
}

export function teamsOf(state: TeamsState): TeamRecord[] {
  return (state.teams ?? []) as unknown as TeamRecord[];
}

export function ledgerEntriesOf(state: TeamsState): DelegationOutcomeEntry[] {
  return (state.outcomeLedger?.entries ?? []) as unknown as DelegationOutcomeEntry[];
}

export function findTeam(state: TeamsState, teamId: string): TeamRecord | undefined {
  return teamsOf(state).find((team) => team.teamId === teamId);
}

// The document with one team changed; the other teams are left as they are.
export function withTeam(state: TeamsState, teamId: string, change: (team: TeamRecord) => TeamRecord): TeamsState {
  return {
    ...state,
    teams: teamsOf(state).map((team) => (team.teamId === teamId ? change(team) : team)) as unknown as TeamsState["teams"],
  };
}
