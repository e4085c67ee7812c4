// Pellion's part of the Teams board: objective → reviewed proposal → delegation → synthesis, judgment rooms and
// re-seating proposals. The board owns the teams document; this panel only reads it and hands changes back.
//
// Props:
// - `state`: the teams document the board holds now; `team`: its active team (a team of `state.teams`).
// - `save(next)`: the board's save operation for a whole document. Resolves to the stored document, or null when
//   the save failed (the board shows that failure itself); the panel's action then stops.
// - `delegate(tasks, workingDirectory)`: the board's delegation operation (busy and readiness checks, the dispatch
//   acknowledgement, the dispatch itself). Resolves to the (seat, task id) pairs that were dispatched, or null /
//   an empty list when nothing was.
// - `workingDirectory`: the board's shared working directory, used for proposals and as the rooms' default.
// - `capabilities`: per runtime id the runtime kind and host id ("local" for this computer) of each seat's runtime.
// - `capacityReadings`: the runtime usage readings held, each stamped with `measuredAt`.
// - `providerAvailable`: whether Pellion has a connected provider (the workspace's `provider.assistantAvailable`).
// - `judgmentOpen` / `onJudgmentClose()`: the board's "Judge completed work" button opens the rooms dialog.
// - `authorityButton(seat)`: optional; renders the board's authority button for a seat in the proposal review.
// - `brain`, `acknowledgeDispatch`, `now`: optional seams; by default one conversation brain per
//   mount, the shared dispatch acknowledgement and the clock.
import "./orchestration.css";
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { Scale, Sparkles } from "lucide-react";
import { invokeCommand } from "../../shell/bridge/commandBridge";
import { Modal } from "../../shell/kit/Modal";
import { SafeMarkdown } from "../../shell/kit/SafeMarkdown";
import { newUuid } from "../../shell/primitives/uuid";
import { ensureDispatchAcknowledged, type DispatchTarget } from "../../pellion/dispatchAuthority";
import { PellionConversationBrain, listenToCore, providerNeededText } from "../../pellion/planning/conversationBrain";
import { pellionPresence } from "../../pellion/presenceStore";
import { pellionRuntimeLabel } from "../../pellion/presence/runtimeCatalogue";
import { pellionDispatchTarget } from "../../skills/executionReach";
import { askPellion, isAnswerStalled, type OrchestrationBrain } from "./askPellion";
import { JudgmentRooms } from "./JudgmentRooms";
import { promotionProposals, reseated, type PromotionProposal } from "./promotion";
import {
  allHeldText,
  canConfirmProposal,
  dispatchableAssignments,
  parseProposalAnswer,
  proposalDraft,
  proposalPrompt,
  verifyProposal,
} from "./proposal";
import { seatCapacities, type SeatCapability } from "./seatCapacity";
import { newSynthesis, nothingDispatchedText, proposalStalledText, settleSynthesis, synthesisPrompt, synthesisStalledText, synthesisStatus, synthesisStep } from "./taskProgress";
import { findTeam, withTeam, type CapacityReading, type TeamAgent, type TeamProposalSeat, type TeamRecord, type TeamsDocument, type TeamTaskRef } from "../teamsModel";
import { formatDate } from "../../shell/primitives/dateFormat";

export interface OrchestrationTask {
  agentId: string;
  instruction: string;
  taskId?: string;
}

export interface TeamsOrchestrationPanelProps {
  state: TeamsDocument;
  team: TeamRecord;
  save(next: TeamsDocument): Promise<TeamsDocument | null>;
  delegate(tasks: OrchestrationTask[], workingDirectory: string): Promise<TeamTaskRef[] | null>;
  workingDirectory: string;
  capabilities: readonly SeatCapability[];
  capacityReadings: readonly CapacityReading[];
  providerAvailable: boolean;
  judgmentOpen: boolean;
  onJudgmentClose(): void;
  authorityButton?(seat: TeamAgent): ReactNode;
  brain?: OrchestrationBrain;
  acknowledgeDispatch?(targets: DispatchTarget[]): Promise<boolean>;
  now?(): Date;
}

function errorMessage(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

function localTime(seconds: number): string {
  return formatDate(seconds * 1000, { dateStyle: "medium", timeStyle: "short" });
}

export function TeamsOrchestrationPanel(props: TeamsOrchestrationPanelProps) {
  const { team, providerAvailable } = props;
  const now = props.now ?? (() => new Date());
  // One brain per opening, made on first use: a brain disposed by an unmount (or StrictMode's rehearsal of one)
  // takes no more turns, so the next use makes a fresh one.
  const ownBrain = useRef<PellionConversationBrain | null>(null);
  useEffect(
    () => () => {
      ownBrain.current?.dispose();
      ownBrain.current = null;
    },
    [],
  );
  const brain = (): OrchestrationBrain => props.brain ?? (ownBrain.current ??= new PellionConversationBrain(invokeCommand, listenToCore));

  // The freshest document: what the board passed last, or what a save of ours returned since.
  const latest = useRef(props.state);
  latest.current = props.state;
  const propsRef = useRef(props);
  propsRef.current = props;

  const [objective, setObjective] = useState("");
  const [asking, setAsking] = useState(false);
  // Saves can overlap (a task edit left on blur, then a click); the panel is saving while any runs.
  const [savesRunning, setSavesRunning] = useState(0);
  const saving = savesRunning > 0;
  const [status, setStatus] = useState<string | null>(null);
  const [declined, setDeclined] = useState<ReadonlySet<string>>(new Set());

  async function saveTeam(change: (team: TeamRecord) => TeamRecord): Promise<boolean> {
    const next = withTeam(latest.current, team.teamId, change);
    latest.current = next;
    setSavesRunning((count) => count + 1);
    try {
      const stored = await propsRef.current.save(next);
      if (!stored) return false;
      latest.current = stored;
      return true;
    } catch {
      // The board reports its own save failures; the action that needed the save stops here.
      return false;
    } finally {
      setSavesRunning((count) => count - 1);
    }
  }

  const stamp = (change: (team: TeamRecord) => TeamRecord) => (current: TeamRecord) => ({ ...change(current), updatedAt: now().toISOString() });

  const synthesis = team.synthesis ?? null;
  const synthesisUnsettled = Boolean(synthesis && !synthesis.settledAt);

  async function propose() {
    setStatus(null);
    if (!providerAvailable) {
      setStatus(providerNeededText);
      return;
    }
    setAsking(true);
    try {
      const selection = pellionPresence.getRuntimeSelection();
      const target = pellionDispatchTarget({ runtimeId: selection.runtimeId, runtimeLabel: selection.runtimeLabel || pellionRuntimeLabel(selection.runtimeId) });
      if (target) {
        const acknowledge = props.acknowledgeDispatch ?? ((targets: DispatchTarget[]) => ensureDispatchAcknowledged(targets));
        let acknowledged = false;
        try {
          acknowledged = await acknowledge([target]);
        } catch (error) {
          setStatus(errorMessage(error));
          return;
        }
        if (!acknowledged) return;
      }
      const capacities = seatCapacities(team.agents, props.capabilities, props.capacityReadings, now().getTime());
      const answer = await askPellion(brain(), proposalPrompt(objective, team.agents, capacities));
      if (!answer.ok) {
        setStatus(answer.error);
        return;
      }
      const verdict = verifyProposal(parseProposalAnswer(answer.text), team.agents, capacities);
      if (!verdict.ok) {
        setStatus(verdict.error);
        return;
      }
      const current = findTeam(latest.current, team.teamId) ?? team;
      const draft = proposalDraft(objective, verdict.assignments, current.proposal, now());
      await saveTeam(stamp((entry) => ({ ...entry, proposal: draft })));
    } finally {
      setAsking(false);
    }
  }

  const changeAssignments = (change: (assignments: TeamProposalSeat[]) => TeamProposalSeat[]) =>
    saveTeam(stamp((entry) => (entry.proposal ? { ...entry, proposal: { ...entry.proposal, assignments: change(entry.proposal.assignments) } } : entry)));

  async function confirm() {
    // A task edited just before the click is saved on blur, so the freshest document holds it.
    const proposal = findTeam(latest.current, team.teamId)?.proposal ?? team.proposal;
    if (!proposal) return;
    setStatus(null);
    const batch = dispatchableAssignments(proposal);
    if (batch.length === 0) {
      setStatus(allHeldText);
      return;
    }
    const batchId = `batch.${newUuid()}`;
    const tasks: OrchestrationTask[] = batch.map((assignment) => ({ agentId: assignment.agentId, instruction: assignment.task.trim(), taskId: `task.${newUuid()}` }));
    const refs: TeamTaskRef[] = tasks.map((task) => ({ agentId: task.agentId, taskId: task.taskId! }));
    if (!(await saveTeam(stamp((entry) => ({ ...entry, synthesis: newSynthesis(refs, batchId, now()) }))))) return;
    setSavesRunning((count) => count + 1);
    let dispatched: TeamTaskRef[] | null = null;
    try {
      dispatched = await propsRef.current.delegate(tasks, propsRef.current.workingDirectory);
    } catch {
      dispatched = null;
    } finally {
      setSavesRunning((count) => count - 1);
    }
    if (!dispatched || dispatched.length === 0) {
      const held = findTeam(latest.current, team.teamId);
      if (held?.synthesis?.batchId === batchId) await saveTeam(stamp((entry) => (entry.synthesis?.batchId === batchId ? { ...entry, synthesis: null } : entry)));
      setStatus(nothingDispatchedText);
      return;
    }
    await saveTeam(stamp((entry) => ({ ...entry, proposal: null })));
  }

  // Each batch is asked about once; a settled result whose save failed is saved again on the next change.
  const asked = useRef(new Map<string, { summary: string } | { reason: string } | null>());
  // The batch whose synthesis Pellion is writing, and whether nothing has come for a while of the
  // reply the panel waits on (the synthesis, or a proposal asked for).
  const [writing, setWriting] = useState<string | null>(null);
  const [stalled, setStalled] = useState(false);
  const waiting = Boolean(writing) || asking;
  useEffect(() => {
    if (!waiting) {
      setStalled(false);
      return;
    }
    return brain().subscribe((messages) => setStalled(isAnswerStalled(messages)));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [waiting]);
  useEffect(() => {
    const held = team.synthesis;
    if (!held || held.settledAt) return;
    const batchId = held.batchId;
    const settle = async (result: { summary: string } | { reason: string }) => {
      asked.current.set(batchId, result);
      const current = findTeam(latest.current, team.teamId);
      if (current?.synthesis?.batchId !== batchId || current.synthesis.settledAt) return;
      const saved = await saveTeam((entry) => settleSynthesis(entry, batchId, result, now()));
      if (saved) asked.current.delete(batchId);
    };
    if (asked.current.has(batchId)) {
      const result = asked.current.get(batchId);
      if (result) void settle(result);
      return;
    }
    const step = synthesisStep(team, held);
    if (step.kind === "wait") return;
    if (step.kind === "unavailable") {
      void settle({ reason: step.reason });
      return;
    }
    asked.current.set(batchId, null);
    setWriting(batchId);
    void askPellion(brain(), synthesisPrompt(step.snapshots)).then((answer) => {
      setWriting((current) => (current === batchId ? null : current));
      return settle(answer.ok ? { summary: answer.text } : { reason: answer.error });
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [team]);

  const proposals = useMemo(
    () => promotionProposals(team, props.state.teams, props.state.outcomeLedger.entries).filter((proposal) => !declined.has(proposal.proposalId)),
    [team, props.state.teams, props.state.outcomeLedger.entries, declined],
  );

  async function approve(proposal: PromotionProposal) {
    if (await saveTeam((entry) => reseated(entry, proposal, now()))) setDeclined((previous) => new Set(previous).add(proposal.proposalId));
  }

  const proposal = team.proposal ?? null;
  const writingNow = Boolean(synthesis && !synthesis.settledAt && writing === synthesis.batchId);
  const synthesisLine = synthesisStatus(synthesis, writingNow);

  return (
    <section className="teams-orchestration" aria-label="Orchestration by Pellion">
      {proposal ? (
        <ProposalReview
          team={team}
          assignments={proposal.assignments}
          saving={saving}
          canConfirm={canConfirmProposal(proposal, saving)}
          authorityButton={props.authorityButton}
          onTask={(agentId, task) => changeAssignments((list) => list.map((entry) => (entry.agentId === agentId ? { ...entry, task } : entry)))}
          onHold={(agentId, held) => changeAssignments((list) => list.map((entry) => (entry.agentId === agentId ? { ...entry, heldUntilReset: held } : entry)))}
          onDrop={(agentId) => changeAssignments((list) => list.filter((entry) => entry.agentId !== agentId))}
          onCancel={() => saveTeam(stamp((entry) => ({ ...entry, proposal: null })))}
          onConfirm={() => void confirm()}
        />
      ) : (
        <div className="orchestration-card">
          <header className="orchestration-head">
            <Sparkles size={18} aria-hidden="true" />
            <h3>Give Pellion one objective</h3>
          </header>
          <p className="orchestration-muted">Pellion proposes bounded work for every seat. Review, edit, or drop assignments before confirming.</p>
          <label className="field-label">
            Team objective
            <textarea rows={3} value={objective} onChange={(event) => setObjective(event.target.value)} />
          </label>
          <div className="orchestration-actions">
            <button
              type="button"
              className="primary-button"
              disabled={!objective.trim() || asking || synthesisUnsettled}
              onClick={() => void propose()}
            >
              {asking ? "Asking Pellion…" : "Ask Pellion to propose"}
            </button>
            {asking ? (
              <button type="button" className="ghost-button" onClick={() => void brain().stop?.()}>
                Stop asking
              </button>
            ) : null}
          </div>
          {asking && stalled ? (
            <p className="orchestration-stalled" role="status">
              {proposalStalledText}
            </p>
          ) : null}
        </div>
      )}
      {status ? (
        <p className="orchestration-status" role="status">
          {status}
        </p>
      ) : null}
      {synthesisLine ? (
        <section className="orchestration-synthesis" aria-label="Pellion's synthesis">
          {synthesis?.settledAt && synthesis.summary ? <SafeMarkdown content={synthesis.summary} /> : <p role="status">{synthesisLine}</p>}
          {writingNow ? (
            <div className="orchestration-actions">
              {stalled ? (
                <p className="orchestration-stalled" role="status">
                  {synthesisStalledText}
                </p>
              ) : null}
              <button type="button" className="ghost-button" onClick={() => void brain().stop?.()}>
                Stop synthesis
              </button>
            </div>
          ) : null}
        </section>
      ) : null}
      {proposals.length > 0 ? (
        <section className="orchestration-card" aria-label="Roster promotions">
          <header className="orchestration-head">
            <Scale size={18} aria-hidden="true" />
            <h3>Roster promotions</h3>
          </header>
          {proposals.map((entry) => (
            <article key={entry.proposalId} className="orchestration-promotion">
              <p>{entry.explanation}</p>
              <p className="orchestration-muted">{entry.windowText}</p>
              <div className="orchestration-actions">
                <button type="button" className="ghost-button" onClick={() => setDeclined((previous) => new Set(previous).add(entry.proposalId))}>
                  Decline
                </button>
                <button type="button" className="primary-button" disabled={saving} onClick={() => void approve(entry)}>
                  Approve and re-seat
                </button>
              </div>
            </article>
          ))}
        </section>
      ) : null}
      <JudgmentRooms
        open={props.judgmentOpen}
        onClose={props.onJudgmentClose}
        team={team}
        saving={saving}
        defaultWorkingDirectory={props.workingDirectory}
        saveTeam={saveTeam}
        delegate={(tasks, directory) => propsRef.current.delegate(tasks, directory)}
        latestTeam={() => findTeam(latest.current, team.teamId)}
        now={now}
      />
    </section>
  );
}

interface ProposalReviewProps {
  team: TeamRecord;
  assignments: TeamProposalSeat[];
  saving: boolean;
  canConfirm: boolean;
  authorityButton?(seat: TeamAgent): ReactNode;
  onTask(agentId: string, task: string): void;
  onHold(agentId: string, held: boolean): void;
  onDrop(agentId: string): void;
  onCancel(): void;
  onConfirm(): void;
}

function ProposalReview({ team, assignments, saving, canConfirm, authorityButton, onTask, onHold, onDrop, onCancel, onConfirm }: ProposalReviewProps) {
  const [drafts, setDrafts] = useState<Record<string, string>>({});
  const taskOf = (assignment: TeamProposalSeat) => drafts[assignment.agentId] ?? assignment.task;
  const blank = assignments.some((assignment) => !taskOf(assignment).trim());
  const outgoing = assignments.filter((assignment) => !assignment.heldUntilReset).length;
  return (
    <div className="orchestration-card">
      <header className="orchestration-head">
        <Sparkles size={18} aria-hidden="true" />
        <h3>Review Pellion's proposal</h3>
      </header>
      <ul className="orchestration-assignments">
        {assignments.map((assignment) => {
          const seat = team.agents.find((entry) => entry.agentId === assignment.agentId);
          return (
            <li key={assignment.agentId} className="orchestration-assignment" aria-label={seat?.name ?? assignment.agentId}>
              <div className="orchestration-assignment-head">
                <strong>{seat?.name ?? assignment.agentId}</strong>
                <span className="orchestration-muted">{seat?.role.title}</span>
                {seat && authorityButton ? authorityButton(seat) : null}
              </div>
              <p className="orchestration-rationale">{assignment.rationale}</p>
              <label className="field-label">
                Proposed task
                <textarea
                  rows={3}
                  value={taskOf(assignment)}
                  onChange={(event) => setDrafts((previous) => ({ ...previous, [assignment.agentId]: event.target.value }))}
                  onBlur={() => {
                    const draft = drafts[assignment.agentId];
                    if (draft !== undefined && draft !== assignment.task) onTask(assignment.agentId, draft);
                    setDrafts(({ [assignment.agentId]: _left, ...rest }) => rest);
                  }}
                />
              </label>
              <div className="orchestration-actions">
                {assignment.resetAt !== null ? (
                  assignment.heldUntilReset ? (
                    <button type="button" className="ghost-button" onClick={() => onHold(assignment.agentId, false)}>
                      Run after review instead
                    </button>
                  ) : (
                    <button type="button" className="ghost-button" onClick={() => onHold(assignment.agentId, true)}>
                      Hold until {localTime(assignment.resetAt)}
                    </button>
                  )
                ) : null}
                {assignment.heldUntilReset ? <span className="orchestration-held">Held</span> : null}
                <button type="button" className="ghost-button" onClick={() => onDrop(assignment.agentId)}>
                  Drop seat
                </button>
              </div>
            </li>
          );
        })}
      </ul>
      <div className="orchestration-actions">
        <button type="button" className="ghost-button" onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className="primary-button" disabled={!canConfirm || blank || saving} onClick={onConfirm}>
          Confirm and delegate {outgoing}
        </button>
      </div>
    </div>
  );
}
