import { humanizeLabel } from "../shell/primitives/labels";
import type { BackgroundCompanionSettingsInput, BackgroundCompanionStatus } from "../shell/commands/backgroundCommands";
import { onThisPlatform } from "../shell/primitives/platformWords";
import { formatDate } from "../shell/primitives/dateFormat";

export const overwatchTransitions = ["blocked", "waitingOnYou", "verifiedDone", "evidenceRejected", "terminal", "observationLost"] as const;
export type OverwatchTransition = (typeof overwatchTransitions)[number];

export interface OverwatchSignal {
  workIdentity: string;
  transition: OverwatchTransition;
  preview: string;
}

export const transitionLabels: Record<OverwatchTransition, string> = {
  blocked: "Blocked",
  waitingOnYou: "Waiting on you",
  verifiedDone: "Verified done",
  evidenceRejected: "Verification rejected",
  terminal: "Finished",
  observationLost: "Observation lost",
};

export const recentSignalLimit = 5;

// Entries that are not whole signals are dropped rather than shown half-read.
export function signalsOf(payload: unknown): OverwatchSignal[] {
  const list = payload && typeof payload === "object" ? (payload as { overwatch?: unknown }).overwatch : undefined;
  if (!Array.isArray(list)) return [];
  return list.flatMap((entry): OverwatchSignal[] => {
    if (!entry || typeof entry !== "object" || Array.isArray(entry)) return [];
    const { workIdentity, transition, preview } = entry as Record<string, unknown>;
    if (typeof workIdentity !== "string" || !workIdentity.trim() || typeof preview !== "string") return [];
    if (!(overwatchTransitions as readonly unknown[]).includes(transition)) return [];
    return [{ workIdentity, transition: transition as OverwatchTransition, preview }];
  });
}

// The newest first; an identity seen again moves to the front once.
export function mergeSignals(incoming: OverwatchSignal[], earlier: OverwatchSignal[]): OverwatchSignal[] {
  const fresh = [...incoming].reverse();
  const identities = new Set(fresh.map((signal) => signal.workIdentity));
  const deduped = fresh.filter((signal, index) => fresh.findIndex((other) => other.workIdentity === signal.workIdentity) === index);
  return [...deduped, ...earlier.filter((signal) => !identities.has(signal.workIdentity))].slice(0, recentSignalLimit);
}

export function healthBadge(listenerStatus: string | undefined): { label: string; tone: "good" | "warn" | "error" } {
  switch (listenerStatus) {
    case "ready":
      return { label: "Connected", tone: "good" };
    case "listening":
      return { label: "Listening for Ombrel", tone: "warn" };
    case "idle":
      return { label: "Ready in the background", tone: "warn" };
    case "unavailable":
      return { label: "Desktop app required", tone: "warn" };
    case "error":
      return { label: "Needs attention", tone: "error" };
    case "blocked":
      return { label: "Needs attention", tone: "warn" };
    default:
      return { label: humanizeLabel(listenerStatus), tone: "warn" };
  }
}

export function launchAtLoginLine(status: BackgroundCompanionStatus): string {
  if (!status.installedRuntime) return "Available in the installed desktop app";
  if (status.launchAtLoginEnabled === null || status.launchAtLoginEnabled === undefined) return onThisPlatform("Windows registration unavailable");
  if (status.launchAtLoginEnabled === status.launchAtLoginDesired) return status.launchAtLoginEnabled ? onThisPlatform("Registered with Windows") : "Not registered";
  return status.launchAtLoginEnabled ? "Registered outside the saved ORVEL setting" : "Registration missing; save to repair";
}

export function trayLabel(value: string | undefined): string {
  return ({ available: "Available", active: "Running in the tray", hidden: "Window hidden to tray", unavailable: "Not available", unsupported: "Not supported on this system" } as Record<string, string>)[value ?? ""] ?? humanizeLabel(value);
}

export function scopeLabel(value: string | undefined): string {
  return ({ local_device: "This desktop", local_device_only: "This desktop only", trusted_devices: "Your trusted devices", account: "Your ORVEL account" } as Record<string, string>)[value ?? ""] ?? humanizeLabel(value);
}

export function companionTime(value: string | null | undefined): string {
  if (!value) return "Not yet";
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return "Time unavailable";
  return formatDate(date, { month: "short", day: "numeric", hour: "numeric", minute: "2-digit" });
}

export function draftOf(status: BackgroundCompanionStatus): BackgroundCompanionSettingsInput {
  return { closeToTray: status.closeToTray, launchAtLogin: status.launchAtLoginDesired, notificationsEnabled: status.notificationsEnabled };
}

export function draftDirty(draft: BackgroundCompanionSettingsInput, status: BackgroundCompanionStatus): boolean {
  return draft.closeToTray !== status.closeToTray || draft.launchAtLogin !== status.launchAtLoginDesired || draft.notificationsEnabled !== status.notificationsEnabled;
}

export const previewCompanionStatus: BackgroundCompanionStatus = {
  installedRuntime: false,
  deviceScope: "browser-preview",
  closeToTray: false,
  launchAtLoginDesired: false,
  launchAtLoginEnabled: null,
  launchAtLoginState: "unavailable",
  notificationsEnabled: false,
  windowVisible: true,
  processMode: "preview-only",
  trayStatus: "Installed desktop runtime required",
  listenerStatus: "inactive",
  listenerDetail: onThisPlatform("The browser preview cannot inspect the system tray, Windows login registration, or the native continuity listener."),
  trustedDeviceCount: 0,
  pendingOutboundCount: 0,
  lastContinuityEventAt: null,
  lastContinuitySignalAt: null,
  lastNotificationAt: null,
  startCount: 0,
  startedInBackground: false,
  lastError: null,
  updatedAt: "1970-01-01T00:00:00.000Z",
};
