import { createHash, randomBytes } from "node:crypto";
import {
  ipc,
  startAccountService,
  startCore,
  startStrictProvider,
  stopAccountService,
  stopCore,
  stopStrictProvider,
  type RunningAccountService,
  type RunningCore,
  type RunningStrictProvider,
  type StrictProviderReply,
} from "./core";
import { patience } from "../patience";

export { ipc };

// A signed-in core whose OpenAI key is saved and verified against the strict stand-in of the
// OpenAI API: what the Quarn end-to-end test and the turn benchmark share.

export function textReply(text: string): StrictProviderReply {
  return { text };
}

// The name the core sends for a tool id with a dot: the id's safe bytes, "_" and 10 hex of its SHA-256.
export function providerToolName(toolId: string): string {
  return `${toolId.replace(/[^A-Za-z0-9_-]/g, "_")}_${createHash("sha256").update(toolId).digest("hex").slice(0, 10)}`;
}

export function toolCallReply(toolId: string, args: Record<string, unknown>): StrictProviderReply {
  return { toolCalls: [{ name: providerToolName(toolId), arguments: args }] };
}

// The "quarn://run" payloads the browser shell's event stream carries, as they arrive.
export interface EventStream {
  events: { event: string; payload: any }[];
  // Resolves at the next event.
  next(): Promise<void>;
  close(): void;
}

export async function openEventStream(core: RunningCore): Promise<EventStream> {
  const abort = new AbortController();
  const response = await fetch(`${core.origin}/__orvel/events?token=${core.token}`, { signal: abort.signal });
  if (response.status !== 200 || !response.body) throw new Error(`the event stream answered ${response.status}`);
  let wake: () => void = () => {};
  let arrived = new Promise<void>((done) => (wake = done));
  const stream: EventStream = { events: [], next: () => arrived, close: () => abort.abort() };
  const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
  void (async () => {
    let buffered = "";
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        buffered += value;
        for (let end = buffered.indexOf("\n\n"); end >= 0; end = buffered.indexOf("\n\n")) {
          const frame = buffered.slice(0, end);
          buffered = buffered.slice(end + 2);
          // A frame's lines: "data: " with the event, "id: " with its number, or another field.
          const data = frame.split("\n").find((line) => line.startsWith("data: "));
          if (data && !frame.startsWith("event: ")) stream.events.push(JSON.parse(data.slice(6)));
        }
        const woken = wake;
        arrived = new Promise<void>((done) => (wake = done));
        woken();
      }
    } catch {
      // Aborted by close().
    }
  })();
  return stream;
}

// Waits until the run's events end with one of `last` (by default "run_finished"), or, with
// `anywhere`, until one of them has been sent at all (a status event may follow it).
export async function runEvents(stream: EventStream, runId: string, last = ["run_finished"], timeoutMs = patience, anywhere = false): Promise<any[]> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const events = stream.events.filter((item) => item.event === "quarn://run" && item.payload?.runId === runId).map((item) => item.payload);
    if (anywhere && events.some((event) => last.includes(event.type))) return events;
    if (events.length > 0 && last.includes(events[events.length - 1].type)) return events;
    const left = deadline - Date.now();
    if (left <= 0) throw new Error(`run ${runId} sent ${JSON.stringify(events.map((event) => event.type))} only`);
    await Promise.race([stream.next(), new Promise((done) => setTimeout(done, Math.min(left, 1_000)))]);
  }
}

export interface QuarnSetup {
  core: RunningCore;
  provider: RunningStrictProvider;
  accounts: RunningAccountService;
  stop(): Promise<unknown>;
}

// A core signed in against the fake account service, its OpenAI key saved and verified against
// the stand-in; the core started with `environment` besides.
export async function startSignedInQuarnCore(environment: Record<string, string> = {}): Promise<QuarnSetup> {
  const provider = await startStrictProvider("openai");
  const user = "quarn-e2e@example.test";
  const password = `pw ${randomBytes(9).toString("base64url")}`;
  const accounts = await startAccountService(user, password);
  let core: RunningCore | undefined;
  const stop = async () => {
    const ended = core ? await stopCore(core) : undefined;
    await stopAccountService(accounts);
    await stopStrictProvider(provider);
    return ended;
  };
  try {
    core = await startCore({ ...environment, ORVEL_ACCOUNT_SERVICE_URL: accounts.url, ORVEL_OPENAI_BASE_URL: provider.url });
    await ipc(core, "sign_in_account", { input: { handle: user, password } });
    await ipc(core, "save_provider_setup", { input: { provider: "openai", method: "api_key", apiKey: `sk-e2e-${randomBytes(12).toString("hex")}` } });
    await ipc(core, "verify_quarn_provider");
    return { core, provider, accounts, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}
