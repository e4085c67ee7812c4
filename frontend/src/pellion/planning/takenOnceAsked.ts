// A text is taken once its turn is asked for: the desktop window answers the turn's call only when
// the reply ends, a browser tab's route at once, and in both the box is free again while the reply
// streams, so what the user types meanwhile is kept and said not sent, never dropped.
export function takenOnceAsked(sending: Promise<boolean>): Promise<boolean> {
  // A text refused at once (a closed conversation) has its answer before this step.
  return Promise.race([sending, Promise.resolve().then(() => true)]);
}
