import { invokeCommand, type InvokeFn } from "../bridge/commandBridge";
import type { WorkspaceSnapshot } from "../workspace";

export interface AgentInput {
  name: string;
  runtime: string;
  hostId: string;
  role: string;
  soulPath?: string;
  workingDirectory?: string;
  messageCommand?: string;
  risk?: string;
}

export interface MachineInput {
  id?: string;
  name: string;
  role?: string;
  os?: string;
  connectionMode: string;
  sshHost?: string;
  accessPassword?: string;
  tags?: string[];
}

export interface DashboardInput {
  id?: string;
  name: string;
  runtime?: string;
  hostId?: string;
  url: string;
  routeMode?: string;
  source?: string;
}

export interface ProjectInput {
  id?: string;
  name: string;
  kind?: string;
  sourcePath?: string;
  sourceHost?: string;
  remotePath?: string;
  url?: string;
  goalMd?: string;
  logoRef?: string;
  status?: string;
}

export interface DashboardCandidate {
  name: string;
  runtime?: string;
  url: string;
  routeMode?: string;
  evidence?: unknown;
}

export interface LocalNetworkScan {
  // "cancelled" or a completion status.
  status: string;
  scannedHosts: number;
  totalHosts: number;
  subnet?: string;
  candidates: { address: string; hostname?: string; hostnameSource?: string; evidence?: unknown; openPorts?: number[] }[];
}

// Opening and hiding dashboard windows stay with the window and system wrappers, which have a browser fallback.
export function createAgentsMachinesCommands(invoke: InvokeFn = invokeCommand) {
  return {
    saveAgent: (input: AgentInput) => invoke<WorkspaceSnapshot>("save_agent", { input }),
    readAgentFile: (agentId: string, path: string) => invoke<{ content: string; path: string; source?: string }>("read_agent_file", { agentId, path }),
    saveAgentFile: (agentId: string, path: string, content: string) => invoke<WorkspaceSnapshot>("save_agent_file", { agentId, path, content }),
    sendAgentMessage: (agentId: string, message: string, allowSudo: boolean) => invoke<WorkspaceSnapshot>("send_agent_message", { agentId, message, allowSudo }),
    saveMachine: (input: MachineInput) => invoke<WorkspaceSnapshot>("save_machine", { input }),
    runStatusCheck: (machineId: string) => invoke<WorkspaceSnapshot>("run_status_check", { machineId }),
    discoverMachineDashboards: (machineId: string) =>
      invoke<{ state: WorkspaceSnapshot; discovery: { dashboards: DashboardCandidate[] } }>("discover_machine_dashboards", { machineId }),
    saveDashboard: (input: DashboardInput) => invoke<WorkspaceSnapshot>("save_dashboard", { input }),
    resolveDashboardRoute: (dashboardId: string, forceSessionTunnel: boolean, grantTailscaleOperator: boolean) =>
      invoke<WorkspaceSnapshot>("resolve_dashboard_route", { dashboardId, forceSessionTunnel, grantTailscaleOperator }),
    saveProject: (input: ProjectInput) => invoke<WorkspaceSnapshot>("save_project", { input }),
    // Progress arrives as local network scan progress events.
    scanLocalNetwork: (scanId: string) => invoke<LocalNetworkScan>("scan_local_network", { scanId }),
    cancelLocalNetworkScan: (scanId: string) => invoke("cancel_local_network_scan", { scanId }),
  };
}

export const agentsMachinesCommands = createAgentsMachinesCommands();
