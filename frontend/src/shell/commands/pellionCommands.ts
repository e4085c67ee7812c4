import { invokeCommand, type InvokeFn, type InvokeOptions } from "../bridge/commandBridge";
import type { LooseRecord } from "./commandTypes";


export interface PellionAttachment {
  id: string;
  name: string;
  kind: "file" | "folder";
  path: string;
  mediaType?: string;
}

export interface PellionSession {
  id: string;
  title?: string;
  projectPath: string;
  sourceHost?: string;
  localPath?: string;
  runtime?: string;
  modelId?: string;
  modelPolicy?: string;
  status: string;
  queuedCount?: number;
  backgroundJobCount?: number;
  lastLine?: string;
  // Milliseconds since the epoch.
  updatedAt?: number;
  archivedAt?: number | null;
}

export interface PellionNewSession {
  projectPath: string;
  // Absent for this computer.
  sourceHost?: string;
  localPath?: string;
  title?: string;
}

export interface PellionTranscriptEvent extends LooseRecord {
  sessionId: string;
  seq: number;
  at: string | number;
  kind: string;
}

export interface PellionTranscriptPage {
  events: PellionTranscriptEvent[];
  hasEarlier: boolean;
  activeContextStartSeq?: number;
}

export interface PellionQueuedTurn {
  requestId: string;
  text: string;
  attachments: PellionAttachment[];
}

export interface PellionTurnStatus {
  // "queued", "steered", "duplicate" or another value.
  status: string;
}

export interface PellionConnection {
  runtime: string;
  label: string;
  detail?: string;
  state: string;
  ready?: boolean;
  installed?: boolean;
  executionAvailable?: boolean;
  terminalCommand?: string;
  agentPrompt?: string;
  connectLabel?: string;
  availableModelIds?: string[];
}

export interface PellionStatus {
  online: boolean;
  hud: string;
  activeModelId?: string;
  pendingModelId?: string;
  connections: PellionConnection[];
  delegate?: { enabled: boolean; readyRuntimeCount: number; routingSummary?: string };
}

export interface PellionModel {
  id: string;
  label: string;
  runtime: string;
  role?: string;
}

export interface PellionUsageEntry {
  runtime: string;
  modelId?: string;
  remainingPercent: number;
  windowLabel: string;
  resetsAtLabel?: string;
  // Seconds since the epoch.
  resetsAt?: number;
}

export interface PellionRuntimeHostMachine {
  id: string;
  label: string;
  sshHost: string;
}

export interface PellionRuntimeHostSurvey extends PellionRuntimeHostMachine {
  local: boolean;
  reachable: boolean;
  detail?: string;
  connections: { runtime: string; label: string; detail?: string; state: string; installed: boolean; terminalCommand?: string }[];
  // An answer older than the core's minute, shown while the core asks the machine again.
  checkedAt?: string;
  checkingAgain?: boolean;
}

// One machine's entry of a survey asked with a surveyId, sent as it answers.
export const runtimeHostAnsweredEvent = "pellion-runtime-host-answered";
export interface PellionRuntimeHostAnswered {
  surveyId: string;
  host: PellionRuntimeHostSurvey;
}

export interface PellionSystemHeadroom {
  ok: boolean;
  strained: boolean;
  detail?: string;
  diskAvailableGib?: number;
  diskRequiredGib?: number;
  commitAvailableGib?: number;
  commitRequiredGib?: number;
}

export interface PellionNativeSkill {
  id: string;
  name: string;
  triggerDescription: string;
  enabled: boolean;
  connectedRuntimes?: string[];
  routingSummary?: string;
  doctrineVersion?: string | number;
  doctrineHash: string;
  doctrinePath?: string;
  usageSummary?: string[];
  markdown: string;
}

export interface PellionNativeRuntimeOption {
  id: string;
  label: string;
  ready: boolean;
  availableModelIds: string[];
  // The connected provider's option: the model Pellion is seated on, from that provider's own catalogue.
  modelId?: string | null;
  modelLabel?: string | null;
}

export interface PellionNativeTurn {
  conversationId: string;
  messages: { role: "user" | "assistant"; content: string }[];
  runtimeId: "provider" | "claude-code" | "codex" | "grok-cli";
  modelId?: string;
}

export interface PellionAttachmentChunk {
  uploadId: string;
  name: string;
  mediaType?: string;
  offset: number;
  // Byte values 0-255, at most 1,048,576 of them.
  bytes: number[];
  done: boolean;
}

// Optional arguments are left out rather than sent empty: the core reads an absent key as "not given".
function withOptional(args: LooseRecord): LooseRecord {
  return Object.fromEntries(Object.entries(args).filter(([, value]) => value !== undefined));
}

// The session window itself opens through the window and system wrappers, which fall back to a browser tab.
export function createPellionCommands(invoke: InvokeFn = invokeCommand) {
  return {
    status: (sessionId?: string) => (sessionId ? invoke<PellionStatus>("pellion_status", { sessionId }) : invoke<PellionStatus>("pellion_status")),
    models: () => invoke<PellionModel[]>("pellion_models"),
    usage: () => invoke<PellionUsageEntry[]>("pellion_usage"),
    systemHeadroom: () => invoke<PellionSystemHeadroom>("pellion_system_headroom"),
    connectRuntime: (runtimeId: string) => invoke("pellion_connect_runtime", { runtimeId }),
    // force is true only for the user's "Recheck all" and left out for a single host. With a surveyId,
    // each machine's entry also comes as it answers, as a runtimeHostAnsweredEvent naming that id.
    runtimeHosts: (machines: PellionRuntimeHostMachine[], force?: boolean, surveyId?: string) =>
      invoke<PellionRuntimeHostSurvey[]>("pellion_runtime_hosts", { machines, ...(force ? { force } : {}), ...(surveyId ? { surveyId } : {}) }),
    setModel: (modelId: string, sessionId?: string) => invoke("pellion_set_model", withOptional({ modelId, sessionId })),
    setModelPolicy: (sessionId: string, policy: "adaptive" | "fixed") => invoke("pellion_set_model_policy", { sessionId, policy }),
    nativeRuntimeOptions: () => invoke<PellionNativeRuntimeOption[]>("pellion_native_runtime_options"),
    nativeSkills: () => invoke<PellionNativeSkill[]>("pellion_native_skills"),
    updateNativeSkill: (skillId: string, markdown: string, baseHash: string) =>
      invoke<PellionNativeSkill>("pellion_update_native_skill", { skillId, markdown, baseHash }),
    // The answer streams as conversation events.
    nativeTurn: (turn: PellionNativeTurn) => invoke("pellion_native_turn", withOptional({ ...turn })),
    listSessions: () => invoke<PellionSession[]>("pellion_list_sessions"),
    createSession: (session: PellionNewSession) => invoke<PellionSession>("pellion_create_session", withOptional({ ...session })),
    renameSession: (sessionId: string, title: string) => invoke<PellionSession>("pellion_rename_session", { sessionId, title }),
    setSessionArchived: (sessionId: string, archived: boolean) => invoke("pellion_set_session_archived", { sessionId, archived }),
    deleteSession: (sessionId: string) => invoke("pellion_delete_session", { sessionId }),
    discoverProjects: (sourceHost: string) => invoke<{ projects: { name: string; path: string }[] }>("pellion_discover_projects", { sourceHost }),
    events: (sessionId: string, afterSeq: number) => invoke<PellionTranscriptEvent[]>("pellion_events", { sessionId, afterSeq }),
    // beforeSeq 0 means the newest page and is left out.
    transcriptPage: (sessionId: string, beforeSeq?: number) =>
      invoke<PellionTranscriptPage>("pellion_transcript_page", beforeSeq ? { sessionId, beforeSeq } : { sessionId }),
    sendTurn: (sessionId: string, text: string, attachments: PellionAttachment[] = []) => invoke("pellion_send_turn", { sessionId, text, attachments }),
    // requestId is reused when the same submission is retried.
    submitTurn: (sessionId: string, text: string, attachments: PellionAttachment[], disposition: "queue" | "steer", requestId: string, options?: InvokeOptions) =>
      invoke<PellionTurnStatus>("pellion_submit_turn", { sessionId, text, attachments, disposition, requestId }, options),
    submitWorkOrder: (sessionId: string, instruction: string, requestId: string, options?: InvokeOptions) =>
      invoke<PellionTurnStatus>("pellion_submit_work_order", { sessionId, instruction, attachments: [], mode: "velmix", requestId }, options),
    interrupt: (sessionId: string) => invoke("pellion_interrupt", { sessionId }),
    listQueuedTurns: (sessionId: string) => invoke<PellionQueuedTurn[]>("pellion_list_queued_turns", { sessionId }),
    updateQueuedTurn: (sessionId: string, requestId: string, text: string) => invoke("pellion_update_queued_turn", { sessionId, requestId, text }),
    deleteQueuedTurn: (sessionId: string, requestId: string) => invoke("pellion_delete_queued_turn", { sessionId, requestId }),
    steerQueuedTurn: (sessionId: string, requestId: string) => invoke<PellionTurnStatus>("pellion_steer_queued_turn", { sessionId, requestId }),
    listBackgroundJobs: (sessionId: string) => invoke<LooseRecord[]>("pellion_list_background_jobs", { sessionId }),
    cancelBackgroundJob: (sessionId: string, jobId: string) => invoke("pellion_cancel_background_job", { sessionId, jobId }),
    prepareAttachments: (paths: string[]) => invoke<PellionAttachment[]>("pellion_prepare_attachments", { paths }),
    // A data URL for an image attachment.
    attachmentPreview: (path: string) => invoke<string>("pellion_attachment_preview", { path }),
    stageAttachmentChunk: (chunk: PellionAttachmentChunk) =>
      invoke<PellionAttachment | null | undefined>("pellion_stage_attachment_chunk", withOptional({ ...chunk })),
  };
}

export const pellionCommands = createPellionCommands();
