import { useState, type ReactNode } from "react";
import { Modal } from "../../shell/kit/Modal";
import { limitedChange } from "../../shell/primitives/characters";
import { titleLimit, type ChatSession } from "./chatStore";

// Cancel, then the dialog's own confirming button.
export function DialogFooter({ onCancel, children }: { onCancel(): void; children: ReactNode }) {
  return (
    <>
      <button type="button" className="ghost-button" onClick={onCancel}>
        Cancel
      </button>
      {children}
    </>
  );
}

export function RenameSessionDialog({ session, onSave, onClose }: { session: ChatSession; onSave(title: string): void; onClose(): void }) {
  const [title, setTitle] = useState(session.title);
  return (
    <Modal
      open
      title="Rename this plan"
      closeLabel="Close rename dialog"
      width="sm"
      onClose={onClose}
      footer={
        <DialogFooter onCancel={onClose}>
          <button type="submit" form="pellion-rename-form" className="primary-button" disabled={!title.trim()}>
            Save
          </button>
        </DialogFooter>
      }
    >
      <form
        id="pellion-rename-form"
        className="pellion-dialog-form"
        onSubmit={(event) => {
          event.preventDefault();
          if (title.trim()) onSave(title);
        }}
      >
        <label className="field-label">
          Session name
          {/* Cut by characters: a length limit on the field counts UTF-16 units and would stop at half the emoji. */}
          <input value={title} onChange={(event) => setTitle(limitedChange(event, title, titleLimit))} />
        </label>
      </form>
    </Modal>
  );
}

export function DeleteSessionDialog({ session, onDelete, onClose }: { session: ChatSession; onDelete(): void; onClose(): void }) {
  return (
    <Modal
      open
      role="alertdialog"
      title="Delete session"
      closeLabel="Close delete dialog"
      width="sm"
      onClose={onClose}
      footer={
        <DialogFooter onCancel={onClose}>
          <button type="button" className="primary-button danger" onClick={onDelete}>
            Delete
          </button>
        </DialogFooter>
      }
    >
      <p className="pellion-dialog-lede">Remove “{session.title}”?</p>
      <p>This removes the saved conversation from this ORVEL OS account.</p>
    </Modal>
  );
}
