// A call is the user's own when what it asks changes something or starts work (a write, a
// command the user started), whatever the page awaited before making it: a file read, a
// recording, a pause, a screen's module. A read is theirs only when made while an input of
// theirs is handled, or in the turn that brings the answer of one of their calls (what their
// action goes on to do); a poll on a timer or a refresh on an event never is, however recently
// the user typed.
const userInputs = new Set(["click", "dblclick", "auxclick", "contextmenu", "keydown", "keyup", "keypress",
  "beforeinput", "input", "change", "submit", "reset", "pointerdown", "pointerup", "mousedown", "mouseup",
  "touchstart", "touchend", "paste", "cut", "drop", "compositionend"]);

export interface UsersCalls {
  // Whether a call of `command` made now is the user's.
  isUsersCall(command: string): boolean;
  // Whether a write made now is by the user's own hand: in an input being handled, or in the turn
  // that brings the answer of one such. Not those the page makes of itself as it opens or on a timer.
  byUsersHand(): boolean;
  // A call of the user's was answered: what runs in this turn is what their action goes on to do.
  answered(byHand: boolean): void;
}

export function usersCalls(onlyReads: ReadonlySet<string>, currentEvent: () => Event | undefined): UsersCalls {
  let answeringUser = false;
  let answeringHand = false;
  const turnEnds = new MessageChannel();
  turnEnds.port1.onmessage = () => (answeringUser = answeringHand = false);
  // Whether an input of the user's is being handled now.
  const inUsersInput = () => {
    const current = currentEvent();
    return Boolean(current && current.isTrusted && userInputs.has(current.type));
  };
  return {
    isUsersCall: (command) => !onlyReads.has(command) || answeringUser || inUsersInput(),
    byUsersHand: () => answeringHand || inUsersInput(),
    answered(byHand) {
      if (byHand) answeringHand = true;
      if (answeringUser) return;
      answeringUser = true;
      turnEnds.port2.postMessage(null);
    },
  };
}
