import { memo, useCallback, useEffect, useId, useLayoutEffect, useMemo, useRef, useState, type ClipboardEvent, type DragEvent, type KeyboardEvent } from "react";
import { ArrowUpRight, Bot, FilePlus2, Inbox, MessageSquare, Paperclip, RefreshCw, Send, Smartphone } from "lucide-react";
import { errorText } from "../shell/bridge/commandBridge";
import { useCoreEvent } from "../shell/bridge/useCoreEvent";
import { ombrelMessagesCommands, type OmbrelContactAgent, type OmbrelConversation, type OmbrelConversationDetail, type OmbrelMessage, type OmbrelMessagesSnapshot } from "../shell/commands/ombrelMessagesCommands";
import { ombrelSyncCommands } from "../shell/commands/ombrelSyncCommands";
import { artifactCommands } from "../shell/commands/artifactCommands";
import { importArtifactFile } from "../files/fileImport";
import { SafeMarkdown } from "../shell/kit/SafeMarkdown";
import { blankSendText, sendingText, UnavailableReason, unavailableProps } from "../shell/kit/unavailable";
import { newUuid } from "../shell/primitives/uuid";
import { accountReference, type WorkspaceSnapshot } from "../shell/workspace";
import {
  badgeTone,
  cardArguments,
  cardResult,
  contactSource,
  conversationIsLive,
  conversationPageSize,
  conversationTime,
  dayLabel,
  deliveryMark,
  fingerprint,
  identityLine,
  identityOf,
  isTransfer,
  listTime,
  liveIntervalMs,
  mapMessagesError,
  messageVisibility,
  nextInterval,
  outboundKey,
  outboxEventId,
  outboxMessageId,
  outboxTexts,
  quietIntervalMs,
  roleOf,
  rosterOf,
  rosterPageSize,
  rosterWindow,
  shortId,
  sortConversations,
  statusLabel,
  thinkingLines,
  transferFileLimit,
  transferTextFileName,
  transferTextLimit,
  type ConversationIdentity,
} from "./messagesRules";
import { discoveryBases, probeTransferCapability } from "./transferCapability";
import { mergeEarlierPage, mergeNewestPage, type HeldConversation } from "./conversationPages";
import { ContactPortrait } from "./ContactAvatar";
import { messagesVisualFixture, wantsMessagesVisualFixture } from "../preview/previewMessages";
import { isInShell } from "../shell/bridge/ipc";
import "./MessagesDomain.css";
import { formatDate } from "../shell/primitives/dateFormat";
import { plural } from "../shell/primitives/labels";

// Outside the shell a visual check may ask for the fixed fixture instead of the preview backend.
const messagesApi: Pick<typeof ombrelMessagesCommands, keyof typeof messagesVisualFixture> =
  !isInShell() && wantsMessagesVisualFixture() ? (messagesVisualFixture as unknown as typeof ombrelMessagesCommands) : ombrelMessagesCommands;

const readNewest = (conversationId: string) => messagesApi.readOmbrelMessagesConversation(conversationId, { limit: conversationPageSize });

export interface MessagesDomainProps {
  active: boolean;
  snapshot?: WorkspaceSnapshot;
  // The shell's snapshot read, shared with its own; every snapshot read is reported to onSnapshot.
  readSnapshot?(): Promise<OmbrelMessagesSnapshot>;
  onSnapshot?(snapshot: OmbrelMessagesSnapshot): void;
  onOpenSourceMessage?(conversationId: string, messageId: string): void;
  onPairOmbrel?(): void;
  onSetupAgents?(): void;
}

type Loose = Record<string, unknown>;
type ScreenState = "loading" | "loaded" | "refreshing" | "sending" | "retrying";

interface Transfer {
  messageId: string;
  conversationId: string;
  streamId: string;
  file: File;
  idempotencyKey: string;
  state: "pending" | "sending" | "sent" | "delivered" | "failed";
  error?: string;
}

// The view stays mounted through a sign-out and a sign-in: each account gets one of its own, so
// nothing the first account read or chose (its conversations, the open one, a draft) shows to the
// next, and a read of the first that answers late is not counted for the next.
// Said by Send while the conversation has no stream to carry a message.
const noStreamText = "This conversation cannot take messages yet.";

export function MessagesDomain(props: MessagesDomainProps) {
  const account = accountReference(props.snapshot) ?? "signed-out";
  const shownAccount = useRef(account);
  shownAccount.current = account;
  const { onSnapshot } = props;
  const reportForAccount = useCallback(
    (snapshot: OmbrelMessagesSnapshot) => {
      if (shownAccount.current === account) onSnapshot?.(snapshot);
    },
    [account, onSnapshot],
  );
  return <AccountMessages key={account} {...props} onSnapshot={reportForAccount} />;
}

function AccountMessages({ active, readSnapshot, onSnapshot, onPairOmbrel, onSetupAgents }: MessagesDomainProps) {
  const [snapshot, setSnapshot] = useState<OmbrelMessagesSnapshot | null>(null);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [detail, setDetail] = useState<HeldConversation | null>(null);
  const [loadingEarlier, setLoadingEarlier] = useState(false);
  const [state, setState] = useState<ScreenState>("loading");
  const [error, setError] = useState<string | null>(null);
  const [draft, setDraft] = useState("");
  const [optimistic, setOptimistic] = useState<OmbrelMessage[]>([]);
  const [transfers, setTransfers] = useState<Record<string, Transfer>>({});
  const [dragging, setDragging] = useState(false);
  const [copied, setCopied] = useState<string | null>(null);
  const selectedRef = useRef<string | null>(null);
  selectedRef.current = selectedId;
  const refreshing = useRef(false);
  const refreshAgain = useRef(false);
  const readCounter = useRef(0);
  const lastFingerprint = useRef<string | null>(null);
  const interval = useRef<number | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const composer = useRef<HTMLTextAreaElement>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const detailRef = useRef(detail);
  detailRef.current = detail;
  const listRef = useRef<HTMLDivElement>(null);
  const followBottom = useRef(true);
  // The distance from the bottom to keep while earlier messages are put above.
  const keepFromBottom = useRef<number | null>(null);
  const loadingEarlierRef = useRef(false);
  // Outside the shell a visual check reads its fixed snapshot, not the shell's.
  const readSnapshotRef = useRef(readSnapshot);
  readSnapshotRef.current = readSnapshot;
  const readMessagesSnapshot = useCallback(() => (readSnapshotRef.current && messagesApi === ombrelMessagesCommands ? readSnapshotRef.current() : messagesApi.readOmbrelMessagesSnapshot()), []);

  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list || keepFromBottom.current === null) return;
    list.scrollTop = list.scrollHeight - keepFromBottom.current;
    keepFromBottom.current = null;
  }, [detail]);

  // The view follows the newest message while the reader is near the bottom and selecting nothing.
  useEffect(() => {
    const list = listRef.current;
    if (!list || !followBottom.current) return;
    const selection = window.getSelection();
    if (selection && !selection.isCollapsed && list.contains(selection.anchorNode)) return;
    list.scrollTop = list.scrollHeight;
  }, [detail, optimistic, transfers]);

  // The newest page merges into what is held, so only new or changed rows are drawn again.
  const applyDetail = useCallback((next: OmbrelConversationDetail) => {
    setDetail((held) => mergeNewestPage(held, next));
    const held = new Set((next.messages ?? []).map((message) => message.messageId));
    setOptimistic((items) => (items.some((message) => held.has(message.messageId)) ? items.filter((message) => !held.has(message.messageId)) : items));
    setTransfers((items) => (Object.keys(items).some((id) => held.has(id)) ? Object.fromEntries(Object.entries(items).filter(([id]) => !held.has(id))) : items));
  }, []);

  const readConversation = useCallback(
    async (conversationId: string) => {
      const counter = ++readCounter.current;
      const next = await readNewest(conversationId);
      if (counter === readCounter.current && selectedRef.current === conversationId) applyDetail(next);
      return next;
    },
    [applyDetail],
  );

  const loadEarlier = useCallback(async () => {
    const held = detailRef.current;
    const conversationId = selectedRef.current;
    const before = held?.messages[0]?.messageId;
    if (!held?.hasEarlier || !conversationId || !before || loadingEarlierRef.current) return;
    loadingEarlierRef.current = true;
    setLoadingEarlier(true);
    try {
      const page = await messagesApi.readOmbrelMessagesConversation(conversationId, { before, limit: conversationPageSize });
      if (selectedRef.current !== conversationId) return;
      const list = listRef.current;
      keepFromBottom.current = list ? list.scrollHeight - list.scrollTop : null;
      setDetail((current) => {
        const merged = mergeEarlierPage(current, page, before);
        // Nothing is put above what is shown: there is no place to keep.
        if (merged === current) keepFromBottom.current = null;
        return merged;
      });
    } catch (rejection) {
      setError(mapMessagesError(errorText(rejection)));
    } finally {
      loadingEarlierRef.current = false;
      setLoadingEarlier(false);
    }
  }, []);

  // One refresh at a time; those asked for meanwhile become one more after it, so a burst of
  // updates costs two reads and the last of them is never lost. Reports whether anything changed.
  const refreshRef = useRef<(quiet: boolean) => Promise<boolean>>(async () => false);
  const refresh = useCallback(
    async (quiet: boolean): Promise<boolean> => {
      if (refreshing.current) {
        refreshAgain.current = true;
        return false;
      }
      refreshing.current = true;
      if (!quiet) setState(selectedRef.current ? "refreshing" : "loading");
      setError(null);
      try {
        const selected = selectedRef.current;
        const counter = ++readCounter.current;
        const [next, current] = await Promise.all([readMessagesSnapshot(), selected ? readNewest(selected) : Promise.resolve(null)]);
        setSnapshot(next);
        onSnapshot?.(next);
        const listed = sortConversations(next.conversations ?? []);
        const keep = selected && listed.some((conversation) => conversation.conversationId === selected) ? selected : (listed[0]?.conversationId ?? null);
        let shown = keep === selected ? current : null;
        if (keep !== selected) {
          selectedRef.current = keep;
          setSelectedId(keep);
        }
        if (keep && keep !== selected) shown = await readNewest(keep);
        if (counter === readCounter.current || keep !== selected) {
          if (shown) applyDetail(shown);
          else if (!keep) setDetail(null);
        }
        const print = fingerprint(next, shown ?? detailRef.current);
        const changed = lastFingerprint.current !== null && lastFingerprint.current !== print;
        lastFingerprint.current = print;
        return changed;
      } catch (rejection) {
        setError(mapMessagesError(errorText(rejection)));
        return false;
      } finally {
        refreshing.current = false;
        setState("loaded");
        if (refreshAgain.current) {
          refreshAgain.current = false;
          void refreshRef.current(true);
        }
      }
    },
    [applyDetail, onSnapshot, readMessagesSnapshot],
  );
  refreshRef.current = refresh;

  const live = conversationIsLive(detail);
  const baseInterval = live ? liveIntervalMs : quietIntervalMs;
  const baseRef = useRef(baseInterval);
  baseRef.current = baseInterval;

  const schedule = useCallback(() => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    if (!active || document.visibilityState !== "visible" || !document.hasFocus()) return;
    const wait = interval.current ?? baseRef.current;
    timer.current = setTimeout(async () => {
      timer.current = null;
      const changed = await refresh(true);
      interval.current = nextInterval(wait, baseRef.current, changed);
      schedule();
    }, wait);
  }, [active, refresh]);

  const restart = useCallback(() => {
    interval.current = null;
    schedule();
  }, [schedule]);

  useEffect(() => {
    if (!active) return;
    void refresh(snapshot !== null);
    restart();
    const onChange = () => restart();
    document.addEventListener("visibilitychange", onChange);
    window.addEventListener("focus", onChange);
    window.addEventListener("blur", onChange);
    return () => {
      document.removeEventListener("visibilitychange", onChange);
      window.removeEventListener("focus", onChange);
      window.removeEventListener("blur", onChange);
      if (timer.current) clearTimeout(timer.current);
      timer.current = null;
    };
    // Becoming active again runs one quiet refresh; snapshot is read only for that choice.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [active]);

  useCoreEvent(
    "ombrel://messages-updated",
    () => {
      void refresh(true);
      restart();
    },
    active,
  );

  const conversations = useMemo(() => sortConversations(snapshot?.conversations ?? []), [snapshot]);
  const contacts = useMemo(() => snapshot?.contactsAgents ?? [], [snapshot]);
  // Who each conversation is with, worked out once per snapshot rather than per row and per roster.
  const identities = useMemo(() => new Map(conversations.map((conversation) => [conversation.conversationId, identityOf(conversation, contacts)])), [conversations, contacts]);
  const rosters = useMemo(() => {
    const localTeam: OmbrelConversation[] = [];
    const synced: OmbrelConversation[] = [];
    for (const conversation of conversations) {
      if (isTransfer(conversation)) continue;
      const identity = identities.get(conversation.conversationId);
      (!identity || rosterOf(identity) === "synced" ? synced : localTeam).push(conversation);
    }
    return { localTeam, synced };
  }, [conversations, identities]);
  const selected = conversations.find((conversation) => conversation.conversationId === selectedId) ?? null;
  const transfer = conversations.find((conversation) => isTransfer(conversation)) ?? null;
  const inTransfer = isTransfer(selected);

  const select = (conversationId: string) => {
    setSelectedId(conversationId);
    selectedRef.current = conversationId;
    setDraft("");
    setError(null);
    setDragging(false);
    followBottom.current = true;
    readConversation(conversationId).catch((rejection) => setError(mapMessagesError(errorText(rejection))));
    restart();
  };
  // The rows hold one select for good, so a new render of the screen does not draw them again.
  const selectRef = useRef(select);
  selectRef.current = select;
  const onSelectRow = useCallback((conversationId: string) => selectRef.current(conversationId), []);

  const nextSequence = () => Math.max(0, ...(detail?.messages ?? []).map((message) => message.streamSequence ?? 0), ...optimistic.map((message) => message.streamSequence ?? 0)) + 1;

  const sendWhyId = useId();
  const sendUnavailable = !selected?.streamId ? noStreamText : state === "sending" ? sendingText : !draft.trim() ? blankSendText : null;

  const sendText = async () => {
    const text = draft.trim();
    if (!selected?.streamId || !text || state === "sending") return;
    if (inTransfer && draft.length > transferTextLimit) {
      setDraft("");
      startTransfers([new File([draft], transferTextFileName(), { type: "text/plain" })]);
      return;
    }
    const optimisticId = `optimistic.${newUuid()}`;
    const message: OmbrelMessage = { messageId: optimisticId, conversationId: selected.conversationId, role: "user", text, format: "markdown", status: "pending", streamSequence: nextSequence(), occurredAt: new Date().toISOString() };
    setOptimistic((items) => [...items, message]);
    setDraft("");
    setState("sending");
    try {
      const result = await messagesApi.queueOmbrelMessagesOutbound({ conversationId: selected.conversationId, streamId: selected.streamId, text, idempotencyKey: outboundKey(), format: "markdown" });
      const storedId = String((result?.event as Loose | undefined)?.payload ? (((result.event as Loose).payload as Loose).data as Loose | undefined)?.messageId ?? optimisticId : optimisticId);
      setOptimistic((items) => items.map((item) => (item.messageId === optimisticId ? { ...item, messageId: storedId } : item)));
      try {
        await readConversation(selected.conversationId);
      } catch {
        setError("Your message is queued, but its delivery status couldn’t refresh.");
      }
    } catch {
      setOptimistic((items) => items.map((item) => (item.messageId === optimisticId ? { ...item, status: "failed" } : item)));
      setError("Your message couldn’t be sent. Please try again.");
    } finally {
      setState("loaded");
      composer.current?.focus();
    }
  };

  const failTransfer = (item: Transfer, message: string) => {
    setTransfers((items) => ({ ...items, [item.messageId]: { ...item, state: "failed", error: message } }));
    setOptimistic((items) => items.map((entry) => (entry.messageId === item.messageId ? { ...entry, status: "failed", metadata: { ...(entry.metadata as Loose), transferState: "failed", transferError: message } } : entry)));
  };

  // Stores the file as an artifact and queues the message that carries it; the same message id
  // and idempotency key on every attempt, so a retry never sends the file twice.
  const sendTransfer = async (item: Transfer) => {
    const { record } = await importArtifactFile(item.file, artifactCommands, undefined, {
      kind: "attachment",
      syncWithActiveAccount: true,
      tags: ["transfer"],
      sourceKind: "transfer",
      sourceMessageIds: [item.messageId],
    });
    if (!record.blobId || !record.ownerAccountRef) throw new Error("This file could not be prepared for secure transfer.");
    const result = await messagesApi.queueOmbrelMessagesOutbound({
      conversationId: item.conversationId,
      streamId: item.streamId,
      text: `Shared ${item.file.name}`,
      idempotencyKey: item.idempotencyKey,
      format: "plain",
      messageId: item.messageId,
      attachmentIds: [record.artifactId],
    });
    const status = String(result?.status ?? "").toLowerCase();
    const state: Transfer["state"] = ["delivered", "acknowledged", "read"].includes(status) ? "delivered" : status === "sent" ? "sent" : "pending";
    setTransfers((items) => ({ ...items, [item.messageId]: { ...item, state, error: undefined } }));
  };

  const runTransfers = async (items: Transfer[]) => {
    if (!items.length) return;
    setTransfers((current) => ({ ...current, ...Object.fromEntries(items.map((item) => [item.messageId, { ...item, state: "sending" as const, error: undefined }])) }));
    try {
      const pairing = await ombrelSyncCommands.readOmbrelPairingSession();
      if ((await probeTransferCapability(discoveryBases(pairing))) === "missing") throw new Error("Your desktop needs an update to send files.");
    } catch (rejection) {
      const message = errorText(rejection) || "This file couldn’t be sent. Please try again.";
      for (const item of items) failTransfer(item, message);
      return;
    }
    for (const item of items) {
      try {
        await sendTransfer(item);
      } catch (rejection) {
        failTransfer(item, errorText(rejection) || "This file couldn’t be sent. Please try again.");
      }
    }
    try {
      await readConversation(items[0].conversationId);
    } catch {
      setError("Your transfer is queued, but its delivery status couldn’t refresh.");
    }
  };

  const startTransfers = (files: File[]) => {
    if (!selected || !inTransfer) return;
    if (!selected.streamId) {
      setError("File transfer isn’t available for this conversation yet.");
      return;
    }
    if (files.length > transferFileLimit) {
      setError("Choose no more than 20 files at a time.");
      return;
    }
    const created = files.map((file): [Transfer, OmbrelMessage] => {
      const hex = newUuid().replace(/-/g, "");
      const messageId = `message.orvel.transfer.${hex}`;
      const transferItem: Transfer = { messageId, conversationId: selected.conversationId, streamId: selected.streamId!, file, idempotencyKey: outboundKey(), state: "pending" };
      const message: OmbrelMessage = {
        messageId,
        conversationId: selected.conversationId,
        role: "user",
        text: `Shared ${file.name}`,
        format: "plain",
        status: "pending",
        attachmentIds: [`attachment.optimistic.${hex}`],
        metadata: { transferState: "pending", transferFileName: file.name, optimistic: true, attachment: { attachmentId: `attachment.optimistic.${hex}`, fileName: file.name, mediaType: file.type || "application/octet-stream", size: file.size } },
        streamSequence: nextSequence(),
        occurredAt: new Date().toISOString(),
      };
      return [transferItem, message];
    });
    setOptimistic((items) => [...items, ...created.map(([, message]) => message)]);
    setTransfers((items) => ({ ...items, ...Object.fromEntries(created.map(([item]) => [item.messageId, item])) }));
    void runTransfers(created.map(([item]) => item));
  };

  const onPaste = (event: ClipboardEvent<HTMLTextAreaElement>) => {
    if (!inTransfer) return;
    const files = Array.from(event.clipboardData.files ?? []);
    if (files.length) {
      event.preventDefault();
      startTransfers(files);
      return;
    }
    const pasted = event.clipboardData.getData("text/plain");
    const target = event.currentTarget;
    const result = draft.slice(0, target.selectionStart) + pasted + draft.slice(target.selectionEnd);
    if (result.length > transferTextLimit) {
      event.preventDefault();
      setDraft("");
      startTransfers([new File([result], transferTextFileName(), { type: "text/plain" })]);
    }
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      void sendText();
    }
  };

  const retryOutbox = async (eventId: string) => {
    if (!selected) return;
    setState("retrying");
    try {
      await messagesApi.retryOmbrelMessagesOutbox(eventId);
      await readConversation(selected.conversationId);
    } catch (rejection) {
      setError(mapMessagesError(errorText(rejection)));
    } finally {
      setState("loaded");
    }
  };

  const copy = async (message: OmbrelMessage) => {
    try {
      await navigator.clipboard.writeText(message.text ?? "");
      setCopied(message.messageId);
      setTimeout(() => setCopied((current) => (current === message.messageId ? null : current)), 1600);
    } catch {
      setError("Copy is not available in this desktop session.");
    }
  };

  const onDrop = (event: DragEvent<HTMLElement>) => {
    if (!inTransfer) return;
    event.preventDefault();
    setDragging(false);
    startTransfers(Array.from(event.dataTransfer.files ?? []));
  };

  const identity = useMemo(() => (selected ? identityOf(selected, contacts, detail?.messages ?? []) : null), [selected, contacts, detail?.messages]);
  const selectedConversation = selected?.conversationId;
  const shownMessages = useMemo(() => {
    if (!selectedConversation || !detail) return [];
    const visible = messageVisibility(detail);
    return [...detail.messages.filter(visible), ...optimistic.filter((message) => message.conversationId === selectedConversation)];
  }, [selectedConversation, detail, optimistic]);
  const shownById = useMemo(() => new Map(shownMessages.map((message) => [message.messageId, message])), [shownMessages]);
  const heldParts = useRef(new Map<string, RowParts>());
  const rowParts = useMemo(() => (heldParts.current = groupRowParts(detail, heldParts.current)), [detail]);
  const now = new Date();
  const days = shownMessages.map((message) => dayLabel(message.occurredAt, now));
  const latest = useRef({ copy, retryOutbox, runTransfers, setError });
  latest.current = { copy, retryOutbox, runTransfers, setError };
  const rowActions = useMemo<RowActions>(
    () => ({
      copy: (message) => void latest.current.copy(message),
      retryOutbox: (eventId) => void latest.current.retryOutbox(eventId),
      retryTransfer: (transfer) => void latest.current.runTransfers([transfer]),
      staleTransfer: () => latest.current.setError("This transfer can’t be retried after the app has restarted. Add the file again."),
    }),
    [],
  );

  if (!snapshot) {
    if (state === "loading" && !error) {
      return (
        <div className="messages-screen messages-skeleton" aria-busy="true" aria-label="Loading messages">
          <div className="messages-sidebar">
            {[0, 1, 2, 3].map((index) => (
              <div key={index} className="skeleton-row" />
            ))}
          </div>
          <div className="messages-conversation">
            <div className="skeleton-bubble" />
            <div className="skeleton-bubble right" />
          </div>
        </div>
      );
    }
    return (
      <div className="messages-screen messages-unavailable">
        <div className="messages-empty">
          <Inbox size={28} aria-hidden="true" />
          <strong>Messages are unavailable</strong>
          <p>{error ?? "Messages couldn’t be loaded."}</p>
          <button type="button" className="primary-button" onClick={() => void refresh(false)}>
            Try again
          </button>
        </div>
      </div>
    );
  }

  const { localTeam, synced } = rosters;

  return (
    <div className="messages-screen" data-state={state}>
      <aside className="messages-sidebar" aria-label="Conversations">
        <div className="messages-sidebar-head">
          <span className="messages-eyebrow">Ombrel continuity</span>
          <h2>Messages</h2>
          <span className="messages-muted">{plural(conversations.length, "conversation", "conversations")}</span>
          <div className="messages-actions">
            <button type="button" className="ghost-button" disabled={state === "refreshing"} onClick={() => void refresh(false).then(() => restart())}>
              <RefreshCw size={14} aria-hidden="true" /> {state === "refreshing" ? "Refreshing" : "Refresh"}
            </button>
            <button type="button" className="ghost-button" disabled={!transfer} onClick={() => transfer && select(transfer.conversationId)}>
              <Smartphone size={14} aria-hidden="true" /> Open Transfer
            </button>
          </div>
        </div>
        {transfer ? (
          <button type="button" className={`conversation-row pinned${transfer.conversationId === selectedId ? " active" : ""}`} data-conversation-id={transfer.conversationId} onClick={() => select(transfer.conversationId)}>
            <span className="messages-eyebrow">Pinned</span>
            <strong>Transfer</strong>
            <span className="messages-muted">Your phone and this desktop</span>
            <span className="conversation-preview">{transfer.lastMessageText || "No messages yet"}</span>
          </button>
        ) : null}
        <span className="messages-eyebrow">Agent rosters</span>
        {localTeam.length === 0 && synced.length === 0 ? (
          <div className="messages-empty small">
            <Bot size={20} aria-hidden="true" />
            <strong>No agents to message yet</strong>
            <p>Add a local runtime or pair Ombrel to bring an agent into Messages.</p>
            <div className="messages-actions">
              <button type="button" className="ghost-button" onClick={onSetupAgents}>
                Set up agents
              </button>
              <button type="button" className="ghost-button" onClick={onPairOmbrel}>
                Pair Ombrel
              </button>
            </div>
          </div>
        ) : (
          <>
            <Roster label="Local team" conversations={localTeam} identities={identities} selectedId={selectedId} onSelect={onSelectRow} empty={["No local agents", "Add local runtime", onSetupAgents]} />
            <Roster label="Synced from mobile" conversations={synced} identities={identities} selectedId={selectedId} onSelect={onSelectRow} empty={["No synced mobile agents", "Pair Ombrel", onPairOmbrel]} />
          </>
        )}
        <div className="agent-directory">
          <span className="messages-eyebrow">Agent directory</span>
          <span className="messages-muted">{contacts.length} available to Messages</span>
          {contacts.length ? (
            <ul>
              {contacts.map((contact) => (
                <li key={contact.entityId}>
                  <ContactPortrait contact={contact} name={contact.displayName} role={roleOf(contact)} size={30} editable />
                  <strong>{contact.displayName}</strong>
                  <span className="messages-muted">
                    {roleOf(contact)} · {contactSource(contact)}
                  </span>
                </li>
              ))}
            </ul>
          ) : (
            <p className="messages-muted">No agent records yet</p>
          )}
        </div>
      </aside>
      <section
        className="messages-conversation"
        aria-label="Conversation"
        onDragOver={(event) => {
          if (!inTransfer) return;
          event.preventDefault();
          setDragging(true);
        }}
        onDragLeave={() => setDragging(false)}
        onDrop={onDrop}
      >
        {selected && identity ? (
          <header className="conversation-head">
            {inTransfer ? (
              <span className="avatar" aria-hidden="true">
                <Smartphone size={16} />
              </span>
            ) : (
              <ContactPortrait contact={identity.contact} name={identity.name} role={identity.role} size={40} />
            )}
            <div>
              <h2>{identity.name}</h2>
              <span className="messages-muted">{identity.role}</span>
              <span className="messages-muted conversation-state">{inTransfer ? "Private transfer conversation" : identityLine(identity, selected.status)}</span>
            </div>
            {live ? <span className="status-pill working">Live updates</span> : null}
            <details className="conversation-diagnostics">
              <summary>Diagnostics</summary>
              <dl>
                <dt>Conversation</dt>
                <dd>{shortId(selected.conversationId)}</dd>
                <dt>Stream</dt>
                <dd>{selected.streamId ? shortId(selected.streamId) : "Unavailable"}</dd>
                <dt>Agent</dt>
                <dd>{identity.contact?.agentId ? shortId(identity.contact.agentId) : "Unavailable"}</dd>
                <dt>Runtime</dt>
                <dd>{identity.contact?.runtimeId ? shortId(identity.contact.runtimeId) : "Unavailable"}</dd>
              </dl>
            </details>
          </header>
        ) : null}
        {error ? (
          <div className="messages-error" role="alert">
            <span>{error}</span>
            <button type="button" className="ghost-button" onClick={() => void refresh(false)}>
              Try again
            </button>
          </div>
        ) : null}
        {dragging ? (
          <div className="drop-overlay">
            <strong>Drop files into Transfer</strong>
            <p>They’ll stay pending here until the phone can receive them.</p>
          </div>
        ) : null}
        <div
          className="message-list"
          role="log"
          aria-live="polite"
          ref={listRef}
          onScroll={(event) => {
            const list = event.currentTarget;
            followBottom.current = list.scrollHeight - list.scrollTop - list.clientHeight <= 72;
          }}
        >
          {selected && detail && shownMessages.length === 0 ? (
            <div className="messages-empty">
              <MessageSquare size={24} aria-hidden="true" />
              {(detail.messages ?? []).length > 0 ? (
                <strong>Nothing to show yet</strong>
              ) : selected.lastMessageText ? (
                <strong>Message history unavailable</strong>
              ) : (
                <>
                  <strong>No messages yet</strong>
                  <p>{inTransfer ? "Paste text or add a file to send it between your phone and this desktop." : "Start the conversation when you’re ready."}</p>
                </>
              )}
            </div>
          ) : null}
          {!selected ? (
            <div className="messages-empty">
              <MessageSquare size={24} aria-hidden="true" />
              <strong>No conversation selected</strong>
            </div>
          ) : null}
          {detail?.hasEarlier && selected ? (
            <div className="earlier-messages">
              <button type="button" className="ghost-button" disabled={loadingEarlier} onClick={() => void loadEarlier()}>
                {loadingEarlier ? "Loading earlier messages…" : "Show earlier messages"}
              </button>
            </div>
          ) : null}
          {shownMessages.map((message, index) => {
            const previous = shownMessages[index - 1];
            const day = days[index];
            const author = message.role === "user" ? "You" : identity?.name ?? "Agent";
            const previousAuthor = previous ? (previous.role === "user" ? "You" : identity?.name) : null;
            const replied = message.replyToMessageId ? shownById.get(message.replyToMessageId) : undefined;
            return (
              <MessageRow
                key={message.messageId}
                message={message}
                divider={!previous || days[index - 1] !== day ? day : null}
                author={previousAuthor !== author ? author : null}
                replyAuthor={replied ? (replied.role === "user" ? "You" : identity?.name ?? "Agent") : null}
                replyText={replied ? (replied.text ?? "").slice(0, 140) : null}
                parts={rowParts.get(message.messageId) ?? noParts}
                transfer={transfers[message.messageId]}
                copied={copied === message.messageId}
                actions={rowActions}
              />
            );
          })}
          {selected && detail ? <Unattached detail={detail} /> : null}
        </div>
        {selected ? (
          <div className="composer">
            {inTransfer ? (
              <>
                <input ref={fileInput} type="file" multiple hidden aria-label="Files to transfer" onChange={(event) => {
                  startTransfers(Array.from(event.target.files ?? []));
                  event.target.value = "";
                }} />
                <button type="button" className="ghost-button" disabled={!selected.streamId} onClick={() => fileInput.current?.click()}>
                  <FilePlus2 size={15} aria-hidden="true" /> Add files
                </button>
              </>
            ) : null}
            <textarea
              ref={composer}
              value={draft}
              rows={1}
              placeholder={inTransfer ? "Paste text or write a message…" : "Write a message…"}
              disabled={!selected.streamId || state === "sending"}
              aria-label="Message"
              onChange={(event) => setDraft(event.target.value)}
              onKeyDown={onKeyDown}
              onPaste={onPaste}
              style={{ height: `${Math.min(120, Math.max(42, 22 * Math.max(1, draft.split("\n").length) + 20))}px` }}
            />
            <button type="button" className="primary-button" aria-label="Send" {...unavailableProps(sendUnavailable, sendWhyId)} onClick={() => void sendText()}>
              <Send size={15} aria-hidden="true" />
            </button>
            <UnavailableReason id={sendWhyId} reason={sendUnavailable} />
          </div>
        ) : null}
      </section>
    </div>
  );
}

interface RowParts {
  attachments: Loose[];
  shared: Loose[];
  cards: Loose[];
  thinking: Loose[];
  outbox: Loose[];
}

const messageTimeFormat: Intl.DateTimeFormatOptions = { hour: "numeric", minute: "2-digit" };

const noParts: RowParts = { attachments: [], shared: [], cards: [], thinking: [], outbox: [] };

interface RowActions {
  copy(message: OmbrelMessage): void;
  retryOutbox(eventId: string): void;
  retryTransfer(transfer: Transfer): void;
  staleTransfer(): void;
}

// What each message carries, grouped once per conversation read. A message whose records did
// not change keeps the arrays it had, so its row is not drawn again.
function groupRowParts(detail: HeldConversation | null, previous: Map<string, RowParts>): Map<string, RowParts> {
  const groups = new Map<string, RowParts>();
  if (!detail) return groups;
  const partsOf = (id: string) => {
    let parts = groups.get(id);
    if (!parts) groups.set(id, (parts = { attachments: [], shared: [], cards: [], thinking: [], outbox: [] }));
    return parts;
  };
  const byAttachment = new Map<string, number>();
  (detail.attachments ?? []).forEach((attachment, index) => byAttachment.set(String(attachment.attachmentId), index));
  const attachmentIndexes = new Map<string, Set<number>>();
  const addAttachment = (id: string, index: number | undefined) => {
    if (index === undefined) return;
    let indexes = attachmentIndexes.get(id);
    if (!indexes) attachmentIndexes.set(id, (indexes = new Set()));
    indexes.add(index);
  };
  (detail.attachments ?? []).forEach((attachment, index) => attachment.messageId && addAttachment(String(attachment.messageId), index));
  for (const message of detail.messages) for (const id of message.attachmentIds ?? []) addAttachment(message.messageId, byAttachment.get(id));
  for (const [id, indexes] of attachmentIndexes) partsOf(id).attachments = [...indexes].sort((a, b) => a - b).map((index) => detail.attachments[index]);
  for (const block of detail.richBlocks ?? []) if (block.messageId) partsOf(String(block.messageId)).shared.push(block);
  for (const card of detail.toolCards ?? []) if (card.messageId) partsOf(String(card.messageId)).cards.push(card);
  for (const card of detail.activeThinkingCards ?? []) if (card.messageId) partsOf(String(card.messageId)).thinking.push(card);
  for (const item of detail.outbox ?? []) {
    const id = outboxMessageId(item);
    if (id) partsOf(id).outbox.push(item);
  }
  const same = (a: Loose[], b: Loose[]) => a.length === b.length && a.every((item, index) => item === b[index]);
  for (const [id, parts] of groups) {
    const before = previous.get(id);
    if (!before) continue;
    const kept = {
      attachments: same(before.attachments, parts.attachments) ? before.attachments : parts.attachments,
      shared: same(before.shared, parts.shared) ? before.shared : parts.shared,
      cards: same(before.cards, parts.cards) ? before.cards : parts.cards,
      thinking: same(before.thinking, parts.thinking) ? before.thinking : parts.thinking,
      outbox: same(before.outbox, parts.outbox) ? before.outbox : parts.outbox,
    };
    const unchanged = (Object.keys(kept) as (keyof RowParts)[]).every((key) => kept[key] === before[key]);
    groups.set(id, unchanged ? before : kept);
  }
  return groups;
}

interface MessageRowProps {
  message: OmbrelMessage;
  divider: string | null;
  author: string | null;
  replyAuthor: string | null;
  replyText: string | null;
  parts: RowParts;
  transfer: Transfer | undefined;
  copied: boolean;
  actions: RowActions;
}

// One message: drawn again only when one of its own props changed.
const MessageRow = memo(function MessageRow({ message, divider, author, replyAuthor, replyText, parts, transfer: transferItem, copied, actions }: MessageRowProps) {
  const own = message.role === "user";
  return (
    <div>
      {divider ? <div className="day-divider">{divider}</div> : null}
      <article className={`message${own ? " own" : ""}`} data-message-id={message.messageId} data-status={message.status}>
        {author !== null ? <span className="message-author">{author}</span> : null}
        {message.replyToMessageId ? <ReplyPreview author={replyAuthor} text={replyText} /> : null}
        {message.text ? <SafeMarkdown content={message.text} /> : message.status === "pending" ? <p>Sending…</p> : null}
        {parts.attachments.map((attachment, attachmentIndex) => (
          <div key={String(attachment.attachmentId ?? attachmentIndex)} className="attachment-row">
            <Paperclip size={14} aria-hidden="true" />
            <strong>{String(attachment.fileName || attachment.title || "Attachment")}</strong>
            <span className="messages-muted">{[attachment.mediaType, statusLabel(attachment.status)].filter(Boolean).join(" · ")}</span>
          </div>
        ))}
        {parts.shared.map((block, blockIndex) => (
          <div key={String(block.cardId ?? blockIndex)} className="shared-response">
            <strong>Shared response</strong>
            {typeof block.body === "string" && block.body.trim() ? <SafeMarkdown content={block.body} /> : <p className="messages-muted">This response has no preview.</p>}
          </div>
        ))}
        {parts.cards.map((card, cardIndex) => (
          <div key={String(card.cardId ?? cardIndex)} className="tool-card">
            <strong>{String(card.toolName ?? card.title ?? "Tool activity")}</strong>
            <span className="messages-muted">{statusLabel(card.toolState) || "Updated"}</span>
            {card.redacted || card.isRedacted ? (
              <p>Detail withheld by the agent.</p>
            ) : (
              <>
                {cardArguments(card) ? <p><em>Arguments</em> {cardArguments(card)}</p> : null}
                <p><em>Result</em> {cardResult(card)}</p>
              </>
            )}
          </div>
        ))}
        {parts.thinking.map((card, cardIndex) => {
          const lines = thinkingLines(card);
          const progress = typeof card.progress === "number" ? Math.max(0, Math.min(100, card.progress)) : null;
          return (
            <div key={String(card.cardId ?? cardIndex)} className="thinking-card">
              <strong>Active Thinking</strong>
              <span className="messages-muted">{statusLabel(card.thinkingState) || "Thinking"}</span>
              {lines.length ? lines.map((line, lineIndex) => <p key={lineIndex}>{line}</p>) : <p>No progress detail came across from Ombrel.</p>}
              {progress !== null ? <progress max={100} value={progress} /> : null}
            </div>
          );
        })}
        {parts.outbox.map((item) => {
          const texts = outboxTexts(item);
          return (
            <div key={outboxEventId(item) || String(item.receiptId)} className="outbox-row">
              <strong>{texts.title}</strong> <span className="messages-muted">{texts.detail}</span>
              {texts.retry && outboxEventId(item) ? (
                <button type="button" className="link-button" onClick={() => actions.retryOutbox(outboxEventId(item))}>
                  Retry
                </button>
              ) : null}
            </div>
          );
        })}
        {!transferItem && storedTransferFailed(message) ? (
          <div className="outbox-row transfer-row" data-transfer-state="failed">
            <Paperclip size={14} aria-hidden="true" />
            <strong>Couldn’t send</strong> <span className="messages-muted">{String((message.metadata as Loose).transferError ?? "")}</span>
            <button type="button" className="link-button" onClick={actions.staleTransfer}>
              Retry
            </button>
          </div>
        ) : null}
        {transferItem ? (
          <div className="outbox-row transfer-row" data-transfer-state={transferItem.state}>
            <Paperclip size={14} aria-hidden="true" />
            {transferItem.state === "failed" ? (
              <>
                <strong>Couldn’t send</strong> <span className="messages-muted">{transferItem.error}</span>
                <button type="button" className="link-button" onClick={() => actions.retryTransfer(transferItem)}>
                  Retry
                </button>
              </>
            ) : transferItem.state === "sent" ? (
              <>
                <strong>Sent</strong> <span className="messages-muted">Waiting for phone acknowledgement</span>
              </>
            ) : transferItem.state === "sending" ? (
              <>
                <strong>Sending</strong> <span className="messages-muted">Preparing and verifying the file</span>
              </>
            ) : (
              <>
                <strong>Pending</strong> <span className="messages-muted">Saved on this desktop</span>
              </>
            )}
          </div>
        ) : null}
        <footer className="message-footer">
          <time>{message.occurredAt ? formatDate(message.occurredAt, messageTimeFormat) : ""}</time>
          {own ? <span className="delivery-mark" aria-label="Delivery">{deliveryMark(message.status)}</span> : null}
          <button type="button" className="link-button" onClick={() => actions.copy(message)}>
            {copied ? "Copied" : "Copy"}
          </button>
          <span className="messages-muted" title={message.messageId}>
            {[shortId(message.messageId), message.senderAgentId ? shortId(message.senderAgentId) : null, message.streamSequence !== undefined ? `#${message.streamSequence}` : null].filter(Boolean).join(" · ")}
          </span>
        </footer>
      </article>
    </div>
  );
});

// A transfer that failed in an earlier run of the app: its file is gone with that run's memory.
function storedTransferFailed(message: OmbrelMessage): boolean {
  const metadata = (message.metadata ?? {}) as Loose;
  return String(metadata.transferState ?? "").toLowerCase() === "failed" || (Boolean(metadata.transferState) && message.status === "failed");
}

// Activity the conversation holds that no shown message carries.
function Unattached({ detail }: { detail: OmbrelConversationDetail }) {
  const messageIds = new Set((detail.messages ?? []).map((message) => message.messageId));
  const cards = [...(detail.toolCards ?? []), ...(detail.activeThinkingCards ?? [])].filter((card) => !card.messageId);
  const outbox = (detail.outbox ?? []).filter((item) => !messageIds.has(outboxMessageId(item)));
  const referenced = new Set((detail.toolCards ?? []).map((card) => String(card.receiptId ?? "")));
  const receipts = (detail.receipts ?? []).filter((receipt) => !referenced.has(receipt.receiptId));
  if (!cards.length && !outbox.length && !receipts.length) return null;
  return (
    <div className="unattached-activity">
      {cards.length ? (
        <section>
          <span className="messages-eyebrow">Agent activity</span>
          {cards.map((card, index) => (
            <div key={String(card.cardId ?? index)} className="tool-card">
              <strong>{String(card.toolName ?? card.title ?? (card.thinkingState ? "Active Thinking" : "Tool activity"))}</strong>
              <span className="messages-muted">{statusLabel(card.toolState ?? card.thinkingState) || "Updated"}</span>
            </div>
          ))}
        </section>
      ) : null}
      {outbox.length ? (
        <section>
          <span className="messages-eyebrow">Pending delivery</span>
          {outbox.map((item, index) => {
            const texts = outboxTexts(item);
            return (
              <div key={outboxEventId(item) || index} className="outbox-row">
                <strong>{texts.title}</strong> <span className="messages-muted">{texts.detail}</span>
              </div>
            );
          })}
        </section>
      ) : null}
      {receipts.length ? (
        <section>
          <span className="messages-eyebrow">Activity confirmations</span>
          {receipts.map((receipt) => (
            <div key={receipt.receiptId} className="outbox-row">
              <strong>{receipt.summary || "Activity complete"}</strong> <span className="messages-muted">{receipt.redacted ? "Proof protected" : statusLabel(receipt.status) || "Complete"}</span>
            </div>
          ))}
        </section>
      ) : null}
    </div>
  );
}

function ReplyPreview({ author, text }: { author: string | null; text: string | null }) {
  return (
    <blockquote className="reply-preview">
      {author !== null ? (
        <>
          <strong>{author}</strong> <span>{text}</span>
        </>
      ) : (
        "Original message"
      )}
    </blockquote>
  );
}

// One conversation in a roster, from plain values only: a refresh that leaves them as they were
// does not draw the row again, and its time is formatted once per change.
const ConversationRow = memo(function ConversationRow({ conversationId, name, role, at, preview, status, activeState, unread, active, onSelect }: {
  conversationId: string;
  name: string;
  role: string;
  at: string;
  preview: string;
  status: string;
  activeState: string;
  unread: number;
  active: boolean;
  onSelect(id: string): void;
}) {
  return (
    <button type="button" className={`conversation-row${active ? " active" : ""}`} data-conversation-id={conversationId} onClick={() => onSelect(conversationId)}>
      <span className="conversation-row-top">
        <strong>{name}</strong>
        <time>{listTime(at)}</time>
      </span>
      <span className="messages-muted">{role || "Conversation"}</span>
      <span className="conversation-preview">{preview || "No messages yet"}</span>
      <span className="conversation-row-top">
        {status ? <span className={`status-pill ${badgeTone(status)}`}>{statusLabel(status)}</span> : <span />}
        {activeState ? <span className="messages-muted">{statusLabel(activeState)}</span> : null}
        {unread ? <span className="unread">{unread} unread</span> : null}
      </span>
    </button>
  );
});

function Roster({
  label,
  conversations,
  identities,
  selectedId,
  onSelect,
  empty,
}: {
  label: string;
  conversations: OmbrelConversation[];
  identities: Map<string, ConversationIdentity>;
  selectedId: string | null;
  onSelect(id: string): void;
  empty: [string, string, (() => void) | undefined];
}) {
  // A roster of a thousand conversations draws a page of them; more come as the end nears the
  // view, or on "Show more" from the pointer or the keyboard.
  const [shown, setShown] = useState(rosterPageSize);
  const { rows, beyond, remaining } = rosterWindow(conversations, shown, selectedId);
  const hasMore = remaining > 0;
  const more = useRef<HTMLButtonElement>(null);
  const firstAdded = useRef<number | null>(null);
  // The rows drawn before the button as the user sees them: a page the observer asked for and not
  // yet drawn is the one a focus on the button goes on to, not a second page after it.
  const drawn = useRef(shown);
  const showMore = useCallback(() => {
    // Focus on "Show more", by Tab or a click, goes on to the first added row, so Tab walks every
    // conversation in order.
    const before = drawn.current;
    if (document.activeElement === more.current) firstAdded.current = before;
    setShown((count) => (count > before ? count : count + rosterPageSize));
  }, []);
  const list = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    drawn.current = shown;
    const at = firstAdded.current;
    firstAdded.current = null;
    if (at !== null) list.current?.querySelectorAll<HTMLElement>(":scope > .conversation-row")[at]?.focus();
  }, [shown]);
  useEffect(() => {
    const button = more.current;
    if (!button || typeof IntersectionObserver === "undefined") return;
    const observer = new IntersectionObserver((entries) => entries.some((entry) => entry.isIntersecting) && showMore(), { root: button.closest(".messages-sidebar"), rootMargin: "0px 0px 600px 0px" });
    observer.observe(button);
    return () => observer.disconnect();
  }, [showMore, hasMore, shown]);
  const row = (conversation: OmbrelConversation) => {
    const identity = identities.get(conversation.conversationId);
    return (
      <ConversationRow
        key={conversation.conversationId}
        conversationId={conversation.conversationId}
        name={identity?.name ?? ""}
        role={identity?.role ?? ""}
        at={conversationTime(conversation)}
        preview={conversation.lastMessageText ?? ""}
        status={conversation.status ?? ""}
        activeState={identity?.activeState ?? ""}
        unread={conversation.unreadCount ?? 0}
        active={conversation.conversationId === selectedId}
        onSelect={onSelect}
      />
    );
  };
  return (
    <div className="roster" ref={list}>
      <span className="messages-muted">{label}</span>
      {conversations.length ? (
        <>
          {rows.map(row)}
          {hasMore ? (
            <button ref={more} type="button" className="ghost-button roster-more" onClick={showMore} onFocus={showMore}>
              Show more <span className="messages-muted">{remaining} more</span>
            </button>
          ) : null}
          {beyond ? row(beyond) : null}
        </>
      ) : (
        <div className="roster-empty">
          <span>{empty[0]}</span>
          <button type="button" className="link-button" onClick={empty[2]}>
            {empty[1]} <ArrowUpRight size={12} aria-hidden="true" />
          </button>
        </div>
      )}
    </div>
  );
}
