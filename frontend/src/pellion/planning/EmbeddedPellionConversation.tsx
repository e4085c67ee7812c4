import { useSyncExternalStore } from "react";
import { sharedBrainsClosed, sharedPellionBrain, whenSharedBrainCloses, type PellionConversationBrain } from "./conversationBrain";
import { Composer, MessageStream, useBrainMessages, useConversationState } from "./ConversationParts";
import { takenOnceAsked } from "./takenOnceAsked";

const noPlans = { enabled: false, onSave: () => undefined, unavailableTitle: "Plans are saved from Planning with Pellion" };

// A follow-up chat inside another view; plans are saved from the Pellion route only.
export function EmbeddedPellionConversation({ brain, seed }: { brain: PellionConversationBrain; seed?: string }) {
  const messages = useBrainMessages(brain);
  const state = useConversationState(messages);
  return (
    <section className="pellion-embedded" aria-label="Conversation with Pellion">
      <MessageStream messages={messages} saveAsPlan={noPlans} onAcknowledged={(message) => void brain.retry(message.id)} />
      <Composer seed={seed} onSend={(text) => takenOnceAsked(brain, text)} state={state} onStop={() => void brain.stop()} />
    </section>
  );
}

// The explainers' follow-up chat, on the one shared brain; drawn afresh when that brain closes
// (its account left), so nothing of that exchange stays in view or in the box.
export function SharedPellionConversation({ seed }: { seed: string }) {
  const closed = useSyncExternalStore(whenSharedBrainCloses, sharedBrainsClosed);
  return <EmbeddedPellionConversation key={closed} brain={sharedPellionBrain()} seed={seed} />;
}
