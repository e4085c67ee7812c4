import { pellionModelCatalogue } from "../pellion/modelCatalogue";
import type { PellionEvent, PellionSession, PellionTransport, PresenceWord, SubmitTurnResult, TranscriptPage } from "../pellion/transport";

// The scripted Pellion transport of the browser preview: sessions in memory and a timed coding turn
// that exercises every event kind the transcript renders.

interface QueuedTurn {
  requestId: string;
  text: string;
  attachments: unknown[];
  queuedAt: number;
}

interface BackgroundJob {
  id: string;
  label: string;
  command: string;
  cwd: string;
  status: "running" | "done" | "cancelled";
  startedAt: number;
  finishedAt?: number;
  exitCode?: number;
  timeoutMinutes: number;
  logPath: string;
  wakeOnExit: boolean;
}

interface Listener {
  mark: number;
  callback(events: PellionEvent[]): void;
}

interface SessionRuntime {
  session: PellionSession;
  events: PellionEvent[];
  listeners: Set<Listener>;
  timers: Set<ReturnType<typeof setTimeout>>;
  jobTimers: Map<string, ReturnType<typeof setTimeout>>;
  running: boolean;
  queue: QueuedTurn[];
  acceptedRequests: Set<string>;
  jobs: BackgroundJob[];
}

export interface MockTransportOptions {
  search?: string;
  now?: () => number;
}

const hour = 3_600_000;
const pageSize = 200;

const sessionNotFound = "Pellion session was not found.";

function demoSwitches(search: string) {
  const query = new URLSearchParams(search);
  return {
    emptySessions: query.get("pellionSessionDemo") === "empty",
    chapters: query.get("pellionTranscriptDemo") === "chapters",
    windowsPath: query.get("pellionPathDemo") === "windows",
    needsAuth: query.get("pellionRuntimeDemo") === "needs-auth",
    resource: query.get("pellionResourceDemo"),
    slow: query.get("pellionTurnDemo") === "slow",
  };
}

function runtimeForModel(modelId: string): string {
  return pellionModelCatalogue.find((model) => model.id === modelId)?.runtime ?? "claude-code";
}

function plural(count: number, word: string): string {
  return `${count} ${word}${count === 1 ? "" : "s"}`;
}

export function createMockTransport(options: MockTransportOptions = {}): PellionTransport {
  const search = options.search ?? (typeof window !== "undefined" ? window.location.search : "");
  const now = options.now ?? (() => Date.now());
  const demo = demoSwitches(search);
  const scale = demo.slow ? 4 : 1;
  const sessions = new Map<string, SessionRuntime>();
  let seq = 1000;
  let activeModelId = "claude-fable-5";
  let pendingModelId: string | undefined;
  let presence: PresenceWord = "listening";
  let idCounter = 0;

  function addSession(session: PellionSession): SessionRuntime {
    const runtime: SessionRuntime = {
      session,
      events: [],
      listeners: new Set(),
      timers: new Set(),
      jobTimers: new Map(),
      running: false,
      queue: [],
      acceptedRequests: new Set(),
      jobs: [],
    };
    sessions.set(session.id, runtime);
    return runtime;
  }

  function need(sessionId: string): SessionRuntime {
    const runtime = sessions.get(sessionId);
    if (!runtime) throw new Error(sessionNotFound);
    return runtime;
  }

  function append(runtime: SessionRuntime, kind: string, fields: Record<string, unknown>, at = now()): PellionEvent {
    seq += 1;
    const event: PellionEvent = { kind, seq, sessionId: runtime.session.id, at, ...fields };
    runtime.session.updatedAt = Math.max(runtime.session.updatedAt, at);
    runtime.events.push(event);
    for (const listener of runtime.listeners) {
      if (listener.mark < event.seq) {
        listener.mark = event.seq;
        listener.callback([event]);
      }
    }
    return event;
  }

  function later(runtime: SessionRuntime, delayMs: number, step: () => void): void {
    const timer = setTimeout(() => {
      runtime.timers.delete(timer);
      step();
    }, delayMs * scale);
    runtime.timers.add(timer);
  }

  function cancelTimers(runtime: SessionRuntime): void {
    for (const timer of runtime.timers) clearTimeout(timer);
    runtime.timers.clear();
  }

  function nextId(prefix: string): string {
    idCounter += 1;
    return `${prefix}-${now().toString(36)}-${idCounter}`;
  }

  function runningJobs(runtime: SessionRuntime): BackgroundJob[] {
    return runtime.jobs.filter((job) => job.status === "running");
  }

  function syncCounts(runtime: SessionRuntime): void {
    runtime.session.queuedCount = runtime.queue.length;
    runtime.session.backgroundJobCount = runningJobs(runtime).length;
  }

  function startTurn(runtime: SessionRuntime, messages: { text: string; attachments: unknown[] }[]): void {
    const session = runtime.session;
    runtime.running = true;
    session.status = "working";
    presence = "thinking";
    for (const message of messages) append(runtime, "user_message", { text: message.text, attachments: message.attachments });
    const readCall = nextId("call");
    const messageId = nextId("msg");
    later(runtime, 700, () => {
      append(runtime, "thinking", { label: "Reading the surrounding code" });
      presence = "working";
    });
    later(runtime, 1500, () =>
      append(runtime, "tool_call", { callId: readCall, tool: "read", title: "Read src/shell/App.tsx", status: "running", output: "", durationMs: 0 }),
    );
    later(runtime, 2300, () =>
      append(runtime, "tool_call", { callId: readCall, tool: "read", title: "Read src/shell/App.tsx", status: "done", output: "412 lines read.", durationMs: 780 }),
    );
    later(runtime, 3100, () => {
      append(runtime, "tool_call", { callId: nextId("call"), tool: "grep", title: "Search for focus handling", status: "done", output: "3 matches in 2 files.", durationMs: 240 });
      const job: BackgroundJob = {
        id: nextId("job"),
        label: "Production build",
        command: "npm run build",
        cwd: session.projectPath,
        status: "running",
        startedAt: now(),
        timeoutMinutes: 90,
        logPath: "",
        wakeOnExit: true,
      };
      job.logPath = `mock://jobs/${job.id}.log`;
      runtime.jobs.push(job);
      syncCounts(runtime);
      append(runtime, "job", { jobId: job.id, label: job.label, status: "registered" });
    });
    later(runtime, 4200, () =>
      append(runtime, "diff", {
        file: "src/shell/App.tsx",
        additions: 6,
        deletions: 2,
        unified: "@@ -40,4 +40,8 @@\n-  focusComposer();\n-  return;\n+  if (!composerRef.current) return;\n+  requestAnimationFrame(() => {\n+    composerRef.current?.focus();\n+  });\n+  scrollToLatest();\n+  return;\n",
      }),
    );
    later(runtime, 5400, () => append(runtime, "command", { command: "npm test -- composer", output: "Tests  12 passed (12)", exitCode: 0 }));
    later(runtime, 6300, () => {
      presence = "speaking";
      append(runtime, "assistant_text", { messageId, streaming: true, text: "**Composer focus restored**\n\nThe composer now takes focus" });
    });
    later(runtime, 7200, () =>
      append(runtime, "assistant_text", {
        messageId,
        streaming: false,
        text: "**Composer focus restored**\n\n- Focus returns to the composer after each send.\n- The transcript scrolls to the newest message.\n- Tests are green.",
      }),
    );
    later(runtime, 7900, () => finishTurn(runtime));
  }

  function finishTurn(runtime: SessionRuntime): void {
    const session = runtime.session;
    presence = "listening";
    session.lastLine = "Composer focus restored; tests green.";
    if (runtime.queue.length > 0) {
      const taken = runtime.queue.splice(0);
      syncCounts(runtime);
      append(runtime, "turn_done", { outcome: "ok", summary: "1 file changed · tests green" });
      const text = taken.map((item, index) => `[Queued message ${index + 1} of ${taken.length}]\n${item.text}`).join("\n\n");
      startTurn(runtime, [{ text, attachments: taken.flatMap((item) => item.attachments) }]);
      return;
    }
    runtime.running = false;
    const jobs = runningJobs(runtime);
    if (jobs.length > 0) {
      session.status = "resting";
      session.lastLine = `Resting — waiting on backend work (${plural(jobs.length, "job")})`;
      append(runtime, "turn_done", { outcome: "ok", summary: "1 file changed · tests green", resting: true });
      for (const job of jobs) scheduleJobCompletion(runtime, job);
      return;
    }
    session.status = "idle";
    append(runtime, "turn_done", { outcome: "ok", summary: "1 file changed · tests green" });
  }

  function scheduleJobCompletion(runtime: SessionRuntime, job: BackgroundJob): void {
    const timer = setTimeout(() => {
      runtime.jobTimers.delete(job.id);
      completeJob(runtime, job);
    }, 8000 * scale);
    runtime.jobTimers.set(job.id, timer);
  }

  function completeJob(runtime: SessionRuntime, job: BackgroundJob): void {
    if (job.status !== "running") return;
    job.status = "done";
    job.exitCode = 0;
    job.finishedAt = now();
    syncCounts(runtime);
    append(runtime, "job", {
      jobId: job.id,
      label: job.label,
      status: "done",
      exitCode: 0,
      durationMs: job.finishedAt - job.startedAt,
      logTail: "vite building for production...\n✓ 214 modules transformed.\nBuild finished successfully.",
    });
    // A session busy with another turn sees the job event only; the wake turn is for a resting one.
    if (runtime.running) return;
    const session = runtime.session;
    runtime.running = true;
    session.status = "working";
    session.lastLine = "Build finished, exit code 0.";
    presence = "thinking";
    append(runtime, "user_message", { text: "[ORVEL background job event — not typed by the user] Build finished, exit code 0.", attachments: [] });
    const messageId = nextId("msg");
    later(runtime, 500, () => append(runtime, "thinking", { label: "Reviewing background job result" }));
    later(runtime, 1100, () => {
      presence = "speaking";
      append(runtime, "assistant_text", { messageId, streaming: true, text: "The background build finished" });
    });
    later(runtime, 1800, () =>
      append(runtime, "assistant_text", { messageId, streaming: false, text: "The background build finished with exit code 0. Nothing else is waiting." }),
    );
    later(runtime, 2400, () => {
      runtime.running = false;
      session.status = runningJobs(runtime).length > 0 ? "resting" : "idle";
      presence = "listening";
      append(runtime, "turn_done", { outcome: "ok", summary: "Background build result reported" });
    });
  }

  function interruptRunning(runtime: SessionRuntime, summary: string): void {
    cancelTimers(runtime);
    runtime.running = false;
    append(runtime, "turn_done", { outcome: "interrupted", summary });
  }

  function connections() {
    const needsSignIn = (runtime: string) => demo.needsAuth && (runtime === "claude-code" || runtime === "grok-cli");
    return [
      { runtime: "claude-code", label: "Claude Code", command: "claude" },
      { runtime: "codex", label: "Codex", command: "codex" },
      { runtime: "grok-cli", label: "Grok CLI", command: "grok", discoveredModels: ["grok-4.6", "grok-4.5"] },
    ].map(({ runtime, label, command, ...rest }) => {
      const ready = !needsSignIn(runtime);
      return {
        runtime,
        label,
        installed: true,
        authenticated: ready,
        executionAvailable: ready,
        ready,
        state: ready ? "ready" : "sign-in-required",
        detail: ready ? `${label} is signed in and can run coding work.` : `${label} is installed but needs you to sign in.`,
        connectLabel: ready ? `Reconnect ${label}` : `Sign in to ${label}`,
        terminalCommand: `${command} login`,
        verifyCommand: `${command} --version`,
        agentPrompt: `Check that ${label} is signed in and report its version.`,
        ...rest,
      };
    });
  }

  function seed(): void {
    if (demo.emptySessions) return;
    const start = now();
    const chat = addSession({
      id: "ses-seed-chat-keyboard",
      title: "Chat keyboard follow-up",
      projectPath: demo.windowsPath ? "\\\\?\\C:\\Users\\operator\\projects\\orvel-os" : "~/projects/orvel-os",
      runtime: "claude-code",
      modelId: "claude-opus-5",
      modelPolicy: "fixed",
      status: "idle",
      createdAt: start - 26 * hour,
      updatedAt: start - 42 * 60_000,
      lastLine: "Composer focus is restored after each send.",
    });
    addSession({
      id: "ses-seed-nebula-labels",
      title: "Nebula hover labels",
      projectPath: "~/projects/orvel-os",
      runtime: "codex",
      modelId: "gpt-5.6-sol",
      modelPolicy: "adaptive",
      status: "idle",
      createdAt: start - 5 * hour,
      updatedAt: start - 2 * hour,
    });
    if (demo.chapters) {
      const updatedAt = chat.session.updatedAt;
      for (let chapter = 1; chapter <= 14; chapter += 1) {
        const chapterStart = start - (15 - chapter) * hour;
        append(chat, "user_message", { text: `Chapter ${chapter}: keep the durable thread visible while the active context remains bounded.`, attachments: [] }, chapterStart);
        for (let step = 1; step <= 14; step += 1) append(chat, "thinking", { label: `Chapter ${chapter} step ${step}` }, chapterStart + step * 1500);
        append(chat, "assistant_text", { messageId: `chapter-${chapter}`, streaming: false, text: `Chapter ${chapter} is recorded.` }, chapterStart + 24_000);
        append(chat, "turn_done", { outcome: "ok", summary: `Chapter ${chapter} done` }, chapterStart + 25_000);
      }
      chat.session.updatedAt = Math.max(updatedAt, chat.session.updatedAt);
    }
  }

  function copy(session: PellionSession): PellionSession {
    return { ...session };
  }

  function submit(runtime: SessionRuntime, text: string, attachments: unknown[], disposition: string, requestId: string): SubmitTurnResult {
    if (runtime.acceptedRequests.has(requestId)) return { requestId, status: "duplicate", queuedCount: runtime.queue.length };
    runtime.acceptedRequests.add(requestId);
    if (runtime.running) {
      if (disposition === "queue") {
        runtime.queue.push({ requestId, text, attachments, queuedAt: now() });
        syncCounts(runtime);
        return { requestId, status: "queued", queuedCount: runtime.queue.length };
      }
      interruptRunning(runtime, "Superseded by your steer");
      startTurn(runtime, [{ text, attachments }]);
      return { requestId, status: "steered", queuedCount: runtime.queue.length };
    }
    startTurn(runtime, [{ text, attachments }]);
    return { requestId, status: "started", queuedCount: runtime.queue.length };
  }

  function queued(runtime: SessionRuntime, requestId: string): number {
    const index = runtime.queue.findIndex((item) => item.requestId === requestId);
    if (index < 0) throw new Error("The queued Pellion turn is no longer pending.");
    return index;
  }

  seed();

  const transport: PellionTransport = {
    async status(sessionId?: string) {
      const session = sessionId ? sessions.get(sessionId)?.session : undefined;
      const list = connections();
      const readyCount = list.filter((connection) => connection.ready).length;
      return {
        online: true,
        hud: presence,
        activeModelId: session?.modelId ?? activeModelId,
        pendingModelId,
        connections: list,
        delegate: {
          enabled: true,
          readyRuntimeCount: readyCount,
          routingSummary: `${plural(readyCount, "runtime")} ready; Pellion routes each turn to the best fit.`,
        },
      };
    },
    async models() {
      return pellionModelCatalogue.map((model) => ({ ...model }));
    },
    async usage() {
      const tomorrow = Math.floor(now() / 1000) + 86_400;
      return [
        { runtime: "claude-code", modelId: "claude-fable-5", remainingPercent: 3, windowLabel: "Weekly Fable", resetsAt: tomorrow },
        { runtime: "claude-code", remainingPercent: 34, windowLabel: "Weekly all models", resetsAt: tomorrow },
        { runtime: "codex", remainingPercent: 51, windowLabel: "Weekly", resetsAt: tomorrow },
        { runtime: "grok-cli", remainingPercent: 93, windowLabel: "Weekly SuperGrok", resetsAtLabel: "Tuesday at 7:15 PM" },
      ];
    },
    async connectRuntime() {
      return undefined;
    },
    async runtimeHosts(machines: unknown[]) {
      const hermes = {
        runtime: "hermes",
        label: "Hermes",
        installed: true,
        authenticated: true,
        executionAvailable: false,
        ready: false,
        state: "detected",
        detail: "Hermes was detected but cannot run coding work.",
        terminalCommand: "hermes status",
        verifyCommand: "hermes --version",
      };
      const grok = connections().find((connection) => connection.runtime === "grok-cli");
      const local = {
        id: "local",
        label: "This computer",
        local: true,
        reachable: true,
        detail: "Runtimes installed on the computer running ORVEL OS.",
        connections: [...connections(), grok, hermes],
      };
      const remote = (Array.isArray(machines) ? machines : []).map((machine, index) => {
        const record = (machine ?? {}) as Record<string, unknown>;
        const sshHost = String(record.sshHost ?? record.name ?? "machine");
        if (index === 0) {
          return {
            id: String(record.id ?? sshHost),
            label: String(record.name ?? sshHost),
            local: false,
            reachable: true,
            detail: `Reached ${sshHost} over SSH.`,
            connections: [
              { runtime: "grok-cli", label: "Grok CLI", installed: false, authenticated: false, executionAvailable: false, ready: false, state: "not-installed", detail: "Grok CLI is not installed on this machine." },
              { ...hermes, terminalCommand: `ssh ${sshHost} hermes status`, verifyCommand: `ssh ${sshHost} hermes --version` },
            ],
          };
        }
        return {
          id: String(record.id ?? sshHost),
          label: String(record.name ?? sshHost),
          local: false,
          reachable: false,
          detail: `ORVEL OS could not reach ${sshHost} over SSH: connection timed out.`,
          connections: [],
        };
      });
      return [local, ...remote];
    },
    async systemHeadroom() {
      if (demo.resource === "advisory")
        return { ok: true, strained: true, detail: "Memory commit is high; new runs may be slow.", commitAvailableGib: 15.4, commitRequiredGib: 16.4, diskAvailableGib: 120, diskRequiredGib: 10 };
      if (demo.resource === "blocked")
        return { ok: false, strained: true, detail: "Not enough memory commit for a new run.", commitAvailableGib: 1.0, commitRequiredGib: 16.4, diskAvailableGib: 120, diskRequiredGib: 10 };
      return { ok: true, strained: false, detail: "This computer has the headroom Pellion reserves for a run.", commitAvailableGib: 48, commitRequiredGib: 16.4, diskAvailableGib: 120, diskRequiredGib: 10 };
    },
    async setModel(modelId: string, sessionId?: string) {
      if (sessionId) need(sessionId);
      pendingModelId = modelId;
      presence = "switching";
      setTimeout(() => {
        const fromModelId = activeModelId;
        activeModelId = modelId;
        pendingModelId = undefined;
        presence = "listening";
        const target =
          (sessionId ? sessions.get(sessionId) : undefined) ??
          [...sessions.values()].sort((a, b) => b.session.updatedAt - a.session.updatedAt)[0];
        if (!target) return;
        const from = sessionId ? target.session.modelId : fromModelId;
        if (sessionId) {
          target.session.modelId = modelId;
          target.session.runtime = runtimeForModel(modelId);
        }
        append(target, "model_switch", { fromModelId: from, toModelId: modelId });
      }, 1200);
      return { ok: true, pendingModelId: modelId };
    },
    async setModelPolicy(sessionId: string, policy: "fixed" | "adaptive") {
      const runtime = need(sessionId);
      runtime.session.modelPolicy = policy;
      return copy(runtime.session);
    },
    async nativeSkills() {
      const connected = demo.needsAuth ? ["codex"] : ["claude-code", "codex"];
      return [
        {
          id: "delegate",
          name: "Delegate",
          enabled: true,
          triggerDescription: "When a coding task should run on a paired runtime with proof.",
          routingSummary: "Pellion routes it to the ready runtime with the most measured headroom.",
          doctrineVersion: "1",
          doctrineHash: "9c0a0d6f4b1e5a3c2f8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a3928",
          markdown: "# Delegate\n\nHand one bounded coding task to a ready runtime, watch it, and bring its proof back.",
          source: "orvel-native",
          managedBy: "agent",
          doctrinePath: "ORVEL_OS/skills/delegate/SKILL.md",
          connectedRuntimes: connected,
          usageSummary: [
            "Hand a bounded coding task to the best ready runtime.",
            "Watch the run and collect its proof.",
            "Report the result back into the thread.",
          ],
        },
      ];
    },
    async listSessions() {
      return [...sessions.values()].map((runtime) => copy(runtime.session)).sort((a, b) => b.updatedAt - a.updatedAt);
    },
    async createSession(input) {
      let id = `ses-${now().toString(36)}`;
      while (sessions.has(id)) id = `${id}x`;
      const segments = (input.projectPath ?? "").split(/[\\/]+/).filter(Boolean);
      const title = input.title?.trim() || segments[segments.length - 1] || "New session";
      const at = now();
      const runtime = addSession({
        id,
        title,
        projectPath: input.projectPath,
        sourceHost: input.sourceHost,
        localPath: input.localPath,
        runtime: runtimeForModel(activeModelId),
        modelId: activeModelId,
        modelPolicy: "fixed",
        status: "idle",
        createdAt: at,
        updatedAt: at,
      });
      return copy(runtime.session);
    },
    async setSessionArchived(sessionId: string, archived: boolean) {
      const runtime = need(sessionId);
      if (runtime.running) throw new Error("Interrupt the active run before archiving this thread.");
      if (runtime.queue.length > 0) throw new Error("Remove queued instructions before archiving this thread.");
      runtime.session.archivedAt = archived ? now() : undefined;
      return copy(runtime.session);
    },
    async renameSession(sessionId: string, title: string) {
      const runtime = need(sessionId);
      const next = title.trim().slice(0, 120);
      if (!next) throw new Error("Give this thread a name before renaming it.");
      if (next !== runtime.session.title) {
        runtime.session.title = next;
        runtime.session.updatedAt = now();
      }
      return copy(runtime.session);
    },
    async deleteSession(sessionId: string) {
      const runtime = need(sessionId);
      if (runtime.running) throw new Error("Interrupt the active run before deleting this thread.");
      if (runtime.queue.length > 0) throw new Error("Remove queued instructions before deleting this thread.");
      cancelTimers(runtime);
      for (const timer of runtime.jobTimers.values()) clearTimeout(timer);
      sessions.delete(sessionId);
      return { ok: true };
    },
    async discoverProjects() {
      return { projects: [{ name: "orvel-os", path: "~/projects/orvel-os" }] };
    },
    async sendTurn(sessionId: string, text: string, attachments: unknown[] = []) {
      const runtime = need(sessionId);
      if (runtime.running) throw new Error("Pellion is already working in this session.");
      startTurn(runtime, [{ text, attachments }]);
      return { ok: true };
    },
    async submitTurn(sessionId: string, text: string, attachments: unknown[] = [], disposition = "steer", requestId = nextId("req")) {
      return submit(need(sessionId), text, attachments, disposition, requestId);
    },
    async listQueuedTurns(sessionId: string) {
      return need(sessionId).queue.map((item) => ({ ...item }));
    },
    async updateQueuedTurn(sessionId: string, requestId: string, text: string, attachments?: unknown[]) {
      const runtime = need(sessionId);
      const index = queued(runtime, requestId);
      const item = runtime.queue[index];
      const nextAttachments = attachments ?? item.attachments;
      if (!text.trim() && nextAttachments.length === 0) throw new Error("A queued turn needs an instruction or attachment.");
      runtime.queue[index] = { ...item, text: text.trim() || "Review the attached item(s).", attachments: nextAttachments };
      return { ...runtime.queue[index] };
    },
    async deleteQueuedTurn(sessionId: string, requestId: string) {
      const runtime = need(sessionId);
      runtime.queue.splice(queued(runtime, requestId), 1);
      syncCounts(runtime);
      return { ok: true };
    },
    async steerQueuedTurn(sessionId: string, requestId: string) {
      const runtime = need(sessionId);
      const [item] = runtime.queue.splice(queued(runtime, requestId), 1);
      syncCounts(runtime);
      if (runtime.running) interruptRunning(runtime, "Superseded by your queued steer");
      startTurn(runtime, [{ text: item.text, attachments: item.attachments }]);
      return { requestId, status: "steered", queuedCount: runtime.queue.length };
    },
    async listBackgroundJobs(sessionId: string) {
      return need(sessionId).jobs.map((job) => ({ ...job }));
    },
    async cancelBackgroundJob(sessionId: string, jobId: string) {
      const runtime = need(sessionId);
      const job = runtime.jobs.find((candidate) => candidate.id === jobId);
      if (job && job.status === "running") {
        job.status = "cancelled";
        job.finishedAt = now();
        const timer = runtime.jobTimers.get(job.id);
        if (timer) clearTimeout(timer);
        runtime.jobTimers.delete(job.id);
        append(runtime, "job", { jobId: job.id, label: job.label, status: "cancelled", durationMs: job.finishedAt - job.startedAt, logTail: "Cancelled by the user." });
        syncCounts(runtime);
        if (runtime.session.status === "resting" && runningJobs(runtime).length === 0) {
          runtime.session.status = "idle";
          runtime.session.lastLine = "Stopped at your request";
        }
      }
      return job ? { ...job } : null;
    },
    async prepareAttachments(paths: string[]) {
      return paths.map((path) => ({
        id: `mock-${path}`,
        name: path.split(/[\\/]/).filter(Boolean).pop() ?? path,
        path,
        kind: /[\\/]$/.test(path) ? "folder" : "file",
      }));
    },
    async attachmentPreview(path: string) {
      if (!/\.(avif|gif|jpe?g|png|webp)$/i.test(path)) return null;
      const name = (path.split(/[\\/]/).pop() ?? path).replace(/[<>&"']/g, "");
      const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="320" height="180" viewBox="0 0 320 180"><rect width="320" height="180" rx="14" fill="#141a16"/><circle cx="60" cy="62" r="22" fill="#bfff00" opacity="0.5"/><path d="M20 150 L110 86 L170 130 L220 100 L300 150 Z" fill="#2c3a30"/><text x="160" y="170" fill="#f7faf3" font-family="sans-serif" font-size="13" text-anchor="middle">${name}</text></svg>`;
      return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
    },
    async stageAttachmentChunk(chunk: { uploadId: string; name: string; mediaType?: string; offset: number; bytes: number[]; done?: boolean }) {
      if (!chunk.done) return null;
      return {
        id: chunk.uploadId,
        name: chunk.name,
        path: `mock-attachment://${chunk.uploadId}/${chunk.name}`,
        kind: "file",
        mediaType: chunk.mediaType,
        size: chunk.offset + (chunk.bytes?.length ?? 0),
      };
    },
    async interrupt(sessionId: string) {
      const runtime = need(sessionId);
      if (runtime.running) {
        cancelTimers(runtime);
        runtime.running = false;
        runtime.session.status = "idle";
        presence = "listening";
        append(runtime, "turn_done", { outcome: "interrupted", summary: "Stopped at your request" });
      }
      return { ok: true };
    },
    async loadTranscriptPage(sessionId: string, beforeSeq?: number): Promise<TranscriptPage> {
      const runtime = sessions.get(sessionId);
      if (!runtime) return { events: [], hasEarlier: false, activeContextStartSeq: null };
      const candidates = beforeSeq ? runtime.events.filter((event) => event.seq < beforeSeq) : runtime.events;
      const events = candidates.slice(-pageSize).map((event) => ({ ...event }));
      const userMessages = runtime.events.filter((event) => event.kind === "user_message");
      return {
        events,
        hasEarlier: candidates.length > events.length,
        activeContextStartSeq: userMessages.length > 4 ? userMessages[userMessages.length - 4].seq : null,
      };
    },
    subscribe(sessionId: string, afterSeq: number, callback: (events: PellionEvent[]) => void): () => void {
      const runtime = sessions.get(sessionId);
      if (!runtime) return () => undefined;
      const backlog = afterSeq > 0 ? runtime.events.filter((event) => event.seq > afterSeq) : runtime.events.slice(-pageSize);
      const listener: Listener = { mark: backlog.length ? backlog[backlog.length - 1].seq : Math.max(afterSeq, seq), callback };
      runtime.listeners.add(listener);
      if (backlog.length) callback(backlog.map((event) => ({ ...event })));
      return () => {
        runtime.listeners.delete(listener);
      };
    },
  };
  return transport;
}
