import type { WorkspaceSnapshot } from "../shell/workspace";

export interface ActivityItem {
  id: string;
  kind: "System" | "Runtime" | "Project" | "Proof";
  name: string;
  status: string;
  time: string;
}

export const activityLimit = 20;

function timeValue(text: string | undefined): number {
  const value = text ? Date.parse(text) : NaN;
  return Number.isFinite(value) ? value : 0;
}

// Saved records and receipts, newest first; an unreadable time sorts as the oldest.
export function activityItems(snapshot: WorkspaceSnapshot): ActivityItem[] {
  const text = (value: unknown) => (typeof value === "string" ? value : "");
  const items: ActivityItem[] = [
    ...(snapshot.machines ?? []).map((m) => ({ id: `machine:${m.id}`, kind: "System" as const, name: text(m.name), status: text(m.status), time: text(m.updatedAt) })),
    ...(snapshot.agents ?? []).map((a) => ({ id: `agent:${a.id}`, kind: "Runtime" as const, name: text(a.name), status: text(a.status), time: text(a.updatedAt) })),
    ...(snapshot.projects ?? []).map((p) => ({ id: `project:${p.id}`, kind: "Project" as const, name: text(p.name), status: text(p.status), time: text(p.updatedAt) })),
    ...(snapshot.receipts ?? []).map((r) => ({ id: `receipt:${r.id}`, kind: "Proof" as const, name: text(r.action), status: text(r.result), time: text(r.timestamp) })),
  ];
  return items
    .map((item, order) => ({ item, order, at: timeValue(item.time) }))
    .sort((a, b) => b.at - a.at || a.order - b.order)
    .slice(0, activityLimit)
    .map(({ item }) => item);
}
