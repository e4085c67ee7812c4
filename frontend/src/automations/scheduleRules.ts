import type { Schedule, ScheduleInput } from "../shell/commands/schedulerCommands";
import { humanizeLabel } from "../shell/primitives/labels";
import { newUuid } from "../shell/primitives/uuid";
import { formatDate } from "../shell/primitives/dateFormat";

export interface ScheduleForm {
  scheduleId?: string;
  title: string;
  capability: string;
  conversationId: string;
  prompt: string;
  rrule: string;
  timeZone: string;
  enabled: boolean;
}

export interface TimingChoice {
  label: string;
  rule: string;
}

export const everyFifteenMinutes = "FREQ=MINUTELY;INTERVAL=15";
export const everyHour = "FREQ=HOURLY;BYMINUTE=0";

// A daily time in local hours, stored as the UTC hour it falls on today: the scheduler reads rules in UTC.
function dailyPreset(localHour: number, now: Date): TimingChoice {
  const at = new Date(now);
  at.setHours(localHour, 0, 0, 0);
  const hour = formatDate(at, { hour: "numeric" });
  return { label: `Daily at ${hour} local time`, rule: `FREQ=DAILY;BYHOUR=${at.getUTCHours()};BYMINUTE=0` };
}

export function timingPresets(now = new Date()): TimingChoice[] {
  return [
    { label: "Every 15 minutes", rule: everyFifteenMinutes },
    { label: "Every hour", rule: everyHour },
    dailyPreset(9, now),
    dailyPreset(17, now),
  ];
}

// The offered choices, plus the form's own rule when it is none of them.
export function timingChoices(presets: TimingChoice[], rule: string): TimingChoice[] {
  return presets.some((choice) => choice.rule === rule) ? presets : [...presets, { label: "Custom schedule", rule }];
}

export function ruleLabel(rule: string, now = new Date()): string {
  const text = rule.trim().toUpperCase();
  if (text === everyFifteenMinutes) return "Every 15 minutes";
  if (text === everyHour) return "Every hour";
  const daily = /^FREQ=DAILY;BYHOUR=(\d{1,2});BYMINUTE=(\d{1,2})$/.exec(text);
  if (daily) {
    const hour = Number(daily[1]);
    const minute = Number(daily[2]);
    if (hour < 24 && minute < 60) {
      const at = new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), now.getUTCDate(), hour, minute));
      return `Daily at ${formatDate(at, { hour: "numeric", minute: "2-digit" })} local time`;
    }
  }
  return "Custom schedule";
}

export function dateLabel(value: string | null | undefined): string {
  if (!value) return "Not scheduled";
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return "Time unavailable";
  return formatDate(date, { month: "short", day: "numeric", hour: "numeric", minute: "2-digit" });
}

const healthy = new Set(["active", "completed", "ready"]);
const errors = new Set(["failed", "error", "quarantined"]);

export type Tone = "healthy" | "error" | "attention";

export function stateTone(status: string | null | undefined): Tone {
  const key = (status ?? "").trim().toLowerCase();
  if (healthy.has(key)) return "healthy";
  if (errors.has(key)) return "error";
  return "attention";
}

const workerLabels: Record<string, string> = {
  ready: "Scheduler ready",
  running: "Scheduler running",
  idle: "Waiting for the next schedule",
  unavailable: "Desktop app required",
  blocked: "Needs attention",
  error: "Needs attention",
};

export function workerLabel(status: string | null | undefined): string {
  return workerLabels[status ?? ""] ?? humanizeLabel(status);
}

export function runHeadline(errorCode: string | null | undefined): string {
  return errorCode ? humanizeLabel(errorCode) : "Run failed";
}

export function defaultForm(presets: TimingChoice[]): ScheduleForm {
  return { title: "", capability: "quarn.prompt", conversationId: "", prompt: "", rrule: presets[2].rule, timeZone: "Etc/UTC", enabled: true };
}

export function formFromSchedule(schedule: Schedule): ScheduleForm {
  return {
    scheduleId: schedule.scheduleId,
    title: schedule.title,
    capability: schedule.capability,
    conversationId: schedule.conversationId ?? "",
    prompt: schedule.prompt ?? "",
    rrule: schedule.rrule,
    timeZone: schedule.timeZone,
    enabled: schedule.enabled,
  };
}

// Blank conversation and prompt travel as null, as the scheduler's inputs expect.
export function scheduleInput(form: ScheduleForm): ScheduleInput & { scheduleId?: string } {
  return {
    ...(form.scheduleId ? { scheduleId: form.scheduleId } : {}),
    title: form.title,
    capability: form.capability,
    conversationId: form.conversationId || null,
    prompt: form.prompt || null,
    rrule: form.rrule,
    timeZone: form.timeZone,
    enabled: form.enabled,
  };
}

// With startsConversation the conversation is made on save, so none needs to be chosen.
export function canSave(form: ScheduleForm, startsConversation = false): boolean {
  return form.title.trim() !== "" && (startsConversation || form.conversationId !== "") && form.prompt.trim() !== "";
}

// Quarn refuses a conversation title over 180 bytes of UTF-8; a longer schedule name gives a cut title
// that ends on a whole character.
const conversationTitleBytes = 180;

export function conversationTitleFor(scheduleTitle: string): string {
  const encoder = new TextEncoder();
  let title = "";
  let bytes = 0;
  for (const character of scheduleTitle.trim()) {
    bytes += encoder.encode(character).length;
    if (bytes > conversationTitleBytes) break;
    title += character;
  }
  return title.trim();
}

export function manualRunKey(scheduleId: string): string {
  return `scheduler.manual.${scheduleId.slice(-12)}.${newUuid()}`;
}

export const cancellableRuns = new Set(["queued", "running", "cancelling"]);
export const retryableRuns = new Set(["failed", "cancelled", "quarantined"]);

export const shownRunCount = 10;

// Whether a run on screen has yet to end, so the screen reads the scheduler again.
export function shownRunsInFlight(runs: readonly { status: string }[]): boolean {
  return runs.slice(0, shownRunCount).some((run) => cancellableRuns.has(run.status));
}

export interface CapabilityCard {
  id: string;
  name: string;
  target: string;
  scope: string;
  mode: string;
  risk: string;
  approval: string;
}

export function capabilityCards(actions: unknown): CapabilityCard[] {
  if (!Array.isArray(actions)) return [];
  return actions
    .filter((action): action is Record<string, unknown> => Boolean(action) && typeof action === "object")
    .map((action) => ({
      id: String(action.id ?? ""),
      name: String(action.name ?? ""),
      target: String(action.target ?? ""),
      scope: humanizeLabel(String(action.scope ?? "")),
      mode: humanizeLabel(String(action.mode ?? "")),
      risk: `${humanizeLabel(String(action.risk ?? ""))} risk`,
      approval: action.requiresConfirmation ? "Approval required" : "No approval",
    }));
}
