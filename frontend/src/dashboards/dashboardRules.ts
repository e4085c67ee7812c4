import type { DashboardCandidate, DashboardInput } from "../shell/commands/agentsMachinesCommands";
import type { WorkspaceRecord, WorkspaceSnapshot } from "../shell/workspace";

export interface Dashboard {
  id: string;
  name: string;
  url: string;
  hostId: string;
  runtime: string;
  routeMode: string;
  status: string;
  source: string;
}

export interface DashboardForm {
  id?: string;
  name: string;
  runtime: string;
  hostId: string;
  url: string;
  routeMode: string;
  source: string;
}

export interface DashboardDiscovery {
  machineId: string;
  status: string;
  dashboards: DashboardCandidate[];
}

export const runtimeChoices = ["Hermes", "OpenClaw", "Agent Zero", "OpenHands", "Codex", "Claude", "ORVEL", "Other"] as const;
export const routeChoices = ["manual", "tailscale", "direct", "needs-tunnel"] as const;
export const routeLabels: Record<string, string> = { manual: "Manual", tailscale: "Tailscale", direct: "Direct", "needs-tunnel": "Needs Tunnel" };

export function emptyDashboardForm(): DashboardForm {
  return { name: "", runtime: "Hermes", hostId: "", url: "", routeMode: "manual", source: "manual" };
}

const text = (value: unknown) => (typeof value === "string" ? value : "");

export function dashboardsOf(snapshot: WorkspaceSnapshot): Dashboard[] {
  const list = Array.isArray(snapshot.dashboards) ? (snapshot.dashboards as Record<string, unknown>[]) : [];
  return list
    .filter((entry) => entry && typeof entry === "object" && text(entry.id))
    .map((entry) => ({
      id: text(entry.id),
      name: text(entry.name),
      url: text(entry.url),
      hostId: text(entry.hostId),
      runtime: text(entry.runtime),
      routeMode: text(entry.routeMode),
      status: text(entry.status),
      source: text(entry.source),
    }));
}

export function dashboardKey(machineId: string, runtime: string, url: string): string {
  const slug = [machineId, runtime, url]
    .join("-")
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
  return `dashboard-${slug}`;
}

export function candidateAdded(machineId: string, candidate: DashboardCandidate, saved: readonly Dashboard[]): boolean {
  const key = dashboardKey(machineId, candidate.runtime, candidate.url);
  return saved.some((dashboard) => dashboardKey(dashboard.hostId || "", dashboard.runtime, dashboard.url) === key);
}

export function candidateInput(machineId: string, candidate: DashboardCandidate): DashboardInput {
  const evidence = Array.isArray(candidate.evidence) ? candidate.evidence.filter((line) => typeof line === "string" && line) : [];
  return {
    id: dashboardKey(machineId, candidate.runtime, candidate.url),
    name: candidate.name,
    runtime: candidate.runtime,
    hostId: machineId,
    url: candidate.url,
    routeMode: candidate.routeMode,
    source: evidence.length ? evidence.join(" | ") : "host dashboard discovery",
  };
}

export function formInput(form: DashboardForm): DashboardInput {
  const { id, ...rest } = form;
  return id ? { id, ...rest } : rest;
}

const hasSshHost = (machine: WorkspaceRecord) => text(machine.sshHost).trim() !== "";
const needsHost = (machine: WorkspaceRecord) => text(machine.status).trim().toLowerCase() === "needs host";

// Machines a dashboard search can reach.
export function searchableMachines(machines: readonly WorkspaceRecord[]): WorkspaceRecord[] {
  return machines.filter((machine) => hasSshHost(machine) || !needsHost(machine));
}

export function upkeepDiscoveryMachine(current: string, machines: readonly WorkspaceRecord[]): string {
  if (machines.length === 0) return "";
  const chosen = machines.find((machine) => machine.id === current);
  if (chosen && (hasSshHost(chosen) || !needsHost(chosen))) return current;
  return (searchableMachines(machines)[0] ?? machines[0]).id;
}

export function upkeepSelectedDashboard(current: string | null, dashboards: readonly Dashboard[]): string | null {
  if (!current || dashboards.length === 0) return null;
  return dashboards.some((dashboard) => dashboard.id === current) ? current : null;
}

export function routeNotice(routeMode: string, name: string): string {
  switch (routeMode) {
    case "tailscale-setup-required":
      return `Tailscale setup is required before ${name} can use a durable route.`;
    case "tailscale-operator-required":
      return `Tailscale operator permission is required before ${name} can use a durable route.`;
    case "session-tunnel":
      return `Temporary session tunnel opened for ${name}.`;
    default:
      return `Route resolved for ${name}.`;
  }
}

export function discoveryNotice(machineName: string, count: number): string {
  return count > 0
    ? `Dashboard search complete for ${machineName}: ${count} candidates found.`
    : `Dashboard search complete for ${machineName}: no dashboard candidates found.`;
}

// The saved dashboard: by id when the input carried one, else by the same name and url.
export function savedDashboard(input: DashboardInput, dashboards: readonly Dashboard[]): Dashboard | undefined {
  if (input.id) return dashboards.find((dashboard) => dashboard.id === input.id);
  return dashboards.find((dashboard) => dashboard.name === input.name && dashboard.url === input.url);
}

export const setupRoutes = new Set(["tailscale-setup-required", "tailscale-operator-required"]);
export const repairRoutes = new Set(["needs-tunnel", "tunneled", "session-tunnel"]);
