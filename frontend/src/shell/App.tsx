import { Suspense, useCallback, useEffect, useMemo, useRef, useState, type CSSProperties, type ReactNode, type SetStateAction } from "react";
import { errorText } from "./bridge/commandBridge";
import { isCallCutOff, isInShell } from "./bridge/ipc";
import { systemCommands } from "./bridge/systemCommands";
import { useCoreEvent } from "./bridge/useCoreEvent";
import { useShellSession } from "./bridge/shellSession";
import { workspaceCommands } from "./commands/workspaceCommands";
import { ombrelMessagesCommands, type OmbrelMessagesSnapshot } from "./commands/ombrelMessagesCommands";
import { RouteBoundary } from "./kit/RouteBoundary";
import { ThemeSwitch } from "./themes/ThemeSwitch";
import { useThemeState } from "./themes/useThemeState";
import { accountReference, greetingFor, isWorkspaceSnapshot, operatorName, setShownAccount, type WorkspaceSnapshot } from "./workspace";
import type { RunAction, ViewProps } from "./viewProps";
import {
  isNavigationKey,
  keptMountedKeys,
  lastViewKey,
  navCollapsedKey,
  pageTitle,
  type NavigationKey,
} from "./frame/navigation";
import { Rail } from "./frame/Rail";
import { MessageStrips, type NoticeTone } from "./frame/MessageStrips";
import { StartupScreen } from "./frame/StartupScreen";
import { RepairScreen } from "../repair/RepairScreen";
import { readRepairMode, readStartNotice } from "../repair/repairStatus";
import type { WorkspaceRepairStatus } from "./commands/workspaceCommands";
import { PendingView } from "./frame/PendingView";
import { CodingLoading } from "./frame/CodingLoading";
import { AutomationsScreen, CodingDomain, DashboardsView, FilesScreen, MessagesDomain, ProjectsView, ProofView, RuntimesScreen, SettingsView, SyncView, SystemsScreen, TeamsDomain, TimelineView, VaultDomain, VoiceOrb, forgetFailedViewLoads, warmLazyViews } from "./frame/lazyViews";
import { IdentityDocumentsPanel } from "../identity/IdentityDocumentsPanel";
import { useOneTapSync } from "../sync/useOneTapSync";
import { usePairingRevoked } from "../sync/usePairingRevoked";
import { PellionPresenceHead } from "../pellion/presence/PellionPresenceHead";
import { HomeView } from "../home/HomeView";
import { SkillsView } from "../skills/SkillsView";
import { useUpdateControl } from "../settings/useUpdateControl";
import { UpdateOverlay } from "../settings/UpdateOverlay";
import { MemoryNodePage } from "../memory/MemoryNodePage";
import { SignInScreen } from "../account/SignInScreen";
import { UsersScreen } from "../account/UsersScreen";
import { providerCommands } from "./commands/providerCommands";
import { useProviderConnection } from "../providers/useProviderConnection";
import { OAuthCallbackLanding, isOAuthCallbackLanding } from "../account/OAuthCallbackLanding";
import { clearOAuthCallbackStorage, oauthCallbackStorageKey } from "../account/oauthCallbackStorage";
import { capabilityTemplates } from "../skills/capabilityTemplates";
import { setSharedExplainerBrain } from "./kit/Explainer";
import { PlanningWorkspace } from "../pellion/planning/PlanningWorkspace";
import { SharedPellionConversation } from "../pellion/planning/EmbeddedPellionConversation";
import { chatStorageKey } from "../pellion/planning/chatStore";
import { keepOnlyPlanningSessionsFor, whenAnotherTabLeavesAccount } from "../pellion/planning/planningSessions";

import { DispatchAuthorityHost } from "../pellion/DispatchAuthoritySheet";
import { readLocal, writeLocal } from "./primitives/localPreferences";

setSharedExplainerBrain(SharedPellionConversation);

const noticeLifetimeMs = 4000;
const deepLinkIntervalMs = 150;
const deepLinkAttempts = 80;

interface StartRequest {
  resetPreview: boolean;
  landing: boolean;
}

// Runs once per page, before the first render: the preview reset and the landing check read the address.
function readStartRequest(inShell: boolean): StartRequest {
  const query = new URLSearchParams(window.location.search);
  const resetPreview = query.has("resetPreview");
  if (resetPreview) {
    clearOAuthCallbackStorage();
    try {
      window.localStorage.removeItem("orvel_os_mock_state");
    } catch {
      // Storage errors are ignored.
    }
    window.history.replaceState(null, "", "/");
  }
  const landing = !resetPreview && isOAuthCallbackLanding(window.location, inShell);
  if (landing) writeLocal(oauthCallbackStorageKey, window.location.href);
  return { resetPreview, landing };
}

// A smooth scroll the keys started runs on in the compositor past a scrollTo, which only moves
// where the rest of it starts from: PageDown and a rail click at once left the new view part-way
// down. A box that stops being a scroller for one layout drops the scroll in flight.
function scrollToTopNow(scroller: HTMLElement) {
  const overflowY = scroller.style.overflowY;
  scroller.style.overflowY = "visible";
  void scroller.offsetHeight;
  scroller.style.overflowY = overflowY;
  scroller.scrollTo(0, 0);
}

function initialView(): NavigationKey {
  const stored = readLocal(lastViewKey);
  return isNavigationKey(stored) ? stored : "Messages";
}

// The page reads the workspace of itself, at its start and under each new token. One cut off by
// the app going is read again (the bridge keeps it until the app is back): it is nothing the user
// did, so there is nothing for them to check. Cut off again and again, it is said.
async function readWorkspace(): Promise<WorkspaceSnapshot> {
  for (let tries = 1; ; tries += 1) {
    try {
      return await workspaceCommands.bootstrapWorkspace();
    } catch (rejection) {
      if (tries >= 3 || !isInShell() || !isCallCutOff(rejection)) throw rejection;
    }
  }
}

interface MessageTarget {
  conversationId: string;
  messageId: string;
}

export function App() {
  const inShell = isInShell();
  const [start] = useState(() => readStartRequest(inShell));
  const [snapshot, setSnapshot] = useState<WorkspaceSnapshot | null>(null);
  // The core answers whether a provider serves Pellion, a connection a pending login keeps included.
  const pellionReady = snapshot?.provider?.assistantAvailable === true;
  const [landing, setLanding] = useState(start.landing);
  const [loading, setLoading] = useState(!start.landing);
  const [usersOpen, setUsersOpen] = useState(false);
  const [activeView, setActiveView] = useState<NavigationKey>(initialView);
  const [mountedViews, setMountedViews] = useState<ReadonlySet<NavigationKey>>(() => new Set(keptMountedKeys.has(activeView) ? [activeView] : []));
  const [codingMounted, setCodingMounted] = useState(activeView === "Coding");
  const [error, setError] = useState<string | null>(null);
  const [repair, setRepair] = useState<WorkspaceRepairStatus | null>(null);
  const [shownNotice, setShownNotice] = useState<{ text: string; tone: NoticeTone } | null>(null);
  const notice = shownNotice?.text ?? null;
  // What the start said (a wipe it carried out): kept on the first screen until dismissed or a
  // sign-in, whatever passing notices come and go beside it.
  const [startNotice, setStartNotice] = useState<string | null>(null);
  // Every notice is done unless its caller says it is a warning.
  const setNotice = useCallback((next: SetStateAction<string | null>, tone: NoticeTone = "done") => {
    setShownNotice((shown) => {
      const text = typeof next === "function" ? next(shown?.text ?? null) : next;
      return text ? { text, tone } : null;
    });
  }, []);
  const [busyAction, setBusyAction] = useState<string | null>(null);
  const [collapsed, setCollapsed] = useState(() => readLocal(navCollapsedKey) === "true");
  const [messageTarget, setMessageTarget] = useState<MessageTarget | null>(null);
  const [unreadCount, setUnreadCount] = useState(0);
  const theme = useThemeState();
  const started = useRef(false);
  const scrollerRef = useRef<HTMLDivElement | null>(null);

  useEffect(() => {
    if (started.current || landing) return;
    started.current = true;
    const reset = start.resetPreview && !inShell;
    (reset ? workspaceCommands.resetBrowserPreview() : readWorkspace())
      .then((next) => {
        setSnapshot(next);
        if (next?.provider?.oauthError) setError(String(next.provider.oauthError));
        if (reset) setNotice("Local browser preview state reset. Sign in again when ready.");
        // A start that carried out a pending wipe says so on its first screen.
        else if (inShell) void readStartNotice().then((said) => said && setStartNotice(said));
      })
      // A start that stopped in repair mode refuses every call: its status says why.
      .catch(async (rejection) => {
        const status = await readRepairMode();
        setRepair(status);
        if (!status) setError(errorText(rejection));
      })
      .finally(() => setLoading(false));
  }, [inShell, start, landing]);

  // A new token means the app was started again: the screens stay, and the workspace they
  // show is read again from the running app.
  const { generation, away, refused } = useShellSession();
  // What failed to load while the app was away is loaded again once it is back, and shown.
  const [appBack, setAppBack] = useState(0);
  const wasAway = useRef(false);
  useEffect(() => {
    const gone = away || refused;
    if (wasAway.current && !gone) {
      forgetFailedViewLoads();
      void warmLazyViews();
      setAppBack((count) => count + 1);
    }
    wasAway.current = gone;
  }, [away, refused]);
  // Every screen's module is loaded once the page is up, so each opens also while the app is away.
  const warmed = useRef(false);
  useEffect(() => {
    if (loading || warmed.current) return;
    warmed.current = true;
    setTimeout(() => void warmLazyViews(), 0);
  }, [loading]);
  const readGeneration = useRef(generation);
  useEffect(() => {
    if (readGeneration.current === generation) return;
    readGeneration.current = generation;
    if (!started.current || landing) return;
    readWorkspace()
      .then((next) => {
        setRepair(null);
        setSnapshot(next);
        // What the new run's start said (a wipe it carried out), in place of what the last one said.
        void readStartNotice().then(setStartNotice);
      })
      .catch(async (rejection) => {
        const status = await readRepairMode();
        setRepair(status);
        if (!status) setError(errorText(rejection));
      });
  }, [generation, landing]);

  // The browser preview's OAuth landing completes the captured callback, then leaves for the workspace.
  const landingStarted = useRef(false);
  useEffect(() => {
    if (!start.landing || landingStarted.current) return;
    landingStarted.current = true;
    setBusyAction("complete-provider-oauth");
    providerCommands
      .completeProviderOAuth(window.location.href)
      .then((next) => {
        clearOAuthCallbackStorage();
        window.history.replaceState(null, "", "/");
        if (isWorkspaceSnapshot(next)) setSnapshot(next);
        setLanding(false);
        setNotice(
          next?.provider?.assistantAvailable
            ? "OAuth provider verified. Continue to ORVEL OS when ready."
            : "OAuth credential stored. Verify Provider before ORVEL Core can run.",
        );
      })
      .catch((rejection) => setError(errorText(rejection)))
      .finally(() => setBusyAction(null));
  }, [start]);

  useEffect(() => {
    if (!notice) return;
    const timer = setTimeout(() => setNotice(null), noticeLifetimeMs);
    return () => clearTimeout(timer);
  }, [notice]);

  useEffect(() => writeLocal(navCollapsedKey, collapsed ? "true" : "false"), [collapsed]);

  // Keys scroll the focused element's scroller, and the window itself no longer scrolls: with
  // nothing focused, the page's scroller takes the focus so the keys still scroll the page.
  const focusScrollerWhenIdle = useCallback(() => {
    const active = document.activeElement;
    if (!active || active === document.body) scrollerRef.current?.focus({ preventScroll: true });
  }, []);
  const attachScroller = useCallback(
    (element: HTMLDivElement | null) => {
      scrollerRef.current = element;
      focusScrollerWhenIdle();
    },
    [focusScrollerWhenIdle],
  );
  useEffect(focusScrollerWhenIdle, [activeView, focusScrollerWhenIdle]);

  const switchView = useCallback((key: NavigationKey) => {
    setActiveView(key);
    writeLocal(lastViewKey, key);
    if (key === "Coding") setCodingMounted(true);
    if (keptMountedKeys.has(key)) setMountedViews((views) => (views.has(key) ? views : new Set([...views, key])));
    window.scrollTo(0, 0);
    if (scrollerRef.current) scrollToTopNow(scrollerRef.current);
  }, []);

  const navigate = useCallback(
    (key: NavigationKey) => {
      if (key !== "Dashboards") systemCommands.hideDashboardWebview().catch(() => undefined);
      switchView(key);
    },
    [switchView],
  );

  const runAction: RunAction = useCallback(async (busyKey, action, successNotice) => {
    setNotice(null);
    setError(null);
    setBusyAction(busyKey);
    try {
      const result = await action();
      const text = typeof successNotice === "function" ? successNotice(result) : successNotice;
      if (text) setNotice(text);
      return result;
    } catch (rejection) {
      setError(errorText(rejection));
      return undefined;
    } finally {
      setBusyAction(null);
    }
  }, []);

  const signedIn = Boolean(snapshot?.account?.signedIn);
  const wasSignedIn = useRef(signedIn);
  useEffect(() => {
    if (signedIn && !wasSignedIn.current) setStartNotice(null);
    wasSignedIn.current = signedIn;
  }, [signedIn]);
  const providerConnection = useProviderConnection({ snapshot, inShell, setSnapshot, setError, setNotice, setBusyAction });

  // One messages snapshot read at a time; a request made meanwhile shares the running one. The
  // Messages view reads through it too and reports what it read, which updates the count.
  const snapshotRead = useRef<Promise<OmbrelMessagesSnapshot> | null>(null);
  const readMessagesSnapshot = useCallback(() => {
    if (snapshotRead.current) return snapshotRead.current;
    const read = ombrelMessagesCommands.readOmbrelMessagesSnapshot().finally(() => {
      snapshotRead.current = null;
    });
    snapshotRead.current = read;
    return read;
  }, []);
  const countUnread = useCallback((result: { conversations?: { unreadCount?: unknown }[] } | null | undefined) => {
    const conversations = Array.isArray(result?.conversations) ? result.conversations : [];
    setUnreadCount(conversations.reduce((sum, conversation) => sum + (Number(conversation?.unreadCount) || 0), 0));
  }, []);
  const refreshUnread = useCallback(() => readMessagesSnapshot().then(countUnread, () => undefined), [readMessagesSnapshot, countUnread]);

  // Messages, when it is the view signed in to, reads the snapshot itself and reports it.
  const messagesShown = useRef(activeView === "Messages");
  messagesShown.current = activeView === "Messages";
  useEffect(() => {
    if (!signedIn) setUnreadCount(0);
    else if (!messagesShown.current) void refreshUnread();
  }, [signedIn, refreshUnread]);
  // While Messages is shown it reads the snapshot on every update and reports it.
  useCoreEvent("ombrel://messages-updated", () => void refreshUnread(), signedIn && activeView !== "Messages");

  // The dashboard surface is a separate web view drawn over the page; keep it hidden unless it is wanted.
  const overlayOpen = Boolean(error || notice);
  useEffect(() => {
    if (activeView !== "Dashboards" || overlayOpen) systemCommands.hideDashboardWebview().catch(() => undefined);
  }, [activeView, overlayOpen]);

  useEffect(() => {
    if (activeView !== "Messages" || !messageTarget) return;
    let attempts = 0;
    let clicked = false;
    const timer = setInterval(() => {
      attempts += 1;
      if (!clicked) {
        const conversation = document.querySelector<HTMLElement>(`[data-conversation-id="${CSS.escape(messageTarget.conversationId)}"]`);
        if (conversation) {
          conversation.click();
          clicked = true;
        }
      }
      const message = document.querySelector<HTMLElement>(`[data-message-id="${CSS.escape(messageTarget.messageId)}"]`);
      if (message) {
        message.scrollIntoView({ behavior: "smooth", block: "center" });
        message.animate(
          [
            { outlineColor: "rgba(191, 255, 0, 0)", outlineOffset: "8px" },
            { outlineColor: "rgba(191, 255, 0, 0.9)", outlineOffset: "3px" },
            { outlineColor: "rgba(191, 255, 0, 0)", outlineOffset: "8px" },
          ],
          { duration: 1800, easing: "ease-out" },
        );
        setMessageTarget(null);
        clearInterval(timer);
      } else if (attempts >= deepLinkAttempts) {
        clearInterval(timer);
      }
    }, deepLinkIntervalMs);
    return () => clearInterval(timer);
  }, [activeView, messageTarget]);

  const openSourceMessage = useCallback(
    (conversationId: string, messageId: string) => {
      setMessageTarget({ conversationId, messageId });
      window.history.replaceState(null, "", `#messages/${encodeURIComponent(conversationId)}/${encodeURIComponent(messageId)}`);
      switchView("Messages");
      setNotice("Opening the source message from ORVEL Node.");
    },
    [switchView],
  );

  // The Sync page mounts first; after two frames its pairing panel is there to scroll to.
  const openPairing = useCallback(() => {
    switchView("Sync");
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        const panel = document.getElementById("ombrel-agent-pairing");
        panel?.scrollIntoView({ behavior: "smooth", block: "start" });
        panel?.focus();
      }),
    );
  }, [switchView]);

  const oneTapSync = useOneTapSync({ snapshot, setSnapshot, switchView, setNotice });
  const onPairingRevoked = usePairingRevoked({ snapshot, setSnapshot, showNotice: setNotice, showError: setError });

  const updates = useUpdateControl({ ready: !loading && !landing && snapshot !== null, setNotice, setError });
  const updateOverlay = <UpdateOverlay overlay={updates.overlay} />;
  // Start fresh leaves the Sync page's pairing and repair state behind; it mounts afresh next time.
  const forgetSyncState = useCallback(
    () =>
      setMountedViews((views) => {
        if (!views.has("Sync")) return views;
        const next = new Set(views);
        next.delete("Sync");
        return next;
      }),
    [],
  );

  const binding = accountReference(snapshot);
  setShownAccount(binding);
  const revision = snapshot?.account?.authorityRevision ?? 0;
  // A sign-out or a switch of account ends what the page follows of the account before.
  useEffect(() => keepOnlyPlanningSessionsFor(chatStorageKey(binding)), [binding]);
  // Another tab signed out or switched accounts, which the app did for every tab: its
  // conversations are no longer followed here, and the workspace is read again. The planning
  // workspace is drawn afresh only when the account it shows is the one that left: its boxes
  // and dialogs are that account's.
  const [accountsLeft, setAccountsLeft] = useState(0);
  const shownChatKey = useRef(chatStorageKey(binding));
  shownChatKey.current = chatStorageKey(binding);
  useEffect(
    () =>
      whenAnotherTabLeavesAccount((key) => {
        if (key === shownChatKey.current) setAccountsLeft((count) => count + 1);
        if (!started.current || landing) return;
        workspaceCommands.bootstrapWorkspace().then(setSnapshot, () => undefined);
      }),
    [landing],
  );
  const greeting = useMemo(() => greetingFor(new Date()), []);

  // Messages stays mounted behind the other screens: the same element while its props are the
  // same, so a click on the rail does not draw the hidden conversations again.
  const setupAgents = useCallback(() => switchView("Agents"), [switchView]);
  const messagesActive = activeView === "Messages";
  const messagesView = useMemo(
    () => (
      <MessagesDomain
        active={messagesActive}
        snapshot={snapshot ?? undefined}
        onOpenSourceMessage={openSourceMessage}
        readSnapshot={readMessagesSnapshot}
        onSnapshot={countUnread}
        onPairOmbrel={openPairing}
        onSetupAgents={setupAgents}
      />
    ),
    [messagesActive, snapshot, openSourceMessage, readMessagesSnapshot, countUnread, openPairing, setupAgents],
  );

  const landingScreen = <OAuthCallbackLanding error={error} busy={busyAction === "complete-provider-oauth"} />;
  if (loading) return landing ? landingScreen : <StartupScreen />;
  if (repair && !landing) return <RepairScreen status={repair} />;
  if (!snapshot) return landing ? landingScreen : <StartupScreen message={error} />;
  if (landing) return landingScreen;
  if (usersOpen) {
    return (
      <UsersScreen
        error={error}
        notice={notice}
        busyAction={busyAction}
        setBusyAction={setBusyAction}
        setError={setError}
        setNotice={setNotice}
        onBack={() => setUsersOpen(false)}
      />
    );
  }
  if (!signedIn) {
    return (
      <>
        {updateOverlay}
        <SignInScreen
          error={error}
          notice={notice}
          startNotice={startNotice}
          busyAction={busyAction}
          setBusyAction={setBusyAction}
          setError={setError}
          setNotice={setNotice}
          onSnapshot={setSnapshot}
          onOpenUsers={() => {
            setNotice(null);
            setError(null);
            setUsersOpen(true);
          }}
        />
      </>
    );
  }

  const viewProps: ViewProps = {
    snapshot,
    onSnapshot: setSnapshot,
    active: true,
    busyAction,
    runAction,
    switchView,
    showNotice: setNotice,
    showError: setError,
    theme,
  };
  const settingsProps = {
    ...viewProps,
    providerConnection,
    updates,
    onStartedFresh: forgetSyncState,
    shellError: error,
    shellNotice: notice,
    shellNoticeTone: shownNotice?.tone ?? "done",
    dismissError: () => setError(null),
    dismissNotice: () => setNotice(null),
  };
  const title = pageTitle(activeView);
  const leave = () => switchView("Home");

  const keptView = (key: NavigationKey, content: ReactNode) => {
    const isActive = key === activeView;
    return (
      <div key={key} className="kept-view" hidden={!isActive} aria-hidden={!isActive} style={isActive ? { display: "contents" } : undefined}>
        <RouteBoundary route={pageTitle(key).title} onLeave={leave} onRetry={forgetFailedViewLoads} retryKey={appBack}>
          <Suspense fallback={null}>{content}</Suspense>
        </RouteBoundary>
      </div>
    );
  };

  const transientView = (): ReactNode => {
    switch (activeView) {
      case "Home":
        return <HomeView {...viewProps} greeting={greeting} operator={operatorName(snapshot.account)} syncing={oneTapSync.rail.running} onSync={() => void oneTapSync.run()} />;
      case "Projects":
        return <ProjectsView {...viewProps} />;
      case "Activity":
        return <TimelineView snapshot={snapshot} />;
      case "Receipts":
        return <ProofView snapshot={snapshot} />;
      case "Teams":
        return <TeamsDomain active snapshot={snapshot} />;
      case "Skills":
        return <SkillsView capabilities={capabilityTemplates} />;
      case "Settings":
        return <SettingsView {...settingsProps} />;
      case "Pellion": {
        const chatKey = chatStorageKey(binding);
        return <PlanningWorkspace key={`${chatKey}:${accountsLeft}`} storageKey={chatKey} providerReady={pellionReady} onOpenSettings={() => switchView("Settings")} />;
      }
      case "Memory":
        return (
          <>
            <IdentityDocumentsPanel busyAction={busyAction} runAction={runAction} showError={setError} showNotice={setNotice} operator={operatorName(snapshot.account)} />
            <MemoryNodePage onOpenMessage={(ref) => openSourceMessage(ref.conversationId, ref.messageId)} />
          </>
        );
      case "Files":
        return <FilesScreen account={binding} />;
      case "Actions": {
        const scheduleBinding = binding ?? "signed-out";
        return <AutomationsScreen key={`schedules:${scheduleBinding}:${snapshot.account?.authorityRevision ?? 0}`} binding={binding} actions={snapshot.actions} onTalkToQuarn={() => navigate("Messages")} />;
      }
      case "Stack":
        return <SystemsScreen key={`systems:${binding ?? "signed-out"}:${revision}`} snapshot={snapshot} onSnapshot={setSnapshot} onNotice={setNotice} onError={setError} />;
      case "Agents":
        return (
          <RuntimesScreen
            key={`runtimes:${binding ?? "signed-out"}:${revision}`}
            snapshot={snapshot}
            onSnapshot={setSnapshot}
            onNotice={setNotice}
            onError={setError}
            onOpenSettings={() => {
              switchView("Settings");
              setNotice("ORVEL Core provider setup lives in Settings.");
            }}
          />
        );
      case "Messages":
      case "Sync":
      case "Dashboards":
      case "Vault":
      case "Coding":
        return null;
      default:
        return <PendingView viewKey={activeView} />;
    }
  };

  // Every view but Coding shows a floating control in the bottom right corner: the voice orb on Messages, the Pellion head elsewhere.
  const floatingCorner = activeView !== "Coding";
  const hostClass = activeView === "Memory" ? " memory-page-host" : activeView === "Home" ? " home-page-host" : activeView === "Coding" ? " coding-page-host" : activeView === "Messages" ? " messages-page-host" : "";

  return (
    <div className={`app-shell${collapsed ? " nav-collapsed" : ""}`} style={theme.frameStyle as CSSProperties}>
      <Rail
        activeView={activeView}
        collapsed={collapsed}
        unreadCount={unreadCount}
        sync={oneTapSync.rail}
        onSync={oneTapSync.run}
        onNavigate={navigate}
        onToggleCollapsed={() => setCollapsed((value) => !value)}
      />
      {/* The page ends above the floating control's band, so nothing of it lies under the control. */}
      <div ref={attachScroller} tabIndex={-1} className={`workspace-scroller${floatingCorner ? " floating-corner-room" : ""}`}>
      <main className={`workspace${hostClass}`}>
        <header className={`topbar${activeView === "Messages" ? " chat-surface-header" : ""}`}>
          <div className="topbar-titles">
            <p className="breadcrumb" aria-label={`ORVEL OS, ${title.eyebrow}`}>
              <span>ORVEL OS</span>
              <span aria-hidden="true"> / </span>
              <span>{title.eyebrow}</span>
            </p>
            <h1>{title.title}</h1>
          </div>
          <ThemeSwitch theme={theme.theme} onToggle={theme.toggleTheme} />
        </header>
        <MessageStrips
          error={error}
          notice={notice ?? startNotice}
          noticeTone={notice ? shownNotice?.tone : "done"}
          onDismissError={() => setError(null)}
          onDismissNotice={() => (notice ? setNotice(null) : setStartNotice(null))}
        />
        {keptMountedKeys.has(activeView) || activeView === "Coding" ? null : (
          <RouteBoundary route={title.title} onLeave={leave} onRetry={forgetFailedViewLoads} retryKey={appBack}>
            <Suspense fallback={null}>{transientView()}</Suspense>
          </RouteBoundary>
        )}
        {mountedViews.has("Messages")
          ? keptView("Messages", messagesView)
          : null}
        {mountedViews.has("Sync")
          ? keptView(
              "Sync",
              <SyncView active={activeView === "Sync"} snapshot={snapshot} onSnapshot={setSnapshot} switchView={switchView} showNotice={setNotice} showError={setError} onPairingRevoked={onPairingRevoked} />,
            )
          : null}
        {mountedViews.has("Dashboards") ? keptView("Dashboards", <DashboardsView {...viewProps} active={activeView === "Dashboards"} embedHidden={activeView !== "Dashboards" || overlayOpen} />) : null}
        {mountedViews.has("Vault") ? keptView("Vault", <VaultDomain key={`vault:${binding ?? "signed-out"}:${revision}`} active={activeView === "Vault"} snapshot={snapshot} />) : null}
        {codingMounted ? (
          <div className="kept-view" hidden={activeView !== "Coding"} aria-hidden={activeView !== "Coding"} style={activeView === "Coding" ? { display: "contents" } : undefined}>
            <RouteBoundary route="Coding" onLeave={leave} onRetry={forgetFailedViewLoads} retryKey={appBack}>
              <Suspense fallback={<CodingLoading />}>
                <CodingDomain key={`coding:${binding ?? "signed-out"}:${revision}`} active={activeView === "Coding"} machines={snapshot.machines} projects={snapshot.projects} />
              </Suspense>
            </RouteBoundary>
          </div>
        ) : null}
        {activeView === "Messages" ? (
          <RouteBoundary route="Quarn voice" onLeave={leave} onRetry={forgetFailedViewLoads} retryKey={appBack}>
            <Suspense fallback={null}>
              <VoiceOrb
                key={`voice:${binding ?? "signed-out"}`}
                inShell={inShell}
                accountBinding={binding}
                provider={snapshot.provider}
                onOpenMessages={() => switchView("Messages")}
                onOpenVault={() => switchView("Vault")}
                avoidComposer
              />
            </Suspense>
          </RouteBoundary>
        ) : null}
          {floatingCorner && activeView !== "Messages" ? (
          <PellionPresenceHead
            onActivate={() => switchView("Pellion")}
            avoidBottomControls={activeView === "Pellion"}
            accountBinding={binding}
            providerReady={pellionReady}
          />
          ) : null}
      </main>
      </div>
      <DispatchAuthorityHost />
      {updateOverlay}
    </div>
  );
}
