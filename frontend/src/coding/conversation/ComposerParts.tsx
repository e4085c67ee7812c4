import { useEffect, useState } from "react";
import { File, Folder, X } from "lucide-react";
import type { PellionAttachment, PellionQueuedTurn } from "../../shell/commands/pellionCommands";
import { PellionReactorRing } from "../../pellion/presence/PellionReactor";
import { cutLine, isImageAttachment } from "./transcriptModel";

export const greetingPrompts = ["Let's get anchored on my current architecture", "Ask me about what i'm building", "Let's get to know eachother"];

export function Greeting({ hasSession, onChooseProject, onPrompt }: { hasSession: boolean; onChooseProject(): void; onPrompt(text: string): void }) {
  return (
    <div className="conv-greeting">
      <PellionReactorRing />
      <h2 className="conv-greeting-title">Good day, sir. What are we building?</h2>
      {hasSession ? null : (
        <div className="conv-greeting-project">
          <p>P.E.L.L.I.O.N. is ready. Choose the project he should work in.</p>
          <button type="button" className="conv-button primary" onClick={onChooseProject}>
            Choose a project
          </button>
        </div>
      )}
      <div className="conv-greeting-prompts">
        {greetingPrompts.map((prompt) => (
          <button key={prompt} type="button" className="conv-prompt" onClick={() => onPrompt(prompt)}>
            {prompt}
          </button>
        ))}
      </div>
    </div>
  );
}

export function ChoicePanel({ onQueue, onSteer, onKeepEditing }: { onQueue(): void; onSteer(): void; onKeepEditing(): void }) {
  return (
    <div className="conv-choice" role="dialog" aria-label="Pellion is still working">
      <strong>Pellion is still working</strong>
      <span className="conv-choice-sub">Choose what this message should do.</span>
      <div className="conv-choice-options">
        <button type="button" className="conv-choice-option" onClick={onQueue}>
          <span className="conv-choice-name">Queue</span>
          <span className="conv-choice-hint">Run it next without interrupting current work.</span>
        </button>
        <button type="button" className="conv-choice-option" onClick={onSteer}>
          <span className="conv-choice-name">Steer now</span>
          <span className="conv-choice-hint">Stop the current run, then continue with this instruction.</span>
        </button>
        <button type="button" className="conv-button" onClick={onKeepEditing}>
          Keep editing
        </button>
      </div>
    </div>
  );
}

// The preview comes from the core as a data URL; a failed one leaves the plain chip.
export function AttachmentChip({ attachment, preview, onRemove }: { attachment: PellionAttachment; preview?: (path: string) => Promise<unknown>; onRemove(): void }) {
  const image = isImageAttachment(attachment);
  const [source, setSource] = useState<string | null>(null);
  useEffect(() => {
    if (!image || !preview) return;
    let live = true;
    preview(attachment.path)
      .then((value) => {
        if (live && typeof value === "string" && value) setSource(value);
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [attachment.path, image, preview]);
  return (
    <span className="conv-tray-chip" title={attachment.path}>
      {source ? (
        <img className="conv-tray-preview" src={source} alt={`Preview of ${attachment.name}`} />
      ) : attachment.kind === "folder" ? (
        <Folder size={14} aria-hidden />
      ) : (
        <File size={14} aria-hidden />
      )}
      <span className="conv-tray-name">{attachment.name}</span>
      <button type="button" className="conv-icon-button" aria-label={`Remove ${attachment.name}`} onClick={onRemove}>
        <X size={12} aria-hidden />
      </button>
    </span>
  );
}

export interface QueuedTrayProps {
  queued: PellionQueuedTurn[];
  busy: boolean;
  actingId: string | null;
  editing: { requestId: string; text: string } | null;
  onEdit(turn: PellionQueuedTurn): void;
  onEditText(text: string): void;
  onSave(): void;
  onCancel(): void;
  onSteer(turn: PellionQueuedTurn): void;
  onDelete(turn: PellionQueuedTurn): void;
}

export function QueuedTray(props: QueuedTrayProps) {
  if (props.queued.length === 0) return null;
  return (
    <section className="conv-queued" aria-label="Up next">
      <header className="conv-queued-head">
        <strong>Up next</strong>
        <span>{`${props.queued.length} waiting`}</span>
      </header>
      <ol className="conv-queued-list">
        {props.queued.map((turn, index) => {
          const editing = props.editing?.requestId === turn.requestId ? props.editing : null;
          const attachments = turn.attachments?.length ?? 0;
          const acting = props.actingId !== null;
          return (
            <li key={turn.requestId} className="conv-queued-item">
              <span className="conv-queued-position">{index + 1}</span>
              {editing ? (
                <div className="conv-queued-editor">
                  <textarea rows={2} value={editing.text} aria-label="Queued instruction" onChange={(event) => props.onEditText(event.target.value)} />
                  <div className="conv-queued-actions">
                    <button type="button" className="conv-button primary" disabled={acting} onClick={props.onSave}>
                      Save
                    </button>
                    <button type="button" className="conv-button" onClick={props.onCancel}>
                      Cancel
                    </button>
                  </div>
                </div>
              ) : (
                <>
                  <div className="conv-queued-text" title={turn.text}>
                    {cutLine(turn.text)}
                    {attachments ? <span className="conv-queued-attachments">{`${attachments} ${attachments === 1 ? "attachment" : "attachments"}`}</span> : null}
                  </div>
                  <div className="conv-queued-actions">
                    <button type="button" className="conv-button" disabled={acting} onClick={() => props.onEdit(turn)}>
                      Edit
                    </button>
                    <button type="button" className="conv-button" disabled={acting || props.busy} onClick={() => props.onSteer(turn)}>
                      Steer
                    </button>
                    <button type="button" className="conv-button danger" disabled={acting} onClick={() => props.onDelete(turn)}>
                      Delete
                    </button>
                  </div>
                </>
              )}
            </li>
          );
        })}
      </ol>
    </section>
  );
}
