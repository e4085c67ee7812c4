/// <reference lib="webworker" />
// Reads a synthesized voice reply's text off the page's thread; the audio goes back as a Blob,
// which the page takes without copying its bytes.
import { readReplyText, type ReadReply } from "./synthesizedReplyText";

self.onmessage = async (message: MessageEvent<{ seq: number; text?: string; blob?: Blob }>) => {
  const { seq, text, blob } = message.data;
  let answer: ReadReply;
  try {
    answer = { seq, ...readReplyText(typeof text === "string" ? text : await blob!.text()) };
  } catch (error) {
    answer = { seq, error: error instanceof Error ? error.message : String(error) };
  }
  self.postMessage(answer);
};
