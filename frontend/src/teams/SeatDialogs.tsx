import { Modal } from "../shell/kit/Modal";
import type { TeamsDispatchAuthority } from "../shell/commands/teamsCommands";
import { performanceRecord, unknownExcludedText } from "./delegationRules";
import { plural, type DelegationOutcomeEntry, type TeamAgent } from "./teamsModel";

export interface SeatAuthorityTarget {
  agent: TeamAgent;
  runtimeKind: string;
  hostLabel: string;
  sshHost: string | null;
}

const controlNames: [keyof TeamsDispatchAuthority, string][] = [
  ["approvalsDisabled", "Approvals"],
  ["sandboxDisabled", "Sandbox"],
  ["hookReviewDisabled", "Hook review"],
];

export function SeatAuthorityDialog({ target, authorities, onClose }: { target: SeatAuthorityTarget | null; authorities: readonly TeamsDispatchAuthority[]; onClose(): void }) {
  const remote = Boolean(target?.sshHost);
  const authority = target ? authorities.find((entry) => entry.runtimeKind === target.runtimeKind && entry.remote === remote) : undefined;
  const disabled = authority ? controlNames.filter(([key]) => authority[key] === true).map(([, name]) => name) : [];
  return (
    <Modal open={Boolean(target)} title={target ? `${target.agent.name} authority` : "Seat authority"} onClose={onClose} width="md">
      {target ? (
        <div className="teams-authority">
          {authority ? (
            <>
              <h3>
                {remote ? "Remote dispatch" : "Local dispatch"} {remote ? `${target.hostLabel} · ${target.sshHost}` : target.hostLabel}
              </h3>
              <p>
                {"This seat runs autonomous work on "}
                {remote ? "that machine" : "this computer"}
                {". The backend reports which interactive checks its dispatch command disables so you can see its operating authority before delegating."}
              </p>
              {disabled.length ? (
                <ul>
                  {disabled.map((name) => (
                    <li key={name}>
                      <strong>{name}</strong> Disabled for this runtime's dispatch command.
                    </li>
                  ))}
                </ul>
              ) : (
                <p className="teams-muted">This runtime's dispatch command disables none of the controls we read for — approvals, sandboxing, and hook review.</p>
              )}
              <p className="teams-muted">
                {"A seat dispatched here can use the files and commands available to the account running it on "}
                {target.sshHost ?? "this computer"}
                {". Its task and role contract describe the work you are delegating; they do not add an operating-system boundary."}
              </p>
            </>
          ) : (
            <p>Authority cannot be determined</p>
          )}
        </div>
      ) : null}
    </Modal>
  );
}

export function PerformanceDialog({ agent, entries, onClose }: { agent: TeamAgent | null; entries: readonly DelegationOutcomeEntry[]; onClose(): void }) {
  const record = agent ? performanceRecord(entries, agent.agentId) : null;
  return (
    <Modal open={Boolean(agent)} title={agent ? `${agent.name} performance record` : "Performance record"} onClose={onClose} width="sm">
      {agent && !record ? <p>No record yet</p> : null}
      {record ? (
        <dl className="teams-facts">
          <dt>Delegations run</dt>
          <dd>{record.runs}</dd>
          <dt>Success rate</dt>
          <dd>
            {record.successRate ?? "No known outcomes"} <span className="teams-muted">{plural(record.known, "recorded outcome", "recorded outcomes")}</span>
          </dd>
          <dt>Average wall time</dt>
          <dd>{record.averageWallTime ?? "Not recorded"}</dd>
          <dt>Current success streak</dt>
          <dd>{record.streak}</dd>
          {record.unknown > 0 ? <dd className="teams-wide teams-muted">{unknownExcludedText(record.unknown)}</dd> : null}
        </dl>
      ) : null}
    </Modal>
  );
}
