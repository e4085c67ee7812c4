import type { Capability } from "../skills/teamRuntimeRows";
import { auditCards, measuredAgeText, resetText, runsOutFirstVerdict } from "./capabilities";
import type { CapabilityIntake, CapacityReading } from "./teamsModel";

export interface CapacityAuditProps {
  capabilities: readonly Capability[];
  intake: CapabilityIntake | null;
  readings: readonly CapacityReading[];
  measuring: boolean;
  now: number;
  onMeasure(): void;
}

export function CapacityAudit({ capabilities, intake, readings, measuring, now, onMeasure }: CapacityAuditProps) {
  const cards = auditCards(capabilities, intake, readings, now);
  return (
    <section className="teams-panel teams-audit" aria-label="Your capacity audit">
      <header className="teams-panel-head">
        <div>
          <h3>Your capacity audit</h3>
          <p className="teams-muted">Measured headroom only. Unknown and older readings stay visibly uncertain.</p>
        </div>
        <button type="button" className="ghost-button" disabled={measuring} onClick={onMeasure}>
          {measuring ? "Measuring…" : "Measure again"}
        </button>
      </header>
      <div className="teams-audit-cards">
        {cards.map((card) => (
          <article key={card.runtimeId} className={`teams-audit-card${card.stale ? " stale" : ""}`} aria-label={card.label}>
            <strong>{card.label}</strong>
            {card.reading ? (
              <>
                <span className="teams-muted">{card.planName || "Plan tier not named"}</span>
                <span className="teams-audit-percent">{card.reading.remainingPercent}% remaining</span>
                <span className="teams-bar" aria-hidden="true">
                  <span style={{ width: `${Math.max(0, Math.min(100, card.reading.remainingPercent))}%` }} />
                </span>
                <span className="teams-muted">
                  {card.reading.windowLabel}. {resetText(card.reading)}
                </span>
                <span className={card.stale ? "teams-warning" : "teams-muted"}>
                  {card.stale
                    ? `Stale — measured ${measuredAgeText(card.reading.measuredAt, now)}. Do not treat this as current capacity.`
                    : `Measured ${measuredAgeText(card.reading.measuredAt, now)}.`}
                </span>
              </>
            ) : (
              <>
                <span className="teams-audit-percent">Usage unknown</span>
                <span className="teams-muted">This runtime did not provide a readable usage measurement. We will not count it as available capacity.</span>
                <span className="teams-muted">Connect or sign in to this runtime, then measure again.</span>
              </>
            )}
          </article>
        ))}
      </div>
      <div className="teams-verdict">
        <p className="teams-eyebrow">What runs out first</p>
        <p>{runsOutFirstVerdict(cards)}</p>
      </div>
    </section>
  );
}
