/// <reference lib="webworker" />
// Reads a progress event's text off the page's thread: handed over by the page, or read from an
// event stream of its own that takes the event away from the page's, so the text never reaches
// the page at all. Each event is numbered here in the order it came, whichever way.
import { progressReplier } from "./progressReplies";

const reply = progressReplier();
let numbered = 0;
let stream: EventSource | null = null;
const answer = (text: string, seq?: number) => {
  numbered = Math.max(numbered, seq ?? numbered + 1);
  self.postMessage(reply({ seq: numbered, text }));
};
self.onmessage = (message: MessageEvent<{ seq?: number; text?: string; stream?: string }>) => {
  const { seq, text, stream: address } = message.data;
  if (typeof address === "string") {
    stream?.close();
    stream = new EventSource(address);
    stream.onmessage = (event) => answer(String(event.data));
    return;
  }
  if (typeof text === "string") answer(text, seq);
};
