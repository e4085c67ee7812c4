// A synthesized voice reply as the page uses it: its audio, a JSON array of byte values on the
// wire, as a Blob. The array is millions of numbers long, so its text is read in a worker.
import type { SynthesizedVoice, SynthesizedVoiceReply, UnreadSynthesizedVoice } from "../shell/commands/voiceCommands";
import { audioBlob, readReplyText, type ReadReply } from "./synthesizedReplyText";

let worker: Worker | null = null;
let workerFailed = false;
let sent = 0;
type Unread = { text: string } | { blob: Blob };
const waiting = new Map<number, { unread: Unread; resolve: (voice: SynthesizedVoice) => void; reject: (error: unknown) => void }>();

async function readHere(unread: Unread): Promise<SynthesizedVoice> {
  const { reply, audio } = readReplyText("text" in unread ? unread.text : await unread.blob.text());
  return { ...reply, audio };
}

// A worker that fails hands what it was given back to the page, which reads every reply from then on.
function fail(why: unknown) {
  if (workerFailed) return;
  workerFailed = true;
  worker?.terminate();
  worker = null;
  console.error("ORVEL OS voice reply worker failed; replies are read on the page", why);
  const left = [...waiting.values()];
  waiting.clear();
  for (const entry of left) readHere(entry.unread).then(entry.resolve, entry.reject);
}

function startWorker(): Worker | null {
  if (worker || workerFailed || typeof Worker === "undefined") return worker;
  try {
    worker = new Worker(new URL("./synthesizedReplyWorker.ts", import.meta.url), { type: "module" });
  } catch (error) {
    fail(error);
    return null;
  }
  worker.addEventListener("message", (message: MessageEvent<ReadReply>) => {
    const answer = message.data;
    const entry = waiting.get(answer.seq);
    if (!entry) return;
    waiting.delete(answer.seq);
    if (answer.reply && answer.audio) entry.resolve({ ...answer.reply, audio: answer.audio });
    else entry.reject(answer.error ?? "The voice reply could not be read.");
  });
  worker.addEventListener("error", (event) => fail((event as ErrorEvent).message || "its script did not load"));
  worker.addEventListener("messageerror", () => fail("a reply could not be read"));
  return worker;
}

function unreadOf(answer: unknown): Unread | null {
  const found = (answer ?? {}) as { text?: unknown; blob?: unknown };
  if (typeof found.text === "string") return { text: found.text };
  if (typeof Blob !== "undefined" && found.blob instanceof Blob) return { blob: found.blob };
  return null;
}

// `answer` is what the bridge gave for a call made with {text: true}: the reply's JSON text as a
// string or a Blob, or the reply itself from a shell that reads every answer.
export function readSynthesizedVoice(answer: UnreadSynthesizedVoice): Promise<SynthesizedVoice> {
  const unread = unreadOf(answer);
  if (!unread) {
    const { audioBytes, ...reply } = (answer ?? {}) as SynthesizedVoiceReply;
    return Promise.resolve({ ...reply, audio: audioBlob(audioBytes, reply.mimeType) });
  }
  const to = startWorker();
  if (!to) return readHere(unread);
  const seq = ++sent;
  return new Promise((resolve, reject) => {
    waiting.set(seq, { unread, resolve, reject });
    to.postMessage({ seq, ...unread });
  });
}
