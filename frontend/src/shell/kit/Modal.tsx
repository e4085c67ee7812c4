import { useEffect, useId, useRef, type KeyboardEvent, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { focusedElement, giveFocusBack } from "../primitives/focusReturn";

export type ModalWidth = "sm" | "md" | "lg";

const focusableSelector = [
  "a[href]",
  "button:not([disabled])",
  "input:not([disabled])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "[tabindex]:not([tabindex='-1'])",
].join(",");

function focusableWithin(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(focusableSelector)).filter(
    (element) => !element.closest("[aria-hidden='true']"),
  );
}

export interface ModalProps {
  open: boolean;
  title: string;
  onClose(): void;
  children?: ReactNode;
  footer?: ReactNode;
  width?: ModalWidth;
  // Defaults to "Close <title>".
  closeLabel?: string;
  role?: "dialog" | "alertdialog";
}

export function Modal({ open, title, onClose, children, footer, width = "md", closeLabel, role = "dialog" }: ModalProps) {
  const titleId = useId();
  const sheetRef = useRef<HTMLDivElement>(null);
  const bodyRef = useRef<HTMLDivElement>(null);
  const latestClose = useRef(onClose);
  latestClose.current = onClose;

  useEffect(() => {
    if (!open) return;
    const opener = focusedElement();
    const sheet = sheetRef.current;
    const body = bodyRef.current;
    const target = (body && focusableWithin(body)[0]) ?? (sheet && focusableWithin(sheet)[0]) ?? sheet;
    target?.focus();
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key === "Escape") {
        event.preventDefault();
        latestClose.current();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      giveFocusBack(opener);
    };
  }, [open]);

  if (!open) return null;

  const trapTab = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== "Tab" || !sheetRef.current) return;
    const items = focusableWithin(sheetRef.current);
    if (items.length === 0) {
      event.preventDefault();
      sheetRef.current.focus();
      return;
    }
    const first = items[0];
    const last = items[items.length - 1];
    const current = document.activeElement;
    if (event.shiftKey && (current === first || !sheetRef.current.contains(current))) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (current === last || !sheetRef.current.contains(current))) {
      event.preventDefault();
      first.focus();
    }
  };

  return createPortal(
    <div
      className="ui-modal-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) latestClose.current();
      }}
    >
      <div
        ref={sheetRef}
        className={`ui-modal-sheet ui-modal-${width}`}
        role={role}
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        onKeyDown={trapTab}
      >
        <header className="ui-modal-header">
          <h2 id={titleId}>{title}</h2>
          <button type="button" className="ui-modal-close" aria-label={closeLabel ?? `Close ${title}`} onClick={() => latestClose.current()}>
            ×
          </button>
        </header>
        <div ref={bodyRef} className="ui-modal-body">
          {children}
        </div>
        {footer ? <footer className="ui-modal-footer">{footer}</footer> : null}
      </div>
    </div>,
    document.body,
  );
}
