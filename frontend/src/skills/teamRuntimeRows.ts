import type { PellionModel, PellionRuntimeHostSurvey } from "../shell/commands/pellionCommands";
import type { WorkspaceProvider } from "../shell/workspace";

// The runtimes a team seat can run on: one row per surveyed machine and runtime, and one for the
// configured provider. The Skills page lists them; the Teams screen builds its seats from them.

export interface ModelOption {
  id: string;
  label: string;
}

export interface Capability {
  runtimeId: string;
  runtimeKind: string;
  hostId: string;
  hostLabel: string;
  // The surveyed host's own SSH address; null on this computer.
  hostSshHost: string | null;
  label: string;
  installed: boolean;
  authenticated: boolean;
  executionAvailable: boolean;
  ready: boolean;
  state: string;
  detail: string;
  connectLabel: string | null;
  terminalCommand: string;
  verifyCommand: string;
  modelOptions: ModelOption[];
}

interface SurveyConnection {
  runtime?: unknown;
  label?: unknown;
  detail?: unknown;
  state?: unknown;
  installed?: unknown;
  authenticated?: unknown;
  executionAvailable?: unknown;
  ready?: unknown;
  connectLabel?: unknown;
  terminalCommand?: unknown;
  verifyCommand?: unknown;
}

const text = (value: unknown) => (typeof value === "string" ? value : "");

export function buildCapabilities(
  hosts: readonly PellionRuntimeHostSurvey[],
  models: readonly PellionModel[],
  provider: WorkspaceProvider | null | undefined,
): Capability[] {
  const list: Capability[] = [];
  const seen = new Set<string>();
  for (const host of hosts) {
    for (const raw of (host.connections ?? []) as SurveyConnection[]) {
      const runtimeKind = text(raw.runtime);
      if (!runtimeKind) continue;
      const runtimeId = `${host.id}:${runtimeKind}`;
      if (seen.has(runtimeId)) continue;
      seen.add(runtimeId);
      const state = text(raw.state);
      const ready = raw.ready === undefined ? state === "ready" : raw.ready === true;
      list.push({
        runtimeId,
        runtimeKind,
        hostId: host.id,
        hostLabel: host.label,
        hostSshHost: host.local ? null : text(host.sshHost).trim() || null,
        label: text(raw.label) || runtimeKind,
        installed: raw.installed === true,
        authenticated: raw.authenticated === undefined ? ready : raw.authenticated === true,
        executionAvailable: raw.executionAvailable === undefined ? ready : raw.executionAvailable === true,
        ready,
        state,
        detail: text(raw.detail),
        connectLabel: host.local ? text(raw.connectLabel) || null : null,
        terminalCommand: text(raw.terminalCommand),
        verifyCommand: text(raw.verifyCommand),
        modelOptions: models.filter((model) => model.runtime === runtimeKind).map((model) => ({ id: model.id, label: model.label })),
      });
    }
  }
  if (provider?.configured) {
    const name = provider.provider?.trim() || "Configured provider";
    const available = provider.assistantAvailable === true;
    list.push({
      runtimeId: `provider:${name.toLowerCase()}`,
      runtimeKind: "configured-provider",
      hostId: "local",
      hostLabel: "This computer",
      hostSshHost: null,
      label: `${name} provider`,
      installed: true,
      authenticated: available,
      executionAvailable: available,
      ready: available,
      state: available ? "configured" : "unavailable",
      detail: available ? `${name} is connected through ORVEL Settings.` : `${name} is configured but is not currently available. Check Settings.`,
      connectLabel: null,
      terminalCommand: "Open Settings > AI Provider",
      verifyCommand: "Return to Teams and recheck runtime detection.",
      modelOptions: [{ id: "provider-default", label: "Provider default" }],
    });
  }
  return list;
}

export const isExecutable = (capability: Capability | undefined) => Boolean(capability?.ready && capability.executionAvailable);

const stateLabels: Record<string, string> = {
  ready: "Ready",
  configured: "Ready",
  "sign-in-required": "Sign-in required",
  detected: "Detected only",
  "not-installed": "Not installed",
};

export const capabilityStateLabel = (state: string) => stateLabels[state] ?? "Unavailable";

export const canInclude = (capability: Capability) => capability.installed || capability.state === "configured";

