import { forwardRef, useCallback, useEffect, useImperativeHandle, useMemo, useRef, useState, type ClipboardEvent, type DragEvent, type KeyboardEvent } from "react";
import { newUuid } from "../shell/primitives/uuid";
import { useMenuButton } from "../shell/primitives/focusReturn";
import { Loader2, Paperclip, SendHorizontal, Square, X } from "lucide-react";
import type { CodingConversationHandle, CodingConversationProps } from "./conversationContract";
import { inNextTask } from "../shell/primitives/nextTask";
import type { PellionEvent, TranscriptPage } from "../pellion/transport";
import type { PellionAttachment, PellionQueuedTurn } from "../shell/commands/pellionCommands";
import { pellionCommands } from "../shell/commands/pellionCommands";
import { open as openDialog } from "../shell/bridge/shellDialog";
import { useShellSession } from "../shell/bridge/shellSession";
import { takeUsersAction } from "../shell/bridge/usersAction";
import { ensureDispatchAcknowledged } from "../pellion/dispatchAuthority";
import { isCommandLineRuntime, pellionRuntimeLabel } from "../pellion/presence/runtimeCatalogue";
import { PellionCodingReactor } from "../pellion/presence/PellionReactor";
import { TranscriptView } from "./conversation/TranscriptView";
import { AttachmentChip, ChoicePanel, Greeting, QueuedTray } from "./conversation/ComposerParts";
import {
  errorText,
  isAttachment,
  isWorking,
  maxTrayAttachments,
  mergeEvents,
  mergeTray,
  modelLabel,
  modelSwitchRefusal,
  pastedPaths,
  pickerEntries,
  presenceHud,
  RowFolder,
  steerQueuedNotice,
  submitNotice,
  uploadFiles,
  withoutSent,
} from "./conversation/transcriptModel";
import "./conversation/conversation.css";

const composerMaxHeightPx = 150;

function asPage(value: unknown): TranscriptPage {
  const page = (value ?? {}) as Partial<TranscriptPage>;
  return {
    events: Array.isArray(page.events) ? page.events : [],
    hasEarlier: Boolean(page.hasEarlier),
    activeContextStartSeq: typeof page.activeContextStartSeq === "number" ? page.activeContextStartSeq : null,
  };
}

// The seq the subscription follows on from: the newest of the page, 0 for none.
function newestSeq(events: readonly PellionEvent[]): number {
  let newest = 0;
  for (const event of events) if (typeof event?.seq === "number" && Number.isFinite(event.seq) && event.seq > newest) newest = event.seq;
  return newest;
}

export const attachWaitingText = "Not attached yet: ORVEL OS is not running. The file is attached once it is back.";

function asAttachments(value: unknown): PellionAttachment[] {
  return Array.isArray(value) ? value.filter(isAttachment) : [];
}

function resultStatus(value: unknown): string {
  return value && typeof value === "object" && typeof (value as { status?: unknown }).status === "string" ? (value as { status: string }).status : "";
}

export const CodingConversation = forwardRef<CodingConversationHandle, CodingConversationProps>(function CodingConversation(props, ref) {
  const { transport, session, status, active, inShell } = props;
  const sessionId = session?.id ?? null;
  // Callbacks from the frame change identity on each render; effects read the latest through this.
  const latest = useRef(props);
  latest.current = props;
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const [events, setEvents] = useState<PellionEvent[]>([]);
  const [hasEarlier, setHasEarlier] = useState(false);
  const [contextStart, setContextStart] = useState<number | null>(null);
  const [loadingEarlier, setLoadingEarlier] = useState(false);
  const [openRows, setOpenRows] = useState<ReadonlySet<number>>(new Set());
  const [queued, setQueued] = useState<PellionQueuedTurn[]>([]);
  const [editing, setEditing] = useState<{ requestId: string; text: string } | null>(null);
  const [actingId, setActingId] = useState<string | null>(null);
  const [draft, setDraft] = useState(() => props.initialDraft ?? "");
  const draftRef = useRef(draft);
  draftRef.current = draft;
  const [tray, setTray] = useState<PellionAttachment[]>([]);
  // Ahead of the next drawing when a file just staged is to go with a Send that waited for it.
  const trayRef = useRef(tray);
  trayRef.current = tray;
  // An attachment made while the app is away waits for it: the tray says so beside the spinner.
  const { away } = useShellSession();
  const [pendingPlanId, setPendingPlanId] = useState<string | null>(null);
  const [choiceOpen, setChoiceOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [preparing, setPreparing] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const [pendingModelId, setPendingModelId] = useState<string | undefined>(undefined);
  const [refusal, setRefusal] = useState<string | null>(null);
  // Why the last Send failed, said in the conversation itself: the frame's one error line is taken
  // by whatever fails next (a file given after it, refused behind it), and a Send that may or may
  // not have been made must stay said until the user has seen it.
  const [sendFailure, setSendFailure] = useState<string | null>(null);
  const [pinSignal, setPinSignal] = useState(0);
  const pendingRequestId = useRef<string | null>(null);
  const fieldRef = useRef<HTMLTextAreaElement>(null);
  const fileInputRef = useRef<HTMLInputElement>(null);
  const attachRef = useRef<HTMLDivElement>(null);
  const attachButtonRef = useRef<HTMLButtonElement>(null);
  const pageLoading = useRef(false);

  // A batch folds only its own events and hands back the rows it did not change, so only those that did are
  // drawn again, however long the thread read back.
  const folder = useRef<RowFolder | null>(null);
  folder.current ??= new RowFolder();
  const rows = useMemo(() => folder.current!.fold(events), [events]);
  const eventsRef = useRef(events);
  eventsRef.current = events;
  const working = useMemo(() => isWorking(events, session?.status), [events, session?.status]);
  const online = status.online;

  useEffect(() => {
    latest.current.onWorkingChange(working);
  }, [working]);

  // First page, then the subscription from its newest event: asked from the start, the poll's first
  // answer brought the page's events again and drew every row anew. The subscription's turn_done
  // moves the context boundary.
  useEffect(() => {
    if (!active || !sessionId) return;
    let current = true;
    let stop = () => {};
    const follow = (afterSeq: number) => {
      if (!current) return;
      stop = transport.subscribe(sessionId, afterSeq, (batch) => {
        if (!current || !Array.isArray(batch) || batch.length === 0) return;
        setEvents((held) => mergeEvents(held, batch, true));
        if (batch.some((event) => event.kind === "turn_done")) {
          transport
            .loadTranscriptPage(sessionId)
            .then((value) => {
              if (current) setContextStart(asPage(value).activeContextStartSeq);
            })
            .catch(() => undefined);
        }
      });
    };
    // Asked in the task after the one that showed the screen, so the click's task is only its drawing.
    const cancelStart = inNextTask(() =>
      transport
        .loadTranscriptPage(sessionId)
        .then((value) => {
          if (!current) return;
          const page = asPage(value);
          setEvents((held) => mergeEvents(held, page.events, false));
          setHasEarlier(page.hasEarlier);
          setContextStart(page.activeContextStartSeq);
          follow(newestSeq(page.events));
        })
        .catch((error) => {
          if (!current) return;
          latest.current.onError(errorText(error));
          follow(0);
        }),
    );
    return () => {
      current = false;
      cancelStart();
      stop();
    };
  }, [active, sessionId, transport]);

  const reloadQueued = useCallback(async () => {
    if (!sessionId) return;
    try {
      const list = await transport.listQueuedTurns(sessionId);
      if (live.current) setQueued(Array.isArray(list) ? (list as PellionQueuedTurn[]) : []);
    } catch (error) {
      if (live.current) latest.current.onError(errorText(error));
    }
  }, [sessionId, transport]);

  useEffect(() => {
    if (active && sessionId) return inNextTask(() => void reloadQueued());
  }, [active, sessionId, session?.queuedCount, reloadQueued]);

  const loadEarlier = useCallback(async () => {
    const first = eventsRef.current[0]?.seq;
    if (!sessionId || first === undefined || pageLoading.current) return false;
    pageLoading.current = true;
    setLoadingEarlier(true);
    try {
      const page = asPage(await transport.loadTranscriptPage(sessionId, first));
      if (!live.current) return false;
      setEvents((held) => mergeEvents(held, page.events, false));
      setHasEarlier(page.hasEarlier);
      return page.events.some((event) => event.seq < first);
    } catch (error) {
      if (live.current) latest.current.onError(errorText(error));
      return false;
    } finally {
      pageLoading.current = false;
      if (live.current) setLoadingEarlier(false);
    }
  }, [sessionId, transport]);

  const preview = useCallback((path: string) => transport.attachmentPreview(path), [transport]);

  const toggleRow = useCallback((seq: number) => {
    setOpenRows((open) => {
      const next = new Set(open);
      if (next.has(seq)) next.delete(seq);
      else next.add(seq);
      return next;
    });
  }, []);

  const focusComposer = useCallback(() => {
    fieldRef.current?.focus();
  }, []);

  useImperativeHandle(
    ref,
    () => ({
      focusComposer,
      draft: () => draftRef.current,
      startWorkOrder(plan) {
        setDraft(plan.body);
        setPendingPlanId(plan.id);
        pendingRequestId.current = null;
        requestAnimationFrame(focusComposer);
      },
    }),
    [focusComposer],
  );

  // Grow the field with its content up to its cap.
  useEffect(() => {
    const field = fieldRef.current;
    if (!field) return;
    field.style.height = "auto";
    field.style.height = `${Math.min(field.scrollHeight, composerMaxHeightPx)}px`;
  }, [draft]);

  const changeDraft = (value: string) => {
    pendingRequestId.current = null;
    setDraft(value);
  };

  const changeTray = (update: (tray: PellionAttachment[]) => PellionAttachment[]) => {
    pendingRequestId.current = null;
    setTray(update);
  };

  // The picker's refusal (the browser shell has no native file dialog) is stale once a paste or drop attaches.
  const pickFailure = useRef<string | null>(null);
  const addAttachments = (added: PellionAttachment[]) => {
    if (!added.length) return;
    trayRef.current = mergeTray(trayRef.current, added);
    changeTray((held) => mergeTray(held, added));
    if (pickFailure.current !== null) {
      pickFailure.current = null;
      latest.current.onError(null);
    }
  };

  const refreshAfter = async () => {
    try {
      await latest.current.onRefresh();
    } catch {
      // The frame reports its own refresh failures.
    }
  };

  // What the user does in the box reaches the app in the order it was done, whatever each awaits
  // before its call is made (the dispatch acknowledgement's read, a file being read, the app away):
  // a Send waits for the files given before it and takes them with its message; a file given after
  // a Send is staged once that message's call is made, and waits in the box for the next one; a
  // model chosen after a Send is switched to once that message's call is made.
  const boxLine = useRef({ last: Promise.resolve(), waiting: 0 });
  const takeBoxTurn = () => {
    const line = boxLine.current;
    const before = line.waiting > 0 ? line.last : null;
    let release = () => {};
    line.last = new Promise<void>((resolve) => (release = resolve));
    line.waiting += 1;
    let released = false;
    const done = () => {
      if (released) return;
      released = true;
      line.waiting -= 1;
      release();
    };
    return { before, done };
  };

  // Counted, so a file still waiting its turn keeps the spinner when another is done.
  const preparingCount = useRef(0);
  const startPreparing = () => {
    preparingCount.current += 1;
    setPreparing(true);
  };
  const endPreparing = () => {
    preparingCount.current -= 1;
    if (live.current) setPreparing(preparingCount.current > 0);
  };

  const submit = async (chosen?: "queue" | "steer") => {
    const sentDraft = draft;
    const text = draft.trim();
    if ((!text && tray.length === 0) || !online || busy || props.creatingSession) return;
    if (working && !chosen) {
      setChoiceOpen(true);
      return;
    }
    const disposition = chosen ?? "queue";
    if (!session) {
      latest.current.onOpenNewSession();
      return;
    }
    const planId = pendingPlanId;
    latest.current.onError(null);
    setSendFailure(null);
    latest.current.onNotice(null);
    setBusy(true);
    setPinSignal((count) => count + 1);
    const turn = takeBoxTurn();
    // The Send is the user's where they pressed it: what they do after it comes after it, however
    // long the reads and earlier files before its call take.
    const action = takeUsersAction();
    try {
      if (turn.before) await turn.before;
      if (!live.current) return;
      const sentTray = trayRef.current;
      const requestId = pendingRequestId.current ?? newUuid();
      pendingRequestId.current = requestId;
      if (inShell && isCommandLineRuntime(session.runtime)) {
        const acknowledged = await ensureDispatchAcknowledged([
          { runtimeKind: `pellion:${session.runtime}`, runtimeLabel: pellionRuntimeLabel(session.runtime), hostLabel: "This computer", sshHost: null },
        ]);
        if (!acknowledged) return;
      }
      const sending = planId
        ? pellionCommands.submitWorkOrder(session.id, text, requestId, { action })
        : transport.submitTurn(session.id, text, sentTray, disposition, requestId, { action });
      turn.done();
      const result = await sending;
      if (!live.current) return;
      pendingRequestId.current = null;
      setChoiceOpen(false);
      setDraft((current) => (current === sentDraft ? "" : current));
      setTray((current) => withoutSent(current, sentTray));
      if (planId) setPendingPlanId(null);
      const notice = submitNotice(resultStatus(result), text, sentTray);
      if (notice) latest.current.onNotice(notice);
      await refreshAfter();
      await reloadQueued();
    } catch (error) {
      if (live.current) setSendFailure(errorText(error));
    } finally {
      turn.done();
      if (live.current) setBusy(false);
    }
  };

  const stop = async () => {
    if (!sessionId) return;
    try {
      await transport.interrupt(sessionId);
    } catch (error) {
      latest.current.onError(errorText(error));
    }
    await refreshAfter();
  };

  const prepare = async (paths: string[]) => {
    if (paths.length === 0) return;
    startPreparing();
    const turn = takeBoxTurn();
    try {
      if (turn.before) await turn.before;
      const prepared = asAttachments(await transport.prepareAttachments(paths));
      if (live.current) addAttachments(prepared);
    } catch (error) {
      if (live.current) latest.current.onError(errorText(error));
    } finally {
      turn.done();
      endPreparing();
    }
  };

  const upload = async (files: File[]) => {
    if (files.length === 0) return;
    startPreparing();
    const turn = takeBoxTurn();
    try {
      if (turn.before) await turn.before;
      const staged = await uploadFiles(files, (chunk) => transport.stageAttachmentChunk(chunk));
      if (live.current) addAttachments(staged);
    } catch (error) {
      if (live.current) latest.current.onError(errorText(error));
    } finally {
      turn.done();
      endPreparing();
    }
  };

  const closeMenu = useCallback(() => setMenuOpen(false), []);
  const chooseFromMenu = useMenuButton({ open: menuOpen, onClose: closeMenu, button: attachButtonRef, area: attachRef });

  const pick = async (folders: boolean) => {
    if (!inShell) {
      if (folders) latest.current.onNotice("Folder attachments use the installed ORVEL OS desktop app.");
      else fileInputRef.current?.click();
      return;
    }
    try {
      const chosen = await openDialog({
        title: folders ? "Attach folders to P.E.L.L.I.O.N." : "Attach files to P.E.L.L.I.O.N.",
        directory: folders,
        multiple: true,
      });
      const paths = chosen === null ? [] : Array.isArray(chosen) ? chosen : [chosen];
      await prepare(paths);
    } catch (error) {
      pickFailure.current = errorText(error);
      latest.current.onError(pickFailure.current);
    }
  };

  const onPaste = (event: ClipboardEvent<HTMLTextAreaElement>) => {
    const files = Array.from(event.clipboardData?.files ?? []);
    if (files.length) {
      event.preventDefault();
      void upload(files);
      return;
    }
    const paths = pastedPaths(event.clipboardData?.getData("text/plain") ?? "");
    if (paths) {
      event.preventDefault();
      void prepare(paths);
    }
  };

  const onDrop = (event: DragEvent<HTMLDivElement>) => {
    const files = Array.from(event.dataTransfer?.files ?? []);
    if (!files.length) return;
    event.preventDefault();
    void upload(files);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      void submit();
    }
  };

  const selectModel = async (modelId: string) => {
    const activeModelId = session?.modelId ?? status.activeModelId;
    if (modelId === activeModelId) return;
    setPendingModelId(modelId);
    setRefusal(null);
    // A message sent before the switch keeps the model it was sent under.
    const turn = takeBoxTurn();
    try {
      if (turn.before) await turn.before;
      const switching = transport.setModel(modelId, sessionId ?? undefined);
      turn.done();
      await switching;
    } catch (error) {
      if (live.current) setRefusal(modelSwitchRefusal(modelLabel(modelId, props.models), error));
    } finally {
      turn.done();
      if (live.current) setPendingModelId(undefined);
      await refreshAfter();
    }
  };

  const queueAction = async (turn: PellionQueuedTurn, action: () => Promise<string | null>) => {
    if (!sessionId || actingId) return;
    setActingId(turn.requestId);
    try {
      const notice = await action();
      if (!live.current) return;
      if (notice) latest.current.onNotice(notice);
      await reloadQueued();
      await refreshAfter();
    } catch (error) {
      if (live.current) latest.current.onError(errorText(error));
    } finally {
      if (live.current) setActingId(null);
    }
  };

  const saveEdit = () => {
    const current = editing;
    const turn = current && queued.find((item) => item.requestId === current.requestId);
    if (!current || !turn || !sessionId) return;
    void queueAction(turn, async () => {
      await transport.updateQueuedTurn(sessionId, turn.requestId, current.text);
      setEditing(null);
      return "Queued instruction updated.";
    });
  };

  const steerQueued = (turn: PellionQueuedTurn) => {
    if (!sessionId || busy) return;
    void queueAction(turn, async () => steerQueuedNotice(resultStatus(await transport.steerQueuedTurn(sessionId, turn.requestId))));
  };

  const deleteQueued = (turn: PellionQueuedTurn) => {
    if (!sessionId) return;
    void queueAction(turn, async () => {
      await transport.deleteQueuedTurn(sessionId, turn.requestId);
      setEditing((held) => (held?.requestId === turn.requestId ? null : held));
      return "Queued instruction removed.";
    });
  };

  const showStop = Boolean(session) && (working || (session?.status === "resting" && (session.backgroundJobCount ?? 0) > 0));
  const canSend = online && !busy && (draft.trim().length > 0 || tray.length > 0);
  const activeModelId = session?.modelId ?? status.activeModelId;

  return (
    <section className="coding-conversation" aria-label="Conversation">
      <TranscriptView
        rows={rows}
        activeContextStartSeq={contextStart}
        hasEarlier={hasEarlier}
        loadingEarlier={loadingEarlier}
        onLoadEarlier={loadEarlier}
        openRows={openRows}
        onToggleRow={toggleRow}
        models={props.models}
        pinSignal={pinSignal}
        empty={
          <Greeting
            hasSession={Boolean(session)}
            onChooseProject={() => latest.current.onOpenNewSession()}
            onPrompt={(prompt) => {
              changeDraft(prompt);
              requestAnimationFrame(focusComposer);
            }}
          />
        }
      />
      <QueuedTray
        queued={queued}
        busy={busy}
        actingId={actingId}
        editing={editing}
        onEdit={(turn) => setEditing({ requestId: turn.requestId, text: turn.text })}
        onEditText={(text) => setEditing((held) => (held ? { ...held, text } : held))}
        onSave={saveEdit}
        onCancel={() => setEditing(null)}
        onSteer={steerQueued}
        onDelete={deleteQueued}
      />
      {choiceOpen ? <ChoicePanel onQueue={() => void submit("queue")} onSteer={() => void submit("steer")} onKeepEditing={() => setChoiceOpen(false)} /> : null}
      {sendFailure ? (
        <div className="conv-refusal" role="alert">
          <span>{sendFailure}</span>
          <button type="button" className="conv-icon-button" aria-label="Dismiss" onClick={() => setSendFailure(null)}>
            <X size={14} aria-hidden />
          </button>
        </div>
      ) : null}
      {refusal ? (
        <div className="conv-refusal" role="alert">
          <span>{refusal}</span>
          <button type="button" className="conv-button" onClick={() => latest.current.onOpenRuntimes()}>
            Runtimes
          </button>
          <button type="button" className="conv-icon-button" aria-label="Dismiss" onClick={() => setRefusal(null)}>
            <X size={14} aria-hidden />
          </button>
        </div>
      ) : null}
      <div className="conv-composer" onDragOver={(event) => event.preventDefault()} onDrop={onDrop}>
        {tray.length ? (
          <div className="conv-tray">
            {tray.map((attachment) => (
              <AttachmentChip
                key={attachment.path}
                attachment={attachment}
                preview={preview}
                onRemove={() => changeTray((held) => held.filter((item) => item.path !== attachment.path))}
              />
            ))}
          </div>
        ) : null}
        {preparing && away ? (
          <p className="conv-attach-waiting" role="status">
            {attachWaitingText}
          </p>
        ) : null}
        {/* Stop and the model switch have a row of their own above the field, so the field keeps the row's width. */}
        <div className="conv-presence">
          {showStop ? (
            <button type="button" className="conv-button stop" onClick={() => void stop()}>
              <Square size={12} aria-hidden />
              {working ? "Stop" : "Stop jobs"}
            </button>
          ) : null}
          <PellionCodingReactor
            hud={presenceHud(status, pendingModelId ?? status.pendingModelId, working)}
            online={online}
            models={pickerEntries(status, props.hosts)}
            activeModelId={activeModelId}
            pendingModelId={pendingModelId ?? session?.pendingModelId ?? status.pendingModelId}
            usage={props.usage}
            onSelectModel={(id) => void selectModel(id)}
          />
        </div>
        <div className="conv-composer-row">
          <div className="conv-attach" ref={attachRef}>
            <button
              ref={attachButtonRef}
              type="button"
              className="conv-icon-button"
              aria-label="Attach"
              aria-expanded={menuOpen}
              disabled={!online || tray.length >= maxTrayAttachments}
              // Busy rather than disabled while attachments are prepared: a disabled button drops the
              // focus the menu's choice just gave back to it.
              aria-disabled={preparing || undefined}
              aria-busy={preparing || undefined}
              onClick={() => {
                if (!preparing) setMenuOpen((open) => !open);
              }}
            >
              {preparing ? <Loader2 size={16} className="conv-spin" aria-hidden /> : <Paperclip size={16} aria-hidden />}
            </button>
            {menuOpen ? (
              <div className="conv-attach-menu" role="menu">
                <button type="button" role="menuitem" onClick={chooseFromMenu(() => void pick(false))}>
                  Files
                </button>
                <button type="button" role="menuitem" onClick={chooseFromMenu(() => void pick(true))}>
                  Folders
                </button>
                <span className="conv-attach-note">Or paste / drop files and paths</span>
              </div>
            ) : null}
            <input
              ref={fileInputRef}
              type="file"
              multiple
              hidden
              onChange={(event) => {
                const files = Array.from(event.target.files ?? []);
                event.target.value = "";
                void upload(files);
              }}
            />
          </div>
          <textarea
            ref={fieldRef}
            className="conv-field"
            rows={1}
            aria-label="Instruction"
            placeholder={online ? "say hi" : "Pellion is offline."}
            disabled={!online || busy}
            value={draft}
            onChange={(event) => changeDraft(event.target.value)}
            onKeyDown={onKeyDown}
            onPaste={onPaste}
          />
          <button type="button" className="conv-send" aria-label="Send to Pellion" title="Send to Pellion" disabled={!canSend} onClick={() => void submit()}>
            <SendHorizontal size={16} aria-hidden />
          </button>
        </div>
      </div>
    </section>
  );
});
