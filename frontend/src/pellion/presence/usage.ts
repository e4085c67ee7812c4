import type { PellionUsageEntry } from "../../shell/commands/pellionCommands";
import { formatDate } from "../../shell/primitives/dateFormat";

export interface UsageBadge {
  text: string;
  low: boolean;
}

export function remainingPercent(entry: PellionUsageEntry): number {
  return Math.min(100, Math.max(0, Math.round(entry.remainingPercent)));
}

// `usage` is null while it is being checked; `entry` is the record matched to a picker entry or runtime.
export function usageBadge(usage: readonly PellionUsageEntry[] | null, entry: PellionUsageEntry | undefined): UsageBadge {
  if (usage === null) return { text: "CHECKING", low: false };
  if (!entry) return { text: "NOT REPORTED", low: false };
  const percent = remainingPercent(entry);
  return { text: `${percent}% LEFT`, low: percent <= 5 };
}

function resetText(entry: PellionUsageEntry): string {
  if (entry.resetsAtLabel) return ` · resets ${entry.resetsAtLabel}`;
  if (typeof entry.resetsAt === "number") {
    const when = formatDate(entry.resetsAt * 1000, { month: "short", day: "numeric", hour: "numeric", minute: "2-digit" });
    return ` · resets ${when}`;
  }
  return "";
}

export function usageText(usage: readonly PellionUsageEntry[] | null, entry: PellionUsageEntry | undefined): string {
  if (usage === null) return "Checking subscription usage";
  if (!entry) return "This runtime did not report subscription usage";
  return `${entry.windowLabel}: ${entry.remainingPercent}% remaining${resetText(entry)}`;
}

// The runtime's record without a model id, else any record of that runtime.
export function runtimeUsage(usage: readonly PellionUsageEntry[] | null, runtime: string): PellionUsageEntry | undefined {
  if (!usage) return undefined;
  return usage.find((entry) => entry.runtime === runtime && !entry.modelId) ?? usage.find((entry) => entry.runtime === runtime);
}

// A picker entry's record: the one for its model (the id without "provider:"), else its runtime's record without a model id.
export function entryUsage(usage: readonly PellionUsageEntry[] | null, entry: { id: string; runtime: string }): PellionUsageEntry | undefined {
  if (!usage) return undefined;
  const modelId = entry.id.startsWith("provider:") ? entry.id.slice("provider:".length) : entry.id;
  return usage.find((record) => record.modelId === modelId) ?? usage.find((record) => record.runtime === entry.runtime && !record.modelId);
}
