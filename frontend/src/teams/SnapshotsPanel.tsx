import { useState } from "react";
import { systemCommands } from "../shell/bridge/systemCommands";
import { isOpenableLocator } from "./delegationRules";
import type { TeamRecord } from "./teamsModel";

export function SnapshotsPanel({ team }: { team: TeamRecord }) {
  const [notice, setNotice] = useState<string | null>(null);
  const shown = team.snapshots.slice(0, 8);
  const receipts = team.snapshots.flatMap((snapshot) => snapshot.receipts.map((receipt) => ({ ...receipt, key: `${snapshot.snapshotId}/${receipt.receiptId}` })));
  const nameOf = (agentId: string) => team.agents.find((agent) => agent.agentId === agentId)?.name ?? agentId;

  const copy = async (locator: string) => {
    try {
      await navigator.clipboard.writeText(locator);
      setNotice("Locator copied.");
    } catch {
      setNotice("We could not copy this locator. You can select the text instead.");
    }
  };
  const open = async (locator: string) => {
    try {
      await systemCommands.openLocalPath(locator);
      setNotice("Locator opened.");
    } catch {
      setNotice("We could not open this path. You can copy the locator instead.");
    }
  };

  return (
    <section className="teams-panel" aria-label="Typed context returns">
      <header className="teams-panel-head">
        <div>
          <h3>Typed context returns</h3>
          <p className="teams-muted">Each agent returns an outcome, key findings, open questions, and receipts.</p>
          <p className="teams-muted">Raw transcripts never reach Pellion.</p>
        </div>
      </header>
      {shown.map((snapshot) => (
        <article key={snapshot.snapshotId} className="teams-snapshot" aria-label={`Snapshot from ${nameOf(snapshot.agentId)}`}>
          <strong>{nameOf(snapshot.agentId)}</strong>
          <p>{snapshot.summary.outcome}</p>
          {snapshot.summary.keyFindings.length ? (
            <ul>
              {snapshot.summary.keyFindings.map((finding, index) => (
                <li key={index}>{finding}</li>
              ))}
            </ul>
          ) : null}
          {snapshot.summary.openQuestions.length ? (
            <ul className="teams-questions">
              {snapshot.summary.openQuestions.map((question, index) => (
                <li key={index}>{question}</li>
              ))}
            </ul>
          ) : null}
        </article>
      ))}
      {receipts.length === 0 ? (
        <div className="teams-empty">
          <strong>No receipts yet</strong>
          <p className="teams-muted">Verified output will land here after execution is connected.</p>
        </div>
      ) : (
        <ul className="teams-receipts">
          {receipts.map((receipt) => (
            <li key={receipt.key}>
              <strong>{receipt.label}</strong> <span className="teams-chip">{receipt.kind}</span>
              {receipt.locator ? (
                <>
                  <code>{receipt.locator}</code>
                  {isOpenableLocator(receipt.locator) ? (
                    <button type="button" className="ghost-button" onClick={() => void open(receipt.locator!)}>
                      Open path
                    </button>
                  ) : null}
                  <button type="button" className="ghost-button" onClick={() => void copy(receipt.locator!)}>
                    Copy locator
                  </button>
                </>
              ) : (
                <span className="teams-muted">The runtime returned no locator.</span>
              )}
            </li>
          ))}
        </ul>
      )}
      {notice ? (
        <p className="teams-muted" role="status">
          {notice}
        </p>
      ) : null}
    </section>
  );
}
