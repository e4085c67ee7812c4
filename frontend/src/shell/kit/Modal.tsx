import { useId, useRef, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { useDialogFocus } from "./dialogFocus";

export type ModalWidth = "sm" | "md" | "lg";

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
  const trapTab = useDialogFocus(open, sheetRef, onClose, bodyRef);

  if (!open) return null;

  return createPortal(
    <div
      className="ui-modal-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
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
          <button type="button" className="ui-modal-close" aria-label={closeLabel ?? `Close ${title}`} onClick={() => onClose()}>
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
