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

export { plural } from "../shell/primitives/labels";

const isRecord = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null && !Array.isArray(value);

// The next value with every part that equals the held one replaced by the held part, so a view
// memoised on a part skips it when a progress event brought it unchanged; the held value itself
// when nothing changed. A list that gained entries at its front (a new snapshot) is matched with
// the held entries moved down.
export function shareUnchanged<T>(held: T, next: T): T {
  if (held === next) return held;
  if (Array.isArray(held)) return (Array.isArray(next) ? shareList(held, next) : next) as T;
  if (isRecord(held) && isRecord(next)) return shareRecord(held, next) as T;
  return Object.is(held, next) ? held : next;
}

// Built only from the first member that differs; until then the held record stands.
function shareRecord(held: Record<string, unknown>, next: Record<string, unknown>): Record<string, unknown> {
  const keys = Object.keys(next);
  let out: Record<string, unknown> | null = null;
  let heldKeys = 0;
  for (const key in held) heldKeys += 1;
  if (heldKeys !== keys.length) out = {};
  for (let index = 0; index < keys.length; index += 1) {
    const key = keys[index];
    const before = held[key];
    const kept = before === undefined && !(key in held) ? next[key] : shareUnchanged(before, next[key]);
    if (out === null && kept !== before) {
      out = {};
      for (let earlier = 0; earlier < index; earlier += 1) out[keys[earlier]] = held[keys[earlier]];
    }
    if (out !== null) out[key] = kept;
  }
  return out ?? held;
}

function shareList(held: readonly unknown[], next: readonly unknown[]): readonly unknown[] {
  if (held.length === 0) return next.length === 0 ? held : next;
  // Where the held first entry sits now: a few new entries may have come before it.
  let shift = 0;
  for (let at = 0; at < Math.min(next.length, 8); at += 1) {
    if (shareUnchanged(held[0], next[at]) === held[0]) {
      shift = at;
      break;
    }
  }
  let out: unknown[] | null = held.length === next.length && shift === 0 ? null : new Array(next.length);
  for (let index = 0; index < next.length; index += 1) {
    const from = index - shift;
    const kept = from >= 0 && from < held.length ? shareUnchanged(held[from], next[index]) : next[index];
    if (out === null && kept !== held[index]) {
      out = new Array(next.length);
      for (let earlier = 0; earlier < index; earlier += 1) out[earlier] = held[earlier];
    }
    if (out !== null) out[index] = kept;
  }
  return out ?? held;
}

// The next document with what the board draws kept as the held objects where equal: the active
// team and the small members. The other teams are taken as they come, since only their names are
// drawn and comparing a whole state costs more than drawing them.
export function shareDrawnParts(held: TeamsDocument, next: TeamsDocument): TeamsDocument {
  const activeId = activeTeam(next)?.teamId;
  const heldActive = activeId === undefined ? undefined : held.teams.find((team) => team.teamId === activeId);
  const out: Record<string, unknown> = {};
  for (const key of Object.keys(next)) {
    if (key === "teams") continue;
    out[key] = shareUnchanged((held as unknown as Record<string, unknown>)[key], (next as unknown as Record<string, unknown>)[key]);
  }
  out.teams = next.teams.map((team) => (heldActive && team.teamId === activeId ? shareUnchanged(heldActive, team) : team));
  return out as unknown as TeamsDocument;
}
