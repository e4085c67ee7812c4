import "./CodingDomain.css";
import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent } from "react";
import { AlertTriangle, Cpu, MoreHorizontal, Square } from "lucide-react";
import { errorText } from "../shell/bridge/commandBridge";
import { isInShell } from "../shell/bridge/ipc";
import { systemCommands } from "../shell/bridge/systemCommands";
import { planCommands, type Plan } from "../shell/commands/planCommands";
import type {
  PellionModel,
  PellionRuntimeHostSurvey,
  PellionStatus,
  PellionSystemHeadroom,
  PellionUsageEntry,
} from "../shell/commands/pellionCommands";
import { keepUnchanged } from "../shell/primitives/keptRows";
import { RuntimeEmblemImage } from "../shell/primitives/ViewPrimitives";
import type { WorkspaceRecord } from "../shell/workspace";
import { pellionModelCatalogue } from "../pellion/modelCatalogue";
import { pellionRuntimeLabel } from "../pellion/presence/runtimeCatalogue";
import { loadPellionTransport } from "../pellion/transportLoader";
import type { PellionSession, PellionTransport } from "../pellion/transport";
import { CodingConversation } from "./CodingConversation";
import type { CodingConversationHandle } from "./conversationContract";
import {
  isArchived,
  machinesSignature,
  readExtraHosts,
  readyCount,
  sessionLocation,
  surveyedMachines,
  type ExtraRuntimeHost,
  type ProjectGroup,
} from "./codingRules";
import { subscribeExecutionAvailability } from "../pellion/presence/executionAvailability";
import { inNextTask } from "../shell/primitives/nextTask";
import { NewSessionDialog } from "./NewSessionDialog";
import { PhoneLink } from "./PhoneLink";
import { RuntimeStrip, RuntimesWindow } from "./RuntimesWindow";
import { SessionRail, modelLabel } from "./SessionRail";
import { StatusChip } from "./StatusChip";
import { RenameDialog, ThreadMenu } from "./ThreadMenu";
import { useSavedMachines } from "../runtimes/savedMachines";

export interface CodingDomainProps {
  active?: boolean;
  machines?: readonly WorkspaceRecord[];
  projects?: readonly WorkspaceRecord[];
  initialSessionId?: string;
  standalone?: boolean;
}

const refreshEveryMs = 2_000;
const usageEveryMs = 120_000;
const afterSignInMs = 1_000;
const noRecords: readonly WorkspaceRecord[] = [];
const offlineStatus: PellionStatus = { online: false, hud: "offline", connections: [] };

function asStatus(value: unknown): PellionStatus {
  if (!value || typeof value !== "object") return offlineStatus;
  const status = value as PellionStatus;
  return { ...status, connections: Array.isArray(status.connections) ? status.connections : [] };
}

function firstOpen(sessions: readonly PellionSession[], except?: string): string | null {
  return sessions.find((session) => !isArchived(session) && session.id !== except)?.id ?? null;
}

export function CodingDomain({ active = true, machines: givenMachines = noRecords, projects = noRecords, initialSessionId, standalone = false }: CodingDomainProps) {
  const inShell = isInShell();
  // Read again each time Coding is entered: another tab or a restore may have saved a machine. The
  // standalone window reads no workspace at all.
  const machines = useSavedMachines(givenMachines, active && !standalone);
  const [transport, setTransport] = useState<PellionTransport | null>(null);
  const [status, setStatus] = useState<PellionStatus>(offlineStatus);
  const [sessions, setSessions] = useState<PellionSession[]>([]);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [models, setModels] = useState<PellionModel[]>([]);
  const [usage, setUsage] = useState<PellionUsageEntry[] | null>(null);
  const [hosts, setHosts] = useState<PellionRuntimeHostSurvey[] | null>(null);
  const [headroom, setHeadroom] = useState<PellionSystemHeadroom | null>(null);
  const [extraHosts, setExtraHosts] = useState<ExtraRuntimeHost[]>(() => readExtraHosts());
  const [plans, setPlans] = useState<Plan[]>([]);
  const [chosenPlanId, setChosenPlanId] = useState<string | null>(null);
  const [startingPlan, setStartingPlan] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [working, setWorking] = useState(false);
  const [busySessionId, setBusySessionId] = useState<string | null>(null);
  const [confirmDeleteId, setConfirmDeleteId] = useState<string | null>(null);
  const [newSessionOpen, setNewSessionOpen] = useState(false);
  const [creatingSession, setCreatingSession] = useState(false);
  const [carried, setCarried] = useState<{ sessionId: string; text: string } | null>(null);
  const [runtimesOpen, setRuntimesOpen] = useState(false);
  const [menu, setMenu] = useState<{ sessionId: string; x: number; y: number; opener: HTMLElement | null } | null>(null);
  const [renaming, setRenaming] = useState<PellionSession | null>(null);
  const [policyBusy, setPolicyBusy] = useState(false);
  const [connecting, setConnecting] = useState<string | null>(null);
  const [now, setNow] = useState(() => Date.now());

  const transportRef = useRef<PellionTransport | null>(null);
  transportRef.current = transport;
  // Read by every refresh, so one in flight asks for the session selected when it started.
  const selectedRef = useRef<string | null>(null);
  const conversationRef = useRef<CodingConversationHandle>(null);
  const mountedRef = useRef(true);
  const workingRef = useRef(false);
  const pendingTimers = useRef(new Set<ReturnType<typeof setTimeout>>());

  // The list as shown, and the answers that may still replace it: refreshes overlap (the timer,
  // a notice, an action's own), and one asked before a newer was shown, or before a session
  // was created here, would take away what the user has just seen appear.
  const sessionsRef = useRef<PellionSession[]>([]);
  const refreshesAsked = useRef(0);
  // Answers of refreshes asked before this one are out of date.
  const answersFrom = useRef(0);
  // What a failed read last said: a read that answers again takes it away, the user's own
  // errors it leaves. A tab left while the app was away is otherwise told so after it is back.
  const readFailure = useRef<string | null>(null);
  const readFailed = useCallback((rejection: unknown) => {
    const text = errorText(rejection);
    readFailure.current = text;
    setError(text);
  }, []);
  const readAnswered = useCallback(() => {
    const failed = readFailure.current;
    if (failed === null) return;
    readFailure.current = null;
    setError((shown) => (shown === failed ? null : shown));
  }, []);
  const showSessions = useCallback((next: PellionSession[]) => {
    sessionsRef.current = next;
    setSessions(next);
  }, []);

  const surveyList = useMemo(() => surveyedMachines(machines, extraHosts, sessions), [machines, extraHosts, sessions]);
  const surveyRef = useRef(surveyList);
  surveyRef.current = surveyList;
  const surveySignature = machinesSignature(surveyList);

  useEffect(() => {
    mountedRef.current = true;
    const timers = pendingTimers.current;
    loadPellionTransport().then(
      (loaded) => {
        if (mountedRef.current) setTransport(loaded);
      },
      (rejection) => {
        if (mountedRef.current) setError(errorText(rejection));
      },
    );
    return () => {
      mountedRef.current = false;
      for (const timer of timers) clearTimeout(timer);
      timers.clear();
    };
  }, []);

  // Resolves to the list shown once its answer is in: its own, or a newer one when its own came too late.
  const refresh = useCallback(async (): Promise<PellionSession[] | null> => {
    const current = transportRef.current;
    if (!current) return null;
    const asked = ++refreshesAsked.current;
    try {
      const [nextStatus, list] = await Promise.all([current.status(selectedRef.current ?? undefined), current.listSessions()]);
      if (!mountedRef.current) return null;
      if (asked < answersFrom.current) return sessionsRef.current;
      answersFrom.current = asked;
      const nextSessions = keepUnchanged(sessionsRef.current, Array.isArray(list) ? list : [], (session) => session.id);
      setStatus(asStatus(nextStatus));
      showSessions(nextSessions);
      setNow(Date.now());
      readAnswered();
      return nextSessions;
    } catch (rejection) {
      if (mountedRef.current) readFailed(rejection);
      return null;
    }
  }, [showSessions, readAnswered, readFailed]);

  const loadUsage = useCallback(async () => {
    const current = transportRef.current;
    if (!current) return;
    try {
      const entries = await current.usage();
      if (mountedRef.current) setUsage(Array.isArray(entries) ? (entries as PellionUsageEntry[]) : []);
    } catch {
      if (mountedRef.current) setUsage([]);
    }
  }, []);

  const survey = useCallback(async (force = false) => {
    const current = transportRef.current;
    if (!current) return;
    const [surveyed, room] = await Promise.all([current.runtimeHosts(surveyRef.current, force), current.systemHeadroom()]);
    if (!mountedRef.current) return;
    setHosts(Array.isArray(surveyed) ? (surveyed as PellionRuntimeHostSurvey[]) : []);
    setHeadroom(room && typeof room === "object" ? (room as PellionSystemHeadroom) : null);
  }, []);

  const loadPlans = useCallback(async () => {
    try {
      const list = await planCommands.listPlans();
      if (!mountedRef.current) return;
      setPlans(Array.isArray(list) ? list : []);
      readAnswered();
    } catch (rejection) {
      if (mountedRef.current) readFailed(rejection);
    }
  }, [readAnswered, readFailed]);

  // Text typed while no session was selected (where Send opens the new-session dialog) goes
  // with the first session selected, instead of vanishing with the composer it was typed in.
  const carryDraftTo = useCallback((id: string | null) => {
    const text = selectedRef.current === null && id ? (conversationRef.current?.draft() ?? "") : "";
    setCarried(text ? { sessionId: id!, text } : null);
  }, []);

  const selectSession = useCallback(
    (id: string | null) => {
      if (id === selectedRef.current) return;
      carryDraftTo(id);
      selectedRef.current = id;
      setSelectedId(id);
      setNotice(null);
      setWorking(false);
      workingRef.current = false;
      if (!standalone) void refresh();
    },
    [carryDraftTo, refresh, standalone],
  );

  // Opening, and the timers while the screen is shown: started in the task after the one that showed
  // the screen, so the click's task is only its drawing.
  useEffect(() => {
    if (!active || !transport) return;
    let cancelled = false;
    let stopTimers = () => {};
    const cancelStart = inNextTask(() => {
      void (async () => {
        const [modelList, list] = await Promise.all([transport.models().catch(() => []), refresh()]);
        if (cancelled || !mountedRef.current) return;
        setModels(Array.isArray(modelList) && modelList.length ? (modelList as PellionModel[]) : pellionModelCatalogue.map((model) => ({ ...model })));
        if (!list) return;
        const current = selectedRef.current;
        const next =
          current && list.some((session) => session.id === current)
            ? current
            : initialSessionId && list.some((session) => session.id === initialSessionId)
              ? initialSessionId
              : firstOpen(list);
        if (next !== current) {
          carryDraftTo(next);
          selectedRef.current = next;
          setSelectedId(next);
          if (next) void refresh();
        }
      })();
      if (!standalone) void loadUsage();
      if (inShell) void loadPlans();
      const unsubscribe = subscribeExecutionAvailability(() => {
        void refresh();
        void survey(false);
      });
      const refreshTimer = setInterval(() => void refresh(), refreshEveryMs);
      const usageTimer = standalone ? null : setInterval(() => void loadUsage(), usageEveryMs);
      stopTimers = () => {
        unsubscribe();
        clearInterval(refreshTimer);
        if (usageTimer) clearInterval(usageTimer);
      };
    });
    return () => {
      cancelled = true;
      cancelStart();
      stopTimers();
    };
  }, [active, transport, refresh, loadUsage, loadPlans, survey, carryDraftTo, inShell, standalone, initialSessionId]);

  // The survey runs on opening and again whenever the list of computers changes.
  useEffect(() => {
    if (!active || !transport) return;
    return inNextTask(() => void survey(false));
  }, [active, transport, survey, surveySignature]);

  const later = (action: () => void, ms: number) => {
    const timer = setTimeout(() => {
      pendingTimers.current.delete(timer);
      if (mountedRef.current) action();
    }, ms);
    pendingTimers.current.add(timer);
  };

  const selected = sessions.find((session) => session.id === selectedId) ?? null;
  const menuSession = menu ? (sessions.find((session) => session.id === menu.sessionId) ?? null) : null;

  const onWorkingChange = useCallback(
    (next: boolean) => {
      const was = workingRef.current;
      workingRef.current = next;
      setWorking(next);
      if (was && !next && !standalone) void loadUsage();
    },
    [loadUsage, standalone],
  );

  const setArchived = async (session: PellionSession, archived: boolean) => {
    if (!transport || busySessionId) return;
    setBusySessionId(session.id);
    setError(null);
    try {
      await transport.setSessionArchived(session.id, archived);
      const list = await refresh();
      if (archived && session.id === selectedRef.current && list) selectSession(firstOpen(list, session.id));
    } catch (rejection) {
      setError(errorText(rejection));
    } finally {
      if (mountedRef.current) setBusySessionId(null);
    }
  };

  const deleteNow = async (session: PellionSession) => {
    if (!transport || busySessionId) return;
    setBusySessionId(session.id);
    setError(null);
    try {
      await transport.deleteSession(session.id);
      setConfirmDeleteId(null);
      const list = await refresh();
      if (session.id === selectedRef.current) selectSession(list ? firstOpen(list, session.id) : null);
    } catch (rejection) {
      setError(errorText(rejection));
    } finally {
      if (mountedRef.current) setBusySessionId(null);
    }
  };

  const requestDelete = (session: PellionSession) => {
    if (confirmDeleteId !== session.id) setConfirmDeleteId(session.id);
    else void deleteNow(session);
  };

  const created = async (session: PellionSession) => {
    // Shown and selected before the dialog closes: the composer is keyed by the selection,
    // so text typed while the list is still refreshing would otherwise be dropped.
    const list = sessionsRef.current;
    showSessions(list.some((entry) => entry.id === session.id) ? list : [session, ...list]);
    answersFrom.current = refreshesAsked.current + 1;
    selectSession(session.id);
    setNewSessionOpen(false);
    later(() => conversationRef.current?.focusComposer(), 0);
    if (standalone) await refresh();
  };

  const newThreadIn = async (group: ProjectGroup) => {
    if (!transport) return;
    const newest = group.sessions[0];
    setError(null);
    setCreatingSession(true);
    try {
      const session = await transport.createSession({
        projectPath: newest.projectPath,
        title: "New thread",
        ...(newest.sourceHost ? { sourceHost: newest.sourceHost } : {}),
        ...(newest.localPath ? { localPath: newest.localPath } : {}),
      });
      setCreatingSession(false);
      await created(session);
    } catch (rejection) {
      setCreatingSession(false);
      setError(errorText(rejection));
    }
  };

  const openWindow = (sessionId: string) => {
    systemCommands.openPellionSessionWindow(sessionId).catch((rejection) => setError(errorText(rejection)));
  };

  const copyId = async (sessionId: string) => {
    try {
      await navigator.clipboard.writeText(sessionId);
      setNotice("Thread ID copied.");
    } catch (rejection) {
      setError(errorText(rejection));
    }
  };

  const togglePolicy = async () => {
    if (!transport || !selected || policyBusy || working) return;
    const next = selected.modelPolicy === "adaptive" ? "fixed" : "adaptive";
    setPolicyBusy(true);
    setError(null);
    try {
      await transport.setModelPolicy(selected.id, next);
      setNotice(next === "adaptive" ? "Adaptive model routing enabled for this thread." : "Fixed model routing enabled for this thread.");
      await refresh();
    } catch (rejection) {
      setError(errorText(rejection));
    } finally {
      if (mountedRef.current) setPolicyBusy(false);
    }
  };

  const stop = async () => {
    if (!transport || !selected) return;
    try {
      await transport.interrupt(selected.id);
    } catch (rejection) {
      setError(errorText(rejection));
    }
    await refresh();
  };

  const startPlan = async (plan: Plan) => {
    const sessionId = selectedRef.current;
    if (!sessionId || startingPlan) return;
    setStartingPlan(true);
    setError(null);
    try {
      const updated = await planCommands.markPlanPickedUp(plan.id, sessionId);
      if (updated && typeof updated === "object" && (updated as Plan).id === plan.id) {
        setPlans((current) => current.map((entry) => (entry.id === plan.id ? (updated as Plan) : entry)));
      }
      conversationRef.current?.startWorkOrder({ id: plan.id, body: plan.body });
      conversationRef.current?.focusComposer();
    } catch (rejection) {
      setError(errorText(rejection));
    } finally {
      if (mountedRef.current) setStartingPlan(false);
    }
  };

  const connectRuntime = async (runtimeId: string) => {
    if (!transport || connecting) return;
    setConnecting(runtimeId);
    setError(null);
    try {
      await transport.connectRuntime(runtimeId);
      setNotice("Sign-in opened in a separate terminal. Complete it there; ORVEL OS will reconnect automatically.");
    } catch (rejection) {
      setError(errorText(rejection));
    } finally {
      if (mountedRef.current) setConnecting(null);
    }
    later(() => {
      void refresh();
      void survey(false);
    }, afterSignInMs);
  };

  const recheckAll = async () => {
    await survey(true);
    await refresh();
    await loadUsage();
  };

  const openMenuAt = (session: PellionSession, x: number, y: number, opener: HTMLElement | null) => setMenu({ sessionId: session.id, x, y, opener });
  const openHeaderMenu = (event: MouseEvent<HTMLButtonElement>) => {
    if (!selected) return;
    const box = event.currentTarget.getBoundingClientRect();
    openMenuAt(selected, box.left, box.bottom + 4, event.currentTarget);
  };

  const ready = readyCount(hosts, status.connections);
  const blocked = headroom !== null && !headroom.ok;
  const chipStatus = working ? "working" : (selected?.status ?? "idle");
  const showStop = working || (selected?.status === "resting" && (selected.backgroundJobCount ?? 0) > 0);

  return (
    <div className="coding-host" data-active={active}>
      <div className={`coding-domain${standalone ? " standalone" : ""}`}>
        <SessionRail
          sessions={sessions}
          selectedId={selectedId}
          models={models}
          now={now}
          error={error}
          busySessionId={busySessionId}
          confirmDeleteId={confirmDeleteId}
          inShell={inShell}
          plans={plans}
          chosenPlanId={chosenPlanId}
          startingPlan={startingPlan}
          onSelect={selectSession}
          onNewSession={() => setNewSessionOpen(true)}
          onNewThreadIn={(group) => void newThreadIn(group)}
          onSetArchived={(session, archived) => void setArchived(session, archived)}
          onDelete={requestDelete}
          onCancelDelete={() => setConfirmDeleteId(null)}
          onOpenWindow={openWindow}
          onOpenMenu={openMenuAt}
          onChoosePlan={setChosenPlanId}
          onStartPlan={(plan) => void startPlan(plan)}
        />
        <main className="coding-main">
          <header className="coding-header">
            <div className="coding-header-title">
              <h1 title={selected?.title || undefined}>{selected?.title || (selected ? "Untitled thread" : "No session")}</h1>
              <small title={selected ? sessionLocation(selected) : undefined}>{selected ? sessionLocation(selected) : "Open a session to begin"}</small>
            </div>
            <div className="coding-header-tools">
              {transport && selected ? <PhoneLink transport={transport} session={selected} /> : null}
              <button
                type="button"
                className={`coding-runtimes-button${blocked ? " blocked" : ""}`}
                onClick={() => setRuntimesOpen(true)}
                title={blocked ? headroom?.detail : undefined}
              >
                {blocked ? <AlertTriangle size={14} aria-label="Low headroom" /> : <Cpu size={14} className="coding-runtimes-icon" aria-hidden="true" />}
                <span className="coding-tool-text">Runtimes</span>
                <small>{ready} ready</small>
              </button>
              {selected ? (
                <span className="coding-seat-pill" title={`${modelLabel(models, selected.modelId)} · ${pellionRuntimeLabel(selected.runtime ?? "")}`}>
                  {selected.runtime ? <RuntimeEmblemImage runtime={selected.runtime} size={18} /> : null}
                  <strong>{modelLabel(models, selected.modelId)}</strong>
                  <small>{pellionRuntimeLabel(selected.runtime ?? "")}</small>
                </span>
              ) : null}
              {selected ? (
                <button
                  type="button"
                  className="coding-policy-toggle"
                  aria-pressed={selected.modelPolicy === "adaptive"}
                  title="Keep this thread on its selected model or let Pellion choose per turn"
                  disabled={policyBusy || working}
                  onClick={() => void togglePolicy()}
                >
                  {selected.modelPolicy === "adaptive" ? "Adaptive" : "Fixed"}
                </button>
              ) : null}
              {selected ? <StatusChip status={chipStatus} /> : null}
              {selected && showStop ? (
                <button type="button" className="ghost-button danger coding-stop" title={working ? "Interrupt" : "Stop jobs"} onClick={() => void stop()}>
                  <Square size={12} aria-hidden="true" /> <span className="coding-tool-text">{working ? "Interrupt" : "Stop jobs"}</span>
                </button>
              ) : null}
              <button type="button" className="icon-button" aria-label="Thread options" disabled={!selected} onClick={openHeaderMenu}>
                <MoreHorizontal size={16} aria-hidden="true" />
              </button>
            </div>
          </header>
          {notice ? (
            <p className="coding-notice" role="status">
              {notice}
            </p>
          ) : null}
          {status.connections.length ? (
            <RuntimeStrip
              connections={status.connections}
              usage={usage}
              connecting={connecting}
              onConnect={(runtime) => void connectRuntime(runtime)}
              onNotice={setNotice}
              onError={setError}
              onRecheck={async () => {
                setNotice("Checking installed runtimes…");
                await refresh();
                await loadUsage();
                setNotice("Runtime status and usage refreshed.");
              }}
            />
          ) : null}
          {transport ? (
            <CodingConversation
              key={selectedId ?? "none"}
              ref={conversationRef}
              transport={transport}
              session={selected}
              status={status}
              hosts={hosts}
              models={models}
              usage={usage}
              active={active}
              inShell={inShell}
              creatingSession={creatingSession}
              initialDraft={carried && carried.sessionId === selectedId ? carried.text : undefined}
              onRefresh={async () => {
                await refresh();
              }}
              onOpenNewSession={() => setNewSessionOpen(true)}
              onOpenRuntimes={() => setRuntimesOpen(true)}
              onWorkingChange={onWorkingChange}
              onError={setError}
              onNotice={setNotice}
            />
          ) : (
            <p className="coding-hint" role="status">
              Loading P.E.L.L.I.O.N. coding workspace…
            </p>
          )}
        </main>
      </div>
      {transport ? (
        <NewSessionDialog
          open={newSessionOpen}
          transport={transport}
          machines={machines}
          projects={projects}
          inShell={inShell}
          creating={creatingSession}
          onCreatingChange={setCreatingSession}
          onClose={() => setNewSessionOpen(false)}
          onCreated={(session) => void created(session)}
        />
      ) : null}
      {runtimesOpen ? (
        <RuntimesWindow
          status={status}
          hosts={hosts}
          headroom={headroom}
          usage={usage}
          extraHosts={extraHosts}
          connecting={connecting}
          notice={notice}
          error={error}
          onExtraHostsChange={setExtraHosts}
          onNotice={setNotice}
          onError={setError}
          onConnect={(runtime) => void connectRuntime(runtime)}
          onRecheckAll={recheckAll}
          onClose={() => setRuntimesOpen(false)}
        />
      ) : null}
      {menu && menuSession ? (
        <ThreadMenu
          session={menuSession}
          x={menu.x}
          y={menu.y}
          opener={menu.opener}
          onClose={() => setMenu(null)}
          onRename={() => setRenaming(menuSession)}
          onOpenWindow={() => openWindow(menuSession.id)}
          onCopyId={() => void copyId(menuSession.id)}
          onSetArchived={(archived) => void setArchived(menuSession, archived)}
          onDelete={() => void deleteNow(menuSession)}
        />
      ) : null}
      {renaming && transport ? (
        <RenameDialog
          session={renaming}
          transport={transport}
          onClose={() => setRenaming(null)}
          onRenamed={(session) => {
            showSessions(sessionsRef.current.map((entry) => (entry.id === session.id ? session : entry)));
            answersFrom.current = refreshesAsked.current + 1;
            setRenaming(null);
          }}
        />
      ) : null}
    </div>
  );
}
