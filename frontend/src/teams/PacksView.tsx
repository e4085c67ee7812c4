import type { TeamPack } from "./capabilities";
import { machineAnswerText, type MachineAnswer } from "./machineAnswers";

export interface PacksViewProps {
  packs: readonly TeamPack[];
  // The machines not in the survey yet or unreachable: their runtimes are in no pack.
  machines?: readonly MachineAnswer[];
  busy: boolean;
  onUse(pack: TeamPack): void;
  onChangeCapabilities(): void;
  onRecheck(): void;
}

export function PacksView({ packs, machines = [], busy, onUse, onChangeCapabilities, onRecheck }: PacksViewProps) {
  return (
    <section className="teams-panel teams-packs" aria-label="Recommended team packs">
      <header className="teams-panel-head">
        <div>
          <h3>Recommended team packs</h3>
          <p className="teams-muted">These role, runtime, and model seats come from the capabilities and work just captured.</p>
        </div>
        <button type="button" className="ghost-button" onClick={onChangeCapabilities}>
          Change capabilities
        </button>
      </header>
      {machines.map((machine) => (
        <p key={machine.hostId} className="teams-muted teams-machine-answer" role="status">
          {machineAnswerText(machine)}
        </p>
      ))}
      {packs.length === 0 ? (
        <div className="teams-empty">
          <p>A team needs at least one included runtime that is ready and can execute. Detection alone is not enough.</p>
          <button type="button" className="ghost-button" onClick={onRecheck}>
            Recheck runtimes
          </button>
        </div>
      ) : (
        <div className="teams-pack-list">
          {packs.map((pack) => (
            <article key={pack.packId} className="teams-pack" aria-label={pack.name}>
              <h4>{pack.name}</h4>
              <p>{pack.description}</p>
              <p className="teams-muted">{pack.rationale}</p>
              <ul>
                {pack.seats.map((seat, index) => (
                  <li key={index}>
                    <strong>{seat.role.name}</strong> {seat.role.title} · {seat.runtimeLabel} · {seat.modelLabel}
                  </li>
                ))}
              </ul>
              <button type="button" className="primary-button" disabled={busy} onClick={() => onUse(pack)}>
                Use {pack.name}
              </button>
            </article>
          ))}
        </div>
      )}
    </section>
  );
}
