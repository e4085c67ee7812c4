import type { WorkspaceRepairStatus } from "../shell/commands/workspaceCommands";
import { repairReason } from "./repairStatus";
import "./repair.css";

// Before any copy named above is put back or moved: what is in the workspace now
// is never lost by following the advice, whichever copy the user restores.
export const keepFirstStep =
  "Before you restore or move anything, copy the whole workspace folder named above somewhere else, with ORVEL OS closed: that copy keeps everything the workspace holds now.";

// The first screen when the start stopped in repair mode: the start-up status as the core
// recorded it, and what the user can do about it. Nothing on it calls the core.
export function RepairScreen({ status }: { status: WorkspaceRepairStatus }) {
  const { reason, restore } = repairReason(status);
  return (
    <main className="repair-screen" aria-labelledby="repair-title">
      <article className="repair-panel panel">
        <header className="repair-header">
          <img className="repair-logo" src="/orvel-os-logo.png" alt="" width={56} height={56} />
          <div>
            <p className="repair-eyebrow">Start-up status</p>
            <h1 id="repair-title">{status.message}</h1>
          </div>
        </header>
        <section className="repair-section" aria-labelledby="repair-why">
          <h2 id="repair-why">Why ORVEL OS is not ready</h2>
          <p className="repair-reason" role="alert">
            {reason ?? "The start stopped before ORVEL OS recorded why."}
          </p>
        </section>
        {restore.length > 0 ? (
          <section className="repair-section" aria-labelledby="repair-where">
            <h2 id="repair-where">The workspace and its copies</h2>
            <ul className="repair-list repair-paths">
              {restore.map((detail) => (
                <li key={detail}>{detail}</li>
              ))}
            </ul>
          </section>
        ) : null}
        <section className="repair-section" aria-labelledby="repair-options">
          <h2 id="repair-options">What you can do</h2>
          <ul className="repair-list">
            <li>Nothing was changed: ORVEL OS stopped before it changed any of the workspace's data, and it keeps what it could not open exactly as it found it.</li>
            {restore.length > 0 ? <li>{keepFirstStep}</li> : null}
            <li>Then quit ORVEL OS and start it again: every start checks the workspace again, and opens it as usual once it is sound.</li>
          </ul>
        </section>
      </article>
    </main>
  );
}
