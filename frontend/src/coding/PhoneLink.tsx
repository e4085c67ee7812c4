import { useCallback, useEffect, useRef, useState } from "react";
import { Smartphone } from "lucide-react";
import { errorText } from "../shell/bridge/commandBridge";
import type { PellionSession, PellionTransport } from "../pellion/transport";
import { formatDate } from "../shell/primitives/dateFormat";

export interface PhoneConversation {
  conversationId: string;
  sessionId?: string | null;
  title: string;
  deviceLabel: string;
  arrivedAt: number | string;
}

type PendingChoice = { kind: "move"; conversation: PhoneConversation } | { kind: "disconnect"; conversation: PhoneConversation };

export function failureReason(rejection: unknown): string {
  return errorText(rejection).trim() || "ORVEL OS did not provide a reason.";
}

function phoneConversations(value: unknown): PhoneConversation[] {
  const list = Array.isArray(value) ? value : value && typeof value === "object" ? (value as { conversations?: unknown }).conversations : null;
  if (!Array.isArray(list)) return [];
  return list.filter((entry): entry is PhoneConversation => Boolean(entry) && typeof entry === "object" && typeof entry.conversationId === "string");
}

export function PhoneLink({ transport, session }: { transport: PellionTransport; session: PellionSession }) {
  const [open, setOpen] = useState(false);
  const [conversations, setConversations] = useState<PhoneConversation[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [pending, setPending] = useState<PendingChoice | null>(null);
  const [busy, setBusy] = useState(false);
  const rootRef = useRef<HTMLDivElement>(null);
  const sessionId = session.id;

  const load = useCallback(async () => {
    if (!transport.listOmbrelPellionConversations) {
      setConversations([]);
      setError("Ombrel Coding connection is available in the ORVEL OS desktop app.");
      return;
    }
    setLoading(true);
    try {
      const list = phoneConversations(await transport.listOmbrelPellionConversations());
      setConversations(list);
      setError(null);
    } catch (rejection) {
      setError(failureReason(rejection));
    } finally {
      setLoading(false);
    }
  }, [transport]);

  useEffect(() => {
    setPending(null);
    void load();
  }, [load, sessionId]);

  useEffect(() => {
    if (!open) return;
    const onPress = (event: MouseEvent) => {
      if (rootRef.current && event.target instanceof Node && !rootRef.current.contains(event.target)) setOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") setOpen(false);
    };
    document.addEventListener("mousedown", onPress);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onPress);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);

  const bound = conversations.find((conversation) => conversation.sessionId === sessionId) ?? null;
  const others = conversations.filter((conversation) => conversation !== bound);

  // Linking and unlinking differ only in the call; the build may have neither.
  const change = async (call: (() => Promise<unknown>) | null, unavailable: string) => {
    setPending(null);
    if (!call) {
      setError(unavailable);
      return;
    }
    setBusy(true);
    try {
      await call();
      await load();
    } catch (rejection) {
      setError(failureReason(rejection));
    } finally {
      setBusy(false);
    }
  };

  const bind = (conversation: PhoneConversation) =>
    change(
      transport.bindOmbrelPellionConversation ? () => transport.bindOmbrelPellionConversation!(conversation.conversationId, sessionId) : null,
      "Ombrel Coding connection is unavailable in this build.",
    );

  const unbind = (conversation: PhoneConversation) =>
    change(
      transport.unbindOmbrelPellionConversation ? () => transport.unbindOmbrelPellionConversation!(conversation.conversationId, sessionId) : null,
      "Ombrel Coding disconnect is unavailable in this build.",
    );

  const connect = (conversation: PhoneConversation) => {
    if (conversation.sessionId && conversation.sessionId !== sessionId) setPending({ kind: "move", conversation });
    else void bind(conversation);
  };

  return (
    <div className="coding-phone" ref={rootRef}>
      <button
        type="button"
        className={`coding-phone-button${bound ? " connected" : ""}`}
        aria-expanded={open}
        title={bound ? `Ombrel ${bound.title} drives ${session.projectPath}` : "Connect Ombrel Coding"}
        onClick={() => setOpen((value) => !value)}
      >
        <Smartphone size={14} aria-hidden="true" />
        {bound ? (
          <span className="coding-tool-text">
            Ombrel connected <small>{[bound.title, bound.deviceLabel].filter(Boolean).join(" · ")}</small>
          </span>
        ) : (
          <span className="coding-tool-text">Connect Ombrel Coding</span>
        )}
      </button>
      {open ? (
        <div className="coding-phone-popover" role="dialog" aria-label="Aim Ombrel at this project">
          <h3>Aim Ombrel at this project</h3>
          {loading ? <p className="coding-hint">Looking for phone conversations…</p> : null}
          {error ? (
            <p className="coding-error" role="alert">
              {error}
            </p>
          ) : null}
          {pending ? (
            <div className="coding-phone-confirm">
              <p>
                {pending.kind === "move"
                  ? `Connected to ${pending.conversation.sessionId}. Connect here instead?`
                  : "Disconnect this phone conversation? Your phone will stop reaching this project."}
              </p>
              <button type="button" className="ghost-button" onClick={() => setPending(null)}>
                Cancel
              </button>
              <button
                type="button"
                className="primary-button"
                disabled={busy}
                onClick={() => void (pending.kind === "move" ? bind(pending.conversation) : unbind(pending.conversation))}
              >
                {pending.kind === "move" ? "Connect here" : "Disconnect"}
              </button>
            </div>
          ) : null}
          {bound ? (
            <div className="coding-phone-row bound">
              <span>
                <strong>{bound.title}</strong>
                <small>{bound.deviceLabel}</small>
              </span>
              <button type="button" className="ghost-button" disabled={busy} onClick={() => setPending({ kind: "disconnect", conversation: bound })}>
                Disconnect
              </button>
            </div>
          ) : null}
          {others.map((conversation) => (
            <div key={conversation.conversationId} className="coding-phone-row">
              <span>
                <strong>{conversation.title}</strong>
                <small>
                  {conversation.sessionId
                    ? `Connected to ${conversation.sessionId}`
                    : `${conversation.deviceLabel} · arrived ${formatDate(conversation.arrivedAt)}`}
                </small>
              </span>
              <button type="button" className="ghost-button" disabled={busy} onClick={() => connect(conversation)}>
                Connect
              </button>
            </div>
          ))}
          {!loading && !error && conversations.length === 0 ? (
            <p className="coding-hint">No phone conversation is waiting. On your phone, open Ombrel, start a Pellion Coding conversation, then return here.</p>
          ) : null}
          <small className="coding-footnote">Moving or disconnecting is blocked while that phone conversation has a queued or running turn.</small>
        </div>
      ) : null}
    </div>
  );
}
