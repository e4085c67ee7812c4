import "./planning.css";
import { memo, useCallback, useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { flushSync } from "react-dom";
import { ArrowUp, FileText, ShieldCheck, Square } from "lucide-react";
import { errorText } from "../../shell/bridge/commandBridge";
import { useShellSession } from "../../shell/bridge/shellSession";
import { SafeMarkdown } from "../../shell/kit/SafeMarkdown";
import { blankSendText, sendingText, UnavailableReason, unavailableProps } from "../../shell/kit/unavailable";
import type { PellionConversationBrain } from "./conversationBrain";
import { cutOffLine, heldText, notWholeReason, type ChatMessage } from "./chatMessage";
import { conversationLines, conversationStateOf, type ConversationState } from "./conversationState";
import { sameMessage } from "./chatStore";
import { acknowledgeThisComputerForPlanning, isLocalConsentRefusal } from "./localConsent";

// The brain's messages as React state: the publications of one frame are drawn once, at its
// start, so a stream of pieces costs the page a render and a layout a frame, however many come,
// and a slow page, drawing fewer frames, draws more of them at once.
export function useBrainMessages(brain: PellionConversationBrain): ChatMessage[] {
  const [messages, setMessages] = useState<ChatMessage[]>(() => brain.snapshot());
  useEffect(() => {
    if (typeof requestAnimationFrame !== "function") return brain.subscribe(setMessages);
    let latest: ChatMessage[] | null = null;
    let frame = 0;
    const draw = () => {
      frame = 0;
      const next = latest;
      latest = null;
      if (next) flushSync(() => setMessages(next));
    };
    const unsubscribe = brain.subscribe((published) => {
      latest = published;
      frame ||= requestAnimationFrame(draw);
    });
    return () => {
      unsubscribe();
      if (frame) cancelAnimationFrame(frame);
    };
  }, [brain]);
  return messages;
}

export interface SaveAsPlanOffer {
  enabled: boolean;
  onSave(message: ChatMessage): void;
  // Why saving is not offered here, when it is not.
  unavailableTitle?: string;
}

// Beside the refusal of a turn that needs this computer acknowledged: the dispatch-authority sheet in
// place, and the turn asked again once the acknowledgement is stored.
function ConsentOffer({ message, onAcknowledged }: { message: ChatMessage; onAcknowledged(message: ChatMessage): void }) {
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );
  const open = () => {
    if (busy) return;
    setBusy(true);
    setFailure(null);
    acknowledgeThisComputerForPlanning().then(
      (acknowledged) => {
        if (!mounted.current) return;
        setBusy(false);
        if (acknowledged) onAcknowledged(message);
      },
      (rejection) => {
        if (!mounted.current) return;
        setBusy(false);
        setFailure(errorText(rejection));
      },
    );
  };
  return (
    <div className="pellion-consent-offer">
      <button type="button" className="ghost-button pellion-consent-button" disabled={busy} onClick={open}>
        <ShieldCheck size={14} aria-hidden="true" />
        Read and acknowledge this computer
      </button>
      {failure ? (
        <p className="pellion-consent-failure" role="alert">
          {failure}
        </p>
      ) : null}
    </div>
  );
}

interface MessageRowProps {
  message: ChatMessage;
  // The newest message: only there is the consent offer shown.
  last: boolean;
  saveEnabled: boolean;
  saveUnavailableTitle: string;
  onSave(message: ChatMessage): void;
  onAcknowledged?(message: ChatMessage): void;
}

// The brain publishes copies, so a row compares what it shows: a streamed piece redraws its own message only.
function sameRow(a: MessageRowProps, b: MessageRowProps): boolean {
  return (
    sameMessage(a.message, b.message) &&
    a.last === b.last &&
    a.saveEnabled === b.saveEnabled &&
    a.saveUnavailableTitle === b.saveUnavailableTitle &&
    a.onSave === b.onSave &&
    a.onAcknowledged === b.onAcknowledged
  );
}

const MessageRow = memo(function MessageRow({ message, last, saveEnabled, saveUnavailableTitle, onSave, onAcknowledged }: MessageRowProps) {
  // The row's lines are the conversation's state as this reply alone makes it.
  const lines = conversationLines(conversationStateOf([message], useShellSession()));
  const held = lines.heldLine;
  return (
    <article className={`pellion-message pellion-message-${message.role}${message.pending ? " pending" : ""}`}>
      <header>
        <span>{message.role === "user" ? "You" : "Pellion"}</span>
        {message.pending && !held ? <span className="pellion-message-thinking">Thinking…</span> : null}
      </header>
      {message.role === "assistant" ? (
        held ? (
          <p className="pellion-message-placeholder" role="status">
            {held}
          </p>
        ) : message.pending && !message.text ? (
          <p className="pellion-message-placeholder">Thinking…</p>
        ) : (
          <SafeMarkdown content={message.text} />
        )
      ) : (
        <p className="pellion-message-text">{message.text}</p>
      )}
      {message.cutOff ? <p className="pellion-message-cut-off">{cutOffLine(message)}</p> : null}
      {lines.stalledLine ? (
        <p className="pellion-message-stalled" role="status">
          {lines.stalledLine}
        </p>
      ) : null}
      {onAcknowledged && last && isLocalConsentRefusal(message) ? (
        <ConsentOffer message={message} onAcknowledged={onAcknowledged} />
      ) : message.role === "assistant" && !message.pending && notWholeReason(message) === null ? (
        <button
          type="button"
          className="ghost-button pellion-save-plan"
          disabled={!saveEnabled}
          title={saveEnabled ? "Save this response to Plans" : saveUnavailableTitle}
          onClick={() => onSave(message)}
        >
          <FileText size={14} aria-hidden="true" />
          Save as plan
        </button>
      ) : null}
    </article>
  );
}, sameRow);

// Callbacks that keep their identity while calling the latest given, so the rows they go to stay memoised.
function useSteadyCallback<A extends unknown[]>(callback: (...args: A) => void): (...args: A) => void {
  const latest = useRef(callback);
  latest.current = callback;
  return useCallback((...args: A) => latest.current(...args), []);
}

export function MessageStream({
  messages,
  saveAsPlan,
  empty,
  onAcknowledged,
}: {
  messages: ChatMessage[];
  saveAsPlan: SaveAsPlanOffer;
  empty?: boolean;
  // Given, a refusal for want of this computer's acknowledgement offers the sheet beside it.
  onAcknowledged?(message: ChatMessage): void;
}) {
  const stream = useRef<HTMLDivElement>(null);
  // The view follows the messages as they grow: told of each new size after the frame's own
  // layout, the scroll reads a height already known, so no piece lays the stream out again.
  const lastId = messages.at(-1)?.id;
  useEffect(() => {
    const scroller = stream.current;
    if (!scroller) return;
    const toBottom = () => {
      scroller.scrollTop = scroller.scrollHeight;
    };
    if (typeof ResizeObserver === "undefined") {
      const frame = requestAnimationFrame(toBottom);
      return () => cancelAnimationFrame(frame);
    }
    const observer = new ResizeObserver(toBottom);
    observer.observe(scroller);
    for (const row of Array.from(scroller.children)) observer.observe(row);
    return () => observer.disconnect();
  }, [messages.length, lastId]);
  const save = useSteadyCallback(saveAsPlan.onSave);
  const acknowledged = useSteadyCallback((message: ChatMessage) => onAcknowledged?.(message));
  return (
    <div ref={stream} className="pellion-stream" role="log" aria-live="polite">
      {messages.length === 0 && empty ? (
        <div className="pellion-stream-empty">
          <strong>Work the idea through with Pellion.</strong>
          <p>Ask a question, shape a plan, compare approaches, or bring a hard decision into focus.</p>
        </div>
      ) : null}
      {messages.map((message, index) => (
        <MessageRow
          key={message.id}
          message={message}
          last={index === messages.length - 1}
          saveEnabled={saveAsPlan.enabled}
          saveUnavailableTitle={saveAsPlan.unavailableTitle ?? "Plans require the ORVEL OS desktop app"}
          onSave={save}
          onAcknowledged={onAcknowledged ? acknowledged : undefined}
        />
      ))}
    </div>
  );
}

export { answeringHint, heldText } from "./chatMessage";

// Shown when a press found the conversation closed here (its account left, or it was deleted).
export const notSentText = "Not sent: this conversation was closed here. Your message is still in the box.";


// What a box holds, and whether it says its text was not sent (`held`: its press came while Send
// waited, `heldLine` saying why as it was then).
export interface ComposerDraft {
  text: string;
  notSent: boolean;
  held?: boolean;
  heldLine?: string;
}

// The state of the conversation as the box reads it from its messages and the app's session.
export function useConversationState(messages: readonly ChatMessage[]): ConversationState {
  return conversationStateOf(messages, useShellSession());
}

// `state`: the conversation's (conversationState.ts): unless it is open (a reply streams, asked here
// or in another tab, or the last message waits unsent) nothing is sent, and the hint says why. A press the user made before the page showed that reply is theirs all the same: it is
// taken (two tabs sending at the same moment each send), so the button is marked unavailable
// rather than disabled, which would have the browser drop such a press unseen.
// `kept`: the box as it was left (by this conversation shown before, or by one closed under it);
// `onKeep` hears each change of it.
export function Composer({
  onSend,
  seed = "",
  state = { kind: "open" },
  kept,
  onKeep,
  onStop,
}: {
  onSend(text: string): Promise<boolean>;
  seed?: string;
  state?: ConversationState;
  kept?: ComposerDraft;
  onKeep?(draft: ComposerDraft): void;
  // Given, a reply streaming can be stopped from the box.
  onStop?(): void;
}) {
  const [draft, setDraft] = useState(kept?.text ?? seed);
  const [sending, setSending] = useState(false);
  const [notSent, setNotSent] = useState(kept?.notSent ?? false);
  const [held, setHeld] = useState(kept?.held ?? false);
  const [heldWhy, setHeldWhy] = useState(kept?.heldLine);
  const lines = conversationLines(state);
  const busy = lines.composerHint !== null;
  const keep = useRef(onKeep);
  keep.current = onKeep;
  useEffect(() => {
    keep.current?.({ text: draft, notSent, ...(held ? { held, ...(heldWhy ? { heldLine: heldWhy } : {}) } : {}) });
  }, [draft, notSent, held, heldWhy]);
  const mounted = useRef(true);
  const field = useRef<HTMLTextAreaElement>(null);
  const refocus = useRef(false);
  // When the page drew the composer busy, on the clock input events are stamped with.
  const busySince = useRef(Number.POSITIVE_INFINITY);
  useLayoutEffect(() => {
    busySince.current = busy ? performance.now() : Number.POSITIVE_INFINITY;
  }, [busy]);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );
  // The field was disabled while sending, which took the focus away from it. It takes it back
  // once it is enabled again: a timer could come before that render, and a disabled field
  // takes no focus.
  useEffect(() => {
    if (sending || !refocus.current) return;
    refocus.current = false;
    field.current?.focus();
  }, [sending]);

  // `pressedAt`: when the user pressed, as the event was stamped.
  const submit = (pressedAt: number) => {
    if (sending || !draft.trim()) return;
    // The text stays in the box, and says so until it is sent.
    if (busy && !(pressedAt < busySince.current)) {
      setHeld(true);
      setHeldWhy(lines.pressedWhileBusy);
      return;
    }
    const text = draft;
    setDraft("");
    setNotSent(false);
    setHeld(false);
    setSending(true);
    const typing = document.activeElement === field.current;
    onSend(text)
      .then((taken) => {
        if (taken || !mounted.current) return;
        // Nothing took it: it goes back in the box, unless the user has typed anew.
        setDraft((now) => (now ? now : text));
        setNotSent(true);
      })
      .finally(() => {
        if (!mounted.current) return;
        refocus.current = typing;
        setSending(false);
      });
  };

  const whyId = useId();
  const unavailable = sending ? sendingText : !draft.trim() ? blankSendText : lines.composerHint;

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key !== "Enter" || event.shiftKey || event.nativeEvent.isComposing) return;
    event.preventDefault();
    submit(event.timeStamp);
  };

  return (
    <form
      className="pellion-composer"
      onSubmit={(event) => {
        event.preventDefault();
        submit(event.timeStamp);
      }}
    >
      <textarea
        ref={field}
        rows={2}
        value={draft}
        placeholder="Plan with Pellion…"
        aria-label="Message Pellion"
        disabled={sending}
        onChange={(event) => {
          setDraft(event.target.value);
          setNotSent(false);
          if (!event.target.value.trim()) setHeld(false);
        }}
        onKeyDown={onKeyDown}
      />
      <div className="pellion-composer-row">
        {/* Told rather than left to guess why Enter does nothing. */}
        <span className="pellion-composer-hint" aria-live="polite">
          {notSent ? notSentText : (lines.composerHint ?? (held ? (heldWhy ?? heldText) : "Enter to send · Shift + Enter for a new line"))}
        </span>
        <button
          type="submit"
          className="primary-button pellion-send"
          aria-label="Send message"
          data-floating-clear=""
          title="Send message"
          {...unavailableProps(unavailable, whyId)}
          onClick={(event) => {
            event.preventDefault();
            submit(event.timeStamp);
          }}
        >
          <ArrowUp size={16} aria-hidden="true" />
        </button>
        <UnavailableReason id={whyId} reason={unavailable} />
        {/* After Send, so the keyboard still meets Send, and why it waits, first. */}
        {busy && onStop ? (
          <button type="button" className="ghost-button pellion-stop" aria-label="Stop reply" title="Stop reply" onClick={onStop}>
            <Square size={14} aria-hidden="true" />
            Stop
          </button>
        ) : null}
      </div>
    </form>
  );
}
