// Native skills as the Skills page shows them, read leniently: the scripted preview transport sends fewer fields.
import type { PellionNativeSkill } from "../shell/commands/pellionCommands";

export interface NativeSkill {
  id: string;
  name: string;
  triggerDescription: string;
  enabled: boolean;
  connectedRuntimes: string[];
  routingSummary: string;
  doctrineVersion: string;
  doctrineHash: string;
  doctrinePath: string;
  usageSummary: string[];
  markdown: string;
}

function text(value: unknown): string {
  return typeof value === "string" ? value : typeof value === "number" ? String(value) : "";
}

function texts(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((entry): entry is string => typeof entry === "string") : [];
}

export function nativeSkillFrom(raw: unknown): NativeSkill | null {
  if (!raw || typeof raw !== "object") return null;
  const entry = raw as Partial<PellionNativeSkill> & Record<string, unknown>;
  const id = text(entry.id);
  if (!id) return null;
  return {
    id,
    name: text(entry.name) || id,
    triggerDescription: text(entry.triggerDescription),
    enabled: entry.enabled !== false,
    connectedRuntimes: texts(entry.connectedRuntimes),
    routingSummary: text(entry.routingSummary),
    doctrineVersion: text(entry.doctrineVersion),
    doctrineHash: text(entry.doctrineHash),
    doctrinePath: text(entry.doctrinePath),
    usageSummary: texts(entry.usageSummary ?? entry.usage),
    markdown: text(entry.markdown),
  };
}

export function nativeSkillsFrom(raw: unknown): NativeSkill[] {
  return Array.isArray(raw) ? raw.map(nativeSkillFrom).filter((skill): skill is NativeSkill => skill !== null) : [];
}

export function runtimeListText(skill: NativeSkill): string {
  return skill.connectedRuntimes.length > 0 ? skill.connectedRuntimes.join(" · ") : "No runtime ready";
}

export function runtimeReadinessText(skill: NativeSkill): string {
  if (skill.connectedRuntimes.length > 0) return `${skill.connectedRuntimes.join(" · ")} can run this skill now. ${skill.routingSummary}`.trimEnd();
  return `No runtime can run this skill right now. ${skill.routingSummary} Connect and verify a supported runtime in ORVEL Core, then refresh Skills.`.replace(/  +/g, " ");
}

export const skillForgeSteps: readonly { title: string; detail: string }[] = [
  { title: "Define", detail: "Name the reusable capability and the outcome it owns." },
  { title: "Bind runtime", detail: "Choose Codex, Hermes, OpenClaw, a browser, or another runtime you have paired." },
  { title: "Scope access", detail: "Set read/write boundaries before the skill can run." },
  { title: "Instructions", detail: "Attach the operating doctrine and expected inputs." },
  { title: "Dry run", detail: "Run the smallest command that proves the path is wired." },
  { title: "Proof", detail: "Save screenshots, receipts, hashes, logs, or file refs." },
  { title: "Version", detail: "Promote the capability after the proof matches the claim." },
];

export const skillsUnavailableLead = "Skills are unavailable.";
export const skillsUnavailableTail = " Use Refresh to try again or return to another page.";
export const doctrineNotSavedLead = "Doctrine was not saved.";
