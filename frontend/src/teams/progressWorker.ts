/// <reference lib="webworker" />
// Reads a progress event's text off the page's thread.
import { progressReplier } from "./progressReplies";

const reply = progressReplier();
self.onmessage = (message: MessageEvent<{ seq: number; text: string }>) => self.postMessage(reply(message.data));
