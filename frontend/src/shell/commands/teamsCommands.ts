import { invokeCommand, type InvokeFn } from "../bridge/commandBridge";
import type { LooseRecord } from "./commandTypes";


export interface TeamsDispatchAcknowledgment {
  schemaVersion: number;
  hostKey: string;
  hostLabel: string;
  sshHost?: string | null;
  acknowledgedAt: string;
}

// Per runtime kind and remote flag: whether its dispatch command disables approvals, sandboxing or hook review.
export interface TeamsDispatchAuthority {
  runtimeKind: string;
  remote: boolean;
  approvalsDisabled: boolean;
  sandboxDisabled: boolean;
  hookReviewDisabled: boolean;
}

export interface TeamsState extends LooseRecord {
  schemaVersion: number;
  activeTeamId?: string | null;
  intake?: unknown;
  teams: LooseRecord[];
  outcomeLedger?: { schemaVersion: number; entries: LooseRecord[] };
  dispatchAcknowledgments?: TeamsDispatchAcknowledgment[];
  dispatchAuthorities?: TeamsDispatchAuthority[];
}

// The binding description of a seat's role; the core refuses any other shape.
export interface TeamsRoleContract {
  roleId: string;
  title: string;
  mission: string;
  allowedActions: string[];
  requiredProof: string[];
}

export interface TeamTaskExecutionRequest {
  teamId: string;
  agentId: string;
  taskId: string;
  taskTitle: string;
  runtimeId: string;
  runtimeKind: string;
  runtimeLabel: string;
  modelId: string;
  roleContract?: TeamsRoleContract | null;
  instruction: string;
  workingDirectory: string;
  sshHost?: string | null;
}

export interface TeamAgentSnapshot {
  snapshotId: string;
  teamId: string;
  agentId: string;
  taskId: string;
  // `status` is left out when the runtime declared none.
  summary: { status?: "done" | "failed"; outcome: string; keyFindings: string[]; openQuestions: string[] };
  receipts: { receiptId: string; kind: string; label: string; locator: string | null }[];
  createdAt: string;
}

export function createTeamsCommands(invoke: InvokeFn = invokeCommand) {
  return {
    readTeamsState: () => invoke<TeamsState>("read_teams_state"),
    saveTeamsState: (state: TeamsState) => invoke<TeamsState>("save_teams_state", { state }),
    // Starts the tasks; later progress arrives as delegation progress events.
    dispatchTeamTasks: (requests: TeamTaskExecutionRequest[]) => invoke<TeamsState>("dispatch_team_tasks", { requests }),
    // Runs one task to completion; used only outside the desktop shell.
    executeTeamTask: (request: TeamTaskExecutionRequest) => invoke<TeamAgentSnapshot>("execute_team_task", { request }),
  };
}

export const teamsCommands = createTeamsCommands();
