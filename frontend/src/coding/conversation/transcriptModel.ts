import type { PellionEvent } from "../../pellion/transport";
import { newUuid } from "../../shell/primitives/uuid";
import type { PellionAttachment, PellionAttachmentChunk, PellionConnection, PellionModel, PellionRuntimeHostSurvey, PellionStatus } from "../../shell/commands/pellionCommands";
import { pellionModelCatalogue } from "../../pellion/modelCatalogue";
import type { PickerEntry } from "../../pellion/presence/ModelPicker";

// Events are keyed by seq. The side that wins a tie: a page never overwrites what is held (the subscription is newer),
// a subscription batch always does.
// Held events keep their objects, so the rows they make stay the same.
export function mergeEvents(held: PellionEvent[], incoming: PellionEvent[], incomingWins: boolean): PellionEvent[] {
  // The usual poll: only events after the last one held, in order.
  const last = held.length ? held[held.length - 1].seq : -Infinity;
  let after = incoming.length > 0;
  for (let index = 0; after && index < incoming.length; index += 1) {
    const seq = incoming[index]?.seq;
    after = typeof seq === "number" && Number.isFinite(seq) && seq > (index ? incoming[index - 1].seq : last);
  }
  if (after) return held.concat(incoming);
  const bySeq = new Map<number, PellionEvent>();
  for (const event of held) bySeq.set(event.seq, event);
  for (const event of incoming) {
    if (typeof event?.seq !== "number" || !Number.isFinite(event.seq)) continue;
    if (incomingWins || !bySeq.has(event.seq)) bySeq.set(event.seq, event);
  }
  return [...bySeq.values()].sort((a, b) => a.seq - b.seq);
}

export interface TranscriptRow {
  key: string;
  event: PellionEvent;
  // A command or tool call whose runtime never reported its end, in a turn that has ended: it ran out with
  // the turn and has no result.
  ended?: boolean;
}

function stillOpen(event: PellionEvent): boolean {
  if (event.kind === "command") return typeof event.exitCode !== "number";
  return event.kind === "tool_call" && event.status === "running";
}

function isFinishedText(event: PellionEvent): boolean {
  return event.kind === "assistant_text" && !event.streaming;
}

function rowKey(event: PellionEvent, turn: string): string {
  if (event.kind === "assistant_text") return `${turn}|message:${String(event.messageId ?? "")}`;
  if (event.kind === "tool_call") return `${turn}|call:${String(event.callId ?? "")}`;
  // Commands stored before they carried an id keep a row per event.
  if (event.kind === "command" && typeof event.callId === "string") return `${turn}|command:${event.callId}`;
  return `seq:${event.seq}`;
}

function makeRow(key: string, event: PellionEvent, ended: boolean): TranscriptRow {
  return ended ? { key, event, ended } : { key, event };
}

// Streaming pieces of one message, updates of one tool call and of one command share a row; everything else is a row
// of its own. A thinking row only stands while nothing later of its turn has come. Once a turn is done, its
// commands and tool calls still open are ended: folded from the stored events, so a restart reads them the same.
// Only the newest turn's rows can still change, so the fold keeps just that turn's state besides the rows.
// Rows are never changed in place: a row whose event is the same is the same object, so an unchanged row is
// not drawn again.
export class RowFolder {
  private held: readonly PellionEvent[] = [];
  private byKey = new Map<string, TranscriptRow>();
  private turn = "start";
  private turnDone = false;
  private turnKeys: string[] = [];
  private thinkingKeys: string[] = [];
  private folded: TranscriptRow[] = [];

  // Events that extend those folded last (the same objects first) fold only the new ones; anything else (an
  // earlier page, a held event replaced) folds all again, keeping the rows that did not change.
  fold(events: readonly PellionEvent[]): TranscriptRow[] {
    if (events === this.held) return this.folded;
    if (this.extends(events)) {
      if (events.length === this.held.length) {
        this.held = events;
        return this.folded;
      }
      for (let index = this.held.length; index < events.length; index += 1) this.add(events[index]);
      this.held = events;
      this.folded = [...this.byKey.values()];
      return this.folded;
    }
    const previous = this.byKey;
    this.byKey = new Map();
    this.turn = "start";
    this.turnDone = false;
    this.turnKeys = [];
    this.thinkingKeys = [];
    for (const event of events) this.add(event);
    for (const [key, row] of this.byKey) {
      const before = previous.get(key);
      if (before && before.event === row.event && Boolean(before.ended) === Boolean(row.ended)) this.byKey.set(key, before);
    }
    this.held = events;
    this.folded = [...this.byKey.values()];
    return this.folded;
  }

  private extends(events: readonly PellionEvent[]): boolean {
    const held = this.held;
    if (held.length === 0 || events.length < held.length) return false;
    for (let index = held.length - 1; index >= 0; index -= 1) if (events[index] !== held[index]) return false;
    return true;
  }

  private add(event: PellionEvent) {
    if (event.kind === "user_message") {
      this.turn = `turn:${event.seq}`;
      this.turnDone = false;
      this.turnKeys = [];
      this.thinkingKeys = [];
    }
    const key = rowKey(event, this.turn);
    if (this.thinkingKeys.length) {
      this.thinkingKeys = this.thinkingKeys.filter((held) => {
        if (held === key) return true;
        this.byKey.delete(held);
        return false;
      });
    }
    const existing = this.byKey.get(key);
    if (!existing) {
      this.byKey.set(key, makeRow(key, event, this.turnDone && stillOpen(event)));
      this.turnKeys.push(key);
      if (event.kind === "thinking") this.thinkingKeys.push(key);
    } else if (!(isFinishedText(existing.event) && isFinishedText(event))) {
      this.byKey.set(key, makeRow(key, event, this.turnDone && stillOpen(event)));
    }
    if (event.kind === "turn_done" && !this.turnDone) {
      this.turnDone = true;
      for (const held of this.turnKeys) {
        const row = this.byKey.get(held);
        if (row && !row.ended && stillOpen(row.event)) this.byKey.set(held, makeRow(held, row.event, true));
      }
    }
  }
}

export const chapterSize = 80;

export interface Chapter<T> {
  start: number;
  rows: T[];
}

// Rows in chapters of `chapterSize` counted both ways from the row at `origin` (the first the transcript opened
// with), so rows added at either end leave the other chapters as they were: a chapter holding the same rows as
// one of `previous` keeps its array, and one that also starts where it did is that chapter itself, so a memo
// on it holds: only the chapters at the ends are drawn again.
export function chapters<T>(rows: readonly T[], origin = 0, previous: readonly Chapter<T>[] = []): Chapter<T>[] {
  const from = Math.min(Math.max(origin, 0), rows.length);
  const starts: number[] = [];
  for (let start = from % chapterSize; start < rows.length; start += chapterSize) starts.push(start);
  if (from % chapterSize !== 0 || rows.length === 0) starts.unshift(0);
  const before = new Map<T, Chapter<T>>();
  for (const chapter of previous) if (chapter.rows.length) before.set(chapter.rows[0], chapter);
  const result: Chapter<T>[] = [];
  for (let index = 0; index < starts.length; index += 1) {
    const start = starts[index];
    const end = index + 1 < starts.length ? starts[index + 1] : rows.length;
    if (end <= start) continue;
    const held = before.get(rows[start]);
    let same = held !== undefined && held.rows.length === end - start;
    for (let at = 0; same && at < held!.rows.length; at += 1) same = held!.rows[at] === rows[start + at];
    if (same && held!.start === start) result.push(held!);
    else result.push({ start, rows: same ? held!.rows : rows.slice(start, end) });
  }
  return result;
}

// The newest event that starts or ends work decides, so it is read from the end: a long thread costs its last turn.
// Resource pressure ends it only when the session has stopped working too: a warning for a follow-up queued
// meanwhile, or a background job deferred, is recorded while the turn goes on.
export function isWorking(events: readonly PellionEvent[], sessionStatus: string | undefined): boolean {
  for (let index = events.length - 1; index >= 0; index -= 1) {
    const kind = events[index].kind;
    if (kind === "user_message" || kind === "thinking") return true;
    if (kind === "turn_done") return false;
    if (kind === "resource_pressure") return sessionStatus === "working";
  }
  return sessionStatus === "working";
}

export const clampLines = 15;
export const clampChars = 640;
export const clampShownChars = 1800;

export interface Clamped {
  clamped: boolean;
  full: string;
  short: string;
}

export function clampText(text: string): Clamped {
  const full = String(text ?? "").replace(/\r\n?/g, "\n");
  const lines = full.split("\n");
  const clamped = lines.length > clampLines || full.length > clampChars;
  if (!clamped) return { clamped, full, short: full };
  const head = lines.slice(0, clampLines).join("\n");
  return { clamped, full, short: head.length > clampShownChars ? `${head.slice(0, clampShownChars)}…` : head };
}

export function formatDuration(ms: number): string {
  if (ms < 1000) return `${Math.round(ms)}ms`;
  return `${(ms / 1000).toFixed(1)}s`;
}

// Cuts a line for notices and the queued tray.
export function cutLine(text: string, limit = 180): string {
  const collapsed = text.replace(/\s+/g, " ").trim();
  return collapsed.length > limit ? `${collapsed.slice(0, limit - 1)}…` : collapsed;
}

export const maxPastedPaths = 20;

// A paste is taken as paths only when every line looks like an absolute path (drive letter, UNC or POSIX).
export function pastedPaths(text: string): string[] | null {
  const lines = text
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line.length > 0)
    .map((line) => line.replace(/^"/, "").replace(/"$/, ""));
  if (lines.length < 1 || lines.length > maxPastedPaths) return null;
  const absolute = (line: string) => /^[A-Za-z]:[\\/]/.test(line) || line.startsWith("\\\\") || line.startsWith("/");
  return lines.every(absolute) ? lines : null;
}

export const uploadChunkBytes = 1_048_576;
export const maxTrayAttachments = 20;

export interface UploadableFile {
  name: string;
  type: string;
  size: number;
  slice(start?: number, end?: number): Blob;
}

// Each file goes up one chunk after another; an empty file still sends one (empty, final) chunk.
export async function uploadFiles(
  files: UploadableFile[],
  stage: (chunk: PellionAttachmentChunk) => Promise<unknown>,
  newId: () => string = newUuid,
): Promise<PellionAttachment[]> {
  const attached: PellionAttachment[] = [];
  for (const file of files.slice(0, maxTrayAttachments)) {
    const uploadId = newId();
    let offset = 0;
    let result: unknown = null;
    do {
      const end = Math.min(file.size, offset + uploadChunkBytes);
      const bytes = Array.from(new Uint8Array(await file.slice(offset, end).arrayBuffer()));
      result = await stage({
        uploadId,
        name: file.name || "pasted-attachment",
        mediaType: file.type || undefined,
        offset,
        bytes,
        done: end >= file.size,
      });
      offset = end;
    } while (offset < file.size);
    if (isAttachment(result)) attached.push(result);
  }
  return attached;
}

export function isAttachment(value: unknown): value is PellionAttachment {
  return Boolean(value) && typeof value === "object" && typeof (value as PellionAttachment).path === "string";
}

// A new attachment replaces an older one with the same path in its place.
export function mergeTray(tray: PellionAttachment[], added: PellionAttachment[]): PellionAttachment[] {
  const result = [...tray];
  for (const attachment of added) {
    const index = result.findIndex((held) => held.path === attachment.path);
    if (index >= 0) result[index] = attachment;
    else result.push(attachment);
  }
  return result.slice(0, maxTrayAttachments);
}

export function sameAttachments(a: PellionAttachment[], b: PellionAttachment[]): boolean {
  return a.length === b.length && a.every((attachment, index) => attachment.path === b[index].path && attachment.id === b[index].id);
}

// The tray once a message took `sent`: what was given since stays for the next message, and what
// went goes once.
export function withoutSent(tray: PellionAttachment[], sent: PellionAttachment[]): PellionAttachment[] {
  const went = (attachment: PellionAttachment) => sent.some((given) => given.path === attachment.path && given.id === attachment.id);
  return tray.some(went) ? tray.filter((attachment) => !went(attachment)) : tray;
}

const imageExtensions = /\.(avif|gif|jpe?g|png|webp)$/i;

export function isImageAttachment(attachment: PellionAttachment): boolean {
  if (attachment.kind !== "file") return false;
  return Boolean(attachment.mediaType?.startsWith("image/")) || imageExtensions.test(attachment.name ?? "");
}

export function submitNotice(status: string, text: string, attachments: PellionAttachment[]): string | null {
  switch (status) {
    case "queued":
      return `Queued: ${cutLine(text || attachments.map((attachment) => attachment.name).join(", "))}`;
    case "steered":
      return "Current run stopped; Pellion is following your steer now.";
    case "duplicate":
      return "That instruction was already accepted.";
    default:
      return null;
  }
}

export function steerQueuedNotice(status: string | undefined): string {
  return status === "steered"
    ? "Current run stopped; Pellion is following the selected queued instruction now."
    : "Pellion is following the selected queued instruction now.";
}

export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") return (error as { message: string }).message;
  return String(error);
}

export function modelLabel(id: string, models: PellionModel[] = []): string {
  return pellionModelCatalogue.find((model) => model.id === id)?.label ?? models.find((model) => model.id === id)?.label ?? id;
}

export function modelSwitchRefusal(label: string, error: unknown): string {
  const reason = errorText(error).replace(/^resource_pressure:/, "").trim();
  return `${label} was not seated. ${reason || "Pellion gave no reason."}`;
}

function connectionReady(connection: { ready?: boolean; state: string }): boolean {
  return connection.ready ?? connection.state === "ready";
}

// The catalogue narrowed to the runtimes ready here and the models they report (an empty report narrows nothing);
// with no connection known, all of it.
export function pickerEntries(status: PellionStatus, hosts: PellionRuntimeHostSurvey[] | null): PickerEntry[] {
  const connections: Pick<PellionConnection, "runtime" | "state" | "ready" | "availableModelIds">[] = [
    ...(status.connections ?? []),
    ...(hosts ?? []).filter((host) => host.local).flatMap((host) => host.connections),
  ];
  const entries = pellionModelCatalogue.map((model) => ({ id: model.id, label: model.label, runtime: model.runtime, role: model.role }));
  if (connections.length === 0) return entries;
  const ready = connections.filter(connectionReady);
  return entries.filter((model) =>
    ready.some(
      (connection) => connection.runtime === model.runtime && (!connection.availableModelIds?.length || connection.availableModelIds.includes(model.id)),
    ),
  );
}

export function presenceHud(status: PellionStatus, pendingModelId: string | undefined, working: boolean): string {
  if (!status.online) return "offline";
  if (pendingModelId) return "switching";
  if (working && status.hud === "listening") return "working";
  return status.hud;
}
