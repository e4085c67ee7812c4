// One message of a planning conversation, and what the page says of a reply that did not come whole.

export interface ChatMessage {
  id: string;
  role: "user" | "assistant";
  text: string;
  // Milliseconds since the epoch.
  createdAt: number;
  // True only for the assistant reply still streaming.
  pending: boolean;
  // The turn a reply answers: every event of that turn carries it. Replies stored before turns had ids lack it.
  turnId?: string;
  // The reply stopped before its end and the rest could not be had.
  cutOff?: boolean;
  // Why the rest could not be had, when ORVEL OS said: it kept the answer too long, or let it go for newer ones.
  cutOffWhy?: "expired" | "evicted";
  // Nothing of the reply came and nothing more can be had: its text is the page's note of what became of it.
  lost?: boolean;
}

export const interruptedText = "This reply was interrupted when ORVEL OS closed.";
// What a reply of which nothing came says when ORVEL OS no longer had its answer to give.
export const expiredText = "This reply expired before this page could collect it.";
export const evictedText = "ORVEL OS let this reply go to make room for newer ones before this page could collect it.";
// When ORVEL OS answered every asking of how the reply stands with a refusal: the page cannot say more.
export const unansweredText = "ORVEL OS did not say what became of this reply.";
// Shown under a reply whose rest could not be had, and put after it in the history of later turns.
export const cutOffText = "This reply was cut off before its end.";
export const cutOffExpiredText = "This reply was cut off before its end: the rest expired before this page could collect it.";
export const cutOffEvictedText =
  "This reply was cut off before its end: ORVEL OS let the rest go to make room for newer ones before this page could collect it.";

// The line shown under a reply that stopped before its end.
export function cutOffLine(message: Pick<ChatMessage, "cutOffWhy">): string {
  if (message.cutOffWhy === "expired") return cutOffExpiredText;
  if (message.cutOffWhy === "evicted") return cutOffEvictedText;
  return cutOffText;
}
export const cutOffHistoryNote = "[This reply was cut off before its end.]";

// The text of a reply that stopped before its end: what had come, or the interruption when nothing had.
export function interruptedReply(text: string): string {
  return text || interruptedText;
}

// What the model is sent of an earlier message: what was said, marked where it was cut off. A
// lost reply's text is the page's own note, so of it only the mark goes.
export function historyContent(message: ChatMessage): string {
  if (message.lost) return cutOffHistoryNote;
  return message.cutOff ? `${message.text}\n\n${cutOffHistoryNote}` : message.text;
}
