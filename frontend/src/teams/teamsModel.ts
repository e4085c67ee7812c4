import type { PellionUsageEntry } from "../shell/commands/pellionCommands";
import type { TeamAgentSnapshot, TeamsDispatchAcknowledgment, TeamsDispatchAuthority, TeamsRoleContract, TeamsState } from "../shell/commands/teamsCommands";

// The teams document as this screen reads and writes it; the screen always saves it whole.

export type DelegationState = "idle" | "assigned" | "running" | "done" | "blocked";

export interface TeamAgent {
  agentId: string;
  name: string;
  role: TeamsRoleContract;
  runtimeId: string;
  runtimeLabel: string;
  modelId: string;
  modelLabel: string;
}

export interface TeamDelegation {
  taskId: string;
  agentId: string;
  title: string;
  state: DelegationState;
  assignedAt: string | null;
  startedAt: string | null;
  finishedAt: string | null;
  blockedReason: string | null;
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
  proposal?: TeamProposalDraft | null;
  synthesis?: TeamSynthesis | null;
  rooms?: JudgmentRoomRecord[];
  createdAt: string;
  updatedAt: string;
  [key: string]: unknown;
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

export type Outcome = "SUCCEEDED" | "FAILED" | "UNKNOWN";

export type DelegationOutcomeEntry = {
  schemaVersion: 1;
  entryId: string;
  teamId: string;
  agentId: string;
  roleId: string;
  runtimeId: string;
  runtimeKind: string;
  modelId: string;
  taskId: string;
  taskTitle: string;
  outcome: Outcome;
  assignedAt: string | null;
  startedAt: string | null;
  finishedAt: string | null;
  wallTimeMs: number | null;
  retryCount: number;
  blockedReason: string | null;
  snapshotId: string | null;
  receiptCount: number;
};

export interface RuntimePlan {
  runtimeId: string;
  label: string;
  included: boolean;
  planName: string;
  notes: string;
}

// A usage entry with the time it was read.
export interface CapacityReading extends PellionUsageEntry {
  measuredAt: string;
}

export interface CapabilityIntake {
  schemaVersion: 1;
  runtimes: RuntimePlan[];
  workTypes: string[];
  workNotes: string;
  completedAt: string;
  capacityMeasurements: CapacityReading[];
}

export interface TeamsDocument extends TeamsState {
  schemaVersion: number;
  activeTeamId: string | null;
  intake: CapabilityIntake | null;
  teams: TeamRecord[];
  outcomeLedger: { schemaVersion: number; entries: DelegationOutcomeEntry[] };
  dispatchAuthorities?: TeamsDispatchAuthority[];
  dispatchAcknowledgments?: TeamsDispatchAcknowledgment[];
}

export function emptyTeamsState(): TeamsDocument {
  return { schemaVersion: 1, activeTeamId: null, intake: null, teams: [], outcomeLedger: { schemaVersion: 1, entries: [] } };
}

// Fills what an older or partial document leaves out, so the views can read every list.
export function normalizeTeamsState(raw: TeamsState | null | undefined): TeamsDocument {
  const state = (raw ?? {}) as Partial<TeamsDocument>;
  const teams = Array.isArray(state.teams) ? state.teams : [];
  return {
    ...state,
    schemaVersion: typeof state.schemaVersion === "number" ? state.schemaVersion : 1,
    activeTeamId: typeof state.activeTeamId === "string" ? state.activeTeamId : null,
    intake: state.intake && typeof state.intake === "object" ? (state.intake as CapabilityIntake) : null,
    teams: teams.map((team) => ({
      ...team,
      agents: Array.isArray(team.agents) ? team.agents : [],
      delegations: Array.isArray(team.delegations) ? team.delegations : [],
      snapshots: Array.isArray(team.snapshots) ? team.snapshots : [],
      execution: team.execution ?? { connected: false, detail: "" },
    })),
    outcomeLedger: {
      schemaVersion: state.outcomeLedger?.schemaVersion ?? 1,
      entries: Array.isArray(state.outcomeLedger?.entries) ? state.outcomeLedger!.entries : [],
    },
  };
}

export function activeTeam(state: TeamsDocument): TeamRecord | null {
  return state.teams.find((team) => team.teamId === state.activeTeamId) ?? state.teams[0] ?? null;
}

// ISO texts of one writer compare as text; the newest team's time orders whole documents.
export function newestUpdatedAt(state: Pick<TeamsDocument, "teams"> | null | undefined): string {
  let newest = "";
  for (const team of state?.teams ?? []) if (typeof team.updatedAt === "string" && team.updatedAt > newest) newest = team.updatedAt;
  return newest;
}

export function delegationOf(team: TeamRecord, agentId: string): TeamDelegation | undefined {
  return team.delegations.find((delegation) => delegation.agentId === agentId);
}

export function isBusy(delegation: TeamDelegation | undefined): boolean {
  return delegation?.state === "assigned" || delegation?.state === "running";
}

export function findTeam(state: TeamsDocument, teamId: string): TeamRecord | undefined {
  return state.teams.find((team) => team.teamId === teamId);
}

// The document with one team changed; the other teams are left as they are.
export function withTeam(state: TeamsDocument, teamId: string, change: (team: TeamRecord) => TeamRecord): TeamsDocument {
  return { ...state, teams: state.teams.map((team) => (team.teamId === teamId ? change(team) : team)) };
}

export function replaceTeam(state: TeamsDocument, team: TeamRecord): TeamsDocument {
  return { ...state, teams: state.teams.map((existing) => (existing.teamId === team.teamId ? team : existing)) };
}

export function plural(count: number, one: string, many: string): string {
  return `${count} ${count === 1 ? one : many}`;
}
