import type { RuntimeHostSurvey } from "./runtimeHosts";

export type RuntimeConnection = RuntimeHostSurvey["connections"][number];

export interface RegistryEntry {
  key: string;
  host: RuntimeHostSurvey;
  connection: RuntimeConnection;
}

export interface PrimaryRuntimeSummary {
  runtime: string | null;
  heading: string;
  detail: string;
  title: string;
  architecture: string;
  status: string;
}

export interface AgentForm {
  name: string;
  runtime: string;
  hostId: string;
  role: string;
  soulPath: string;
  workingDirectory: string;
  messageCommand: string;
  risk: string;
}

export const runtimeChoices = ["Hermes", "OpenClaw", "Agent Zero", "Codex", "OpenHands", "Claude", "ORVEL Native", "Other"] as const;
export const riskChoices = ["low", "medium", "high"] as const;

export const emptyAgentForm: AgentForm = {
  name: "",
  runtime: "Hermes",
  hostId: "",
  role: "",
  soulPath: "",
  workingDirectory: "",
  messageCommand: "",
  risk: "medium",
};

export const surveyFailureText = "Runtime survey failed. Check the machine connection, then search again.";
export const lastSurveyListText = "The machines listed below were heard before this survey failed and may be out of date.";

// What a machine reads as when the core's answer left it out.
export function unansweredHostText(host: Pick<RuntimeHostSurvey, "label">): string {
  return `ORVEL Core did not return a runtime survey for ${host.label}.`;
}

export function runtimeStateLabel(state: string): string {
  if (state === "ready") return "Ready";
  if (state === "sign-in-required") return "Needs sign-in";
  return "Not installed";
}

export function runtimeStateTone(state: string): "good" | "warn" | "neutral" {
  if (state === "ready") return "good";
  if (state === "sign-in-required") return "warn";
  return "neutral";
}

// How long ago an earlier answer was taken, shown while the machine is asked again; null for a fresh one.
export function checkedAgoText(host: Pick<RuntimeHostSurvey, "checkedAt" | "checkingAgain">, now = Date.now()): string | null {
  if (!host.checkedAt) return null;
  const taken = Date.parse(host.checkedAt);
  if (!Number.isFinite(taken)) return null;
  const seconds = Math.max(0, Math.round((now - taken) / 1000));
  const age = seconds < 60 ? `${seconds} s` : seconds < 3600 ? `${Math.floor(seconds / 60)} min` : `${Math.floor(seconds / 3600)} h`;
  return `Last checked ${age} ago${host.checkingAgain ? " · checking again…" : ""}`;
}

export function hostChoiceLabel(host: Pick<RuntimeHostSurvey, "label" | "sshHost">): string {
  return host.sshHost ? `${host.label} · ${host.sshHost}` : host.label;
}

export function registryEntries(hosts: readonly RuntimeHostSurvey[]): RegistryEntry[] {
  return hosts.flatMap((host) => (host.connections ?? []).map((connection) => ({ key: `${host.id}:${connection.runtime}`, host, connection })));
}

// The machines of a survey that answered unreachable, each with the reason the core gave.
export function unreachableMachines(hosts: readonly RuntimeHostSurvey[]): { host: RuntimeHostSurvey; reason: string }[] {
  return hosts.flatMap((host) => (host.local || host.reachable ? [] : [{ host, reason: (host.detail ?? "").trim() }]));
}

// What a machine the survey could not reach shows in the list, with its own reason.
export function unreachableMachineText(host: Pick<RuntimeHostSurvey, "label" | "sshHost">, reason: string): string {
  const why = reason.trim();
  return `${hostChoiceLabel(host)} is unreachable.${why ? ` ${/[.!?…]$/.test(why) ? why : `${why}.`}` : ""}`;
}

// `asking`: the machines not heard from yet. Until they answer, no summary speaks for them.
export function primaryRuntimeSummary(hosts: readonly RuntimeHostSurvey[], asking = 0): PrimaryRuntimeSummary {
  const entries = registryEntries(hosts);
  const ready = entries.find((entry) => entry.connection.state === "ready");
  if (ready) {
    const { connection, host } = ready;
    return {
      runtime: connection.runtime,
      heading: "No primary runtime attached",
      detail: `${connection.label} is ready on ${host.label}. ORVEL Core can select it when permissioned work starts.`,
      title: "ORVEL Core compute",
      architecture: `Available: ${connection.label} · ${host.label}`,
      status: "Ready · not attached",
    };
  }
  const installed = entries.find((entry) => entry.connection.installed);
  if (installed) {
    const { connection, host } = installed;
    return {
      runtime: connection.runtime,
      heading: "No primary runtime attached",
      detail: `${connection.label} is installed on ${host.label}, but it is not ready yet. ${connection.detail ?? ""}`.trimEnd(),
      title: "ORVEL Core compute",
      architecture: `Discovered: ${connection.label} · ${host.label}`,
      status: `${runtimeStateLabel(connection.state)} · not attached`,
    };
  }
  const surveyed = hosts.length > 0;
  const notReached = unreachableMachines(hosts).length;
  if (asking > 0) {
    return {
      runtime: null,
      heading: "Runtime survey pending",
      detail: `ORVEL Core is still checking ${asking === 1 ? "one known machine" : `${asking} known machines`}.`,
      title: "ORVEL Core compute",
      architecture: "None discovered yet",
      status: "Not attached",
    };
  }
  return {
    runtime: null,
    heading: surveyed ? "No runtime available" : "Runtime survey pending",
    detail: !surveyed
      ? "Scan a known machine to check the compute available to ORVEL Core."
      : notReached > 0
        ? `No coding runtime is installed on the machines ORVEL Core reached. ${notReached === 1 ? "One known machine" : `${notReached} known machines`} could not be reached.`
        : "ORVEL Core surveyed the known machines, but no coding runtime is installed.",
    title: "ORVEL Core compute",
    architecture: "None discovered",
    status: "Not attached",
  };
}

// What an unreachable host shows, with the command that checks it by hand.
export function unreachableAdvice(host: Pick<RuntimeHostSurvey, "detail" | "sshHost">): { detail: string; command: string } {
  const sshHost = (host.sshHost ?? "").trim();
  return { detail: host.detail ?? "", command: sshHost ? `ssh ${sshHost}` : "Reopen ORVEL OS and scan again." };
}

function text(record: Record<string, unknown>, key: string): string {
  const value = record[key];
  return typeof value === "string" ? value : "";
}

export function agentInputFromForm(form: AgentForm) {
  return {
    name: form.name,
    runtime: form.runtime,
    hostId: form.hostId || null,
    role: form.role,
    soulPath: form.soulPath || null,
    workingDirectory: form.workingDirectory || null,
    messageCommand: form.messageCommand || null,
    risk: form.risk,
  };
}

export function agentText(agent: Record<string, unknown>, key: "runtime" | "role" | "soulPath" | "workingDirectory" | "messageCommand" | "risk" | "hostId"): string {
  return text(agent, key);
}

export type ConfirmMode = "file write" | "runtime command with sudo" | "runtime command";

export function confirmRows(agent: Record<string, unknown>, kind: "save" | "send", adminMode: boolean): [string, string][] {
  const mode: ConfirmMode = kind === "save" ? "file write" : adminMode ? "runtime command with sudo" : "runtime command";
  return [
    ["Agent", text(agent, "name")],
    ["Runtime", text(agent, "runtime")],
    ["Mode", mode],
    ["Vault", adminMode ? "machine password may be used" : "not requested"],
    ["Receipt", "required"],
  ];
}
