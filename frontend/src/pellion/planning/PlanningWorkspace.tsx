import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore, type Dispatch, type SetStateAction } from "react";
import { plural } from "../../shell/primitives/labels";
import { MoreHorizontal, Pencil, Pin, Plus, Settings, Trash2 } from "lucide-react";
import { errorText } from "../../shell/bridge/commandBridge";
import { isInShell } from "../../shell/bridge/ipc";
import { planCommands, type Plan } from "../../shell/commands/planCommands";
import { EmptyState, SetupButton } from "../../shell/kit/EmptyState";
import { useMenuButton } from "../../shell/primitives/focusReturn";
import { useGrowingPage } from "../../shell/primitives/growingPage";
import { keepUnchanged, keptReads } from "../../shell/primitives/keptRows";
import { ageText, byRecency, newSessionTitle, sessionPreview, topTen, type ChatSession } from "./chatStore";
import type { ChatMessage } from "./chatMessage";
import { Composer, MessageStream, useBrainMessages, useConversationState, type ComposerDraft } from "./ConversationParts";
import { PlanDialog, type PlanDraft } from "./PlanDialog";
import { planningSessionsFor, type PlanningSessions } from "./planningSessions";
import { newPellionPlan, planStatusText, proposedPlanTitle, withSavedPlan } from "./plans";
import { DeleteSessionDialog, RenameSessionDialog } from "./SessionDialogs";
import { takenOnceAsked } from "./takenOnceAsked";
import { dropUnsent, keepBox, keepUnsent, keptBoxes, type UnsentDraft } from "./keptBoxes";

export const planPollMs = 2000;
// Plans drawn at first; more come as the end of the list nears the view, or on "Show more".
export const planPageSize = 20;
const ageRefreshMs = 30_000;
const plansUnavailable = "Plans are unavailable right now.";

type PlanCommands = Pick<typeof planCommands, "listPlans" | "savePlan" | "deletePlan">;

export interface PlanningWorkspaceProps {
  storageKey: string;
  providerReady: boolean;
  onOpenSettings(): void;
  sessions?: PlanningSessions;
  plans?: PlanCommands;
}

export function PlanningWorkspace(props: PlanningWorkspaceProps) {
  if (!props.providerReady) {
    return (
      <section className="pellion-planning pellion-setup">
        <EmptyState
          title="Set up Pellion"
          body="Pellion needs a connected and verified AI provider. Open Settings to connect one. A sign-out removes the provider's key from this computer: after one, enter the key in Settings again, even while the Vault keeps a copy."
          icon={Settings}
          action={<SetupButton label="Set up Pellion" icon={Settings} onClick={props.onOpenSettings} />}
        />
      </section>
    );
  }
  return <ReadyWorkspace {...props} />;
}

function useNow(): number {
  const [now, setNow] = useState(Date.now);
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), ageRefreshMs);
    return () => clearInterval(timer);
  }, []);
  return now;
}

// The plans last read, per commands and account, so a return to the screen draws them with the
// rest of it and the poll's answer, unchanged, draws nothing again.
const heldFor = keptReads<Plan[]>();

function usePlans(inShell: boolean, commands: PlanCommands, account: string, setStatus: Dispatch<SetStateAction<string>>) {
  const [plans, setPlans] = useState<Plan[]>(() => (inShell ? heldFor(commands).get(account) : undefined) ?? []);
  useEffect(() => {
    if (inShell) heldFor(commands).set(account, plans);
  }, [inShell, commands, account, plans]);
  const latestAsked = useRef(0);
  const latestApplied = useRef(0);
  useEffect(() => {
    if (!inShell) return;
    let stopped = false;
    const poll = () => {
      const asked = ++latestAsked.current;
      commands.listPlans().then(
        (list) => {
          // An older answer arriving late must not replace a newer list.
          if (stopped || asked < latestApplied.current) return;
          if (!Array.isArray(list)) {
            setStatus(plansUnavailable);
            return;
          }
          latestApplied.current = asked;
          // Plans that came back are available again: the failure no longer stands.
          setStatus((shown) => (shown === plansUnavailable ? "" : shown));
          // A poll that brought nothing new keeps the shown list, so the panel is not drawn again.
          setPlans((current) => keepUnchanged(current, list, (plan) => plan.id));
        },
        () => {
          if (!stopped) setStatus(plansUnavailable);
        },
      );
    };
    poll();
    const timer = setInterval(poll, planPollMs);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [inShell, commands, setStatus]);
  return [plans, setPlans] as const;
}

type PlanDialogState = { draft: PlanDraft; plan: Plan | null; sessionId: string };

function ReadyWorkspace({ storageKey, sessions: given, plans: givenPlans }: PlanningWorkspaceProps) {
  const sessions = useMemo(() => given ?? planningSessionsFor(storageKey), [given, storageKey]);
  const commands = givenPlans ?? planCommands;
  const read = () => sessions.state();
  const store = useSyncExternalStore(
    useCallback((listener: () => void) => sessions.subscribe(listener), [sessions]),
    read,
    read,
  );
  const inShell = isInShell();
  const now = useNow();
  const [status, setStatus] = useState("");
  const [viewAll, setViewAll] = useState(false);
  const [menuFor, setMenuFor] = useState<string | null>(null);
  const [renaming, setRenaming] = useState<ChatSession | null>(null);
  const [deleting, setDeleting] = useState<ChatSession | null>(null);
  const [planDialog, setPlanDialog] = useState<PlanDialogState | null>(null);
  const [savingPlan, setSavingPlan] = useState(false);
  const [plans, setPlans] = usePlans(inShell, commands, storageKey, setStatus);

  const active = store.sessions.find((session) => session.id === store.activeSessionId) ?? store.sessions[0];
  const brain = sessions.brainFor(active.id);
  // What each session's box holds, so it is there again when the session is shown again. The text
  // of a box whose conversation was deleted (here or in another tab) is written for that one only:
  // it never goes into another box unless the user puts it there, and it stays on view, said not
  // sent, until they do or let it go.
  // They are kept in the page's storage for the account, so a visit to another screen or a reload
  // finds them again.
  const kept = useMemo(() => keptBoxes(storageKey), [storageKey]);
  const drafts = useRef(new Map<string, ComposerDraft>(Object.entries(kept.boxes).map(([id, { title: _title, ...draft }]) => [id, draft])));
  const titles = useRef(new Map<string, string>(Object.entries(kept.boxes).map(([id, box]) => [id, box.title])));
  const [unsent, setUnsent] = useState<UnsentDraft[]>(kept.unsent);
  // Before the page is drawn without the deleted conversation, so its text never leaves the view.
  useLayoutEffect(() => {
    const orphans: UnsentDraft[] = [];
    for (const [sessionId, draft] of drafts.current) {
      if (store.sessions.some((session) => session.id === sessionId)) continue;
      drafts.current.delete(sessionId);
      if (draft.text.trim()) orphans.push({ id: sessionId, title: titles.current.get(sessionId) || newSessionTitle, text: draft.text });
    }
    titles.current = new Map(store.sessions.map((session) => [session.id, session.title]));
    if (orphans.length > 0) {
      keepUnsent(storageKey, orphans);
      for (const orphan of orphans) keepBox(storageKey, orphan.id, null);
      setUnsent((list) => [...list, ...orphans.filter((orphan) => !list.some((entry) => entry.id === orphan.id))]);
    }
  }, [store.sessions, storageKey]);
  // A box given a text the user moved into it is drawn again with it.
  const [moves, setMoves] = useState(0);
  const keepDraft = useCallback(
    (sessionId: string, draft: ComposerDraft) => {
      drafts.current.set(sessionId, draft);
      keepBox(storageKey, sessionId, { ...draft, title: titles.current.get(sessionId) ?? "" });
    },
    [storageKey],
  );
  const moveIntoBox = (moved: UnsentDraft) => {
    const held = drafts.current.get(active.id)?.text ?? "";
    keepDraft(active.id, { text: held.trim() ? `${held.replace(/\s+$/, "")}\n\n${moved.text}` : moved.text, notSent: false });
    dropUnsent(storageKey, moved.id);
    setUnsent((list) => list.filter((entry) => entry !== moved));
    setMoves((count) => count + 1);
  };
  const letGo = (dropped: UnsentDraft) => {
    dropUnsent(storageKey, dropped.id);
    setUnsent((list) => list.filter((entry) => entry !== dropped));
  };
  const top = topTen(store.sessions);
  const shown = viewAll ? byRecency(store.sessions) : top;
  const total = store.sessions.length;
  const hasMore = total > top.length;

  // One set of row actions for the life of the rail, each given the row's session id, so a row
  // redraws only when what it shows changes.
  const rowActions = useMemo<SessionRowActions>(
    () => ({
      choose(sessionId) {
        sessions.select(sessionId);
        setMenuFor(null);
      },
      toggleMenu: (sessionId) => setMenuFor((current) => (current === sessionId ? null : sessionId)),
      closeMenu: () => setMenuFor(null),
      pin(sessionId) {
        setStatus(sessions.togglePin(sessionId));
        setMenuFor(null);
      },
      rename(sessionId) {
        setRenaming(sessions.state().sessions.find((session) => session.id === sessionId) ?? null);
        setMenuFor(null);
      },
      remove(sessionId) {
        setDeleting(sessions.state().sessions.find((session) => session.id === sessionId) ?? null);
        setMenuFor(null);
      },
    }),
    [sessions],
  );

  const openPlanFromMessage = (message: ChatMessage) =>
    setPlanDialog({ draft: { title: proposedPlanTitle(message.text), body: message.text }, plan: null, sessionId: active.id });

  const savePlan = (draft: PlanDraft) => {
    if (!planDialog) return;
    const plan = planDialog.plan ? { ...planDialog.plan, title: draft.title, body: draft.body } : newPellionPlan(draft.title, draft.body, planDialog.sessionId, Date.now());
    setSavingPlan(true);
    commands
      .savePlan(plan)
      .then((saved) => {
        setPlans((current) => withSavedPlan(current, saved));
        setStatus(`Saved plan “${saved.title}”.`);
        setPlanDialog(null);
      })
      .catch((rejection) => setStatus(errorText(rejection)))
      .finally(() => setSavingPlan(false));
  };

  const deletePlan = (plan: Plan) => {
    commands.deletePlan(plan.id).then(
      () => setPlans((current) => current.filter((candidate) => candidate.id !== plan.id)),
      () => undefined,
    );
  };

  // One set of plan row actions for the life of the panel, so a row redraws only when its plan changes.
  const planLatest = useRef({ activeId: active.id, deletePlan });
  planLatest.current = { activeId: active.id, deletePlan };
  const planActions = useMemo<PlanRowActions>(
    () => ({
      rename: (plan) => setPlanDialog({ draft: { title: plan.title, body: plan.body }, plan, sessionId: planLatest.current.activeId }),
      remove: (plan) => planLatest.current.deletePlan(plan),
    }),
    [],
  );
  const planList = useRef<HTMLUListElement>(null);
  const planPage = useGrowingPage(plans.length, planPageSize, ".pellion-plan-list", (index) =>
    planList.current?.querySelectorAll<HTMLElement>(":scope > .pellion-plan")[index]?.querySelector<HTMLElement>("button")?.focus(),
  );
  const remainingPlans = plans.length - planPage.shown;

  return (
    <section className="pellion-planning" aria-label="Pellion planning workspace">
      <aside className="pellion-rail panel" aria-label="Planning sessions">
        <header className="pellion-rail-header">
          <div>
            <p className="pellion-eyebrow">Planning sessions</p>
            <h2>Top ten</h2>
          </div>
          <button type="button" className="icon-button" aria-label="New Pellion session" title="New session" onClick={() => sessions.createSession()}>
            <Plus size={16} aria-hidden="true" />
          </button>
        </header>
        <ul className="pellion-session-list">
          {shown.map((session) => (
            <SessionRow key={session.id} session={session} active={session.id === active.id} age={ageText(session.updatedAt, now)} menuOpen={menuFor === session.id} actions={rowActions} />
          ))}
        </ul>
        <footer className="pellion-rail-footer">
          <span>{viewAll || !hasMore ? `All ${plural(total, "session", "sessions")}` : `${top.length} of ${total} sessions`}</span>
          {hasMore ? (
            <button type="button" className="ghost-button" onClick={() => setViewAll((value) => !value)}>
              {viewAll ? "Show top ten" : "View all"}
            </button>
          ) : null}
        </footer>
      </aside>

      <section className="pellion-conversation panel" aria-label="Planning with Pellion">
        <header className="pellion-conversation-header">
          <p className="pellion-eyebrow">Planning with Pellion</p>
          <h2>
            {active.title}
            {active.pinnedAt !== null ? <span className="pellion-pinned-mark">Pinned</span> : null}
          </h2>
        </header>
        {status ? (
          <p className="pellion-status" role="status">
            {status}
          </p>
        ) : null}
        {unsent.length > 0 ? (
          <div className="pellion-unsent-list">
            {unsent.map((entry) => (
              <UnsentNote key={entry.id} entry={entry} onMove={() => moveIntoBox(entry)} onLetGo={() => letGo(entry)} />
            ))}
          </div>
        ) : null}
        {brain ? (
          <SessionConversation key={`${active.id}:${moves}`} brain={brain} inShell={inShell} onSaveAsPlan={openPlanFromMessage} kept={drafts.current.get(active.id)} onKeep={(draft) => keepDraft(active.id, draft)} />
        ) : null}
      </section>

      <aside className="pellion-plans panel" aria-label="Plans">
        <header className="pellion-plans-header">
          <h2>Plans</h2>
          <span className="pellion-count">{plans.length}</span>
        </header>
        {!inShell ? (
          <p className="pellion-plans-empty">Saved plans are available in the ORVEL OS desktop app.</p>
        ) : (
          <ul className="pellion-plan-list" ref={planList}>
            {plans.slice(0, planPage.shown).map((plan) => (
              <PlanRow key={plan.id} plan={plan} actions={planActions} />
            ))}
            {remainingPlans > 0 ? (
              <li className="pellion-plan-more">
                <button ref={planPage.more} type="button" className="ghost-button" onClick={planPage.showMore} onFocus={planPage.showMore}>
                  Show more <span>{remainingPlans} more</span>
                </button>
              </li>
            ) : null}
          </ul>
        )}
      </aside>

      {renaming ? (
        <RenameSessionDialog
          session={renaming}
          onClose={() => setRenaming(null)}
          onSave={(title) => {
            sessions.rename(renaming.id, title);
            setRenaming(null);
          }}
        />
      ) : null}
      {deleting ? (
        <DeleteSessionDialog
          session={deleting}
          onClose={() => setDeleting(null)}
          onDelete={() => {
            sessions.remove(deleting.id);
            setDeleting(null);
          }}
        />
      ) : null}
      {planDialog ? <PlanDialog draft={planDialog.draft} saving={savingPlan} onSave={savePlan} onClose={() => setPlanDialog(null)} /> : null}
    </section>
  );
}

export const unsentNoteText = (title: string) => `Not sent: “${title}” was deleted before this message was sent. It stays here until you put it in the box or let it go.`;

function UnsentNote({ entry, onMove, onLetGo }: { entry: UnsentDraft; onMove(): void; onLetGo(): void }) {
  return (
    <section className="pellion-unsent" aria-label={`Unsent message to ${entry.title}`}>
      <p role="status">{unsentNoteText(entry.title)}</p>
      <blockquote>{entry.text}</blockquote>
      <div className="pellion-unsent-actions">
        <button type="button" className="ghost-button" onClick={onMove}>
          Put in the box
        </button>
        <button type="button" className="ghost-button" onClick={onLetGo}>
          Let it go
        </button>
      </div>
    </section>
  );
}

interface SessionConversationProps {
  brain: NonNullable<ReturnType<PlanningSessions["brainFor"]>>;
  inShell: boolean;
  onSaveAsPlan(message: ChatMessage): void;
  kept?: ComposerDraft;
  onKeep(draft: ComposerDraft): void;
}

function SessionConversation({ brain, inShell, onSaveAsPlan, kept, onKeep }: SessionConversationProps) {
  const messages = useBrainMessages(brain);
  const state = useConversationState(messages);
  return (
    <>
      <MessageStream messages={messages} empty saveAsPlan={{ enabled: inShell, onSave: onSaveAsPlan }} onAcknowledged={(message) => void brain.retry(message.id)} />
      <Composer onSend={(text) => takenOnceAsked(brain, text)} state={state} kept={kept} onKeep={onKeep} onStop={() => void brain.stop()} />
    </>
  );
}

interface PlanRowActions {
  rename(plan: Plan): void;
  remove(plan: Plan): void;
}

const PlanRow = memo(function PlanRow({ plan, actions }: { plan: Plan; actions: PlanRowActions }) {
  return (
    <li className="pellion-plan">
      <div>
        <strong title={plan.title}>{plan.title}</strong>
        <span>{planStatusText(plan)}</span>
      </div>
      <button type="button" className="icon-button" aria-label={`Rename ${plan.title}`} title="Rename" onClick={() => actions.rename(plan)}>
        <Pencil size={14} aria-hidden="true" />
      </button>
      <button type="button" className="icon-button" aria-label={`Delete ${plan.title}`} title="Delete" onClick={() => actions.remove(plan)}>
        <Trash2 size={14} aria-hidden="true" />
      </button>
    </li>
  );
});

interface SessionRowActions {
  choose(sessionId: string): void;
  toggleMenu(sessionId: string): void;
  closeMenu(): void;
  pin(sessionId: string): void;
  rename(sessionId: string): void;
  remove(sessionId: string): void;
}

interface SessionRowProps {
  session: ChatSession;
  active: boolean;
  age: string;
  menuOpen: boolean;
  actions: SessionRowActions;
}

// A session keeps its object until it changes, so only the row of the session a reply streams into redraws.
const SessionRow = memo(function SessionRow({ session, active, age, menuOpen, actions }: SessionRowProps) {
  const pinned = session.pinnedAt !== null;
  const onChoose = () => actions.choose(session.id);
  const onToggleMenu = () => actions.toggleMenu(session.id);
  const onPin = () => actions.pin(session.id);
  const onRename = () => actions.rename(session.id);
  const onDelete = () => actions.remove(session.id);
  const opener = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const row = useRef<HTMLLIElement>(null);
  useEffect(() => {
    if (menuOpen) menu.current?.querySelector<HTMLElement>("[role='menuitem']")?.focus();
  }, [menuOpen]);
  // Escape or a press outside closes the menu; a choice gives the focus back to the options button
  // before it runs, so a dialog it opens hands the focus back there when it closes.
  const choice = useMenuButton({ open: menuOpen, onClose: actions.closeMenu, button: opener, area: row });
  return (
    <li ref={row} className={`pellion-session${active ? " active" : ""}`}>
      <button type="button" className="pellion-session-main" aria-current={active ? "true" : undefined} onClick={onChoose}>
        <span className="pellion-session-title">
          {pinned ? <Pin size={12} aria-label="Deliberately pinned" role="img" /> : null}
          <strong title={session.title}>{session.title}</strong>
          <time>{age}</time>
        </span>
        <span className="pellion-session-preview">{sessionPreview(session.messages)}</span>
      </button>
      <button
        ref={opener}
        type="button"
        className="icon-button pellion-session-menu-button"
        aria-label={`Options for ${session.title}`}
        aria-haspopup="menu"
        aria-expanded={menuOpen}
        onClick={onToggleMenu}
      >
        <MoreHorizontal size={14} aria-hidden="true" />
      </button>
      {menuOpen ? (
        <div ref={menu} className="pellion-session-menu" role="menu" aria-label={`Options for ${session.title}`}>
          <button type="button" role="menuitem" onClick={choice(onPin)}>
            {pinned ? "Remove deliberate pin" : "Pin in top ten"}
          </button>
          <button type="button" role="menuitem" onClick={choice(onRename)}>
            Rename
          </button>
          <button type="button" role="menuitem" className="danger" onClick={choice(onDelete)}>
            Delete
          </button>
        </div>
      ) : null}
    </li>
  );
});
