import { StrictMode, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import "../../../src/styles/ui.css";
import "../../../src/styles/main.css";
import { CodingConversation } from "../../../src/coding/CodingConversation";
import type { CodingConversationProps } from "../../../src/coding/conversationContract";
import type { PellionEvent, PellionSession, PellionTransport } from "../../../src/pellion/transport";

// A page that mounts the coding conversation alone over a scripted transport the test drives through window.__conv.
type Answer = { value?: unknown; error?: string };

interface Harness {
  calls: { op: string; args: unknown[] }[];
  page: unknown;
  // Pages before a sequence number, by that number.
  earlier: Record<number, unknown>;
  queued: unknown[];
  answers: Record<string, Answer[]>;
  working: boolean[];
  errors: (string | null)[];
  notices: (string | null)[];
  deliver(events: PellionEvent[]): void;
  setProps(patch: Partial<CodingConversationProps>): void;
  setSession(patch: Partial<PellionSession>): void;
}

const theme = new URLSearchParams(window.location.search).get("theme") ?? "orvel-dark";
document.documentElement.setAttribute("data-theme", theme);
document.documentElement.classList.toggle("theme-light", theme.includes("light"));

const subscribers = new Set<(events: PellionEvent[]) => void>();
const harness: Harness = {
  calls: [],
  page: { events: [], hasEarlier: false, activeContextStartSeq: null },
  earlier: {},
  queued: [],
  answers: {},
  working: [],
  errors: [],
  notices: [],
  deliver(events) {
    for (const callback of subscribers) callback(events);
  },
  setProps() {},
  setSession() {},
};
Object.assign(harness, (window as unknown as { __convInit?: Partial<Harness> }).__convInit ?? {});
(window as unknown as { __conv: Harness }).__conv = harness;

function answer(op: string, fallback: unknown): Promise<unknown> {
  const next = harness.answers[op]?.shift();
  if (!next) return Promise.resolve(fallback);
  return next.error !== undefined ? Promise.reject(new Error(next.error)) : Promise.resolve(next.value);
}

function record(op: string, args: unknown[]) {
  harness.calls.push({ op, args: JSON.parse(JSON.stringify(args)) });
}

const handled: Record<string, (...args: any[]) => Promise<unknown>> = {
  loadTranscriptPage: (...args) => (record("loadTranscriptPage", args), answer("loadTranscriptPage", args[1] ? harness.earlier[args[1]] : harness.page)),
  listQueuedTurns: (...args) => (record("listQueuedTurns", args), answer("listQueuedTurns", harness.queued)),
};

const transport = new Proxy({} as PellionTransport, {
  get(_target, op: string) {
    if (op === "subscribe")
      return (sessionId: string, afterSeq: number, callback: (events: PellionEvent[]) => void) => {
        record("subscribe", [sessionId, afterSeq]);
        subscribers.add(callback);
        return () => subscribers.delete(callback);
      };
    return handled[op] ?? ((...args: unknown[]) => (record(op, args), answer(op, null)));
  },
});

const session: PellionSession = {
  id: "session-1",
  title: "Desktop shell",
  projectPath: "/home/ada/orvel",
  runtime: "claude-code",
  modelId: "claude-opus-5",
  modelPolicy: "fixed",
  status: "idle",
  createdAt: 1_765_000_000_000,
  updatedAt: 1_765_000_000_000,
  queuedCount: 0,
};

function Page() {
  const [patch, setPatch] = useState<Partial<CodingConversationProps>>(() => {
    const initial = new URLSearchParams(window.location.search).get("session");
    return initial === "none" ? { session: null } : {};
  });
  useEffect(() => {
    harness.setProps = (next) => setPatch((held) => ({ ...held, ...next }));
    harness.setSession = (next) => setPatch((held) => ({ ...held, session: { ...session, ...(held.session ?? {}), ...next } }));
  }, []);
  const props: CodingConversationProps = {
    transport,
    session,
    status: { online: true, hud: "listening", activeModelId: "claude-opus-5", connections: [] },
    hosts: null,
    models: [],
    usage: [],
    active: true,
    inShell: false,
    creatingSession: false,
    onRefresh: async () => void record("onRefresh", []),
    onOpenNewSession: () => record("onOpenNewSession", []),
    onOpenRuntimes: () => record("onOpenRuntimes", []),
    onWorkingChange: (working) => void harness.working.push(working),
    onError: (message) => void harness.errors.push(message),
    onNotice: (message) => void harness.notices.push(message),
    ...patch,
  };
  return <CodingConversation key={props.session?.id ?? "none"} {...props} />;
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Page />
  </StrictMode>,
);
