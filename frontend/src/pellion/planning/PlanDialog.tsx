import { useState } from "react";
import { Modal } from "../../shell/kit/Modal";
import { cutPlanTitle } from "./plans";
import { DialogFooter } from "./SessionDialogs";

export interface PlanDraft {
  title: string;
  body: string;
}

export function PlanDialog({ draft, saving, onSave, onClose }: { draft: PlanDraft; saving: boolean; onSave(draft: PlanDraft): void; onClose(): void }) {
  const [title, setTitle] = useState(draft.title);
  const [body, setBody] = useState(draft.body);
  const ready = !saving && title.trim() !== "" && body.trim() !== "";
  return (
    <Modal
      open
      title="Save as plan"
      closeLabel="Close plan dialog"
      onClose={onClose}
      footer={
        <DialogFooter onCancel={onClose}>
          <button type="submit" form="pellion-plan-form" className="primary-button" disabled={!ready}>
            Save plan
          </button>
        </DialogFooter>
      }
    >
      <p className="pellion-dialog-eyebrow">Pellion handoff</p>
      <form
        id="pellion-plan-form"
        className="pellion-dialog-form"
        onSubmit={(event) => {
          event.preventDefault();
          if (ready) onSave({ title: title.trim(), body });
        }}
      >
        <label className="field-label">
          Title
          {/* Cut by characters: a length limit on the field counts UTF-16 units and would refuse a title of 120 emoji. */}
          <input value={title} onChange={(event) => setTitle(cutPlanTitle(event.target.value))} />
        </label>
        <label className="field-label">
          Plan
          <textarea rows={12} value={body} onChange={(event) => setBody(event.target.value)} />
        </label>
      </form>
    </Modal>
  );
}
