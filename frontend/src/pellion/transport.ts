import type { InvokeOptions } from "../shell/bridge/commandBridge";

// The operations the Pellion screens use; the live transport speaks to the core, the mock one plays a script.
export type PresenceWord = "listening" | "thinking" | "working" | "speaking" | "switching";

export interface PellionSession {
  id: string;
  title: string;
  projectPath: string;
  sourceHost?: string;
  localPath?: string;
  runtime: string;
  modelId: string;
  modelPolicy: "fixed" | "adaptive";
  status: "idle" | "working" | "resting";
  createdAt: number;
  updatedAt: number;
  lastLine?: string;
  pendingModelId?: string;
  queuedCount?: number;
  backgroundJobCount?: number;
  archivedAt?: number;
}

export interface PellionEvent {
  kind: string;
  seq: number;
  sessionId: string;
  at: number;
  [key: string]: unknown;
}

export interface TranscriptPage {
  events: PellionEvent[];
  hasEarlier: boolean;
  activeContextStartSeq: number | null;
}

export interface SubmitTurnResult {
  requestId: string;
  status: "started" | "queued" | "steered" | "duplicate";
  queuedCount: number;
}

export interface PellionTransport {
  status(sessionId?: string): Promise<unknown>;
  models(): Promise<unknown>;
  usage(): Promise<unknown>;
  connectRuntime(runtimeId: string): Promise<unknown>;
  runtimeHosts(machines: unknown[], force?: boolean): Promise<unknown>;
  systemHeadroom(): Promise<unknown>;
  setModel(modelId: string, sessionId?: string): Promise<unknown>;
  setModelPolicy(sessionId: string, policy: "fixed" | "adaptive"): Promise<unknown>;
  nativeSkills(): Promise<unknown>;
  listSessions(): Promise<PellionSession[]>;
  createSession(input: { projectPath: string; title?: string; sourceHost?: string; localPath?: string }): Promise<PellionSession>;
  setSessionArchived(sessionId: string, archived: boolean): Promise<unknown>;
  renameSession(sessionId: string, title: string): Promise<unknown>;
  deleteSession(sessionId: string): Promise<unknown>;
  discoverProjects(sourceHost: string): Promise<unknown>;
  // The phone-link operations exist only in the live transport.
  listOmbrelPellionConversations?(): Promise<unknown>;
  bindOmbrelPellionConversation?(conversationId: string, sessionId: string): Promise<unknown>;
  unbindOmbrelPellionConversation?(conversationId: string, sessionId: string): Promise<unknown>;
  sendTurn(sessionId: string, text: string, attachments?: unknown[]): Promise<unknown>;
  // `options.action`: the user's action the turn is, taken as they acted.
  submitTurn(sessionId: string, text: string, attachments: unknown[], disposition: string, requestId: string, options?: InvokeOptions): Promise<unknown>;
  listQueuedTurns(sessionId: string): Promise<unknown>;
  listBackgroundJobs(sessionId: string): Promise<unknown>;
  cancelBackgroundJob(sessionId: string, jobId: string): Promise<unknown>;
  updateQueuedTurn(sessionId: string, requestId: string, text: string): Promise<unknown>;
  deleteQueuedTurn(sessionId: string, requestId: string): Promise<unknown>;
  steerQueuedTurn(sessionId: string, requestId: string): Promise<unknown>;
  prepareAttachments(paths: string[]): Promise<unknown>;
  attachmentPreview(path: string): Promise<unknown>;
  stageAttachmentChunk(chunk: { uploadId: string; name: string; mediaType?: string; offset: number; bytes: number[]; done: boolean }): Promise<unknown>;
  interrupt(sessionId: string): Promise<unknown>;
  loadTranscriptPage(sessionId: string, beforeSeq?: number): Promise<unknown>;
  subscribe(sessionId: string, afterSeq: number, callback: (events: PellionEvent[]) => void): () => void;
}
