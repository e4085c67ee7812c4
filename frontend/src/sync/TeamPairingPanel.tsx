import { Pin, UsersRound } from "lucide-react";
import { EmptyState } from "../shell/kit/EmptyState";
import { InfoButton, useExplainer } from "../shell/kit/Explainer";

// The Ombrel page has no members or pinned threads to offer here yet; both empty states lead to set-up.
export function TeamPairingPanel({ onSetup }: { onSetup(): void }) {
  const { askPellion } = useExplainer();
  return (
    <section className="panel sync-panel" aria-label="Ombrel team pairing and pinned threads">
      <div className="panel-header">
        <UsersRound size={18} aria-hidden="true" />
        <h2>Ombrel team pairing and pinned threads</h2>
      </div>
      <div className="sync-two-column">
        <EmptyState
          title="No team members yet"
          body="Add a team member before pairing them with Ombrel."
          icon={UsersRound}
          explain={<InfoButton topic="Ombrel member pairing" onAsk={askPellion} />}
          action={
            <button type="button" className="ghost-button" onClick={onSetup}>
              Add team member
            </button>
          }
        />
        <EmptyState
          title="Nothing pinned yet"
          body="Pin up to ten Pellion threads for quick access and Ombrel sync."
          icon={Pin}
          explain={<InfoButton topic="Pinned Ten and Ombrel sync" onAsk={askPellion} />}
          action={
            <button type="button" className="ghost-button" onClick={onSetup}>
              Choose a thread
            </button>
          }
        />
      </div>
    </section>
  );
}

