// What the planning conversation is doing, decided once from its messages and what the page
// hears of the app; every line that speaks of it (the box's hint, Send, the corner, the line
// under the reply) is read from that one state, so none says another thing than the rest.
import type { ShellSession } from "../../shell/bridge/shellSession";
import { answeringHint, heldLine, heldText, stalledText, thisTab, type ChatMessage } from "./chatMessage";

export type ConversationState =
  // Nothing pending: a message goes as soon as it is sent.
  | { kind: "open" }
  // A reply streams (asked here or in another tab).
  | { kind: "answering" }
  // It streams, and nothing has come of it for a while.
  | { kind: "stalled" }
  // The message waits in a tab, not sent: nothing is being answered. `line` says where and why.
  | { kind: "held"; line: string };

// Why Send waits while the last message is kept unsent, and what a press made then says once it can go.
export const heldHint = "Your last message is not sent yet. Send once it has gone.";
export const pressedWhileHeldText = "Not sent: your last message had not gone yet when you pressed. Press Enter to send it now.";

type Session = Pick<ShellSession, "refused" | "restarted" | "away" | "awayElsewhere" | "behind">;

export function conversationStateOf(messages: readonly ChatMessage[], session: Session, tab = thisTab): ConversationState {
  const pending = [...messages].reverse().find((message) => message.pending);
  if (!pending) return { kind: "open" };
  const line = heldLine(pending, session, tab);
  if (line) return { kind: "held", line };
  return pending.stalled ? { kind: "stalled" } : { kind: "answering" };
}

export interface ConversationLines {
  // Why Send waits; null: Send goes.
  composerHint: string | null;
  // What a press made while Send waited says once the box can send.
  pressedWhileBusy: string;
  // The corner's word for this conversation: null when it is at rest.
  presence: "thinking" | "waiting" | null;
  // The line under the pending reply in place of its text.
  heldLine: string | null;
  // The line under a reply of which nothing comes.
  stalledLine: string | null;
}

export function conversationLines(state: ConversationState): ConversationLines {
  switch (state.kind) {
    case "open":
      return { composerHint: null, pressedWhileBusy: heldText, presence: null, heldLine: null, stalledLine: null };
    case "answering":
      return { composerHint: answeringHint, pressedWhileBusy: heldText, presence: "thinking", heldLine: null, stalledLine: null };
    case "stalled":
      return { composerHint: answeringHint, pressedWhileBusy: heldText, presence: "thinking", heldLine: null, stalledLine: stalledText };
    case "held":
      return { composerHint: heldHint, pressedWhileBusy: pressedWhileHeldText, presence: "waiting", heldLine: state.line, stalledLine: null };
  }
}
