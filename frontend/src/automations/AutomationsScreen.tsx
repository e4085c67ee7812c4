import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Pause, Play, Plus, RotateCcw, SquarePen, Trash2, X } from "lucide-react";
import { isInShell } from "../shell/bridge/ipc";
import { quarnCommands } from "../shell/commands/quarnCommands";
import { schedulerCommands, type Schedule, type ScheduleRun, type SchedulerSnapshot } from "../shell/commands/schedulerCommands";
import { InfoButton, useExplainer } from "../shell/kit/Explainer";
import { Modal } from "../shell/kit/Modal";
import { humanizeLabel } from "../shell/primitives/labels";
import {
  canSave,
  cancellableRuns,
  capabilityCards,
  conversationTitleFor,
  dateLabel,
  defaultForm,
  formFromSchedule,
  manualRunKey,
  retryableRuns,
  ruleLabel,
  runHeadline,
  scheduleInput,
  shownRunCount,
  shownRunsInFlight,
  stateTone,
  timingChoices,
  timingPresets,
  workerLabel,
  type ScheduleForm,
} from "./scheduleRules";
import "./AutomationsScreen.css";
import { keepUnchanged } from "../shell/primitives/keptRows";
import { useGrowingPage } from "../shell/primitives/growingPage";

export type SchedulerCommandSet = typeof schedulerCommands;
type QuarnConversationCommands = Pick<typeof quarnCommands, "listQuarnConversations" | "createQuarnConversation">;

interface Conversation {
  conversationId: string;
  title: string;
}

// The picker offers every open conversation: the list is read a bounded page at a time.
const conversationPageSize = 200;
const conversationPageBound = 50;

interface ConversationRead {
  open: Conversation[];
  // Where the list goes on, when the read stopped before its end.
  cursor: string | null;
}

// Reads the open conversations from `cursor` on. With `enough`, the read stops after the first page
// that leaves it satisfied by what was seen (of any status): the cards need only the titles of the
// conversations they name, and the rest is read when the picker is opened.
async function readOpenConversations(
  quarn: QuarnConversationCommands,
  cursor: string | null = null,
  enough?: (seen: ReadonlySet<string>) => Promise<boolean>,
): Promise<ConversationRead> {
  const open: Conversation[] = [];
  const seen = new Set<string>();
  for (let page = 0; page < conversationPageBound; page++) {
    const read = await quarn.listQuarnConversations(cursor, conversationPageSize);
    for (const conversation of read?.conversations ?? []) {
      const conversationId = String(conversation.conversationId ?? "");
      seen.add(conversationId);
      if (conversation.status === "open") open.push({ conversationId, title: String(conversation.title ?? "") });
    }
    cursor = typeof read?.nextCursor === "string" && read.nextCursor ? read.nextCursor : null;
    if (!cursor || (enough && (await enough(seen)))) break;
  }
  return { open, cursor };
}

export const emptySchedulerSnapshot: SchedulerSnapshot = {
  installedRuntime: false,
  activeAccount: false,
  ownerScope: null,
  workerStatus: "unavailable",
  workerDetail: "Scheduling is available in the installed desktop app. Saved schedules remain tied to your account.",
  nextWakeAt: null,
  activeScheduleCount: 0,
  dueScheduleCount: 0,
  failedRunCount: 0,
  schedules: [],
  runs: [],
  supportedCapabilities: ["quarn.prompt"],
  blockedCapabilities: ["research", "document.create", "external.action", "hermes.dispatch"],
  updatedAt: new Date(0).toISOString(),
};

const saveFailure = "The schedule could not be saved. Check the conversation and timing.";
const actionFailure = "The schedule action could not be completed.";
const refreshFailure = "Schedules could not be refreshed.";
// How often the scheduler is read again while a shown run has yet to end.
const runPollMs = 1000;
// Beyond this many cards, those out of view are not laid out until they come near it.
const manyCards = 24;
// Cards drawn at first; more come as the end of the list nears the view, or on "Show more".
const cardPageSize = 30;
// The conversation choice that starts a new one on save; a core id is never blank-led.
const newConversationChoice = " new";

export interface AutomationsScreenProps {
  binding: string | null;
  actions?: unknown;
  api?: SchedulerCommandSet;
  quarn?: QuarnConversationCommands;
  inShell?: boolean;
  // Opens Messages, where the voice orb starts a Quarn conversation.
  onTalkToQuarn?(): void;
}

function Badge({ status, label }: { status: string | null | undefined; label: string }) {
  return <span className={`automation-badge ${stateTone(status)}`}>{label}</span>;
}

export function AutomationsScreen({ binding, actions, api = schedulerCommands, quarn = quarnCommands, inShell = isInShell(), onTalkToQuarn }: AutomationsScreenProps) {
  const { askPellion } = useExplainer();
  const presets = useMemo(() => timingPresets(), []);
  const [snapshot, setSnapshot] = useState<SchedulerSnapshot>(emptySchedulerSnapshot);
  const [conversations, setConversations] = useState<Conversation[] | null>(null);
  // Where the conversation list goes on beyond what was read for the cards; null once read whole.
  const [conversationsCursor, setConversationsCursor] = useState<string | null>(null);
  // Once the picker was opened, each refresh reads the whole list for it.
  const pickerWanted = useRef(false);
  const [form, setForm] = useState<ScheduleForm>(() => defaultForm(presets));
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [formOpen, setFormOpen] = useState(false);
  const [capabilitiesOpen, setCapabilitiesOpen] = useState(false);
  // Chosen in the dialog: save first starts a Quarn conversation named after the schedule.
  const [startsConversation, setStartsConversation] = useState(false);
  // Answers for an earlier opening or another account are dropped.
  const generation = useRef(0);
  const openedFor = useRef<string | null>(null);
  // A scheduler read overtaken by a later one is dropped, so an older snapshot never replaces a newer.
  const schedulerReads = useRef(0);

  // Cards and runs that did not change keep their objects, so a poll redraws only what it changed.
  const showSnapshot = (next: SchedulerSnapshot | null | undefined) =>
    setSnapshot((shown) => ({
      ...emptySchedulerSnapshot,
      ...next,
      schedules: keepUnchanged(shown.schedules, next?.schedules ?? [], (schedule) => schedule.scheduleId),
      runs: keepUnchanged(shown.runs, next?.runs ?? [], (run) => run.runId),
    }));

  const refresh = useCallback(async () => {
    if (!inShell || !binding) return;
    const asked = generation.current;
    const stillCurrent = () => generation.current === asked && openedFor.current === binding;
    const read = ++schedulerReads.current;
    setBusy("refresh");
    setError(null);
    try {
      const snapshotRead = api.readSchedulerSnapshot();
      // Until the picker is wanted, the conversations are read only as far as the cards need titles.
      const named = async (seen: ReadonlySet<string>) => {
        if (pickerWanted.current) return false;
        const schedules = (await snapshotRead)?.schedules ?? [];
        return schedules.every((schedule) => !schedule.conversationId || seen.has(schedule.conversationId));
      };
      const [next, open] = await Promise.all([snapshotRead, readOpenConversations(quarn, null, named)]);
      if (!stillCurrent()) return;
      if (schedulerReads.current === read) showSnapshot(next);
      setConversations(open.open);
      setConversationsCursor(open.cursor);
    } catch {
      if (stillCurrent()) setError(refreshFailure);
    } finally {
      if (stillCurrent()) setBusy(null);
    }
  }, [api, binding, inShell, quarn]);

  // The quiet read while a run is on its way: no busy state, and an error shown stays.
  const readRuns = useCallback(async () => {
    if (!inShell || !binding) return;
    const asked = generation.current;
    const read = ++schedulerReads.current;
    const stillCurrent = () => generation.current === asked && openedFor.current === binding && schedulerReads.current === read;
    try {
      const next = await api.readSchedulerSnapshot();
      if (stillCurrent()) showSnapshot(next);
    } catch {
      if (stillCurrent()) setError(refreshFailure);
    }
  }, [api, binding, inShell]);

  useEffect(() => {
    generation.current += 1;
    openedFor.current = binding;
    setSnapshot(emptySchedulerSnapshot);
    setConversations(null);
    setConversationsCursor(null);
    pickerWanted.current = false;
    setForm(defaultForm(presets));
    setStartsConversation(false);
    setBusy(null);
    setError(null);
    void refresh();
    return () => {
      generation.current += 1;
      openedFor.current = null;
    };
  }, [binding, presets, refresh]);

  // While a shown run is queued, running or cancelling, read again a second after each answer: one read
  // at a time, none while an action or refresh is under way, and none once the screen closes. A failed
  // read stops it until the next refresh.
  const runsInFlight = inShell && Boolean(binding) && shownRunsInFlight(snapshot.runs);
  useEffect(() => {
    if (!runsInFlight || busy !== null) return;
    const timer = setTimeout(() => void readRuns(), runPollMs);
    return () => clearTimeout(timer);
  }, [runsInFlight, busy, snapshot, readRuns]);

  // The picker offers every open conversation: opening it reads the rest of the list once.
  const pickerOpen = formOpen && conversationsCursor !== null;
  useEffect(() => {
    if (!formOpen) return;
    pickerWanted.current = true;
    if (!pickerOpen || !inShell || !binding) return;
    const asked = generation.current;
    let dropped = false;
    readOpenConversations(quarn, conversationsCursor).then(
      (rest) => {
        if (dropped || generation.current !== asked || openedFor.current !== binding) return;
        setConversations((current) => {
          const known = new Set((current ?? []).map((conversation) => conversation.conversationId));
          return [...(current ?? []), ...rest.open.filter((conversation) => !known.has(conversation.conversationId))];
        });
        setConversationsCursor(rest.cursor);
      },
      () => {
        if (!dropped && generation.current === asked) setError(refreshFailure);
      },
    );
    return () => {
      dropped = true;
    };
  }, [formOpen, pickerOpen, conversationsCursor, inShell, binding, quarn]);

  const resetForm = () => {
    setForm(defaultForm(presets));
    setStartsConversation(false);
  };
  const saveAllowed = inShell && Boolean(binding) && snapshot.activeAccount && canSave(form, startsConversation);

  const save = async () => {
    if (!saveAllowed) return;
    setBusy("save");
    setError(null);
    try {
      let bound = form;
      if (startsConversation) {
        const title = conversationTitleFor(form.title);
        const created = await quarn.createQuarnConversation(title);
        const conversationId = typeof created?.conversationId === "string" ? created.conversationId : "";
        if (!conversationId) throw new Error("The new conversation has no id.");
        // Kept in the form, so a retried save binds this conversation instead of starting another.
        bound = { ...form, conversationId };
        setForm(bound);
        setStartsConversation(false);
        setConversations((current) => [...(current ?? []), { conversationId, title: typeof created.title === "string" && created.title ? created.title : title }]);
      }
      const input = scheduleInput(bound);
      if (input.scheduleId) await api.updateSchedule(input as typeof input & { scheduleId: string });
      else await api.createSchedule(input);
      resetForm();
      setFormOpen(false);
      setBusy(null);
      await refresh();
    } catch {
      setError(saveFailure);
      setBusy(null);
    }
  };

  const cardAction = async (name: string, work: () => Promise<unknown>) => {
    setBusy(name);
    setError(null);
    try {
      await work();
      setBusy(null);
      await refresh();
    } catch {
      setError(actionFailure);
      setBusy(null);
    }
  };

  const remove = (schedule: Schedule) => {
    if (!window.confirm("Delete this schedule and cancel queued runs?")) return;
    void cardAction("delete", () => api.deleteSchedule(schedule.scheduleId));
  };

  // Stable handlers for the memoised cards and rows; each acts on the record it is given.
  const latest = useRef({ cardAction, remove, setForm, setStartsConversation, setFormOpen });
  latest.current = { cardAction, remove, setForm, setStartsConversation, setFormOpen };
  const scheduleActions = useMemo<ScheduleActions>(
    () => ({
      run: (schedule) => void latest.current.cardAction("run", () => api.runScheduleNow(schedule.scheduleId, manualRunKey(schedule.scheduleId))),
      toggle: (schedule) => void latest.current.cardAction("state", () => api.setScheduleState(schedule.scheduleId, !schedule.enabled)),
      edit: (schedule) => {
        latest.current.setForm(formFromSchedule(schedule));
        latest.current.setStartsConversation(false);
        latest.current.setFormOpen(true);
      },
      remove: (schedule) => latest.current.remove(schedule),
    }),
    [api],
  );
  const runActions = useMemo<RunActions>(
    () => ({
      cancel: (run) => void latest.current.cardAction("cancel-run", () => api.cancelScheduleRun(run.runId)),
      retry: (run) => void latest.current.cardAction("retry-run", () => api.retryScheduleRun(run.runId)),
    }),
    [api],
  );

  const titles = useMemo(() => new Map((conversations ?? []).map((conversation) => [conversation.conversationId, conversation.title])), [conversations]);
  const conversationTitle = (id: string | null | undefined) => (id ? titles.get(id) : undefined) || "Saved Quarn conversation";
  const hasSchedules = snapshot.schedules.length > 0;
  const fieldsDisabled = !inShell || busy !== null;
  // Said only once the conversations were read: before that the list is empty too.
  const noConversation = inShell && conversations !== null && conversationsCursor === null && conversations.length === 0 && !startsConversation;
  const conversationHintId = "automations-conversation-hint";
  const cards = capabilityCards(actions);
  const cardList = useRef<HTMLDivElement>(null);
  const cardPage = useGrowingPage(snapshot.schedules.length, cardPageSize, ".workspace-scroller", (index) =>
    cardList.current?.querySelectorAll<HTMLElement>(":scope > .automations-card")[index]?.focus(),
  );
  const remainingCards = snapshot.schedules.length - cardPage.shown;

  let body;
  if (!inShell) {
    body = <p className="automations-gate">Open the installed ORVEL OS app to create or run schedules.</p>;
  } else if (!snapshot.activeAccount && busy !== "refresh") {
    body = <p className="automations-gate">Sign in to the schedule owner account. Other-account schedules remain hidden and quarantined.</p>;
  } else if (hasSchedules) {
    body = (
      <>
        <div className="automations-section-head">
          <h2>Your schedules</h2>
          <button type="button" className="primary-button" disabled={busy !== null} onClick={() => setFormOpen(true)}>
            <Plus size={15} aria-hidden="true" /> Add schedule
          </button>
        </div>
        <dl className="automations-summary">
          <div>
            <dt>Active</dt>
            <dd>{snapshot.activeScheduleCount}</dd>
          </div>
          <div>
            <dt>Due</dt>
            <dd>{snapshot.dueScheduleCount}</dd>
          </div>
          <div>
            <dt>Failed</dt>
            <dd>{snapshot.failedRunCount}</dd>
          </div>
          <div>
            <dt>Next wake</dt>
            <dd>{dateLabel(snapshot.nextWakeAt)}</dd>
          </div>
        </dl>
        {/* While an action runs every card's buttons are off: the group turns them off, so the
            cards themselves are not drawn again when it starts or ends. */}
        <fieldset className="automations-cards-group" disabled={busy !== null}>
          <div ref={cardList} className={snapshot.schedules.length > manyCards ? "automations-cards many" : "automations-cards"}>
            {snapshot.schedules.slice(0, cardPage.shown).map((schedule) => (
              <ScheduleCard key={schedule.scheduleId} schedule={schedule} conversation={conversationTitle(schedule.conversationId)} actions={scheduleActions} />
            ))}
          </div>
        </fieldset>
        {remainingCards > 0 ? (
          <button ref={cardPage.more} type="button" className="ghost-button automations-more" onClick={cardPage.showMore} onFocus={cardPage.showMore}>
            Show more <span className="automations-more-count">{remainingCards} more</span>
          </button>
        ) : null}
        <h2>Recent runs</h2>
        <ul className="automations-runs">
          {snapshot.runs.slice(0, shownRunCount).map((run) => (
            <RunRow key={run.runId} run={run} busy={busy !== null} actions={runActions} />
          ))}
        </ul>
      </>
    );
  } else {
    body = (
      <div className="ui-empty-state automations-empty">
        <div className="ui-empty-state-title">
          <strong>No automations yet</strong>
          <InfoButton topic="creating your first ORVEL automation" onAsk={askPellion} />
        </div>
        <p>Create a schedule when you want ORVEL to continue a conversation automatically.</p>
        <button type="button" className="primary-button" disabled={busy !== null} onClick={() => setFormOpen(true)}>
          Create a schedule
        </button>
      </div>
    );
  }

  return (
    <section className="automations-screen" aria-label="Automations">
      <header className="automations-head">
        <p className="automations-subtitle">Saved actions and the approvals they need.</p>
        {hasSchedules ? (
          <div className="automations-head-actions">
            <Badge status={snapshot.workerStatus} label={workerLabel(snapshot.workerStatus)} />
            <InfoButton topic="how ORVEL automations, approvals, and schedules work" onAsk={askPellion} />
            <button type="button" className="ghost-button" onClick={() => setCapabilitiesOpen(true)}>
              Capabilities
            </button>
          </div>
        ) : null}
      </header>
      {body}
      {error ? (
        <p className="automations-error" role="alert">
          {error}
        </p>
      ) : null}
      <Modal
        open={formOpen}
        title={form.scheduleId ? "Edit schedule" : "New schedule"}
        width="lg"
        onClose={() => {
          resetForm();
          setFormOpen(false);
        }}
      >
        <form
          className="automations-form"
          onSubmit={(event) => {
            event.preventDefault();
            void save();
          }}
        >
          <label>
            <span>Name</span>
            <input value={form.title} maxLength={200} placeholder="Morning project brief" disabled={fieldsDisabled} onChange={(event) => setForm({ ...form, title: event.target.value })} />
          </label>
          <label>
            <span>Capability</span>
            <select value={form.capability} disabled={fieldsDisabled} onChange={(event) => setForm({ ...form, capability: event.target.value })}>
              <option value="quarn.prompt">Message Quarn</option>
            </select>
          </label>
          <label>
            <span>Exact Quarn conversation</span>
            <select
              value={startsConversation ? newConversationChoice : form.conversationId}
              disabled={fieldsDisabled}
              onChange={(event) => {
                const starts = event.target.value === newConversationChoice;
                setStartsConversation(starts);
                setForm({ ...form, conversationId: starts ? "" : event.target.value });
              }}
            >
              <option value="">Choose an open conversation</option>
              {(conversations ?? []).map((conversation) => (
                <option key={conversation.conversationId} value={conversation.conversationId}>
                  {conversation.title}
                </option>
              ))}
              <option value={newConversationChoice}>New conversation titled after this schedule</option>
            </select>
          </label>
          <label>
            <span>Timing</span>
            <select value={form.rrule} disabled={fieldsDisabled} onChange={(event) => setForm({ ...form, rrule: event.target.value })}>
              {timingChoices(presets, form.rrule).map((choice) => (
                <option key={choice.rule} value={choice.rule}>
                  {choice.label}
                </option>
              ))}
            </select>
            <small>Daily times use your current local offset. Review them after daylight-saving changes.</small>
          </label>
          <label>
            <span>Prompt</span>
            <textarea
              value={form.prompt}
              maxLength={20000}
              rows={3}
              placeholder="Ask Quarn to continue this exact conversation..."
              disabled={fieldsDisabled}
              onChange={(event) => setForm({ ...form, prompt: event.target.value })}
            />
          </label>
          <label className="automations-check">
            <input type="checkbox" checked={form.enabled} disabled={fieldsDisabled} onChange={(event) => setForm({ ...form, enabled: event.target.checked })} />
            <span>Start active</span>
          </label>
          <p className="automations-note">Missed runs: latest occurrence only</p>
          <div className="automations-form-actions">
            {form.scheduleId ? (
              <button type="button" className="ghost-button" disabled={fieldsDisabled} onClick={resetForm}>
                Cancel edit
              </button>
            ) : null}
            <button type="submit" className="primary-button" disabled={fieldsDisabled || !saveAllowed} aria-describedby={noConversation ? conversationHintId : undefined}>
              {form.scheduleId ? "Save changes" : "Create schedule"}
            </button>
            {noConversation ? (
              <div className="automations-hint" role="note" id={conversationHintId}>
                <p>A schedule runs in an open Quarn conversation, and none is open. Choose a new conversation titled after this schedule, or start one by talking to Quarn with the voice orb on Messages.</p>
                {onTalkToQuarn ? (
                  <button
                    type="button"
                    className="ghost-button"
                    onClick={() => {
                      resetForm();
                      setFormOpen(false);
                      onTalkToQuarn();
                    }}
                  >
                    Talk to Quarn
                  </button>
                ) : null}
              </div>
            ) : null}
          </div>
        </form>
      </Modal>
      <Modal open={capabilitiesOpen} title="Automation capabilities" width="lg" onClose={() => setCapabilitiesOpen(false)}>
        <div className="automations-capabilities">
          {cards.map((card) => (
            <article className="automations-capability" key={card.id}>
              <p className="automations-eyebrow">{card.scope}</p>
              <strong>{card.name}</strong>
              <span>{card.target}</span>
              <ul>
                <li>{card.mode}</li>
                <li>{card.risk}</li>
                <li>{card.approval}</li>
              </ul>
            </article>
          ))}
        </div>
      </Modal>
    </section>
  );
}

interface ScheduleActions {
  run(schedule: Schedule): void;
  toggle(schedule: Schedule): void;
  edit(schedule: Schedule): void;
  remove(schedule: Schedule): void;
}

interface RunActions {
  cancel(run: ScheduleRun): void;
  retry(run: ScheduleRun): void;
}

// A card draws again only when its schedule or its conversation's title changed.
const ScheduleCard = memo(function ScheduleCard({ schedule, conversation, actions }: { schedule: Schedule; conversation: string; actions: ScheduleActions }) {
  const blocked = schedule.state === "blocked";
  const fromDesktop = schedule.source === "desktop";
  const rule = useMemo(() => ruleLabel(schedule.rrule), [schedule.rrule]);
  const next = useMemo(() => dateLabel(schedule.nextRunAt), [schedule.nextRunAt]);
  return (
    <article className="automations-card" aria-label={schedule.title} tabIndex={-1}>
      <div className="automations-card-head">
        <div>
          <strong>{schedule.title}</strong>
          <p>
            {rule} · {fromDesktop ? "Created on this desktop" : humanizeLabel(schedule.source)}
          </p>
        </div>
        <Badge status={schedule.state} label={humanizeLabel(schedule.state)} />
      </div>
      <dl>
        <div>
          <dt>Next</dt>
          <dd>{next}</dd>
        </div>
        <div>
          <dt>Conversation</dt>
          <dd>{conversation}</dd>
        </div>
      </dl>
      {schedule.blockedReason ? <p className="automations-blocked">{schedule.blockedReason}</p> : null}
      {fromDesktop ? (
        <div className="automations-card-actions">
          <button type="button" className="ghost-button" disabled={blocked} onClick={() => actions.run(schedule)}>
            <Play size={14} aria-hidden="true" /> Run now
          </button>
          <button type="button" className="ghost-button" disabled={blocked} onClick={() => actions.toggle(schedule)}>
            {schedule.enabled ? <Pause size={14} aria-hidden="true" /> : <Play size={14} aria-hidden="true" />} {schedule.enabled ? "Pause" : "Resume"}
          </button>
          <button type="button" className="ghost-button" onClick={() => actions.edit(schedule)}>
            <SquarePen size={14} aria-hidden="true" /> Edit
          </button>
          <button type="button" className="ghost-button danger" onClick={() => actions.remove(schedule)}>
            <Trash2 size={14} aria-hidden="true" /> Delete
          </button>
        </div>
      ) : null}
    </article>
  );
});

const RunRow = memo(function RunRow({ run, busy, actions }: { run: ScheduleRun; busy: boolean; actions: RunActions }) {
  const attempt = (run.attempt ?? 1) > 1 ? ` · Attempt ${run.attempt}` : "";
  const scheduled = useMemo(() => dateLabel(run.scheduledFor), [run.scheduledFor]);
  return (
    <li className="automations-run">
      <div>
        <strong>
          {humanizeLabel(run.trigger)}
          {attempt}
        </strong>
        <p>
          {scheduled} · {humanizeLabel(run.syncStatus)}
        </p>
        {run.status === "failed" && run.errorMessage ? (
          <div className="automations-run-error">
            <span>{runHeadline(run.errorCode)}</span>
            <details>
              <summary>Technical details</summary>
              <p>{run.errorMessage}</p>
            </details>
          </div>
        ) : null}
      </div>
      <div className="automations-run-actions">
        <Badge status={run.status} label={humanizeLabel(run.status)} />
        {cancellableRuns.has(run.status) ? (
          <button type="button" className="icon-button" title="Cancel run" aria-label="Cancel run" disabled={busy} onClick={() => actions.cancel(run)}>
            <X size={14} aria-hidden="true" />
          </button>
        ) : null}
        {retryableRuns.has(run.status) ? (
          <button type="button" className="icon-button" title="Retry run" aria-label="Retry run" disabled={busy} onClick={() => actions.retry(run)}>
            <RotateCcw size={14} aria-hidden="true" />
          </button>
        ) : null}
      </div>
    </li>
  );
});
