// Before an agent command first runs on a machine, the user acknowledges what a dispatched process may reach there.
import { teamsCommands, type TeamsDispatchAcknowledgment, type TeamsDispatchAuthority, type TeamsState } from "../shell/commands/teamsCommands";
import { focusedElement } from "../shell/primitives/focusReturn";

export interface DispatchTarget {
  runtimeKind: string;
  runtimeLabel: string;
  hostLabel: string;
  sshHost: string | null;
}

export type DispatchControl = "Approvals" | "Sandbox" | "Hook review";

export interface DispatchRuntimeReading {
  runtimeKind: string;
  runtimeLabel: string;
  // Whether the core could say what this runtime's dispatch command switches off.
  determined: boolean;
  disabledControls: DispatchControl[];
}

export interface DispatchHostReading {
  hostKey: string;
  hostLabel: string;
  sshHost: string | null;
  runtimes: DispatchRuntimeReading[];
}

function remoteHost(sshHost: string | null | undefined): string | null {
  const trimmed = sshHost?.trim() ?? "";
  return trimmed ? trimmed : null;
}

// The core refuses an acknowledgement whose key differs from its own, so both lower-case the whole host the same way.
export function dispatchHostKey(sshHost: string | null | undefined): string {
  const host = remoteHost(sshHost);
  return host ? `ssh:${host.toLowerCase()}` : "local";
}

function disabledControls(authority: TeamsDispatchAuthority): DispatchControl[] {
  const controls: DispatchControl[] = [];
  if (authority.approvalsDisabled) controls.push("Approvals");
  if (authority.sandboxDisabled) controls.push("Sandbox");
  if (authority.hookReviewDisabled) controls.push("Hook review");
  return controls;
}

export function dispatchReadings(targets: DispatchTarget[], authorities: TeamsDispatchAuthority[]): DispatchHostReading[] {
  const hosts = new Map<string, DispatchHostReading>();
  for (const target of targets) {
    const hostKey = dispatchHostKey(target.sshHost);
    let host = hosts.get(hostKey);
    if (!host) {
      host = { hostKey, hostLabel: target.hostLabel, sshHost: remoteHost(target.sshHost), runtimes: [] };
      hosts.set(hostKey, host);
    }
    if (host.runtimes.some((runtime) => runtime.runtimeKind === target.runtimeKind)) continue;
    const remote = host.sshHost !== null;
    const authority = authorities.find((entry) => entry.runtimeKind === target.runtimeKind && entry.remote === remote);
    host.runtimes.push({
      runtimeKind: target.runtimeKind,
      runtimeLabel: target.runtimeLabel,
      determined: Boolean(authority),
      disabledControls: authority ? disabledControls(authority) : [],
    });
  }
  return [...hosts.values()];
}

export function pendingDispatchReadings(readings: DispatchHostReading[], acknowledgments: TeamsDispatchAcknowledgment[]): DispatchHostReading[] {
  const acknowledged = new Set(acknowledgments.map((entry) => entry.hostKey));
  return readings.filter((reading) => !acknowledged.has(reading.hostKey));
}

export function withDispatchAcknowledgments(state: TeamsState, pending: DispatchHostReading[], now: Date = new Date()): TeamsState {
  const acknowledgedAt = now.toISOString();
  const added: TeamsDispatchAcknowledgment[] = pending.map((reading) => ({
    schemaVersion: 1,
    hostKey: reading.hostKey,
    hostLabel: reading.hostLabel,
    sshHost: reading.sshHost,
    acknowledgedAt,
  }));
  return { ...state, dispatchAcknowledgments: [...(state.dispatchAcknowledgments ?? []), ...added] };
}

export function hostAcknowledgment(state: Pick<TeamsState, "dispatchAcknowledgments"> | null | undefined, hostKey: string): TeamsDispatchAcknowledgment | null {
  return (state?.dispatchAcknowledgments ?? []).find((entry) => entry.hostKey === hostKey) ?? null;
}

// The sheet's two buttons; a dispatch asks with the defaults, an acknowledgement on its own says so.
export interface DispatchConsentWording {
  acknowledge: string;
  cancel: string;
}

export const dispatchConsentWording: DispatchConsentWording = { acknowledge: "Acknowledge and dispatch", cancel: "Cancel this dispatch" };

// One open question to the user; the mounted host shows the oldest.
export interface DispatchConsentRequest {
  readings: DispatchHostReading[];
  wording: DispatchConsentWording;
  // Saves the acknowledgements; a failed save rejects the dispatch and rethrows here.
  acknowledge(): Promise<void>;
  cancel(): void;
  // The control that had the focus when the dispatch asked: it is often disabled while it waits, so it has
  // lost the focus by the time the sheet opens, and takes it back when the sheet closes.
  opener: HTMLElement | null;
}

type ConsentListener = (requests: DispatchConsentRequest[]) => void;

let queue: DispatchConsentRequest[] = [];
const listeners = new Set<ConsentListener>();

function publish() {
  for (const listener of listeners) listener(queue);
}

export function subscribeDispatchConsent(listener: ConsentListener): () => void {
  listeners.add(listener);
  listener(queue);
  return () => {
    listeners.delete(listener);
  };
}

type TeamsStateCommands = Pick<typeof teamsCommands, "readTeamsState" | "saveTeamsState">;

// Resolves true when the dispatch may proceed (nothing pending, or the user acknowledged and it was saved).
export async function ensureDispatchAcknowledged(
  targets: DispatchTarget[],
  commands: TeamsStateCommands = teamsCommands,
  wording: DispatchConsentWording = dispatchConsentWording,
): Promise<boolean> {
  if (targets.length === 0) return true;
  const opener = focusedElement();
  const state = await commands.readTeamsState();
  const pending = pendingDispatchReadings(dispatchReadings(targets, state.dispatchAuthorities ?? []), state.dispatchAcknowledgments ?? []);
  if (pending.length === 0) return true;
  if (listeners.size === 0) throw new Error("Dispatch acknowledgement cannot be asked in this window.");
  return new Promise<boolean>((resolve, reject) => {
    const settle = () => {
      queue = queue.filter((entry) => entry !== request);
      publish();
    };
    const request: DispatchConsentRequest = {
      readings: pending,
      wording,
      async acknowledge() {
        try {
          await commands.saveTeamsState(withDispatchAcknowledgments(state, pending));
        } catch (error) {
          settle();
          reject(error);
          throw error;
        }
        settle();
        resolve(true);
      },
      cancel() {
        settle();
        resolve(false);
      },
      opener,
    };
    queue = [...queue, request];
    publish();
  });
}
