import { useEffect, useRef } from "react";
import { isInShell } from "../shell/bridge/ipc";
import { invoke, registerCallback, unregisterCallback } from "../shell/bridge/shellCall";

// Progress events carry the whole Teams state, megabytes of JSON each. The browser shell's
// bridge hands a large one over as its text when asked; a worker parses it and returns the
// text of each team the page does not hold yet, which the page parses a team at a time,
// yielding between them, so a click is not held behind the whole state; an unchanged team
// keeps its object.

export type ProgressReply =
  | { seq: number; payload: Record<string, unknown>; teams: { key: number; text?: string }[] | null }
  | { seq: number; error: string };

interface ProgressMessage<T> {
  payload?: T;
  text?: string;
}

export interface ProgressReader<T> {
  read(text: string): void;
  // A payload that came parsed: a reply of a text read before it is no longer adopted.
  direct(payload: T): void;
  close(): void;
}

// Parsing stops for other work after this long.
const sliceMs = 8;
const yieldToPage = () => new Promise<void>((resume) => setTimeout(resume, 0));

export function progressReader<T>(adopt: (payload: T) => void): ProgressReader<T> {
  let held = new Map<number, unknown>();
  let sent = 0;
  let passed = 0;
  let worker: Worker | null = null;
  try {
    worker = new Worker(new URL("./progressWorker.ts", import.meta.url), { type: "module" });
  } catch {
    worker = null;
  }
  // Replies are taken in order: each names the teams of the one before by their numbers.
  let queue = Promise.resolve();
  let closed = false;
  const take = async (reply: ProgressReply) => {
    if ("error" in reply) {
      console.error("ORVEL OS event unreadable", reply.error);
      return;
    }
    let payload = reply.payload;
    if (reply.teams) {
      const next = new Map<number, unknown>();
      const teams: unknown[] = [];
      let slice = performance.now();
      for (const { key, text } of reply.teams) {
        if (text !== undefined && performance.now() - slice > sliceMs) {
          await yieldToPage();
          if (closed) return;
          slice = performance.now();
        }
        const team = text === undefined ? held.get(key) : JSON.parse(text);
        next.set(key, team);
        teams.push(team);
      }
      held = next;
      payload = { ...payload, teamsState: { ...(payload.teamsState as object), teams } };
    }
    if (reply.seq > passed && !closed) adopt(payload as T);
  };
  worker?.addEventListener("message", (message: MessageEvent<ProgressReply>) => {
    queue = queue.then(() => take(message.data)).catch((error) => console.error("ORVEL OS event unreadable", error));
  });
  return {
    read(text) {
      if (worker) worker.postMessage({ seq: ++sent, text });
      else adopt((JSON.parse(text)?.payload ?? {}) as T);
    },
    direct(payload) {
      passed = sent;
      adopt(payload);
    },
    close() {
      closed = true;
      worker?.terminate();
      worker = null;
    },
  };
}

// Listens to `event` while enabled, taking a large event as its text to read in the worker.
export function useProgressEvent<T>(event: string, adopt: (payload: T) => void, enabled: boolean): void {
  const latest = useRef(adopt);
  latest.current = adopt;
  useEffect(() => {
    if (!enabled || !isInShell()) return;
    let disposed = false;
    const reader = progressReader<T>((payload) => {
      if (!disposed) latest.current(payload);
    });
    const handlerId = registerCallback((message) => {
      if (disposed) return;
      const received = message as ProgressMessage<T>;
      if (typeof received.text === "string") reader.read(received.text);
      else reader.direct((received.payload ?? {}) as T);
    });
    let eventId: number | null = null;
    invoke<number>("event:listen", { event, handler: handlerId, text: true })
      .then((id) => {
        if (disposed) void invoke("event:unlisten", { event, eventId: id }).catch(() => undefined);
        else eventId = id;
      })
      .catch(() => undefined);
    return () => {
      disposed = true;
      reader.close();
      unregisterCallback(handlerId);
      if (eventId !== null) void invoke("event:unlisten", { event, eventId }).catch(() => undefined);
    };
  }, [event, enabled]);
}
