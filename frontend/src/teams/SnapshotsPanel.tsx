import { memo, useCallback, useMemo, useState } from "react";
import { systemCommands } from "../shell/bridge/systemCommands";
import { isOpenableLocator } from "./delegationRules";
import type { TeamRecord } from "./teamsModel";

type Receipt = TeamRecord["snapshots"][number]["receipts"][number];

// One receipt line; a progress event that leaves the receipt as it was leaves its line alone.
const ReceiptLine = memo(function ReceiptLine({ receipt, onOpen, onCopy }: { receipt: Receipt; onOpen(locator: string): void; onCopy(locator: string): void }) {
  return (
    <li>
      <strong>{receipt.label}</strong> <span className="teams-chip">{receipt.kind}</span>
      {receipt.locator ? (
        <>
          <code>{receipt.locator}</code>
          {isOpenableLocator(receipt.locator) ? (
            <button type="button" className="ghost-button" onClick={() => onOpen(receipt.locator!)}>
              Open path
            </button>
          ) : null}
          <button type="button" className="ghost-button" onClick={() => onCopy(receipt.locator!)}>
            Copy locator
          </button>
        </>
      ) : (
        <span className="teams-muted">The runtime returned no locator.</span>
      )}
    </li>
  );
});

// Redrawn only when the team's snapshots or seats change (the held state keeps unchanged parts as they were).
export const SnapshotsPanel = memo(function SnapshotsPanel({ team }: { team: TeamRecord }) {
  return <SnapshotsOf snapshots={team.snapshots} agents={team.agents} />;
});

const SnapshotsOf = memo(function SnapshotsOf({ snapshots, agents }: { snapshots: TeamRecord["snapshots"]; agents: TeamRecord["agents"] }) {
  const [notice, setNotice] = useState<string | null>(null);
  const shown = snapshots.slice(0, 8);
  const receipts = useMemo(() => snapshots.flatMap((snapshot) => snapshot.receipts.map((receipt) => ({ receipt, key: `${snapshot.snapshotId}/${receipt.receiptId}` }))), [snapshots]);
  const nameOf = (agentId: string) => agents.find((agent) => agent.agentId === agentId)?.name ?? agentId;

  const copy = useCallback(async (locator: string) => {
    try {
      await navigator.clipboard.writeText(locator);
      setNotice("Locator copied.");
    } catch {
      setNotice("We could not copy this locator. You can select the text instead.");
    }
  }, []);
  const open = useCallback(async (locator: string) => {
    try {
      await systemCommands.openLocalPath(locator);
      setNotice("Locator opened.");
    } catch {
      setNotice("We could not open this path. You can copy the locator instead.");
    }
  }, []);
  const onOpen = useCallback((locator: string) => void open(locator), [open]);
  const onCopy = useCallback((locator: string) => void copy(locator), [copy]);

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
          {receipts.map(({ receipt, key }) => (
            <ReceiptLine key={key} receipt={receipt} onOpen={onOpen} onCopy={onCopy} />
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
});
