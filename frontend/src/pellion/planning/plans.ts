import type { Plan } from "../../shell/commands/planCommands";
import { cutToCharacters } from "../../shell/primitives/characters";
import { newUuid } from "../../shell/primitives/uuid";

export const planTitleLimit = 120;

export function cutPlanTitle(title: string): string {
  return cutToCharacters(title, planTitleLimit);
}

// The title proposed for an answer saved as a plan: its first non-empty line without heading marks.
export function proposedPlanTitle(answer: string): string {
  for (const line of answer.split(/\r?\n/)) {
    if (!line.trim()) continue;
    const title = line.replace(/^[#\s]+/, "").trim();
    return title ? cutPlanTitle(title) : "Untitled plan";
  }
  return "Untitled plan";
}

export function newPellionPlan(title: string, body: string, sessionId: string, now: number): Plan {
  return {
    id: newUuid(),
    title,
    body,
    sourceKind: "pellion-chat",
    sourceId: sessionId,
    attachments: [],
    status: "ready",
    createdAt: now,
    updatedAt: now,
    pickedUpBy: null,
    pickedUpAt: null,
  };
}

export function planStatusText(plan: Plan): string {
  return plan.status === "picked_up" ? `Picked up by ${plan.pickedUpBy ?? ""}`.trim() : plan.status;
}

// A saved plan goes to the top, replacing its earlier copy.
export function withSavedPlan(plans: readonly Plan[], saved: Plan): Plan[] {
  return [saved, ...plans.filter((plan) => plan.id !== saved.id)];
}
