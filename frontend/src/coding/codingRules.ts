import type { PellionConnection, PellionRuntimeHostMachine, PellionRuntimeHostSurvey, PellionSystemHeadroom } from "../shell/commands/pellionCommands";
import type { PellionSession } from "../pellion/transport";
import type { WorkspaceRecord } from "../shell/workspace";

export interface ProjectGroup {
  key: string;
  name: string;
  location: string;
  updatedAt: number;
  sessions: PellionSession[];
}

export interface ExtraRuntimeHost {
  id: string;
  label: string;
  sshHost: string;
}

export const extraRuntimeHostsKey = "orvel_pellion_extra_runtime_hosts";

// Windows extended-length prefixes mean nothing to the reader.
export function displayPath(path: string): string {
  if (path.startsWith("\\\\?\\UNC\\")) return `\\\\${path.slice(8)}`;
  if (path.startsWith("\\\\?\\")) return path.slice(4);
  return path;
}

export function lastPathSegment(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, "");
  const parts = trimmed.split(/[\\/]/);
  return parts[parts.length - 1] ?? "";
}

export function projectName(session: Pick<PellionSession, "projectPath" | "sourceHost">): string {
  return lastPathSegment(displayPath(session.projectPath)) || session.sourceHost || "Project";
}

export function sessionLocation(session: Pick<PellionSession, "projectPath" | "sourceHost">): string {
  const path = displayPath(session.projectPath);
  return session.sourceHost ? `${session.sourceHost} · ${path}` : path;
}

function updated(session: PellionSession): number {
  return session.updatedAt ?? 0;
}

// One group per source host and display path, newest first, and newest session first inside each.
export function groupSessions(sessions: readonly PellionSession[]): ProjectGroup[] {
  const groups = new Map<string, ProjectGroup>();
  for (const session of sessions) {
    const key = `${session.sourceHost || "local"}\u0000${displayPath(session.projectPath)}`;
    let group = groups.get(key);
    if (!group) {
      group = { key, name: projectName(session), location: sessionLocation(session), updatedAt: 0, sessions: [] };
      groups.set(key, group);
    }
    group.sessions.push(session);
    group.updatedAt = Math.max(group.updatedAt, updated(session));
  }
  const list = [...groups.values()];
  for (const group of list) group.sessions.sort((a, b) => updated(b) - updated(a));
  return list.sort((a, b) => b.updatedAt - a.updatedAt);
}

export function isArchived(session: PellionSession): boolean {
  return session.archivedAt !== undefined && session.archivedAt !== null;
}

export function truncateMiddle(text: string, limit: number): string {
  if (text.length <= limit) return text;
  const head = Math.ceil((limit - 1) / 2);
  const tail = Math.floor((limit - 1) / 2);
  return `${text.slice(0, head)}…${tail > 0 ? text.slice(text.length - tail) : ""}`;
}

export function relativeTime(at: number, now: number): string {
  const minutes = (now - at) / 60_000;
  if (minutes < 1) return "just now";
  if (minutes < 60) return `${Math.round(minutes)}m ago`;
  const hours = minutes / 60;
  if (hours < 24) return `${Math.round(hours)}h ago`;
  return `${Math.round(hours / 24)}d ago`;
}

export { plural } from "../shell/primitives/labels";

export function sessionStateLabel(status: string): string {
  if (status === "resting") return "Resting";
  if (status === "working" || status === "awaiting-approval") return "Working";
  return "Idle";
}

const statusChipTexts: Record<string, string> = {
  idle: "Idle",
  working: "Working",
  resting: "Resting",
  "awaiting-approval": "Needs you",
  failed: "Failed",
  done: "Done",
};

export function statusChipText(status: string): string {
  return statusChipTexts[status] ?? "Idle";
}

// Saved machines with an SSH host, then the extra hosts, then the hosts of the sessions; each host once.
export function surveyedMachines(
  machines: readonly WorkspaceRecord[],
  extraHosts: readonly ExtraRuntimeHost[],
  sessions: readonly PellionSession[],
): PellionRuntimeHostMachine[] {
  const seen = new Set<string>();
  const list: PellionRuntimeHostMachine[] = [];
  const add = (id: string, label: string, host: string) => {
    const trimmed = host.trim();
    if (!trimmed || seen.has(trimmed)) return;
    seen.add(trimmed);
    list.push({ id, label, sshHost: trimmed });
  };
  for (const machine of machines) add(machine.id, machine.name, textField(machine, "sshHost"));
  for (const extra of extraHosts) add(extra.id, extra.label || extra.sshHost, extra.sshHost);
  for (const session of sessions) if (session.sourceHost) add(`thread:${session.sourceHost.trim()}`, session.sourceHost.trim(), session.sourceHost);
  return list;
}

export function machinesSignature(machines: readonly PellionRuntimeHostMachine[]): string {
  return machines.map((machine) => `${machine.id}@${machine.sshHost}`).join("\n");
}

export function textField(record: Record<string, unknown>, key: string): string {
  const value = record[key];
  return typeof value === "string" ? value : "";
}

export function parseExtraHosts(raw: string | null): ExtraRuntimeHost[] {
  if (!raw) return [];
  try {
    const parsed: unknown = JSON.parse(raw);
    if (!Array.isArray(parsed)) return [];
    return parsed.flatMap((entry) => {
      if (!entry || typeof entry !== "object" || Array.isArray(entry)) return [];
      const sshHost = textField(entry, "sshHost").trim();
      if (!sshHost) return [];
      return [{ id: textField(entry, "id") || `extra:${sshHost}`, label: textField(entry, "label") || sshHost, sshHost }];
    });
  } catch {
    return [];
  }
}

export function readExtraHosts(): ExtraRuntimeHost[] {
  try {
    return parseExtraHosts(window.localStorage.getItem(extraRuntimeHostsKey));
  } catch {
    return [];
  }
}

export function saveExtraHosts(hosts: readonly ExtraRuntimeHost[]): void {
  try {
    window.localStorage.setItem(extraRuntimeHostsKey, JSON.stringify(hosts));
  } catch {
    // Storage refused (private mode or full): the list lives on for this page only.
  }
}

// A typed computer address: a pasted "ssh " is dropped; options and several words are refused.
export function checkComputerAddress(input: string): { host: string } | { error: string } {
  // Dropped before the trim: "ssh " with nothing after it, or "ssh" alone, is a blank address, not a host named ssh.
  const host = input.replace(/^\s*ssh(\s+|$)/i, "").trim();
  if (!host) return { error: "Enter a computer, for example user@hostname." };
  if (host.startsWith("-")) return { error: "A computer address cannot begin with an SSH option." };
  if (/\s/.test(host)) return { error: "Use one host or user@host value. Keep ports and options in your SSH config." };
  return { host };
}

export function readyCount(hosts: readonly PellionRuntimeHostSurvey[] | null, connections: readonly PellionConnection[]): number {
  if (hosts === null) return connections.filter((connection) => connection.ready).length;
  return hosts.reduce((sum, host) => sum + host.connections.filter((connection) => connection.state === "ready").length, 0);
}

export function connectionStateLabel(state: string, installed = state !== "not-installed"): string {
  if (state === "ready") return "Ready";
  if (state === "detected") return "Detected";
  if (state === "sign-in-required" && installed) return "Sign-in required";
  return "Not installed";
}

const connectableRuntimes = new Set(["claude-code", "codex", "grok-cli"]);

export function showsConnectButton(connection: PellionConnection): boolean {
  return connectableRuntimes.has(connection.runtime) && !connection.ready && connection.state !== "ready" && connection.executionAvailable !== false;
}

export function headroomShortfalls(headroom: PellionSystemHeadroom): string {
  const parts: string[] = [];
  const disk = headroom.diskAvailableGib ?? 0;
  const diskNeeded = headroom.diskRequiredGib ?? 0;
  const commit = headroom.commitAvailableGib ?? 0;
  const commitNeeded = headroom.commitRequiredGib ?? 0;
  if (disk < diskNeeded) parts.push(`Disk ${disk} GiB free · ${diskNeeded} GiB preferred`);
  if (commit < commitNeeded) parts.push(`Memory ${commit} GiB available · ${commitNeeded} GiB preferred`);
  return parts.join(" · ");
}

export interface ComputerChoice {
  key: string;
  label: string;
  detail: string;
  // Blank for this computer.
  host: string;
  machineId?: string;
  manual?: boolean;
}

export interface NearbyComputer {
  address: string;
  hostname?: string | null;
  openPorts?: number[];
}

// This computer, the saved machines with an SSH host, then the nearby SSH computers not shown yet.
export function computerChoices(machines: readonly WorkspaceRecord[], nearby: readonly NearbyComputer[]): ComputerChoice[] {
  const choices: ComputerChoice[] = [{ key: "local", label: "This computer", detail: "Open a folder already on this device", host: "" }];
  const hosts = new Set<string>();
  for (const machine of machines) {
    const host = textField(machine, "sshHost").trim();
    if (!host || hosts.has(host.toLowerCase())) continue;
    hosts.add(host.toLowerCase());
    const kind = textField(machine, "role") || textField(machine, "os");
    const detail = [host, kind].filter(Boolean).join(" · ") || "Saved computer";
    choices.push({ key: `machine:${machine.id}`, label: machine.name || host, detail, host, machineId: machine.id });
  }
  for (const candidate of nearby) {
    if (!(candidate.openPorts ?? []).includes(22)) continue;
    const host = (candidate.hostname || candidate.address).trim();
    if (!host || hosts.has(host.toLowerCase())) continue;
    hosts.add(host.toLowerCase());
    choices.push({ key: `nearby:${host}`, label: host, detail: candidate.hostname ? candidate.address : "Nearby SSH computer", host });
  }
  return choices;
}

export interface KnownProject {
  name: string;
  path: string;
}

// Workspace projects kept on that computer, then the discovered ones; each path once.
export function knownProjects(
  projects: readonly WorkspaceRecord[],
  choice: Pick<ComputerChoice, "host" | "machineId" | "label">,
  discovered: readonly KnownProject[],
): KnownProject[] {
  const names = [choice.host, choice.machineId ?? "", choice.machineId ? choice.label : ""].filter(Boolean).map((name) => name.toLowerCase());
  const list: KnownProject[] = [];
  const paths = new Set<string>();
  const add = (name: string, path: string) => {
    if (!path || paths.has(path.toLowerCase())) return;
    paths.add(path.toLowerCase());
    list.push({ name: name || lastPathSegment(path), path });
  };
  for (const project of projects) {
    const sourceHost = textField(project, "sourceHost").trim().toLowerCase();
    if (!sourceHost || !names.includes(sourceHost)) continue;
    const path = textField(project, "remotePath") || textField(project, "sourcePath");
    add(project.name || lastPathSegment(path), path);
  }
  for (const project of discovered) add(project.name, project.path);
  return list;
}

