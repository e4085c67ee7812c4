export interface QuarnRunEvent {
  runId: string;
  type: string;
  approvalId?: string;
}

export const bufferedEventsPerRun = 200;

// Events for runs whose id the orb does not know yet, kept per run until tracking starts.
export class RunEventBuffer {
  private readonly byRun = new Map<string, QuarnRunEvent[]>();

  add(event: QuarnRunEvent): void {
    const list = this.byRun.get(event.runId) ?? [];
    list.push(event);
    if (list.length > bufferedEventsPerRun) list.splice(0, list.length - bufferedEventsPerRun);
    this.byRun.set(event.runId, list);
  }

  take(runId: string): QuarnRunEvent[] {
    const list = this.byRun.get(runId) ?? [];
    this.byRun.delete(runId);
    return list;
  }

  clear(): void {
    this.byRun.clear();
  }
}

export function parseRunEvent(payload: unknown): QuarnRunEvent | null {
  if (!payload || typeof payload !== "object") return null;
  const record = payload as Record<string, unknown>;
  if (typeof record.runId !== "string" || typeof record.type !== "string") return null;
  return { runId: record.runId, type: record.type, approvalId: typeof record.approvalId === "string" ? record.approvalId : undefined };
}
