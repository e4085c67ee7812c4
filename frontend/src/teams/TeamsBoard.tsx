import { useEffect, useMemo, useState, type ReactNode } from "react";
import { cutToSize, limitedChange } from "../shell/primitives/characters";
import type { WorkspaceRecord } from "../shell/workspace";
import { isExecutable, type Capability } from "../skills/teamRuntimeRows";
import { recommendPacks, roleContract } from "./capabilities";
import { elapsedText, hostLabelFor, sshHostFor, stateLabel, type DelegationTask } from "./delegationRules";
import { machineAnswerText, rosterWaitsOn, runtimeKindOf, seatMachine, sentence, type MachineAnswer } from "./machineAnswers";
import { PerformanceDialog, SeatAuthorityDialog, type SeatAuthorityTarget } from "./SeatDialogs";
import { SnapshotsPanel } from "./SnapshotsPanel";
import { delegationOf, isBusy, plural, replaceTeam, type CapacityReading, type TeamAgent, type TeamRecord, type TeamsDocument } from "./teamsModel";

export const nameLimit = 120;
// Said beside a name field whose edit did not fit whole.
export const nameCutText = "Cut to the 120 bytes a name holds (an emoji takes 4).";

export interface TeamsBoardProps {
  state: TeamsDocument;
  team: TeamRecord;
  capabilities: readonly Capability[];
  // The surveyed machines still being asked or unreachable.
  machineAnswers?: readonly MachineAnswer[];
  readings: readonly CapacityReading[];
  machines: readonly WorkspaceRecord[];
  saving: boolean;
  workingDirectory: string;
  onWorkingDirectory(value: string): void;
  onSave(next: TeamsDocument): Promise<boolean>;
  onDelegate(tasks: DelegationTask[], workingDirectory: string): Promise<{ agentId: string; taskId: string }[] | null>;
  onNewTeam(): void;
  onSetup(): void;
  onJudge(): void;
  // The Pellion-driven parts of the board, placed between the roster recommendation and the dispatch form;
  // given the board's authority button for a seat.
  orchestration?(authorityButton: (agent: TeamAgent) => ReactNode): ReactNode;
}

function SeatPortrait({ name }: { name: string }) {
  return (
    <span className="teams-portrait" aria-hidden="true">
      {name.trim().charAt(0).toUpperCase() || "?"}
    </span>
  );
}

// A text field that saves once when it loses focus, and only when its text changed.
function NameField({ label, value, disabled, onCommit }: { label: string; value: string; disabled: boolean; onCommit(value: string): void }) {
  const [draft, setDraft] = useState(value);
  const [cut, setCut] = useState(false);
  useEffect(() => setDraft(value), [value]);
  return (
    <>
      <input
        aria-label={label}
        // The field shows the start of a long name; hovering it reads the whole.
        title={draft}
        value={draft}
        disabled={disabled}
        // Held to the UTF-8 bytes the Teams store counts, so a name the field takes is never refused.
        onChange={(event) => {
          const offered = event.target.value;
          const kept = limitedChange(event, draft, nameLimit, "utf8");
          setCut(kept !== offered);
          setDraft(kept);
        }}
        onBlur={() => {
          const trimmed = cutToSize(draft.trim(), nameLimit, "utf8");
          if (trimmed && trimmed !== value) onCommit(trimmed);
          else setDraft(value);
        }}
      />
      {cut ? (
        <span className="teams-muted teams-name-cut" role="status">
          {nameCutText}
        </span>
      ) : null}
    </>
  );
}

export function TeamsBoard(props: TeamsBoardProps) {
  const { state, team, capabilities, readings, machines, saving, workingDirectory } = props;
  const answers = props.machineAnswers ?? [];
  const [instructions, setInstructions] = useState<Record<string, string>>({});
  const [performanceOf, setPerformanceOf] = useState<TeamAgent | null>(null);
  const [authorityOf, setAuthorityOf] = useState<SeatAuthorityTarget | null>(null);
  const [now, setNow] = useState(() => Date.now());

  const running = team.delegations.some((delegation) => delegation.state === "running");
  useEffect(() => {
    setNow(Date.now());
    if (!running) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [running, team]);

  const capabilityOf = (agent: TeamAgent) => capabilities.find((capability) => capability.runtimeId === agent.runtimeId);
  const pack = useMemo(() => recommendPacks(capabilities, state.intake, readings, now).find((entry) => entry.packId === team.packId), [capabilities, state.intake, readings, team.packId, now]);

  const saveTeam = (change: Partial<TeamRecord>) => props.onSave(replaceTeam(state, { ...team, ...change, updatedAt: new Date().toISOString() }));

  const sendable = team.agents.filter((agent) => isExecutable(capabilityOf(agent)) && !isBusy(delegationOf(team, agent.agentId)) && (instructions[agent.agentId] ?? "").trim());

  const delegate = async () => {
    const tasks = sendable.map((agent) => ({ agentId: agent.agentId, instruction: instructions[agent.agentId] ?? "" }));
    const sent = await props.onDelegate(tasks, workingDirectory);
    if (!sent) return;
    setInstructions((current) => {
      const next = { ...current };
      for (const pair of sent) delete next[pair.agentId];
      return next;
    });
  };

  const authorityTarget = (agent: TeamAgent): SeatAuthorityTarget => {
    const capability = capabilityOf(agent);
    // A seat whose machine has not given its runtimes still runs there, not here.
    const machine = capability ? null : seatMachine(agent, answers);
    if (machine) return { agent, runtimeKind: runtimeKindOf(agent.runtimeId), hostLabel: machine.label, sshHost: machine.sshHost.trim() || null };
    const sshHost = capability ? sshHostFor(capability, machines) : null;
    return { agent, runtimeKind: capability?.runtimeKind ?? "", hostLabel: hostLabelFor(capability, sshHost), sshHost };
  };

  const authorityButton = (agent: TeamAgent) => {
    const target = authorityTarget(agent);
    const label = target.sshHost ? `Remote authority · ${target.hostLabel}` : "Local authority";
    return (
      <button type="button" className="ghost-button teams-authority-button" title={label} onClick={() => setAuthorityOf(target)}>
        {label}
      </button>
    );
  };

  const rosterDiffers = pack
    ? team.agents.some((agent, index) => pack.seats[index] && (pack.seats[index].runtimeId !== agent.runtimeId || pack.seats[index].modelId !== agent.modelId))
    : false;
  // A seat whose machine is still being asked is not moved on a recommendation made without that machine.
  const rosterWaits = pack ? rosterWaitsOn(team.agents, pack.seats, answers) : [];
  const useRoster = () => {
    if (!pack) return;
    const agents = team.agents.map((agent, index) => {
      const seat = pack.seats[index];
      if (!seat) return agent;
      return { ...agent, role: roleContract(seat.role), runtimeId: seat.runtimeId, runtimeLabel: seat.runtimeLabel, modelId: seat.modelId, modelLabel: seat.modelLabel };
    });
    void saveTeam({ agents });
  };

  const orchestrator = capabilities.find((capability) => capability.runtimeId === team.orchestrator.runtimeId);
  const orchestratorMachine = orchestrator ? null : seatMachine(team.orchestrator, answers);
  const orchestratorModel = orchestrator?.modelOptions.find((option) => option.id === team.orchestrator.modelId)?.label ?? team.orchestrator.modelId;

  return (
    <div className="teams-board">
      <section className="teams-commandbar" aria-label="Team commands">
        <label className="teams-team-name">
          <span className="teams-eyebrow">Team name</span>
          <NameField label="Team name" value={team.name} disabled={false} onCommit={(name) => void saveTeam({ name })} />
          {saving ? <span className="teams-spinner" role="progressbar" aria-label="Saving" /> : null}
        </label>
        {state.teams.length > 1 ? (
          <label className="teams-field">
            <span>Team</span>
            <select aria-label="Active team" value={team.teamId} onChange={(event) => void props.onSave({ ...state, activeTeamId: event.target.value })}>
              {state.teams.map((entry) => (
                <option key={entry.teamId} value={entry.teamId}>
                  {entry.name}
                </option>
              ))}
            </select>
          </label>
        ) : null}
        <div className="teams-commandbar-actions">
          <button type="button" className="ghost-button" onClick={props.onNewTeam}>
            New team
          </button>
          <button type="button" className="ghost-button" onClick={props.onJudge}>
            Judge completed work
          </button>
          <button type="button" className="ghost-button" onClick={props.onSetup}>
            Set up capabilities
          </button>
        </div>
      </section>

      {pack ? (
        <section className="teams-panel teams-recommendation" aria-label="Live roster recommendation">
          <p className="teams-eyebrow">Live roster recommendation · {pack.name}</p>
          <p>{pack.rationale}</p>
          <p className="teams-muted">Inputs: {pack.seats.map((seat) => `${seat.role.title} → ${seat.runtimeLabel} · ${seat.modelLabel}`).join("; ")}</p>
          {rosterWaits.length ? (
            <p className="teams-muted teams-machine-answer" role="status">
              {rosterWaits.map(machineAnswerText).join(" ")} This recommendation waits for its answer before it moves a seat.
            </p>
          ) : rosterDiffers ? (
            <button type="button" className="ghost-button" disabled={saving} onClick={useRoster}>
              Use this roster
            </button>
          ) : (
            <span className="teams-chip good">Current roster matches</span>
          )}
        </section>
      ) : null}

      {props.orchestration?.(authorityButton)}

      <section className="teams-panel teams-dispatch" aria-label="Task dispatch">
        <header className="teams-panel-head">
          <h3>Task dispatch</h3>
        </header>
        {team.agents.map((agent) => {
          const capability = capabilityOf(agent);
          const delegation = delegationOf(team, agent.agentId);
          const busy = isBusy(delegation);
          const executable = isExecutable(capability);
          const machine = capability ? null : seatMachine(agent, answers);
          return (
            <div key={agent.agentId} className="teams-dispatch-row" aria-label={`Dispatch to ${agent.name}`} role="group">
              <div className="teams-dispatch-head">
                <strong>
                  {agent.name} · {agent.runtimeLabel}
                </strong>
                {authorityButton(agent)}
              </div>
              <textarea
                aria-label={`Instruction for ${agent.name}`}
                rows={2}
                value={instructions[agent.agentId] ?? ""}
                disabled={!executable || busy}
                placeholder={busy ? `${stateLabel(delegation)} — wait for this seat` : "Describe one bounded task and its proof boundary"}
                onChange={(event) => setInstructions({ ...instructions, [agent.agentId]: event.target.value })}
              />
              {machine ? (
                <p className={machine.state === "asking" ? "teams-muted teams-machine-answer" : "teams-warning"}>{machineAnswerText(machine)}</p>
              ) : !capability ? (
                <p className="teams-warning">The saved runtime is no longer detected. Recheck capabilities.</p>
              ) : !executable && !capability.installed && capability.detail ? (
                // The survey's own reading, as Coding shows it: a sign-in command would not help here.
                <p className="teams-warning">This seat is not executable yet. {sentence(capability.detail)} Install it, then recheck capabilities.</p>
              ) : !executable ? (
                <p className="teams-warning">This seat is not executable yet. Run {capability.terminalCommand}, then recheck capabilities.</p>
              ) : null}
              {delegation?.state === "blocked" && delegation.blockedReason ? <p className="teams-warning">Blocked: {delegation.blockedReason}</p> : null}
            </div>
          );
        })}
        <label className="teams-field">
          <span>Working directory</span>
          <input value={workingDirectory} placeholder="Project path on the runtime host" onChange={(event) => props.onWorkingDirectory(event.target.value)} />
        </label>
        <button type="button" className="primary-button" disabled={sendable.length === 0 || saving} onClick={() => void delegate()}>
          Delegate {sendable.length}
        </button>
      </section>

      <section className="teams-panel teams-execution" aria-label="Execution">
        <p className="teams-eyebrow">{team.execution.connected ? "Execution adapter connected" : "Execution waits for the first verified task"}</p>
        <p>{team.execution.detail}</p>
      </section>

      <section className="teams-panel teams-roster" aria-label="Team roster">
        <header className="teams-panel-head">
          <h3>{plural(team.agents.length, "delegated agent", "delegated agents")}</h3>
        </header>
        <div className="teams-roster-cards">
          <article className="teams-seat orchestrator" aria-label="Pellion orchestrator">
            <span className="teams-portrait pellion" aria-hidden="true">
              P
            </span>
            <div>
              <strong>Pellion</strong>
              <span className="teams-muted teams-block">Orchestrator</span>
              <span className="teams-muted teams-block">
                {orchestrator ? `${orchestrator.label} · ${orchestratorModel}` : orchestratorMachine ? machineAnswerText(orchestratorMachine) : "No ready runtime for orchestration"}
              </span>
              <span className="teams-muted teams-block">{orchestrator && isExecutable(orchestrator) ? "Execution ready" : "Execution unavailable"}</span>
            </div>
          </article>
          {team.agents.map((agent) => (
            <article key={agent.agentId} className="teams-seat" aria-label={`Seat ${agent.name}`}>
              <SeatPortrait name={agent.name} />
              <div>
                <NameField
                  label={`Name of ${agent.name}`}
                  value={agent.name}
                  disabled={false}
                  onCommit={(name) => void saveTeam({ agents: team.agents.map((entry) => (entry.agentId === agent.agentId ? { ...entry, name } : entry)) })}
                />
                <span className="teams-muted teams-block">{agent.role.title}</span>
                <span className="teams-muted teams-block">
                  {stateLabel(delegationOf(team, agent.agentId))} · {agent.runtimeLabel}
                </span>
              </div>
            </article>
          ))}
        </div>
      </section>

      <section className="teams-panel teams-delegations" aria-label="Delegation board">
        <header className="teams-panel-head">
          <div>
            <h3>Delegation board</h3>
            <p className="teams-muted">Watch ownership, runtime, state, and elapsed time.</p>
          </div>
        </header>
        <table className="teams-table">
          <thead>
            <tr>
              <th>Agent</th>
              <th>Role</th>
              <th>Runtime / model</th>
              <th>Task</th>
              <th>State</th>
              <th>Elapsed</th>
            </tr>
          </thead>
          <tbody>
            {team.agents.map((agent) => {
              const delegation = delegationOf(team, agent.agentId);
              return (
                <tr key={agent.agentId} aria-label={`Delegation of ${agent.name}`}>
                  <td>
                    <button type="button" className="teams-link" onClick={() => setPerformanceOf(agent)} aria-label={`Performance record of ${agent.name}`}>
                      {agent.name}
                    </button>
                  </td>
                  <td>
                    {agent.role.title}
                    <span className="teams-muted teams-block">{agent.role.requiredProof.join(" · ")}</span>
                  </td>
                  <td className="teams-runtime-cell">
                    {agent.runtimeLabel}
                    <span className="teams-muted teams-block">{agent.modelLabel}</span>
                  </td>
                  <td>
                    {delegation?.title || "No task assigned"}
                    <span className="teams-muted teams-block">{delegation?.blockedReason || (delegation?.title ? "" : "Waiting for you to delegate a task")}</span>
                  </td>
                  <td>
                    {stateLabel(delegation)}
                    <span className="teams-muted teams-block">
                      {isExecutable(capabilityOf(agent)) ? "Live state" : seatMachine(agent, answers)?.state === "asking" ? "Checking…" : "Execution unavailable"}
                    </span>
                  </td>
                  <td className="teams-elapsed">{elapsedText(delegation, now)}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </section>

      <SnapshotsPanel team={team} />
      <PerformanceDialog agent={performanceOf} entries={state.outcomeLedger.entries} onClose={() => setPerformanceOf(null)} />
      <SeatAuthorityDialog target={authorityOf} authorities={state.dispatchAuthorities ?? []} onClose={() => setAuthorityOf(null)} />
    </div>
  );
}
