import { createContext, useCallback, useContext, useMemo, useState, type ComponentType, type ReactNode } from "react";
import { Modal } from "./Modal";
import { explainerNoteFor, explainerSeed } from "./explainerNotes";

// The embedded Pellion conversation offered under a note, prefilled with the seed text.
export type ExplainerBrain = ComponentType<{ seed: string }>;

interface ExplainerContextValue {
  askPellion(topic: string): void;
}

const ExplainerContext = createContext<ExplainerContextValue | null>(null);

let sharedBrain: ExplainerBrain | null = null;

// The Pellion conversation registers itself here once it exists, for explainers without their own brain.
export function setSharedExplainerBrain(brain: ExplainerBrain | null): void {
  sharedBrain = brain;
}

export function ExplainerProvider({ brain, children }: { brain?: ExplainerBrain; children?: ReactNode }) {
  const [topic, setTopic] = useState<string | null>(null);
  const askPellion = useCallback((next: string) => setTopic(next), []);
  const value = useMemo(() => ({ askPellion }), [askPellion]);
  const note = topic === null ? null : explainerNoteFor(topic);
  const Brain = brain ?? sharedBrain;
  return (
    <ExplainerContext.Provider value={value}>
      {children}
      <Modal open={note !== null} title={note?.title || "Information"} onClose={() => setTopic(null)} width="lg">
        {note ? (
          <div className="explainer">
            <p className="explainer-lede">{note.lede}</p>
            {note.body.map((paragraph, index) => (
              <p key={index}>{paragraph}</p>
            ))}
            {note.points ? (
              <dl className="explainer-points">
                {note.points.map((point) => (
                  <div key={point.label}>
                    <dt>{point.label}</dt>
                    <dd>{point.detail}</dd>
                  </div>
                ))}
              </dl>
            ) : null}
            {Brain && topic !== null ? (
              <section className="explainer-follow-up" aria-label="Ask Pellion a follow-up">
                <h3>Ask Pellion a follow-up</h3>
                <Brain key={topic} seed={explainerSeed(topic)} />
              </section>
            ) : null}
          </div>
        ) : null}
      </Modal>
    </ExplainerContext.Provider>
  );
}

export function useExplainer(): ExplainerContextValue {
  const value = useContext(ExplainerContext);
  if (!value) throw new Error("useExplainer must be used within an ExplainerProvider.");
  return value;
}

export function InfoButton({ topic, onAsk, label }: { topic: string; onAsk(topic: string): void; label?: string }) {
  return (
    <button type="button" className="ui-info-button" aria-label={label ?? `Information about ${topic}`} onClick={() => onAsk(topic)}>
      i
    </button>
  );
}
