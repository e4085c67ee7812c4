import type { BrowserContext } from "playwright-core";

// Each IPC call the pages of a context make, with the answer the shell gave it where the page
// reads it: on the call's own response, or on the page's event stream for a call the shell
// accepted there. A call accepted on a stream that closed before its answer came has lost it,
// as the page's bridge says, and counts as a refusal here too.

export type Envelope = { ok: boolean; value?: unknown; error?: unknown };

export interface PageCall {
  command: string;
  args: unknown;
  // Unset while the answer is still to come.
  envelope?: Envelope;
}

export interface PageCalls {
  // In the order the pages made them.
  readonly calls: PageCall[];
  // The answer to the first call of `command`, once it came.
  answer(command: string): Promise<Envelope>;
}

const observer = `
(() => {
  const page = Math.random().toString(36).slice(2);
  let next = 1;
  const seen = (record) => window.__orvelTestCallSeen({ page, ...record });
  // Calls sent to be answered on the stream, by their number there.
  const onStream = new Map();
  const lost = (entry) => seen({ seq: entry.seq, envelope: { ok: false, error: "its answer was lost with the page's event stream" } });
  const nativeFetch = window.fetch;
  window.fetch = function (input, init) {
    const response = nativeFetch.apply(this, arguments);
    const url = new URL(typeof input === "string" ? input : input.url, location.href);
    if (url.pathname !== "/__orvel/ipc" || !init || typeof init.body !== "string") return response;
    const sent = JSON.parse(init.body);
    const seq = next++;
    seen({ seq, command: String(sent.cmd), args: sent.args });
    const call = (init.headers || {})["X-Orvel-Call"];
    const entry = { seq, accepted: false, lost: false };
    if (call) onStream.set(call, entry);
    response.then((answer) => {
      if (call && answer.status === 202 && answer.headers.get("X-Orvel-Answer") === "stream") {
        entry.accepted = true;
        if (entry.lost) {
          onStream.delete(call);
          lost(entry);
        }
        return;
      }
      if (call) onStream.delete(call);
      answer.clone().text().then((text) => {
        let envelope;
        try { envelope = JSON.parse(text); } catch (_) { envelope = { ok: false, error: "HTTP " + answer.status + " with an unreadable body" }; }
        seen({ seq, envelope });
      }, () => {});
    }, (error) => seen({ seq, envelope: { ok: false, error: "request failed: " + error } }));
    return response;
  };
  const NativeSource = window.EventSource;
  window.EventSource = class extends NativeSource {
    constructor(address, options) {
      super(address, options);
      if (!new URL(String(address), location.href).searchParams.get("stream")) return;
      // A new stream of the page: answers sent to the one before can no longer come.
      const dropAll = () => {
        for (const [call, entry] of Array.from(onStream)) {
          entry.lost = true;
          if (entry.accepted) {
            onStream.delete(call);
            lost(entry);
          }
        }
      };
      dropAll();
      this.addEventListener("answer", (message) => {
        const text = String(message.data);
        const space = text.indexOf(" ");
        const call = text.slice(0, space);
        const entry = onStream.get(call);
        if (!entry || entry.lost) return;
        onStream.delete(call);
        let envelope;
        try { envelope = JSON.parse(text.slice(space + 1)); } catch (_) { envelope = { ok: false, error: "an unreadable answer on the stream" }; }
        seen({ seq: entry.seq, envelope });
      });
      this.addEventListener("error", dropAll);
    }
  };
})();
`;

export async function watchPageCalls(context: BrowserContext): Promise<PageCalls> {
  const calls: PageCall[] = [];
  const byPage = new Map<string, PageCall>();
  const waiting: { command: string; resolve: (envelope: Envelope) => void }[] = [];
  const settle = () => {
    for (const waiter of [...waiting]) {
      const envelope = calls.find((call) => call.command === waiter.command)?.envelope;
      if (!envelope) continue;
      waiting.splice(waiting.indexOf(waiter), 1);
      waiter.resolve(envelope);
    }
  };
  await context.exposeBinding("__orvelTestCallSeen", (_source, record: { page: string; seq: number; command?: string; args?: unknown; envelope?: Envelope }) => {
    const key = `${record.page} ${record.seq}`;
    if (record.command !== undefined) {
      const call: PageCall = { command: record.command, args: record.args };
      calls.push(call);
      byPage.set(key, call);
      return;
    }
    const call = byPage.get(key);
    if (!call || call.envelope) return;
    call.envelope = record.envelope ?? { ok: false, error: "no answer" };
    settle();
  });
  await context.addInitScript(observer);
  return {
    calls,
    answer: (command) =>
      new Promise((resolve) => {
        waiting.push({ command, resolve });
        settle();
      }),
  };
}
