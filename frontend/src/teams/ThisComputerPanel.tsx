import type { TeamsDispatchAcknowledgment } from "../shell/commands/teamsCommands";
import { formatDate } from "../shell/primitives/dateFormat";

export interface ThisComputerPanelProps {
  acknowledgment: TeamsDispatchAcknowledgment | null;
  busy: boolean;
  onAcknowledge(): void;
}

function acknowledgedText(at: string): string {
  const time = Date.parse(at);
  return Number.isFinite(time) ? `Acknowledged ${formatDate(time)}.` : "Acknowledged.";
}

// Whether a run may start on this computer, and the way to allow it with no team or dispatch needed.
export function ThisComputerPanel({ acknowledgment, busy, onAcknowledge }: ThisComputerPanelProps) {
  return (
    <section className="teams-panel teams-this-computer" aria-label="This computer">
      <div className="teams-this-computer-text">
        <p className="teams-eyebrow">Dispatch authority · This computer</p>
        {acknowledgment ? (
          <p>
            {acknowledgedText(acknowledgment.acknowledgedAt)} Pellion's coding turns and the seats you delegate may start programs here, with the reach of the
            account that started ORVEL.
          </p>
        ) : (
          <p>
            Not acknowledged yet. Pellion's coding turns and Teams seats start a program on this computer only after you read what a run started here is
            allowed to do and acknowledge it once.
          </p>
        )}
      </div>
      {acknowledgment ? (
        <span className="teams-chip good">Acknowledged</span>
      ) : (
        <button type="button" className="ghost-button" disabled={busy} onClick={onAcknowledge}>
          Read and acknowledge
        </button>
      )}
    </section>
  );
}
