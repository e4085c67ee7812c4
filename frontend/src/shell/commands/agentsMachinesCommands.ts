import { invokeCommand, type InvokeFn } from "../bridge/commandBridge";
import type { WorkspaceRecord, WorkspaceSnapshot } from "../workspace";

// Optional texts may be left out or sent as null; the core trims every text and
// stores a blank optional one as none.
export interface AgentInput {
  // Absent or null: a new agent.
  id?: string | null;
  name: string;
  runtime: string;
  hostId?: string | null;
  role: string;
  soulPath?: string | null;
  workingDirectory?: string | null;
  messageCommand?: string | null;
  risk: string;
}

export interface MachineInput {
  // Absent or null: the machine with the same SSH target, else the same name, else a new one.
  id?: string | null;
  name: string;
  role: string;
  os: string;
  // "local" in any case is this computer; anything else, absent or blank is "ssh".
  connectionMode?: string | null;
  sshHost?: string | null;
  // Goes to the credential store only; blank keeps the stored one.
  accessPassword?: string | null;
  tags: string[];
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

export interface DiscoveredAgent {
  name: string;
  runtime: string;
  path: string | null;
  soulPath: string | null;
  workingDirectory: string | null;
  messageCommand: string | null;
  status: string;
}

export interface DiscoveredAgentSystem {
  id: string;
  runtime: string;
  name: string;
  rootPath: string | null;
  // "detected" or "running".
  status: string;
  // 45 to 95.
  confidence: number;
  evidence: string[];
  agents: DiscoveredAgent[];
}

export interface DashboardCandidate {
  name: string;
  runtime: string;
  url: string;
  // "direct", "tailscale" or "needs-tunnel".
  routeMode: string;
  // "candidate" or "local-only".
  status: string;
  evidence: string[];
}

export interface AgentSystemDiscovery {
  machineId: string;
  machineName: string;
  // "<n> systems, <m> dashboards found", "no systems found", "needs host", "local discovery failed" or an SSH failure class.
  status: string;
  systems: DiscoveredAgentSystem[];
  dashboards: DashboardCandidate[];
  proof: string;
  timestamp: string;
}

export interface AgentSystemDiscoveryResult {
  state: WorkspaceSnapshot;
  discovery: AgentSystemDiscovery;
}

export interface LanScanCandidate {
  address: string;
  // Null when no name was found.
  hostname: string | null;
  hostnameSource: string | null;
  // The ports that accepted, in probe order.
  openPorts: number[];
  // One "tcp/<port> <label>" line per open port.
  evidence: string[];
}

export interface LocalNetworkScan {
  scanId: string;
  // Empty when this computer has no LAN address.
  localAddress: string;
  // "<a>.<b>.<c>.0/24", empty without a LAN address.
  subnet: string;
  // "complete", "no systems found", "cancelled" or "local network unavailable".
  status: string;
  scannedHosts: number;
  totalHosts: number;
  candidates: LanScanCandidate[];
  proof: string;
  timestamp: string;
}

// The payload of the "local-network-scan-progress" event.
export interface LocalNetworkScanProgress {
  scanId: string;
  // "scanning", "cancelling", "complete" or "cancelled" from the core; the page adds "starting".
  status: string;
  scannedHosts: number;
  totalHosts: number;
  candidateCount: number;
}

export interface LocalNetworkScanCancel {
  ok: boolean;
  scanId: string;
  // False when no running scan had that id.
  cancelled: boolean;
}

export interface AgentFile {
  content: string;
  path: string;
  source: string;
}

export interface SavedMachinesReading {
  revision: string;
  // Null when the revision is the one asked with.
  machines: WorkspaceRecord[] | null;
}

export const localNetworkScanProgressEvent = "local-network-scan-progress";

// Opening and hiding dashboard windows stay with the window and system wrappers, which have a browser fallback.
export function createAgentsMachinesCommands(invoke: InvokeFn = invokeCommand) {
  return {
    saveAgent: (input: AgentInput) => invoke<WorkspaceSnapshot>("save_agent", { input }),
    readAgentFile: (agentId: string, path: string) => invoke<AgentFile>("read_agent_file", { agentId, path }),
    saveAgentFile: (agentId: string, path: string, content: string) => invoke<WorkspaceSnapshot>("save_agent_file", { agentId, path, content }),
    sendAgentMessage: (agentId: string, message: string, allowSudo: boolean) => invoke<WorkspaceSnapshot>("send_agent_message", { agentId, message, allowSudo }),
    saveMachine: (input: MachineInput) => invoke<WorkspaceSnapshot>("save_machine", { input }),
    // The saved machines' revision, and the machines as the core holds them now unless their
    // revision is still `since`: a screen asks often and reads the list only when it changed.
    readSavedMachines: (since?: string | null) => invoke<SavedMachinesReading>("read_saved_machines", since ? { since } : {}),
    runStatusCheck: (machineId: string) => invoke<WorkspaceSnapshot>("run_status_check", { machineId }),
    discoverAgentSystems: (machineId: string) => invoke<AgentSystemDiscoveryResult>("discover_agent_systems", { machineId }),
    discoverMachineDashboards: (machineId: string) => invoke<AgentSystemDiscoveryResult>("discover_machine_dashboards", { machineId }),
    saveDashboard: (input: DashboardInput) => invoke<WorkspaceSnapshot>("save_dashboard", { input }),
    resolveDashboardRoute: (dashboardId: string, forceSessionTunnel: boolean, grantTailscaleOperator: boolean) =>
      invoke<WorkspaceSnapshot>("resolve_dashboard_route", { dashboardId, forceSessionTunnel, grantTailscaleOperator }),
    saveProject: (input: ProjectInput) => invoke<WorkspaceSnapshot>("save_project", { input }),
    // Progress arrives as local network scan progress events.
    scanLocalNetwork: (scanId: string) => invoke<LocalNetworkScan>("scan_local_network", { scanId }),
    cancelLocalNetworkScan: (scanId: string) => invoke<LocalNetworkScanCancel>("cancel_local_network_scan", { scanId }),
  };
}

export const agentsMachinesCommands = createAgentsMachinesCommands();
