import { useMemo } from "react";
import { Database, MessageSquare, RefreshCw } from "lucide-react";
import type { ViewProps } from "../shell/viewProps";
import { HomeNebula } from "./HomeNebula";
import { homeStatus, memoryPicture } from "./homeRules";
import { providerReadinessKey, useProviderCoverage } from "../providers/providerCoverage";
import { keptReading } from "../shell/primitives/keptReading";
import { accountReference } from "../shell/workspace";
import "./home.css";

export interface HomeViewProps extends ViewProps {
  greeting: string;
  operator: string;
  syncing: boolean;
  onSync(): void;
}

export function HomeView({ snapshot, greeting, operator, switchView, syncing, onSync }: HomeViewProps) {
  const picture = useMemo(() => memoryPicture(snapshot), [snapshot]);
  const pellionReady = snapshot.provider?.assistantAvailable === true;
  const readinessKey = providerReadinessKey(snapshot.provider);
  const coverage = useProviderCoverage(Boolean(snapshot.account?.signedIn), pellionReady, readinessKey);
  // A later visit shows the last reading for the same account and provider while it reads again.
  const status = homeStatus(snapshot, keptReading("home.coverage", `${accountReference(snapshot)}#${snapshot.account?.authorityRevision ?? 0}#${readinessKey}`, coverage));
  return (
    <div className="home-overview">
      <section className="panel home-hero" aria-label="Overview">
        <HomeNebula picture={picture} />
        <div className="home-copy">
          <p className="home-eyebrow">Local command room</p>
          <h2>
            {greeting}, {operator}
          </h2>
          <p className="home-subtitle">Your desktop command room for everything Ombrel touches.</p>
          <ul className="home-status" aria-label="Live status">
            <li data-ready={status.ombrelReady}>
              <span className="home-status-dot" aria-hidden="true" />
              <span>{status.ombrel}</span>
              <span className="home-status-state">{status.ombrelReady ? "Ready" : "Needs attention"}</span>
            </li>
            <li data-ready={status.coreReady}>
              <span className="home-status-dot" aria-hidden="true" />
              <span>{status.core}</span>
              <span className="home-status-state">{status.coreReady ? "Ready" : "Needs attention"}</span>
            </li>
          </ul>
          <div className="home-actions">
            <button type="button" className="primary-button" onClick={() => switchView("Messages")}>
              <MessageSquare size={16} aria-hidden="true" />
              Talk to Quarn
            </button>
            <button type="button" className="ghost-button" onClick={() => switchView("Memory")}>
              <Database size={16} aria-hidden="true" />
              Open Node
            </button>
            <button type="button" className="ghost-button" disabled={syncing} onClick={onSync}>
              <RefreshCw size={16} aria-hidden="true" className={syncing ? "home-spin" : undefined} />
              {syncing ? "Syncing Ombrel" : "Sync Ombrel"}
            </button>
          </div>
        </div>
      </section>
    </div>
  );
}
