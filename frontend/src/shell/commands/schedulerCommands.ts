import { invokeCommand, type InvokeFn } from "../bridge/commandBridge";

export interface ScheduleInput {
  title: string;
  capability: string;
  conversationId: string | null;
  prompt: string | null;
  rrule: string;
  timeZone: string;
  enabled: boolean;
}

export interface Schedule extends ScheduleInput {
  scheduleId: string;
  source?: string;
  state?: string;
  nextRunAt?: string | null;
  blockedReason?: string | null;
}

export interface ScheduleRun {
  runId: string;
  trigger?: string;
  attempt?: number;
  scheduledFor?: string;
  syncStatus?: string;
  status: string;
  errorCode?: string | null;
  errorMessage?: string | null;
}

export interface SchedulerSnapshot {
  installedRuntime: boolean;
  activeAccount: boolean;
  ownerScope: string | null;
  workerStatus: string;
  workerDetail: string;
  nextWakeAt: string | null;
  activeScheduleCount: number;
  dueScheduleCount: number;
  failedRunCount: number;
  schedules: Schedule[];
  runs: ScheduleRun[];
  supportedCapabilities: string[];
  blockedCapabilities: string[];
  updatedAt: string;
}

export function createSchedulerCommands(invoke: InvokeFn = invokeCommand) {
  return {
    readSchedulerSnapshot: () => invoke<SchedulerSnapshot>("read_scheduler_snapshot"),
    createSchedule: (input: ScheduleInput) => invoke("create_schedule", { input }),
    updateSchedule: (input: ScheduleInput & { scheduleId: string }) => invoke("update_schedule", { input }),
    setScheduleState: (scheduleId: string, enabled: boolean) => invoke("set_schedule_state", { input: { scheduleId, enabled } }),
    deleteSchedule: (scheduleId: string) => invoke("delete_schedule", { scheduleId }),
    // The idempotency key is reused when the same request is retried.
    runScheduleNow: (scheduleId: string, idempotencyKey: string) => invoke("run_schedule_now", { input: { scheduleId, idempotencyKey } }),
    cancelScheduleRun: (runId: string) => invoke("cancel_schedule_run", { input: { runId } }),
    retryScheduleRun: (runId: string) => invoke("retry_schedule_run", { input: { runId } }),
  };
}

export const schedulerCommands = createSchedulerCommands();
