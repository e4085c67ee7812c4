import { errorText, invokeCommand, type InvokeFn, type InvokeOptions } from "../shell/bridge/commandBridge";
import { shellIpc } from "../shell/bridge/ipc";
import { pellionModelCatalogue } from "./modelCatalogue";
import type { PellionEvent, PellionSession, PellionTransport } from "./transport";
import { onThisPlatform } from "../shell/primitives/platformWords";

export const pellionPollIntervalMs = 250;

interface LastStatus {
  online: boolean;
  hud: string;
  activeModelId?: string;
  pendingModelId?: string;
  connections: unknown[];
  delegate?: unknown;
  [key: string]: unknown;
}

// `pellion_status` without a session goes out with no argument object at all, so it bypasses the
// bridge's empty-object default and calls the shell directly.
function statusCall(invoke: InvokeFn, sessionId?: string): Promise<LastStatus> {
  if (sessionId) return invoke<LastStatus>("pellion_status", { sessionId });
  if (invoke === invokeCommand) {
    const ipc = shellIpc();
    if (ipc) return ipc.invoke("pellion_status", undefined as unknown as Record<string, unknown>) as Promise<LastStatus>;
  }
  return invoke<LastStatus>("pellion_status");
}

export function createLiveTransport(invoke: InvokeFn = invokeCommand): PellionTransport {
  let lastStatus: LastStatus = {
    online: false,
    hud: "offline",
    activeModelId: "claude-fable-5",
    connections: [],
    delegate: { enabled: true, readyRuntimeCount: 0, routingSummary: "Runtime status pending." },
  };

  return {
    async status(sessionId?: string) {
      try {
        lastStatus = await statusCall(invoke, sessionId);
      } catch {
        const { pendingModelId: _dropped, ...kept } = lastStatus;
        lastStatus = { ...kept, online: false, hud: "offline" };
      }
      return lastStatus;
    },
    models: () => invoke("pellion_models").catch(() => pellionModelCatalogue.map((model) => ({ ...model }))),
    usage: () => invoke("pellion_usage").catch(() => []),
    connectRuntime: (runtimeId: string) => invoke("pellion_connect_runtime", { runtimeId }),
    runtimeHosts: (machines: unknown[], force?: boolean) =>
      invoke("pellion_runtime_hosts", { machines, force: Boolean(force) }).catch(() => [
        {
          id: "local",
          label: "This computer",
          local: true,
          reachable: false,
          detail: onThisPlatform("ORVEL OS could not survey runtimes on this PC."),
          connections: lastStatus.connections,
        },
      ]),
    systemHeadroom: () =>
      invoke("pellion_system_headroom").catch((rejection) => ({
        ok: false,
        strained: true,
        detail: errorText(rejection),
        diskAvailableGib: 0,
        diskRequiredGib: 0,
        commitAvailableGib: 0,
        commitRequiredGib: 0,
      })),
    setModel: (modelId: string, sessionId?: string) => invoke("pellion_set_model", sessionId ? { modelId, sessionId } : { modelId }),
    setModelPolicy: (sessionId: string, policy: string) => invoke("pellion_set_model_policy", { sessionId, policy }),
    nativeSkills: () => invoke("pellion_native_skills"),
    listSessions: () => invoke<PellionSession[]>("pellion_list_sessions"),
    createSession: (input) => invoke<PellionSession>("pellion_create_session", { ...input }),
    setSessionArchived: (sessionId: string, archived: boolean) => invoke("pellion_set_session_archived", { sessionId, archived }),
    renameSession: (sessionId: string, title: string) => invoke("pellion_rename_session", { sessionId, title }),
    deleteSession: (sessionId: string) => invoke("pellion_delete_session", { sessionId }),
    discoverProjects: (sourceHost: string) => invoke("pellion_discover_projects", { sourceHost }),
    listOmbrelPellionConversations: () => invoke("list_ombrel_pellion_conversations"),
    bindOmbrelPellionConversation: (conversationId: string, sessionId: string) =>
      invoke("bind_existing_ombrel_pellion_conversation", { conversationId, sessionId }),
    unbindOmbrelPellionConversation: (conversationId: string, sessionId: string) =>
      invoke("unbind_ombrel_pellion_conversation", { conversationId, sessionId }),
    sendTurn: (sessionId: string, text: string, attachments: unknown[] = []) => invoke("pellion_send_turn", { sessionId, text, attachments }),
    submitTurn: (sessionId: string, text: string, attachments: unknown[], disposition: string, requestId: string, options?: InvokeOptions) =>
      invoke("pellion_submit_turn", { sessionId, text, attachments, disposition, requestId }, options),
    listQueuedTurns: (sessionId: string) => invoke("pellion_list_queued_turns", { sessionId }),
    listBackgroundJobs: (sessionId: string) => invoke("pellion_list_background_jobs", { sessionId }),
    cancelBackgroundJob: (sessionId: string, jobId: string) => invoke("pellion_cancel_background_job", { sessionId, jobId }),
    updateQueuedTurn: (sessionId: string, requestId: string, text: string) => invoke("pellion_update_queued_turn", { sessionId, requestId, text }),
    deleteQueuedTurn: (sessionId: string, requestId: string) => invoke("pellion_delete_queued_turn", { sessionId, requestId }),
    steerQueuedTurn: (sessionId: string, requestId: string) => invoke("pellion_steer_queued_turn", { sessionId, requestId }),
    prepareAttachments: (paths: string[]) => invoke("pellion_prepare_attachments", { paths }),
    attachmentPreview: (path: string) => invoke("pellion_attachment_preview", { path }),
    stageAttachmentChunk: (chunk: Record<string, unknown>) => invoke("pellion_stage_attachment_chunk", { ...chunk }),
    interrupt: (sessionId: string) => invoke("pellion_interrupt", { sessionId }),
    loadTranscriptPage: (sessionId: string, beforeSeq?: number) =>
      invoke("pellion_transcript_page", beforeSeq ? { sessionId, beforeSeq } : { sessionId }),
    subscribe(sessionId: string, afterSeq: number, callback: (events: PellionEvent[]) => void): () => void {
      let cursor = afterSeq;
      let stopped = false;
      let inFlight = false;
      const poll = async () => {
        if (stopped || inFlight) return;
        inFlight = true;
        try {
          const result = await invoke<PellionEvent[] | null>("pellion_events", { sessionId, afterSeq: cursor });
          if (stopped || !Array.isArray(result) || result.length === 0) return;
          const fresh = result.filter((event) => event.sessionId === sessionId && event.seq > cursor).sort((a, b) => a.seq - b.seq);
          if (fresh.length === 0) return;
          cursor = fresh[fresh.length - 1].seq;
          callback(fresh);
        } catch {
          // A failed poll reports nothing; the cursor stays for the next tick.
        } finally {
          inFlight = false;
        }
      };
      void poll();
      const timer = setInterval(() => void poll(), pellionPollIntervalMs);
      return () => {
        stopped = true;
        clearInterval(timer);
      };
    },
  };
}
