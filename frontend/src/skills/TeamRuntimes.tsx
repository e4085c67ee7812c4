import { capabilityStateLabel, isExecutable, type Capability } from "./teamRuntimeRows";

export type TeamRuntimesState = { kind: "surveying" } | { kind: "failed"; message: string } | { kind: "surveyed"; rows: Capability[] };

// The rows a Teams seat can be bound to, as the Teams screen reads them.
export function TeamRuntimes({ survey }: { survey: TeamRuntimesState }) {
  return (
    <section className="skills-list skills-team-runtimes" aria-label="Team runtimes">
      <h3>Team runtimes</h3>
      {survey.kind === "surveying" ? (
        <p className="skills-muted">Surveying runtimes on your machines…</p>
      ) : survey.kind === "failed" ? (
        <p className="skills-muted">
          We could not survey your runtimes. {survey.message}
        </p>
      ) : survey.rows.length === 0 ? (
        <p className="skills-muted">No runtime was found on your machines.</p>
      ) : (
        <ul>
          {survey.rows.map((row) => (
            <li key={row.runtimeId} className="skills-row skills-runtime-row" data-runtime-id={row.runtimeId}>
              <span className="skills-row-main">
                <strong>{row.label}</strong>
                <span className="skills-muted">{row.detail || row.hostLabel}</span>
                {isExecutable(row) ? null : <span className="skills-mono">{row.terminalCommand}</span>}
              </span>
              <span className="skills-row-side">
                <span>{row.hostLabel}</span>
                <span className="skills-runtimes">{row.modelOptions.map((option) => option.label).join(" · ")}</span>
                <span className={`skills-state ${isExecutable(row) ? "is-enabled" : "is-disabled"}`}>{capabilityStateLabel(row.state)}</span>
              </span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
