import { memo, useState } from "react";
import { ChevronDown, ChevronRight, File, Folder, Loader2 } from "lucide-react";
import { SafeMarkdown } from "../../shell/kit/SafeMarkdown";
import type { PellionEvent } from "../../pellion/transport";
import type { PellionModel } from "../../shell/commands/pellionCommands";
import { clampText, formatDuration, modelLabel, type TranscriptRow } from "./transcriptModel";

export const contextBoundaryText = "Earlier work is saved in this thread · outside the active context window";

function text(value: unknown): string {
  return typeof value === "string" ? value : value === undefined || value === null ? "" : String(value);
}

function ClampToggle({ expanded, label, onToggle }: { expanded: boolean; label: string; onToggle(): void }) {
  return (
    <button type="button" className="conv-clamp-toggle" onClick={onToggle}>
      {expanded ? `Collapse ${label}` : `Show all ${label}`}
    </button>
  );
}

// Long text shows its head until the reader asks for all of it.
function useClamp(value: string) {
  const [expanded, setExpanded] = useState(false);
  const clamp = clampText(value);
  return { clamp, expanded, shown: clamp.clamped && !expanded ? clamp.short : clamp.full, toggle: () => setExpanded((open) => !open) };
}

function ClampedPre({ value, label, className }: { value: string; label: string; className?: string }) {
  const { clamp, expanded, shown, toggle } = useClamp(value);
  return (
    <>
      <pre className={className ?? "conv-pre"}>{shown}</pre>
      {clamp.clamped ? <ClampToggle expanded={expanded} label={label} onToggle={toggle} /> : null}
    </>
  );
}

function UserMessage({ event }: { event: PellionEvent }) {
  const attachments = Array.isArray(event.attachments) ? (event.attachments as { id?: string; name?: string; kind?: string; path?: string }[]) : [];
  return (
    <div className="conv-user">
      <span className="conv-user-glyph" aria-hidden>
        &gt;
      </span>
      <div className="conv-user-body">
        <div className="conv-user-text">{text(event.text)}</div>
        {attachments.length ? (
          <div className="conv-user-attachments">
            {attachments.map((attachment, index) => (
              <span key={attachment.id ?? `${attachment.path}-${index}`} className="conv-chip" title={attachment.path}>
                {attachment.kind === "folder" ? <Folder size={12} aria-hidden /> : <File size={12} aria-hidden />}
                {attachment.name}
              </span>
            ))}
          </div>
        ) : null}
      </div>
    </div>
  );
}

function AssistantText({ event }: { event: PellionEvent }) {
  const { clamp, expanded, shown, toggle } = useClamp(text(event.text));
  return (
    <div className={`conv-assistant${event.streaming ? " streaming" : ""}`}>
      <SafeMarkdown content={shown} />
      {event.streaming ? <span className="conv-caret" aria-label="Writing" /> : null}
      {clamp.clamped ? <ClampToggle expanded={expanded} label="response" onToggle={toggle} /> : null}
    </div>
  );
}

function statusClass(status: string, running: string): string {
  return status === running ? "running" : status === "done" ? "done" : "failed";
}

function Disclosure({ open, onToggle, children, summary }: { open: boolean; onToggle(): void; summary: React.ReactNode; children: React.ReactNode }) {
  return (
    <div className="conv-disclosure">
      <button type="button" className="conv-disclosure-head" aria-expanded={open} onClick={onToggle}>
        {open ? <ChevronDown size={14} aria-hidden /> : <ChevronRight size={14} aria-hidden />}
        {summary}
      </button>
      {open ? <div className="conv-disclosure-body">{children}</div> : null}
    </div>
  );
}

const endedText = "ended";
const endedTitle = "The turn ended before this reported its end; there is no result.";

function ToolCall({ event, ended, open, onToggle }: { event: PellionEvent; ended: boolean; open: boolean; onToggle(): void }) {
  const status = ended ? "ended" : text(event.status);
  const output = text(event.output) || text(event.detail);
  const summary = (
    <>
      <span className="conv-tool-name">{text(event.tool)}</span>
      <span className="conv-tool-title">{text(event.title)}</span>
      {status === "running" ? <Loader2 size={12} className="conv-spin" aria-label="Running" /> : null}
      {ended ? (
        <span className="conv-ended" title={endedTitle}>
          {endedText}
        </span>
      ) : null}
      {typeof event.durationMs === "number" ? <span className="conv-duration">{formatDuration(event.durationMs)}</span> : null}
    </>
  );
  return (
    <div className={`conv-tool ${ended ? "ended" : statusClass(status, "running")}`}>
      {output ? (
        <Disclosure open={open} onToggle={onToggle} summary={summary}>
          <ClampedPre value={output} label="tool output" />
        </Disclosure>
      ) : (
        <div className="conv-disclosure-head static">{summary}</div>
      )}
    </div>
  );
}

function Job({ event, open, onToggle }: { event: PellionEvent; open: boolean; onToggle(): void }) {
  const status = text(event.status);
  const logTail = text(event.logTail);
  const summary = (
    <>
      <span className="conv-tool-name">job</span>
      <span className="conv-tool-title">{text(event.label)}</span>
      {status === "registered" ? <Loader2 size={12} className="conv-spin" aria-label="Running" /> : null}
      {typeof event.durationMs === "number" ? <span className="conv-duration">{formatDuration(event.durationMs)}</span> : null}
    </>
  );
  return (
    <div className={`conv-tool conv-job ${statusClass(status, "registered")}`}>
      {logTail ? (
        <Disclosure open={open} onToggle={onToggle} summary={summary}>
          <ClampedPre value={logTail} label="job log tail" />
        </Disclosure>
      ) : (
        <div className="conv-disclosure-head static">{summary}</div>
      )}
    </div>
  );
}

function diffLineClass(line: string): string {
  if (line.startsWith("@@")) return "hunk";
  if (line.startsWith("+")) return "added";
  if (line.startsWith("-")) return "deleted";
  return "same";
}

function Diff({ event }: { event: PellionEvent }) {
  const { clamp, expanded, shown, toggle } = useClamp(text(event.unified));
  return (
    <div className="conv-diff">
      <div className="conv-diff-head">
        <span className="conv-diff-file">{text(event.file)}</span>
        <span className="conv-diff-add">+{Number(event.additions ?? 0)}</span>
        <span className="conv-diff-del">−{Number(event.deletions ?? 0)}</span>
      </div>
      {shown ? (
        <pre className="conv-diff-body">
          {shown.split("\n").map((line, index) => (
            <span key={index} className={`conv-diff-line ${diffLineClass(line)}`}>
              {line}
            </span>
          ))}
        </pre>
      ) : null}
      {clamp.clamped ? <ClampToggle expanded={expanded} label="diff" onToggle={toggle} /> : null}
    </div>
  );
}

function Command({ event, ended }: { event: PellionEvent; ended: boolean }) {
  const command = text(event.command);
  // What an open command holds is the placeholder of its start; ended without a result, it has none.
  const output = ended ? "" : text(event.output);
  const exitCode = typeof event.exitCode === "number" ? event.exitCode : null;
  const offered = output.length > 0 || clampText(command).clamped;
  return (
    <div className="conv-command">
      <div className="conv-command-head">
        <span className="conv-command-prompt">$</span>
        <span className="conv-command-text">{command.split("\n")[0]}</span>
        {exitCode !== null ? (
          <span className={`conv-command-exit ${exitCode === 0 ? "good" : "bad"}`}>{`exit ${exitCode}`}</span>
        ) : ended ? (
          <span className="conv-command-exit ended" title={endedTitle}>
            {endedText}
          </span>
        ) : (
          <span className="conv-command-exit running">running</span>
        )}
      </div>
      {offered ? <ClampedPre value={`$ ${command}\n${output}`} label="command output" className="conv-pre conv-command-block" /> : null}
    </div>
  );
}

function ModelSwitch({ event, models }: { event: PellionEvent; models: PellionModel[] }) {
  const from = modelLabel(text(event.fromModelId), models).toUpperCase();
  const to = modelLabel(text(event.toModelId), models).toUpperCase();
  const reason = text(event.reason);
  return (
    <div className="conv-separator conv-model-switch" role="separator">
      <span>{`Pellion re-seated: ${from} → ${to}${reason ? ` · ${reason}` : ""}`}</span>
    </div>
  );
}

function TurnDone({ event }: { event: PellionEvent }) {
  const summary = text(event.summary);
  return <div className={`conv-turn-done ${event.outcome === "ok" ? "ok" : "ended"}`}>{summary || (event.outcome === "ok" ? "Turn complete" : "Turn ended")}</div>;
}

export function RowBody({
  event,
  ended = false,
  open,
  onToggle,
  models,
  live = true,
}: {
  event: PellionEvent;
  ended?: boolean;
  open: boolean;
  onToggle(): void;
  models: PellionModel[];
  live?: boolean;
}) {
  switch (event.kind) {
    case "user_message":
      return <UserMessage event={event} />;
    case "assistant_text":
      return <AssistantText event={event} />;
    case "thinking":
      return (
        <div className={`conv-thinking${live ? "" : " settled"}`}>
          {live ? <Loader2 size={14} className="conv-spin" aria-hidden /> : null}
          <span>{`${text(event.label)}…`}</span>
        </div>
      );
    case "tool_call":
      return <ToolCall event={event} ended={ended} open={open} onToggle={onToggle} />;
    case "job":
      return <Job event={event} open={open} onToggle={onToggle} />;
    case "resource_pressure":
      return (
        <div className={`conv-pressure ${event.status === "warned" ? "warned" : "queued"}`}>
          <div>{event.status === "warned" ? "Running low on system resources" : "Queued — waiting for safe system resources"}</div>
          {event.reason ? <div className="conv-pressure-reason">{text(event.reason)}</div> : null}
        </div>
      );
    case "diff":
      return <Diff event={event} />;
    case "command":
      return <Command event={event} ended={ended} />;
    case "model_switch":
      return <ModelSwitch event={event} models={models} />;
    case "turn_done":
      return <TurnDone event={event} />;
    default:
      return null;
  }
}

const noModels: PellionModel[] = [];

interface RowItemProps {
  row: TranscriptRow;
  live: boolean;
  open: boolean;
  boundary: boolean;
  onToggleRow(seq: number): void;
  // Only a model switch names models: other rows are not drawn again when the list changes.
  models: PellionModel[];
  // Laid out only once near the view.
  skippable: boolean;
}

// Rows keep their objects while their event is the same, so a poll draws again only the rows it changed.
// A row's place in the thread is not among its props (its chapter writes it), so rows read back above it
// draw none of it again.
const RowItem = memo(function RowItem({ row, live, open, boundary, onToggleRow, models, skippable }: RowItemProps) {
  return (
    <>
      {boundary ? (
        <div className="conv-separator conv-context-boundary" role="separator">
          <span>{contextBoundaryText}</span>
        </div>
      ) : null}
      <div className={`conv-row conv-row-${row.event.kind}${skippable ? " skippable" : ""}`} data-seq={row.event.seq}>
        <RowBody event={row.event} ended={row.ended} open={open} onToggle={() => onToggleRow(row.event.seq)} models={models} live={live} />
      </div>
    </>
  );
});

export const TranscriptRows = memo(function TranscriptRows({
  rows,
  liveKey,
  activeContextStartSeq,
  openRows,
  onToggleRow,
  models,
  skippableFromSeq = Infinity,
}: {
  rows: TranscriptRow[];
  // Only the newest row can still be in progress: its key, or null in a chapter without it.
  liveKey: string | null;
  activeContextStartSeq: number | null;
  openRows: ReadonlySet<number>;
  onToggleRow(seq: number): void;
  models: PellionModel[];
  // Rows from this seq on are laid out only once near the view.
  skippableFromSeq?: number;
}) {
  return (
    <>
      {rows.map((row) => (
        <RowItem
          key={row.key}
          row={row}
          live={row.key === liveKey}
          open={openRows.has(row.event.seq)}
          boundary={activeContextStartSeq !== null && row.event.seq === activeContextStartSeq}
          onToggleRow={onToggleRow}
          models={row.event.kind === "model_switch" ? models : noModels}
          skippable={row.event.seq >= skippableFromSeq}
        />
      ))}
    </>
  );
});
