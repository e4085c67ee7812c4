import { Activity, House } from "lucide-react";
import type { ViewProps } from "../shell/viewProps";
import { PanelHeader, StatusBadge } from "../shell/primitives/ViewPrimitives";
import { EmptyState } from "../shell/kit/EmptyState";
import { timelineItems } from "../shell/workspace";

export function HomeView({ snapshot, greeting, operator, switchView, theme }: ViewProps & { greeting: string; operator: string }) {
  const items = timelineItems(snapshot).slice(0, 6);
  const art = theme.theme.mode === "light" ? "/card-art/memory-light.png" : "/card-art/memory-dark.png";
  return (
    <div className="home-grid">
      <section className="panel hero-panel">
        <img className="hero-art" src={art} alt="" aria-hidden="true" />
        <div className="hero-copy">
          <p className="hero-eyebrow">Local command room</p>
          <h2>
            {greeting}, {operator}
          </h2>
          <p>Your agents, machines and proof in one place. Pick up where you left off or ask Pellion what changed.</p>
          <div className="hero-actions">
            <button type="button" className="primary-button" onClick={() => switchView("Pellion")}>
              Open Pellion
            </button>
            <button type="button" className="ghost-button" onClick={() => switchView("Stack")}>
              Review systems
            </button>
          </div>
        </div>
      </section>
      <section className="panel">
        <PanelHeader title="Recent activity" icon={Activity} />
        {items.length === 0 ? (
          <EmptyState title="Nothing recorded yet" body="Machines, runtimes, projects and receipts appear here as they change." icon={House} />
        ) : (
          <ul className="timeline-list">
            {items.map((item) => (
              <li key={`${item.kind}-${item.id}`}>
                <span className="timeline-kind">{item.kind}</span>
                <span className="timeline-name">{item.name}</span>
                <StatusBadge status={item.status} />
              </li>
            ))}
          </ul>
        )}
      </section>
    </div>
  );
}
