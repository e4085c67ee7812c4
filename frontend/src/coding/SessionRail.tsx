import { memo, useMemo, useRef, useState, type MouseEvent } from "react";
import { Archive, ChevronDown, ChevronRight, ExternalLink, FolderPlus, MoreHorizontal, Plus, RotateCcw, Trash2 } from "lucide-react";
import type { Plan } from "../shell/commands/planCommands";
import type { PellionModel } from "../shell/commands/pellionCommands";
import { SafeMarkdown } from "../shell/kit/SafeMarkdown";
import { focusedElement } from "../shell/primitives/focusReturn";
import { RuntimeEmblemImage } from "../shell/primitives/ViewPrimitives";
import { pellionModelCatalogue } from "../pellion/modelCatalogue";
import type { PellionSession } from "../pellion/transport";
import {
  groupSessions,
  isArchived,
  plural,
  projectName,
  relativeTime,
  sessionLocation,
  sessionStateLabel,
  truncateMiddle,
  type ProjectGroup,
} from "./codingRules";
import { StatusChip } from "./StatusChip";
import { useGrowingPage } from "../shell/primitives/growingPage";

export interface SessionRailProps {
  sessions: readonly PellionSession[];
  selectedId: string | null;
  models: readonly PellionModel[];
  now: number;
  error: string | null;
  busySessionId: string | null;
  confirmDeleteId: string | null;
  inShell: boolean;
  plans: readonly Plan[];
  chosenPlanId: string | null;
  startingPlan: boolean;
  onSelect(sessionId: string): void;
  onNewSession(): void;
  onNewThreadIn(group: ProjectGroup): void;
  onSetArchived(session: PellionSession, archived: boolean): void;
  onDelete(session: PellionSession): void;
  onCancelDelete(): void;
  onOpenWindow(sessionId: string): void;
  // `opener` takes the focus back when the menu closes by Escape or a choice.
  onOpenMenu(session: PellionSession, x: number, y: number, opener: HTMLElement | null): void;
  onChoosePlan(planId: string | null): void;
  onStartPlan(plan: Plan): void;
}

export function modelLabel(models: readonly PellionModel[], modelId: string | undefined): string {
  if (!modelId) return "";
  return models.find((model) => model.id === modelId)?.label ?? pellionModelCatalogue.find((model) => model.id === modelId)?.label ?? modelId;
}

// Plans drawn at first; more come as the end of the list nears the view, or on "Show more".
export const planPageSize = 12;

function PlansSection({ inShell, plans, chosenPlanId, startingPlan, selectedId, onChoosePlan, onStartPlan }: SessionRailProps) {
  const [open, setOpen] = useState(true);
  const listed = useMemo(
    () => plans.filter((plan) => plan.status === "draft" || plan.status === "ready").sort((a, b) => b.updatedAt - a.updatedAt),
    [plans],
  );
  const chosen = plans.find((plan) => plan.id === chosenPlanId) ?? null;
  const list = useRef<HTMLUListElement>(null);
  const chosenAt = listed.findIndex((plan) => plan.id === chosenPlanId);
  const page = useGrowingPage(
    listed.length,
    planPageSize,
    ".coding-plan-list",
    (index) => list.current?.querySelectorAll<HTMLElement>(":scope > li > .coding-plan")[index]?.focus(),
    chosenAt + 1,
  );
  const remaining = listed.length - page.shown;
  return (
    <section className="coding-plans" aria-label="Plans">
      <button type="button" className="coding-section-toggle" aria-expanded={open} onClick={() => setOpen((value) => !value)}>
        {open ? <ChevronDown size={14} aria-hidden="true" /> : <ChevronRight size={14} aria-hidden="true" />}
        <span>Plans</span>
        <small>{listed.length} ready</small>
      </button>
      {open ? (
        inShell ? (
          <>
            <ul className="coding-plan-list" ref={list}>
              {listed.slice(0, page.shown).map((plan) => (
                <li key={plan.id}>
                  <button
                    type="button"
                    className={`coding-plan${plan.id === chosenPlanId ? " selected" : ""}`}
                    aria-pressed={plan.id === chosenPlanId}
                    onClick={() => onChoosePlan(plan.id === chosenPlanId ? null : plan.id)}
                  >
                    <span className="coding-plan-title" title={plan.title}>
                      {plan.title}
                    </span>
                    <small>{plan.status}</small>
                  </button>
                </li>
              ))}
              {remaining > 0 ? (
                <li className="coding-plan-more">
                  <button ref={page.more} type="button" className="ghost-button" onClick={page.showMore} onFocus={page.showMore}>
                    Show more <small>{remaining} more</small>
                  </button>
                </li>
              ) : null}
            </ul>
            {chosen ? (
              <div className="coding-plan-body">
                <SafeMarkdown content={chosen.body} />
                {chosen.status === "picked_up" ? (
                  <button type="button" className="ghost-button" disabled>
                    Picked up by {chosen.pickedUpBy}
                  </button>
                ) : !selectedId ? (
                  <button type="button" className="ghost-button" disabled>
                    Open a Coding session first
                  </button>
                ) : (
                  <button type="button" className="primary-button" disabled={startingPlan} onClick={() => onStartPlan(chosen)}>
                    Start this plan
                  </button>
                )}
              </div>
            ) : null}
          </>
        ) : (
          <p className="coding-hint">Plans are available in the ORVEL OS desktop app.</p>
        )
      ) : null}
    </section>
  );
}

// What a card asks of the rail; one object for the rail's life, so the cards stay memoised.
interface CardActions {
  select(sessionId: string): void;
  toggle(sessionId: string): void;
  openWindow(sessionId: string): void;
  openMenu(session: PellionSession, x: number, y: number, opener: HTMLElement | null): void;
  setArchived(session: PellionSession, archived: boolean): void;
  remove(session: PellionSession): void;
  cancelDelete(): void;
}

interface SessionCardProps {
  session: PellionSession;
  expanded: boolean;
  selected: boolean;
  confirming: boolean;
  busy: boolean;
  age: string;
  model: string;
  actions: CardActions;
}

// A refresh keeps the objects of unchanged sessions, so only the cards whose session changed are drawn again.
const SessionCard = memo(function SessionCard({ session, expanded, selected, confirming, busy, age, model, actions }: SessionCardProps) {
  const archived = isArchived(session);
  const jobs = session.backgroundJobCount ?? 0;
  const onToggle = () => actions.toggle(session.id);
  // From the options button, that button; from a right click on the card, the card's control that has the
  // focus, else its main button.
  const openMenu = (event: MouseEvent<HTMLElement>) => {
    event.preventDefault();
    event.stopPropagation();
    const from = event.currentTarget;
    const focused = focusedElement();
    const opener = from instanceof HTMLButtonElement ? from : focused && from.contains(focused) ? focused : from.querySelector<HTMLElement>(".coding-card-main");
    actions.openMenu(session, event.clientX, event.clientY, opener);
  };
  return (
    <li
      className={`coding-card${selected ? " selected" : ""}${archived ? " archived" : ""}${confirming ? " confirming" : ""}`}
      data-session-id={session.id}
      onContextMenu={openMenu}
    >
      <div className="coding-card-head">
        <button
          type="button"
          className="coding-card-main"
          aria-current={selected ? "true" : undefined}
          onClick={() => (archived ? onToggle() : actions.select(session.id))}
        >
          <strong className="coding-card-title" title={session.title || undefined}>
            {session.title || "Untitled thread"}
          </strong>
          <span className="coding-card-meta">
            <span>{projectName(session)}</span>
            <span>{age}</span>
            <span className={`coding-state coding-state-${sessionStateLabel(session.status).toLowerCase()}`}>{sessionStateLabel(session.status)}</span>
          </span>
        </button>
        <button type="button" className="icon-button" aria-label="Open in new window" title="Open in new window" onClick={() => actions.openWindow(session.id)}>
          <ExternalLink size={14} aria-hidden="true" />
        </button>
        <button type="button" className="icon-button" aria-label={expanded ? "Hide details" : "Show details"} aria-expanded={expanded} onClick={onToggle}>
          {expanded ? <ChevronDown size={14} aria-hidden="true" /> : <ChevronRight size={14} aria-hidden="true" />}
        </button>
      </div>
      {expanded ? (
        <div className="coding-card-details">
          <span className="coding-card-location" title={sessionLocation(session)}>
            {truncateMiddle(sessionLocation(session), 46)}
          </span>
          <span className="coding-card-seat">
            {session.runtime ? <RuntimeEmblemImage runtime={session.runtime} size={16} /> : null}
            <span>{model}</span>
            <StatusChip status={session.status} />
          </span>
          {session.queuedCount ? <span className="coding-card-count">{session.queuedCount} queued</span> : null}
          {jobs ? (
            <span className="coding-card-count">
              {plural(jobs, "job", "jobs")}
              {session.status === "resting" ? " running" : ""}
            </span>
          ) : null}
          {session.lastLine ? <p className="coding-card-last">{session.lastLine}</p> : null}
          <div className="coding-card-actions">
            {confirming ? (
              <>
                <button type="button" className="ghost-button" disabled={busy} onClick={actions.cancelDelete}>
                  Cancel
                </button>
                <button type="button" className="ghost-button danger" disabled={busy} onClick={() => actions.remove(session)}>
                  Delete permanently
                </button>
              </>
            ) : (
              <>
                <button type="button" className="icon-button" aria-label="Thread options" disabled={busy} onClick={openMenu}>
                  <MoreHorizontal size={14} aria-hidden="true" />
                </button>
                <button type="button" className="ghost-button" disabled={busy} onClick={() => actions.setArchived(session, !archived)}>
                  {archived ? <RotateCcw size={14} aria-hidden="true" /> : <Archive size={14} aria-hidden="true" />} {archived ? "Restore" : "Archive"}
                </button>
                <button type="button" className="ghost-button" disabled={busy} onClick={() => actions.remove(session)}>
                  <Trash2 size={14} aria-hidden="true" /> Delete
                </button>
              </>
            )}
          </div>
        </div>
      ) : null}
    </li>
  );
});

// Open threads drawn at first; more come as the end of the rail nears the view, or on "Show more".
export const railPageSize = 20;

// The groups as far as their first `limit` threads reach, the last one cut there.
export function groupsUpTo(groups: readonly ProjectGroup[], limit: number): ProjectGroup[] {
  const drawn: ProjectGroup[] = [];
  let left = limit;
  for (const group of groups) {
    if (left <= 0) break;
    drawn.push(group.sessions.length <= left ? group : { ...group, sessions: group.sessions.slice(0, left) });
    left -= group.sessions.length;
  }
  return drawn;
}

function GroupList({
  groups,
  props,
  expanded,
  actions,
  limit = Infinity,
}: {
  groups: ProjectGroup[];
  props: SessionRailProps;
  expanded: Set<string>;
  actions: CardActions;
  limit?: number;
}) {
  const [collapsed, setCollapsed] = useState<Set<string>>(() => new Set());
  const drawn = useMemo(() => (limit === Infinity ? groups : groupsUpTo(groups, limit)), [groups, limit]);
  // Each group's count is of all its threads, drawn or not.
  const counts = useMemo(() => new Map(groups.map((group) => [group.key, group.sessions.length])), [groups]);
  return (
    <>
      {drawn.map((group) => {
        const open = !collapsed.has(group.key);
        return (
          <section key={group.key} className="coding-group" aria-label={group.name}>
            <div className="coding-group-head">
              <button
                type="button"
                className="coding-group-toggle"
                title={group.location}
                aria-expanded={open}
                onClick={() =>
                  setCollapsed((current) => {
                    const next = new Set(current);
                    if (next.has(group.key)) next.delete(group.key);
                    else next.add(group.key);
                    return next;
                  })
                }
              >
                {open ? <ChevronDown size={14} aria-hidden="true" /> : <ChevronRight size={14} aria-hidden="true" />}
                <strong>{group.name}</strong>
                <small>{plural(counts.get(group.key) ?? group.sessions.length, "thread", "threads")}</small>
              </button>
              <button type="button" className="icon-button" aria-label={`New thread in ${group.name}`} title={`New thread in ${group.name}`} onClick={() => props.onNewThreadIn(group)}>
                <FolderPlus size={14} aria-hidden="true" />
              </button>
            </div>
            {open ? (
              <ul className="coding-cards">
                {group.sessions.map((session) => (
                  <SessionCard
                    key={session.id}
                    session={session}
                    expanded={expanded.has(session.id) || props.confirmDeleteId === session.id}
                    selected={session.id === props.selectedId}
                    confirming={props.confirmDeleteId === session.id}
                    busy={props.busySessionId === session.id}
                    age={relativeTime(session.updatedAt ?? 0, props.now)}
                    model={modelLabel(props.models, session.modelId)}
                    actions={actions}
                  />
                ))}
              </ul>
            ) : null}
          </section>
        );
      })}
    </>
  );
}

export function SessionRail(props: SessionRailProps) {
  const [expanded, setExpanded] = useState<Set<string>>(() => new Set());
  const [archiveOpen, setArchiveOpen] = useState(false);
  const open = useMemo(() => props.sessions.filter((session) => !isArchived(session)), [props.sessions]);
  const archived = useMemo(() => props.sessions.filter(isArchived), [props.sessions]);
  const openGroups = useMemo(() => groupSessions(open), [open]);
  const archivedGroups = useMemo(() => groupSessions(archived), [archived]);
  const scroll = useRef<HTMLDivElement>(null);
  // The chosen thread is always drawn, however far down the rail it is.
  const selectedAt = useMemo(() => {
    let at = 0;
    for (const group of openGroups)
      for (const session of group.sessions) {
        if (session.id === props.selectedId) return at;
        at += 1;
      }
    return -1;
  }, [openGroups, props.selectedId]);
  const page = useGrowingPage(
    open.length,
    railPageSize,
    ".coding-rail-scroll",
    (index) => scroll.current?.querySelectorAll<HTMLElement>(":scope > .coding-group .coding-card-main")[index]?.focus(),
    selectedAt + 1,
  );
  const limit = page.shown;
  const remaining = open.length - limit;
  const latest = useRef(props);
  latest.current = props;
  const actions = useMemo<CardActions>(
    () => ({
      select: (id) => latest.current.onSelect(id),
      toggle: (id) =>
        setExpanded((current) => {
          const next = new Set(current);
          if (next.has(id)) next.delete(id);
          else next.add(id);
          return next;
        }),
      openWindow: (id) => latest.current.onOpenWindow(id),
      openMenu: (session, x, y, opener) => latest.current.onOpenMenu(session, x, y, opener),
      setArchived: (session, archived) => latest.current.onSetArchived(session, archived),
      remove: (session) => latest.current.onDelete(session),
      cancelDelete: () => latest.current.onCancelDelete(),
    }),
    [],
  );

  return (
    <aside className="coding-rail" aria-label="Sessions">
      <header className="coding-rail-head">
        <div>
          <h2>Sessions</h2>
          <small>
            {open.length} open · {plural(openGroups.length, "project", "projects")}
          </small>
        </div>
        <button type="button" className="icon-button" aria-label="New coding session" title="New coding session" onClick={props.onNewSession}>
          <Plus size={16} aria-hidden="true" />
        </button>
      </header>
      {props.error ? (
        <p className="coding-error" role="alert">
          {props.error}
        </p>
      ) : null}
      <PlansSection {...props} />
      <div className="coding-rail-scroll" ref={scroll}>
        {open.length === 0 ? (
          <div className="coding-rail-empty">
            <p>No open threads. Choose a project to begin or restore one from the archive.</p>
            <button type="button" className="primary-button" onClick={props.onNewSession}>
              Choose a project
            </button>
          </div>
        ) : (
          <GroupList groups={openGroups} props={props} expanded={expanded} actions={actions} limit={limit} />
        )}
        {remaining > 0 ? (
          <button ref={page.more} type="button" className="ghost-button coding-rail-more" onClick={page.showMore} onFocus={page.showMore}>
            Show more <small>{remaining} more</small>
          </button>
        ) : null}
        {archived.length ? (
          <section className="coding-archived" aria-label="Archived">
            <button type="button" className="coding-section-toggle" aria-expanded={archiveOpen} onClick={() => setArchiveOpen((value) => !value)}>
              {archiveOpen ? <ChevronDown size={14} aria-hidden="true" /> : <ChevronRight size={14} aria-hidden="true" />}
              <span>Archived</span>
              <small>{archived.length}</small>
            </button>
            {archiveOpen ? <GroupList groups={archivedGroups} props={props} expanded={expanded} actions={actions} /> : null}
          </section>
        ) : null}
      </div>
    </aside>
  );
}
