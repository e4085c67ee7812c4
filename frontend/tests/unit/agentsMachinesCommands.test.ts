import { describe, expect, expectTypeOf, it } from "vitest";
import {
  createAgentsMachinesCommands,
  type AgentInput,
  type AgentSystemDiscovery,
  type AgentSystemDiscoveryResult,
  type DashboardCandidate,
  type DiscoveredAgent,
  type DiscoveredAgentSystem,
  type LanScanCandidate,
  type LocalNetworkScan,
  type LocalNetworkScanProgress,
  type MachineInput,
} from "../../src/shell/commands/agentsMachinesCommands";
import type { InvokeFn } from "../../src/shell/bridge/commandBridge";

function recording(answer: unknown): { invoke: InvokeFn; calls: [string, unknown][] } {
  const calls: [string, unknown][] = [];
  const invoke = (async (command: string, args?: unknown) => {
    calls.push([command, args]);
    return answer;
  }) as InvokeFn;
  return { invoke, calls };
}

describe("agent and machine input records", () => {
  it("require what the core requires and let every optional text be null", () => {
    expectTypeOf<AgentInput>().toEqualTypeOf<{
      id?: string | null;
      name: string;
      runtime: string;
      hostId?: string | null;
      role: string;
      soulPath?: string | null;
      workingDirectory?: string | null;
      messageCommand?: string | null;
      risk: string;
    }>();
    expectTypeOf<MachineInput>().toEqualTypeOf<{
      id?: string | null;
      name: string;
      role: string;
      os: string;
      connectionMode?: string | null;
      sshHost?: string | null;
      accessPassword?: string | null;
      tags: string[];
    }>();
  });
});

describe("agent system discovery", () => {
  it("types the discovery with its systems, agents and dashboards", async () => {
    expectTypeOf<AgentSystemDiscoveryResult["discovery"]>().toEqualTypeOf<AgentSystemDiscovery>();
    expectTypeOf<DiscoveredAgentSystem["rootPath"]>().toEqualTypeOf<string | null>();
    expectTypeOf<DiscoveredAgentSystem["agents"]>().toEqualTypeOf<DiscoveredAgent[]>();
    expectTypeOf<DiscoveredAgent["soulPath"]>().toEqualTypeOf<string | null>();
    expectTypeOf<DashboardCandidate["evidence"]>().toEqualTypeOf<string[]>();
    const discovery: AgentSystemDiscovery = {
      machineId: "machine-box",
      machineName: "Box",
      status: "1 systems, 1 dashboards found",
      systems: [
        {
          id: "system-codex-process",
          runtime: "Codex",
          name: "Codex process",
          rootPath: null,
          status: "running",
          confidence: 50,
          evidence: ["codex [arguments hidden]"],
          agents: [],
        },
      ],
      dashboards: [
        {
          name: "Hermes Config",
          runtime: "Hermes",
          url: "http://10.0.0.5:9119/config",
          routeMode: "direct",
          status: "candidate",
          evidence: ["LISTEN 0.0.0.0:9119"],
        },
      ],
      proof: "ssh_target=box\n",
      timestamp: "2026-12-19T12:00:00Z",
    };
    const { invoke, calls } = recording({ state: {}, discovery });
    const commands = createAgentsMachinesCommands(invoke);
    const systems = await commands.discoverAgentSystems("machine-box");
    expect(systems.discovery.systems[0].rootPath).toBeNull();
    const dashboards = await commands.discoverMachineDashboards("machine-box");
    expect(dashboards.discovery.dashboards[0].routeMode).toBe("direct");
    expect(calls).toEqual([
      ["discover_agent_systems", { machineId: "machine-box" }],
      ["discover_machine_dashboards", { machineId: "machine-box" }],
    ]);
  });
});

describe("local network scan", () => {
  it("types the scan, its candidates and progress as the core answers them", async () => {
    expectTypeOf<LanScanCandidate["hostname"]>().toEqualTypeOf<string | null>();
    expectTypeOf<LanScanCandidate["evidence"]>().toEqualTypeOf<string[]>();
    expectTypeOf<LocalNetworkScan["candidates"]>().toEqualTypeOf<LanScanCandidate[]>();
    expectTypeOf<keyof LocalNetworkScanProgress>().toEqualTypeOf<"scanId" | "status" | "scannedHosts" | "totalHosts" | "candidateCount">();
    const scan: LocalNetworkScan = {
      scanId: "network-scan-1",
      localAddress: "192.168.1.20",
      subnet: "192.168.1.0/24",
      status: "complete",
      scannedHosts: 253,
      totalHosts: 253,
      candidates: [{ address: "192.168.1.2", hostname: null, hostnameSource: null, openPorts: [3389], evidence: ["tcp/3389 RDP"] }],
      proof: "mode=local /24 TCP discovery",
      timestamp: "2026-12-19T12:00:00Z",
    };
    const { invoke, calls } = recording(scan);
    const commands = createAgentsMachinesCommands(invoke);
    expect((await commands.scanLocalNetwork("network-scan-1")).candidates[0].openPorts).toEqual([3389]);
    await commands.cancelLocalNetworkScan("network-scan-1");
    await commands.readAgentFile("agent-1", "SOUL.md");
    expect(calls).toEqual([
      ["scan_local_network", { scanId: "network-scan-1" }],
      ["cancel_local_network_scan", { scanId: "network-scan-1" }],
      ["read_agent_file", { agentId: "agent-1", path: "SOUL.md" }],
    ]);
  });
});
