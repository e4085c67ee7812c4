import type { PellionConversationBrain } from "./conversationBrain";

// A text is taken once its turn's call is answered, its reply is heard streaming, or the page keeps
// it for the app, whichever comes first: the desktop window answers the call only when the reply
// ends, a browser tab's route at once. In each the box is free again while the reply streams or the
// message waits, so what the user types meanwhile is kept and said not sent, never dropped.
export function takenOnceAsked(brain: PellionConversationBrain, text: string): Promise<boolean> {
  const sending = brain.send(text);
  const heard = new Promise<boolean>((resolve) => {
    const streaming = () => {
      const pending = brain.snapshot().filter((message) => message.pending);
      return pending.length === 0 || pending.some((message) => message.text.length > 0 || message.held === true);
    };
    let done = false;
    // Told at once of what is there; a text refused at once leaves nothing pending, and the call's
    // own answer (not taken) comes first in the race below.
    const stop = brain.subscribe(() => {
      if (done || !streaming()) return;
      done = true;
      resolve(true);
    });
    if (done) stop();
    else void sending.finally(stop);
  });
  return Promise.race([sending, heard]);
}
