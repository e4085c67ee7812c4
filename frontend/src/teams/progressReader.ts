import { useEffect, useRef } from "react";
import { isInShell } from "../shell/bridge/ipc";
import { invoke, registerCallback, unregisterCallback } from "../shell/bridge/shellCall";

// Progress events carry the whole Teams state, megabytes of JSON each. Where the shell gives an
// event stream of its own (the browser shell's bridge, or the desktop shell), the worker reads
// them there and the page never holds their text;
// else the browser shell's bridge hands a large one over as its text when asked. A worker parses it and returns,
// for each team, what the page does not hold yet (the texts of its changed members, or of the
// whole team when new), which the page parses a team at a time, yielding between them, so a
// click is not held behind the whole state; an unchanged team or member keeps its object. Where no worker can run (none in this web view, its script not served, a
// reply lost), the page reads the texts itself from then on.

// A team of a reply: its number alone (the page holds it), its whole text, or the texts of the
// members that changed from the team numbered `base` (and the names of those it no longer has).
export interface ProgressTeam {
  key: number;
  text?: string;
  base?: number;
  members?: Record<string, string>;
  removed?: string[];
}

export type ProgressReply =
  | { seq: number; payload: Record<string, unknown>; teams: ProgressTeam[] | null }
  | { seq: number; error: string };
// What else the worker says: its own stream closed for good (its address is no longer served).
type WorkerNotice = { streamClosed: true };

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

// Each payload adopted leaves a mark of the way it came: read by the worker ("worker"), by the
// page from a text ("page"), or parsed before it reached the page ("parsed").
export type ProgressWay = "worker" | "page" | "parsed";
export const progressMark = (way: ProgressWay) => `orvel-progress:${way}`;
const marked = (way: ProgressWay) => {
  try {
    performance.mark(progressMark(way));
  } catch {
    // A page without user timing adopts all the same.
  }
};

// Parsing stops for other work after this long.
const sliceMs = 8;
const yieldToPage = () => new Promise<void>((resume) => setTimeout(resume, 0));
const unreadable = (error: unknown) => console.error("ORVEL OS event unreadable", error);

export function progressReader<T>(adopt: (payload: T) => void, stream?: () => Promise<string | null>): ProgressReader<T> {
  let held = new Map<number, unknown>();
  // Events are numbered as they come; one is adopted only while none after it was. Once the
  // worker reads its own stream it numbers every event, those handed over by the page too.
  let sent = 0;
  let workerNumbers = false;
  let shown = 0;
  let closed = false;
  // Made at the first text, so a shell that delivers every event parsed never starts one.
  let worker: Worker | null = null;
  let workerFailed = false;
  // The newest text the worker has not answered: read here should the worker fail first.
  let unanswered: { seq: number; text: string } | null = null;
  // Replies are taken in order: each names the teams of the one before by their numbers.
  let queue = Promise.resolve();

  const accept = (seq: number, payload: T, way: ProgressWay) => {
    if (closed || seq <= shown) return;
    shown = seq;
    marked(way);
    adopt(payload);
  };
  const readHere = (seq: number, text: string) => {
    let payload: T;
    try {
      payload = (JSON.parse(text)?.payload ?? {}) as T;
    } catch (error) {
      unreadable(error);
      return;
    }
    accept(seq, payload, "page");
  };
  const take = async (reply: ProgressReply) => {
    if ("error" in reply) {
      unreadable(reply.error);
      return;
    }
    let payload = reply.payload;
    if (reply.teams) {
      const next = new Map<number, unknown>();
      const teams: unknown[] = [];
      let slice = performance.now();
      for (const { key, text, base, members, removed } of reply.teams) {
        if ((text !== undefined || base !== undefined) && performance.now() - slice > sliceMs) {
          await yieldToPage();
          if (closed) return;
          slice = performance.now();
        }
        let team: unknown;
        if (text !== undefined) team = JSON.parse(text);
        else if (base === undefined) team = held.get(key);
        else {
          const from = held.get(base);
          if (typeof from !== "object" || from === null) throw new Error(`the worker changed team ${base}, which the page does not hold`);
          // Unchanged members keep their objects, so what is drawn from them is not drawn again.
          const changed: Record<string, unknown> = { ...from };
          for (const [name, value] of Object.entries(members ?? {})) changed[name] = JSON.parse(value);
          for (const name of removed ?? []) delete changed[name];
          team = changed;
        }
        next.set(key, team);
        teams.push(team);
      }
      held = next;
      payload = { ...payload, teamsState: { ...(payload.teamsState as object), teams } };
    }
    accept(reply.seq, payload as T, "worker");
  };
  const fail = (why: unknown) => {
    if (workerFailed) return;
    workerFailed = true;
    worker?.terminate();
    worker = null;
    held = new Map();
    console.error("ORVEL OS progress worker failed; events are read on the page", why);
    const left = unanswered;
    unanswered = null;
    // Any reply still being taken is older, and is no longer adopted once this one is.
    if (left) readHere(left.seq, left.text);
  };
  const startWorker = () => {
    if (worker || workerFailed) return worker;
    try {
      worker = new Worker(new URL("./progressWorker.ts", import.meta.url), { type: "module" });
    } catch (error) {
      fail(error);
      return null;
    }
    worker.addEventListener("message", (message: MessageEvent<ProgressReply | WorkerNotice>) => {
      if (workerFailed) return;
      const reply = message.data;
      if ("streamClosed" in reply) {
        askAgain();
        return;
      }
      if (unanswered && (workerNumbers || reply.seq >= unanswered.seq)) unanswered = null;
      queue = queue.then(() => take(reply)).catch(unreadable);
    });
    // A script that did not load or threw, or a reply that could not be copied: the worker's
    // teams and the page's no longer match, so the page reads every text from then on.
    worker.addEventListener("error", (event) => fail((event as ErrorEvent).message || "its script did not load"));
    worker.addEventListener("messageerror", () => fail("a reply could not be read"));
    return worker;
  };
  // A stream asked for in vain, or closed for good under the worker, is asked for again a few
  // times; meanwhile, and after, the events come to the page.
  let streamTries = 0;
  let retry: ReturnType<typeof setTimeout> | null = null;
  const askAgain = () => {
    if (closed || retry || streamTries >= 3) return;
    streamTries += 1;
    retry = setTimeout(() => {
      retry = null;
      openStream();
    }, 1000 * streamTries);
  };
  const openStream = () => {
    if (!stream || closed) return;
    stream().then(
      (address) => {
        if (closed || typeof address !== "string") return;
        const to = startWorker();
        if (!to) return;
        workerNumbers = true;
        to.postMessage({ stream: address });
      },
      () => askAgain(),
    );
  };
  // A new token (the app was started again) ends the worker's stream: it opens the new one.
  const renewed = () => {
    streamTries = 0;
    openStream();
  };
  if (stream) {
    openStream();
    if (typeof window !== "undefined") window.addEventListener("orvel:session-renewed", renewed);
  }
  return {
    read(text) {
      if (closed) return;
      const seq = ++sent;
      const to = startWorker();
      if (!to) {
        readHere(seq, text);
        return;
      }
      unanswered = { seq, text };
      to.postMessage(workerNumbers ? { text } : { seq, text });
    },
    direct(payload) {
      if (closed) return;
      if (!workerNumbers) shown = sent;
      unanswered = null;
      marked("parsed");
      adopt(payload);
    },
    close() {
      closed = true;
      if (stream && typeof window !== "undefined") window.removeEventListener("orvel:session-renewed", renewed);
      if (retry) clearTimeout(retry);
      unanswered = null;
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
    const reader = progressReader<T>(
      (payload) => {
        if (!disposed) latest.current(payload);
      },
      // The desktop window has no stream in its page's bridge: the shell itself serves one.
      async () => (await invoke<string | null>("event:stream", { event })) ?? (await invoke<string | null>("shell:event-stream", { event })),
    );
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
