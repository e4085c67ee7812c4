/// <reference lib="webworker" />
// Reads a progress event's text off the page's thread: handed over by the page, or read from an
// event stream of its own that takes the event away from the page's, so the text never reaches
// the page at all. Each event is numbered here in the order the core sent it, whichever way.
import { progressNumbering, progressReplier } from "./progressReplies";

const reply = progressReplier();
const numbers = progressNumbering();
let stream: EventSource | null = null;
const answer = (text: string, seq: number) => self.postMessage(reply({ seq, text }));
self.onmessage = (message: MessageEvent<{ seq?: number; text?: string; stream?: string }>) => {
  const { seq, text, stream: address } = message.data;
  if (typeof address === "string") {
    stream?.close();
    numbers.restarted();
    const opened = new EventSource(address);
    stream = opened;
    opened.onmessage = (event) => answer(String(event.data), numbers.streamed());
    opened.onerror = () => {
      if (stream !== opened) return;
      numbers.restarted();
      // Closed rather than left to reconnect, which would send the token to whatever answers on
      // the port then: the page asks for a stream anew once the app there proved itself.
      opened.close();
      stream = null;
      self.postMessage({ streamClosed: true });
    };
    return;
  }
  if (typeof text === "string") answer(text, numbers.handed(seq));
};
