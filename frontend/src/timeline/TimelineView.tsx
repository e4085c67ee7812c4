import { Activity } from "lucide-react";
import { EmptyState } from "../shell/kit/EmptyState";
import { humanizeLabel } from "../shell/primitives/labels";
import { PanelHeader, StatusBadge } from "../shell/primitives/ViewPrimitives";
import type { WorkspaceSnapshot } from "../shell/workspace";
import { receiptTime } from "../proof/proofRules";
import { activityItems } from "./timelineRules";
import "../proof/proof.css";
import "../styles/pageIntro.css";

export function TimelineView({ snapshot }: { snapshot: WorkspaceSnapshot }) {
  const items = activityItems(snapshot);
  return (
    <div className="timeline-page">
      <p className="page-intro">
        <span className="page-intro-eyebrow">Timeline</span>
        <span>What happened recently, newest first.</span>
      </p>
      <section className="panel">
        <PanelHeader title="Activity" icon={Activity} />
        {items.length === 0 ? (
          <EmptyState title="No activity yet" body="Saved records and receipts appear here." icon={Activity} />
        ) : (
          <ol className="activity-list">
            {items.map((item) => (
              <li key={item.id} data-activity-id={item.id}>
                <span className="activity-kind">{item.kind}</span>
                <span className="activity-name">{humanizeLabel(item.name)}</span>
                <time className="activity-time" dateTime={item.time}>
                  {receiptTime(item.time)}
                </time>
                <StatusBadge status={item.status} />
              </li>
            ))}
          </ol>
        )}
      </section>
    </div>
  );
}
