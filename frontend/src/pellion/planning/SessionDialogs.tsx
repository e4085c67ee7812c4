import { useState } from "react";
import { Modal } from "../../shell/kit/Modal";
import { titleLimit, type ChatSession } from "./chatStore";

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
        <>
          <button type="button" className="ghost-button" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" form="pellion-rename-form" className="primary-button" disabled={!title.trim()}>
            Save
          </button>
        </>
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
          <input value={title} maxLength={titleLimit} onChange={(event) => setTitle(event.target.value)} />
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
        <>
          <button type="button" className="ghost-button" onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="primary-button danger" onClick={onDelete}>
            Delete
          </button>
        </>
      }
    >
      <p className="pellion-dialog-lede">Remove “{session.title}”?</p>
      <p>This removes the saved conversation from this ORVEL OS account.</p>
    </Modal>
  );
}
