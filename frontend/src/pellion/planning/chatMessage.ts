// One message of a planning conversation, and what the page says of a reply that did not come whole.
import { behindLine, restartedLine, type ShellSession } from "../../shell/bridge/shellSession";
import { newUuid } from "../../shell/primitives/uuid";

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
  // Why the rest could not be had, when ORVEL OS said: it kept the answer too long, or let it go for
  // newer ones; the provider stopped it at its length limit; the user stopped it.
  cutOffWhy?: "expired" | "evicted" | "length" | "stopped";
  // While it streams: nothing has come of it for a while.
  stalled?: boolean;
  // Nothing of the reply came and nothing more can be had: its text is the page's note of what became of it.
  lost?: boolean;
  // The turn was refused (by this page, the shell or the core): its text is the refusal, not Pellion's words.
  refused?: boolean;
  // While it is pending: its turn waits in a tab for ORVEL OS to be back, not yet sent.
  held?: boolean;
  // The tab keeping it (each page names itself afresh), and whether that tab has had no answer
  // at its address for a long while: the app may have been started at another.
  heldBy?: string;
  heldElsewhere?: boolean;
  // The turn was never sent (the tab keeping it was left first): the message it answers never reached the model.
  unsent?: boolean;
}


export const providerNeededText = "Pellion needs a connected AI provider. Open Settings to connect and verify one.";

// A refusal stored before refusals were marked is known by the page's own fixed texts.
const ownRefusals = new Set([providerNeededText, restartedLine]);

export function isRefusal(message: ChatMessage): boolean {
  return message.role === "assistant" && !message.pending && (message.refused === true || ownRefusals.has(message.text.trim()));
}

// Said in place of a reply whose turn waits in a tab for ORVEL OS, and once that tab went without sending it.
export const heldReplyText = "Not sent yet: ORVEL OS is not running. This message goes once it is back.";
// Said by every tab of the address once the keeping tab had no answer here for a long while.
export const heldElsewhereReplyText =
  "Not sent yet: ORVEL OS has not answered at this address for a while. This message goes only if it is started again here; started at another address, send it again there.";
// Said by a tab that does not keep it: only the keeping tab knows where the app is for it.
export const heldInAnotherTabText = "Not sent yet: this message waits in another tab, which sends it once ORVEL OS takes it.";
export const unsentReplyText = "Not sent: the tab keeping this message was closed or reloaded before ORVEL OS was back. Send it again.";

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
// The core's own words for a reply it ended cut off.
export const cutOffLengthText =
  "This reply was cut off before its end: it reached the provider's length limit. Ask Pellion to continue for the rest.";
export const stoppedText = "This reply was stopped before its end.";
// Why Send waits while a reply streams.
export const answeringHint = "Pellion is still answering. Send once the reply ends.";
// Shown under a text whose press came while a reply streamed, once that reply has ended: it was kept, not sent.
export const heldText = "Not sent: Pellion was still answering when you pressed. Press Enter to send it now.";
// Shown under a reply while nothing comes of it.
export const stalledText = "Nothing has come from the AI provider for a while. You can stop this reply.";

// The line shown under a reply that stopped before its end.
export function cutOffLine(message: Pick<ChatMessage, "cutOffWhy">): string {
  if (message.cutOffWhy === "expired") return cutOffExpiredText;
  if (message.cutOffWhy === "evicted") return cutOffEvictedText;
  if (message.cutOffWhy === "length") return cutOffLengthText;
  if (message.cutOffWhy === "stopped") return stoppedText;
  return cutOffText;
}

// What a reply ended cut off says of why, from the words it ended with.
export function cutOffWhyOf(why: string): ChatMessage["cutOffWhy"] | undefined {
  if (why === expiredText) return "expired";
  if (why === evictedText) return "evicted";
  if (why === cutOffLengthText) return "length";
  if (why === stoppedText) return "stopped";
  return undefined;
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

// The earlier messages a turn sends the model: a refusal was never Pellion's reply, so it is left
// out, and so is a message never sent, with the note that says so.
export function turnHistory(messages: readonly ChatMessage[]): { role: ChatMessage["role"]; content: string }[] {
  return messages
    .filter((message, index) => !message.pending && !isRefusal(message) && !(message.role === "user" && messages[index + 1]?.unsent))
    .map((message) => ({ role: message.role, content: historyContent(message) }));
}

// Why a reply that ended is not an answer ended whole, or null when it is one.
export function notWholeReason(message: ChatMessage): string | null {
  const text = message.text.trim();
  if (isRefusal(message) || message.lost) return text || providerNeededText;
  if (message.cutOff) return cutOffLine(message);
  return text ? null : providerNeededText;
}

// The name this page gives the replies it keeps unsent: a page opened again is another tab.
export const thisTab = newUuid();

// What a reply kept unsent says in this tab: the app's absence only where this tab keeps it and
// the app is away from it; else what the keeping tab says. Null while it goes now.
export function heldLine(message: Pick<ChatMessage, "held" | "heldBy" | "heldElsewhere" | "pending">, session: Pick<ShellSession, "refused" | "restarted" | "away" | "awayElsewhere" | "behind">, tab = thisTab): string | null {
  if (!message.pending || !message.held) return null;
  if (message.heldBy !== tab) return message.heldElsewhere ? heldElsewhereReplyText : heldInAnotherTabText;
  // Kept for the app started again, it goes once this page has the address it printed.
  if (session.refused && session.restarted) return restartedLine;
  if (session.away) return session.awayElsewhere || message.heldElsewhere ? heldElsewhereReplyText : heldReplyText;
  if (session.behind) return behindLine;
  return null;
}
