import type { PellionUsageEntry } from "../shell/commands/pellionCommands";
import type { TeamsRoleContract } from "../shell/commands/teamsCommands";
import { canInclude, isExecutable, type Capability, type ModelOption } from "../skills/teamRuntimeRows";
import type { CapabilityIntake, CapacityReading, RuntimePlan } from "./teamsModel";
import { formatDate } from "../shell/primitives/dateFormat";

// What the user owns and what it can support: capacity readings of the surveyed runtimes, and the
// team packs recommended from both.

export const capacityLifetimeMs = 86_400_000;

// Existing plans are kept by runtime id; new ones start included when the runtime is there at all.
export function derivePlans(capabilities: readonly Capability[], existing: readonly RuntimePlan[]): RuntimePlan[] {
  return capabilities.map((capability) => {
    const kept = existing.find((plan) => plan.runtimeId === capability.runtimeId);
    if (kept) return kept;
    return { runtimeId: capability.runtimeId, label: `${capability.label} · ${capability.hostLabel}`, included: canInclude(capability), planName: "", notes: "" };
  });
}

// --- Capacity readings ---------------------------------------------------------------------

export function stampReadings(entries: readonly PellionUsageEntry[], now: Date): CapacityReading[] {
  const measuredAt = now.toISOString();
  return entries.map((entry) => ({ ...entry, measuredAt }));
}

export function isCurrentReading(reading: CapacityReading, now: number): boolean {
  const measured = Date.parse(reading.measuredAt);
  return Number.isFinite(measured) && now - measured <= capacityLifetimeMs;
}

// Only this computer's runtimes have readings: the lowest of their kind's entries.
export function localMeasurement(capability: Capability, readings: readonly CapacityReading[]): CapacityReading | null {
  if (capability.hostId !== "local") return null;
  let lowest: CapacityReading | null = null;
  for (const reading of readings) {
    if (reading.runtime !== capability.runtimeKind) continue;
    if (!lowest || reading.remainingPercent < lowest.remainingPercent) lowest = reading;
  }
  return lowest;
}

export function currentMeasurement(capability: Capability, readings: readonly CapacityReading[], now: number): CapacityReading | null {
  const reading = localMeasurement(capability, readings);
  return reading && isCurrentReading(reading, now) ? reading : null;
}

const unit = (count: number, word: string) => `${count} ${word}${count === 1 ? "" : "s"}`;

export function measuredAgeText(measuredAt: string, now: number): string {
  const age = Math.max(0, now - Date.parse(measuredAt));
  const minutes = Math.floor(age / 60_000);
  if (minutes < 1) return "just now";
  if (minutes < 60) return `${unit(minutes, "minute")} ago`;
  const hours = Math.floor(age / 3_600_000);
  if (hours < 48) return `${unit(hours, "hour")} ago`;
  return `${unit(Math.floor(age / 86_400_000), "day")} ago`;
}

export function resetText(reading: CapacityReading): string {
  if (typeof reading.resetsAt === "number" && Number.isFinite(reading.resetsAt)) return `Resets ${formatDate(reading.resetsAt * 1000)}.`;
  if (reading.resetsAtLabel) return `Resets ${reading.resetsAtLabel}.`;
  return "Reset time was not reported.";
}

export interface AuditCard {
  runtimeId: string;
  label: string;
  planName: string;
  reading: CapacityReading | null;
  stale: boolean;
}

export function auditCards(capabilities: readonly Capability[], intake: CapabilityIntake | null, readings: readonly CapacityReading[], now: number): AuditCard[] {
  const plans = intake ? intake.runtimes.filter((plan) => plan.included) : derivePlans(capabilities, []).filter((plan) => plan.included);
  return plans.map((plan) => {
    const capability = capabilities.find((entry) => entry.runtimeId === plan.runtimeId);
    const reading = capability ? localMeasurement(capability, readings) : null;
    return { runtimeId: plan.runtimeId, label: plan.label, planName: plan.planName, reading, stale: reading ? !isCurrentReading(reading, now) : false };
  });
}

export function runsOutFirstVerdict(cards: readonly AuditCard[]): string {
  const current = cards.filter((card) => card.reading && !card.stale);
  if (current.length === 0) return "We cannot judge what will run out first yet because none of your runtimes has a current readable usage measurement.";
  if (current.length === 1) return `${current[0].label} is the only runtime with a current reading, so we cannot compare where you will run out first yet.`;
  let lowest = current[0];
  for (const card of current) if (card.reading!.remainingPercent < lowest.reading!.remainingPercent) lowest = card;
  return `${lowest.label} will run out first if your current readings continue: ${lowest.reading!.remainingPercent}% remains.`;
}

// --- Roles, work types and packs ----------------------------------------------------------

export interface RoleTemplate extends TeamsRoleContract {
  name: string;
}

export const roleTemplates: Record<string, RoleTemplate> = {
  planner: {
    roleId: "planner", name: "Scout", title: "Planner",
    mission: "Turn the objective into bounded work with explicit dependencies.",
    allowedActions: ["inspect context", "decompose work", "assign proof requirements"], requiredProof: ["written plan", "dependency list"],
  },
  builder: {
    roleId: "builder", name: "Forge", title: "Builder",
    mission: "Implement the assigned change inside the approved boundary.",
    allowedActions: ["edit approved source", "run focused checks"], requiredProof: ["change receipt", "focused test output"],
  },
  reviewer: {
    roleId: "reviewer", name: "Proof", title: "Reviewer",
    mission: "Challenge the result independently and verify the requested outcome.",
    allowedActions: ["inspect diffs", "run verification", "record defects"], requiredProof: ["review verdict", "verification receipt"],
  },
  researcher: {
    roleId: "researcher", name: "Signal", title: "Researcher",
    mission: "Gather source-backed facts while keeping exploration separate from implementation.",
    allowedActions: ["search approved sources", "compare evidence"], requiredProof: ["source list", "finding summary"],
  },
  operator: {
    roleId: "operator", name: "Relay", title: "Operator",
    mission: "Run bounded operational checks and report exact system state.",
    allowedActions: ["inspect runtime state", "run approved diagnostics"], requiredProof: ["command receipt", "state summary"],
  },
};

export function roleContract(template: RoleTemplate): TeamsRoleContract {
  return { roleId: template.roleId, title: template.title, mission: template.mission, allowedActions: [...template.allowedActions], requiredProof: [...template.requiredProof] };
}

export const workTypes: readonly { id: string; label: string; description: string }[] = [
  { id: "build", label: "Build", description: "Product and code implementation" },
  { id: "research", label: "Research", description: "Source-backed investigation" },
  { id: "review", label: "Review", description: "Independent verification" },
  { id: "operations", label: "Operations", description: "Systems and runtime work" },
  { id: "writing", label: "Writing", description: "Documents and product copy" },
  { id: "analysis", label: "Analysis", description: "Structured decisions and diagnostics" },
];

export const initialWorkTypes = ["build", "review"];

export type ModelTier = "deep" | "fast" | "research";

const tierKeywords: Record<ModelTier, string[]> = {
  deep: ["opus", "sol", "5.6"],
  fast: ["sonnet", "terra", "haiku"],
  research: ["luna", "fable", "haiku"],
};

export function pickModel(capability: Pick<Capability, "runtimeKind" | "modelOptions">, tier: ModelTier): ModelOption {
  const options = capability.modelOptions;
  if (options.length === 0) return { id: `${capability.runtimeKind}-default`, label: "Runtime default" };
  const keywords = tierKeywords[tier];
  return options.find((option) => keywords.some((word) => `${option.id} ${option.label}`.toLowerCase().includes(word))) ?? options[0];
}

export interface PackSeat {
  role: RoleTemplate;
  runtimeId: string;
  runtimeLabel: string;
  modelId: string;
  modelLabel: string;
}

export interface TeamPack {
  packId: string;
  name: string;
  description: string;
  rationale: string;
  seats: PackSeat[];
}

export function rankCapabilities(capabilities: readonly Capability[], intake: CapabilityIntake | null, readings: readonly CapacityReading[], now: number): Capability[] {
  const included = new Set((intake?.runtimes ?? []).filter((plan) => plan.included).map((plan) => plan.runtimeId));
  const eligible = capabilities.filter((capability) => included.has(capability.runtimeId) && isExecutable(capability));
  const headroom = (capability: Capability) => currentMeasurement(capability, readings, now)?.remainingPercent ?? null;
  // Array sort is stable, so equals keep their survey order.
  return [...eligible].sort((a, b) => {
    const left = headroom(a);
    const right = headroom(b);
    if (left === null && right === null) return 0;
    if (left === null) return 1;
    if (right === null) return -1;
    return right - left;
  });
}

function rankingNote(capability: Capability, readings: readonly CapacityReading[], now: number): string {
  const reading = currentMeasurement(capability, readings, now);
  if (reading) return `${capability.label} has ${reading.remainingPercent}% measured headroom in the current reading, so it ranks ahead of included runtimes with less or unknown headroom.`;
  return `No current readable capacity exists for ${capability.label}; we ranked it from proven execution readiness and did not treat unknown capacity as headroom.`;
}

function seat(roleId: string, capability: Capability, tier: ModelTier): PackSeat {
  const model = pickModel(capability, tier);
  return { role: roleTemplates[roleId], runtimeId: capability.runtimeId, runtimeLabel: `${capability.label} · ${capability.hostLabel}`, modelId: model.id, modelLabel: model.label };
}

export function recommendPacks(capabilities: readonly Capability[], intake: CapabilityIntake | null, readings: readonly CapacityReading[], now: number): TeamPack[] {
  const ranked = rankCapabilities(capabilities, intake, readings, now);
  if (ranked.length === 0) return [];
  const top = ranked[0];
  const other = ranked.find((capability) => capability.runtimeId !== top.runtimeId) ?? top;
  const claude = ranked.find((capability) => capability.runtimeKind === "claude-code");
  const codex = ranked.find((capability) => capability.runtimeKind === "codex");
  const grok = ranked.find((capability) => capability.runtimeKind === "grok-cli") ?? ranked.find((capability) => capability.runtimeKind === "hermes") ?? top;
  const packs: TeamPack[] = [];
  if (claude && codex) {
    packs.push({
      packId: "dual-runtime-build",
      name: "Dual-runtime build",
      description: "Plan, implement, and challenge changes across Claude Code and Codex.",
      rationale: `Both proven coding runtimes were found, so the pack separates judgment, implementation, and review. ${rankingNote(top, readings, now)}`,
      seats: [seat("planner", claude, "research"), seat("builder", codex, "deep"), seat("reviewer", claude, "deep")],
    });
  }
  packs.push({
    packId: "focused-maker",
    name: "Focused maker",
    description: "A compact build-and-review crew on the strongest available runtime.",
    rationale: `${top.label} is the strongest included capability for this work right now. ${rankingNote(top, readings, now)}`,
    seats: [seat("planner", top, "research"), seat("builder", top, "deep"), seat("reviewer", top, "fast")],
  });
  const researchy = (intake?.workTypes ?? []).some((type) => type === "research" || type === "analysis");
  packs.push({
    packId: "research-proof",
    name: "Research & proof",
    description: "Separate evidence gathering, synthesis, and independent verification.",
    rationale:
      (researchy
        ? "The selected work includes research or analysis, so source gathering stays isolated from the final verdict. "
        : "This pack keeps source-backed findings separate from the independent check. ") + rankingNote(grok, readings, now),
    seats: [seat("researcher", grok, "research"), seat("operator", other, "fast"), seat("reviewer", top, "deep")],
  });
  return packs;
}

// Pellion orchestrates from Claude Code where it can, else Codex, else whatever is ready first.
export function orchestratorFor(capabilities: readonly Capability[], intake: CapabilityIntake | null): { runtimeId: string; modelId: string } {
  const included = new Set((intake?.runtimes ?? []).filter((plan) => plan.included).map((plan) => plan.runtimeId));
  const usable = capabilities.filter((capability) => included.has(capability.runtimeId) && isExecutable(capability));
  const chosen = usable.find((capability) => capability.runtimeKind === "claude-code") ?? usable.find((capability) => capability.runtimeKind === "codex") ?? usable[0];
  if (!chosen) return { runtimeId: "unavailable", modelId: "unavailable" };
  return { runtimeId: chosen.runtimeId, modelId: chosen.modelOptions[0]?.id ?? "unavailable" };
}
