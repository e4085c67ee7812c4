// One prompt to Pellion's conversation brain, one answer back.
import { notWholeReason, providerNeededText, type ChatMessage } from "../../pellion/planning/chatMessage";

export interface OrchestrationBrain {
  snapshot(): ChatMessage[];
  subscribe(listener: (messages: ChatMessage[]) => void): () => void;
  send(text: string): Promise<boolean | void>;
  // Asks the core to stop the reply streaming: it ends with what came, marked as stopped.
  stop?(): Promise<void>;
}

// Teams has no conversation to go on in: a part stopped at the length limit is said so, and not used.
export const teamsCutOffLengthText = "Pellion's answer was cut off before its end: it reached the provider's length limit, so Teams does not use it.";

// Whether the reply Pellion is giving has had nothing come of it for a while.
export function isAnswerStalled(messages: readonly ChatMessage[]): boolean {
  return messages.some((message) => message.role === "assistant" && message.pending && message.stalled === true);
}

export type PellionAnswer = { ok: true; text: string } | { ok: false; error: string };

function lastFinishedAssistantId(messages: readonly ChatMessage[]): string | null {
  for (let index = messages.length - 1; index >= 0; index -= 1) {
    const message = messages[index];
    if (message.role === "assistant" && !message.pending) return message.id;
  }
  return null;
}

export function askPellion(brain: OrchestrationBrain, prompt: string): Promise<PellionAnswer> {
  // The answer is the first finished reply that was not already there before the prompt went out.
  const before = lastFinishedAssistantId(brain.snapshot());
  return new Promise<PellionAnswer>((resolve) => {
    let settled = false;
    let unsubscribe: (() => void) | null = null;
    const finish = (answer: PellionAnswer) => {
      if (settled) return;
      settled = true;
      unsubscribe?.();
      resolve(answer);
    };
    const stop = brain.subscribe((messages) => {
      if (settled) return;
      const reply = messages.find((message, index) => message.role === "assistant" && !message.pending && message.id !== before && index > indexOf(messages, before));
      if (!reply) return;
      // Only a reply that ended whole is an answer; a refusal, a note of what became of it or a
      // part cut off says why there is none.
      const why = reply.cutOff && reply.cutOffWhy === "length" ? teamsCutOffLengthText : notWholeReason(reply);
      finish(why === null ? { ok: true, text: reply.text.trim() } : { ok: false, error: why });
    });
    unsubscribe = stop;
    if (settled) stop();
    brain.send(prompt).then(
      () => {
        // A brain that took no turn (disposed, or nothing to send) will never answer.
        if (!settled && !brain.snapshot().some((message) => message.role === "assistant" && message.pending)) finish({ ok: false, error: providerNeededText });
      },
      () => finish({ ok: false, error: providerNeededText }),
    );
  });
}

function indexOf(messages: readonly ChatMessage[], id: string | null): number {
  return id === null ? -1 : messages.findIndex((message) => message.id === id);
}
