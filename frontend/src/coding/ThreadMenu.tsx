import { useEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { errorText } from "../shell/bridge/commandBridge";
import { isNotMadeForShownAccount } from "../account/shownAccount";
import { sayNotSent, useShellSession } from "../shell/bridge/shellSession";
import { Modal } from "../shell/kit/Modal";
import { limitedChange } from "../shell/primitives/characters";
import { giveFocusBack } from "../shell/primitives/focusReturn";
import type { PellionSession, PellionTransport } from "../pellion/transport";
import { isArchived } from "./codingRules";

const threadTitleLimit = 120;

export const threadMenuSize = { width: 208, height: 196 };
const menuMargin = 10;

// At the pointer, kept inside the window.
export function placeThreadMenu(x: number, y: number, viewport: { width: number; height: number }): { left: number; top: number } {
  const left = Math.max(menuMargin, Math.min(x, viewport.width - threadMenuSize.width - menuMargin));
  const top = Math.max(menuMargin, Math.min(y, viewport.height - threadMenuSize.height - menuMargin));
  return { left, top };
}

export interface ThreadMenuProps {
  session: PellionSession;
  x: number;
  y: number;
  // The control the menu was opened from: Escape or a choice gives it the focus back.
  opener: HTMLElement | null;
  onClose(): void;
  onRename(): void;
  onOpenWindow(): void;
  onCopyId(): void;
  onSetArchived(archived: boolean): void;
  onDelete(): void;
}

export function ThreadMenu({ session, x, y, opener, onClose, onRename, onOpenWindow, onCopyId, onSetArchived, onDelete }: ThreadMenuProps) {
  const menuRef = useRef<HTMLDivElement>(null);
  const [confirming, setConfirming] = useState(false);
  const latestClose = useRef(onClose);
  latestClose.current = onClose;
  const latestOpener = useRef(opener);
  latestOpener.current = opener;

  useEffect(() => {
    const onPress = (event: MouseEvent) => {
      if (menuRef.current && event.target instanceof Node && menuRef.current.contains(event.target)) return;
      latestClose.current();
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      latestClose.current();
      giveFocusBack(latestOpener.current);
    };
    const onResize = () => latestClose.current();
    document.addEventListener("mousedown", onPress, true);
    document.addEventListener("keydown", onKey);
    window.addEventListener("resize", onResize);
    menuRef.current?.querySelector<HTMLButtonElement>("button")?.focus();
    return () => {
      document.removeEventListener("mousedown", onPress, true);
      document.removeEventListener("keydown", onKey);
      window.removeEventListener("resize", onResize);
    };
  }, []);

  const place = placeThreadMenu(x, y, { width: window.innerWidth, height: window.innerHeight });
  // The focus goes back before the action, so a dialog the action opens hands it back to the opener in turn.
  const act = (action: () => void) => () => {
    onClose();
    giveFocusBack(opener);
    action();
  };
  const archived = isArchived(session);
  return createPortal(
    <div
      ref={menuRef}
      className="coding-thread-menu"
      role="menu"
      aria-label="Thread options"
      style={{ left: place.left, top: place.top, width: threadMenuSize.width, minHeight: threadMenuSize.height }}
    >
      <button type="button" role="menuitem" onClick={act(onRename)}>
        Rename
      </button>
      <button type="button" role="menuitem" onClick={act(onOpenWindow)}>
        Open in new window
      </button>
      <button type="button" role="menuitem" onClick={act(onCopyId)}>
        Copy thread ID
      </button>
      <button type="button" role="menuitem" onClick={act(() => onSetArchived(!archived))}>
        {archived ? "Restore" : "Archive"}
      </button>
      <button type="button" role="menuitem" className="danger" onClick={confirming ? act(onDelete) : () => setConfirming(true)}>
        {confirming ? "Confirm delete" : "Delete"}
      </button>
    </div>,
    document.body,
  );
}

export interface RenameDialogProps {
  session: PellionSession;
  transport: PellionTransport;
  onClose(): void;
  onRenamed(session: PellionSession): void;
}

export const renameWaitingText = "Waiting for ORVEL OS: the thread is renamed once this page is reconnected.";

export function RenameDialog({ session, transport, onClose, onRenamed }: RenameDialogProps) {
  const [title, setTitle] = useState(session.title ?? "");
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const trimmed = title.trim();
  const canSave = !saving && trimmed !== "" && trimmed !== (session.title ?? "").trim();
  // A rename made while the page's token is refused, or while the app is away, waits for it.
  const { refused, away } = useShellSession();

  const save = async () => {
    if (!canSave) return;
    setSaving(true);
    setError(null);
    try {
      const renamed = await transport.renameSession(session.id, trimmed);
      const next = renamed && typeof renamed === "object" && "id" in renamed ? (renamed as PellionSession) : { ...session, title: trimmed };
      onRenamed(next);
    } catch (rejection) {
      // Made for an account no longer signed in: said over the screens too, as the thread may leave them.
      if (isNotMadeForShownAccount(rejection)) sayNotSent(rejection);
      setError(errorText(rejection));
      setSaving(false);
    }
  };

  const footer = (
    <>
      {saving && (refused || away) ? (
        <p className="coding-rename-waiting" role="status">
          {renameWaitingText}
        </p>
      ) : null}
      <button type="button" className="ghost-button" onClick={onClose}>
        Cancel
      </button>
      <button type="submit" form="coding-rename-form" className="primary-button" disabled={!canSave}>
        Rename
      </button>
    </>
  );
  return (
    <Modal open title="Rename thread" onClose={onClose} footer={footer} width="sm">
      <form
        id="coding-rename-form"
        onSubmit={(event) => {
          event.preventDefault();
          void save();
        }}
      >
        <label className="field-label">
          Thread title
          {/* Held by characters: a length limit on the field counts UTF-16 units and would stop at 60 emoji. */}
          <input value={title} onFocus={(event) => event.currentTarget.select()} onChange={(event) => setTitle(limitedChange(event, title, threadTitleLimit))} />
        </label>
        {error ? (
          <p className="coding-error" role="alert">
            {error}
          </p>
        ) : null}
      </form>
    </Modal>
  );
}
