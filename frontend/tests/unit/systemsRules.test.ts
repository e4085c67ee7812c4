import { describe, expect, it } from "vitest";
import type { LanScanCandidate, LocalNetworkScan } from "../../src/shell/commands/agentsMachinesCommands";
import {
  newScanId,
  candidateMachineInput,
  candidateSource,
  emptyMachineForm,
  lastStatusChecks,
  machineFormFromMachine,
  machineInputFromForm,
  proofFields,
  scanNotice,
  statusCheckNotice,
  vaultIndexEntries,
  vaultIndexStatus,
  withConnectionMode,
} from "../../src/systems/systemsRules";

function candidate(openPorts: number[], overrides: Partial<LanScanCandidate> = {}): LanScanCandidate {
  return { address: "192.168.1.40", hostname: null, hostnameSource: null, openPorts, evidence: openPorts.map((port) => `tcp/${port}`), ...overrides };
}

function scan(overrides: Partial<LocalNetworkScan> = {}): LocalNetworkScan {
  return { scanId: "network-scan-1", localAddress: "192.168.1.20", subnet: "192.168.1.0/24", status: "complete", scannedHosts: 253, totalHosts: 253, candidates: [], proof: "", timestamp: "2026-12-19T10:00:00Z", ...overrides };
}

describe("a discovered candidate saved as a machine", () => {
  it.each([
    { ports: [22, 3389], os: "Windows", tags: ["network-discovered"] },
    { ports: [22, 80], os: "Linux / Unix", tags: ["network-discovered"] },
    { ports: [3000, 443], os: "Unknown", tags: ["network-discovered", "port-3000"] },
    // The candidate's own port order is kept, not the order of the tagged set.
    { ports: [32080, 22, 3001, 9119, 19789], os: "Linux / Unix", tags: ["network-discovered", "port-32080", "port-3001", "port-9119", "port-19789"] },
    { ports: [], os: "Unknown", tags: ["network-discovered"] },
  ])("ports $ports give OS $os and tags $tags", ({ ports, os, tags }) => {
    const input = candidateMachineInput(candidate(ports), undefined);
    expect(input).toEqual({ name: "192.168.1.40", role: "Discovered LAN system", os, connectionMode: "ssh", sshHost: "192.168.1.40", accessPassword: "", tags });
  });

  it.each([
    { typed: "  Lab box  ", hostname: "studio.lan", name: "Lab box" },
    { typed: "   ", hostname: "studio.lan", name: "studio.lan" },
    { typed: undefined, hostname: null, name: "192.168.1.40" },
  ])("is named from the typed name, else the host name, else the address ($name)", ({ typed, hostname, name }) => {
    expect(candidateMachineInput(candidate([22], { hostname }), typed).name).toBe(name);
  });

  it("says where its name came from", () => {
    expect(candidateSource(candidate([22], { hostname: "studio", hostnameSource: "mdns" }))).toBe("192.168.1.40 · named by mdns");
    expect(candidateSource(candidate([22], { hostname: "studio", hostnameSource: null }))).toBe("192.168.1.40 · named by the network");
    expect(candidateSource(candidate([22]))).toBe("192.168.1.40 · no name on the network");
  });
});

describe("scan notices", () => {
  it("name the cancelled count, or the candidates and subnet", () => {
    expect(scanNotice(scan({ status: "cancelled", scannedHosts: 37, candidates: [candidate([22])] }))).toBe("Network scan cancelled after 37 hosts.");
    expect(scanNotice(scan({ candidates: [candidate([22]), candidate([80], { address: "192.168.1.41" })] }))).toBe(
      "Network scan complete: 2 candidate systems found on 192.168.1.0/24.",
    );
    expect(scanNotice(scan({ status: "local network unavailable", subnet: "", totalHosts: 0, scannedHosts: 0 }))).toBe(
      "Network scan complete: 0 candidate systems found on the active LAN.",
    );
  });
});

describe("last status check per machine", () => {
  const receipts = [
    { id: "r4", action: "Save Machine", result: "saved", timestamp: "2026-12-19T10:04:00Z", target: "Studio", proof: "os=Ignored" },
    {
      id: "r3",
      action: "Machine Status Check",
      result: "ssh reachable",
      timestamp: "2026-12-19T10:03:00Z",
      target: "Studio",
      proof: "ssh_target=ada@studio\nmode=read-only ssh probe\nhostname=studio\n\n  os = Debian GNU/Linux 12  \nkernel=\nkernel=Linux 6.1.0\nos=Second\n=orphan\nno separator\nuptime=up 2 days",
    },
    { id: "r2", action: "SSH Status Check", result: "auth failed", timestamp: "2026-12-19T10:02:00Z", target: "Studio", proof: "hostname=older" },
    { id: "r1", action: "SSH Status Check", result: "host unreachable", timestamp: "2026-12-19T10:01:00Z", target: "Attic", proof: "exit=exit code: 255" },
  ];

  it("takes the newest check per target and reads its proof, first key winning and blanks skipped", () => {
    const checks = lastStatusChecks(receipts);
    expect(checks.get("Studio")).toEqual({ result: "ssh reachable", timestamp: "2026-12-19T10:03:00Z", os: "Debian GNU/Linux 12", kernel: "Linux 6.1.0", hostname: "studio" });
    expect(checks.get("Attic")).toEqual({ result: "host unreachable", timestamp: "2026-12-19T10:01:00Z", os: "", kernel: "", hostname: "" });
    expect(checks.size).toBe(2);
  });

  it("keeps a value that holds an equals sign whole", () => {
    expect(proofFields("stdout=a=b\nstdout=c").get("stdout")).toBe("a=b");
  });

  it("notices the newest receipt, else the machine", () => {
    expect(statusCheckNotice("Studio", receipts.slice(1))).toBe("Status check complete for Studio: ssh reachable. Receipt captured.");
    expect(statusCheckNotice("Studio", [])).toBe("Status check complete for Studio.");
  });
});

describe("the machine form", () => {
  it("empties the SSH host of a local machine and drops blank tags", () => {
    const form = { ...emptyMachineForm, name: "Desk", role: "Workstation", os: "Windows 11", connectionMode: "local" as const, sshHost: "ada@desk", tags: " lab, ,gpu ,, lab" };
    expect(machineInputFromForm(form)).toEqual({ name: "Desk", role: "Workstation", os: "Windows 11", connectionMode: "local", sshHost: "", accessPassword: "", tags: ["lab", "gpu", "lab"] });
  });

  it("choosing this computer clears the host and fills only a blank OS, with this computer's system", () => {
    const remote = { ...emptyMachineForm, sshHost: "ada@box" };
    const here = "Debian GNU/Linux 12 (bookworm)";
    expect(withConnectionMode(remote, "local", here)).toMatchObject({ connectionMode: "local", sshHost: "", os: here });
    expect(withConnectionMode({ ...remote, os: " " }, "local", here)).toMatchObject({ os: here });
    expect(withConnectionMode({ ...remote, os: "macOS" }, "local", here)).toMatchObject({ os: "macOS" });
    // A core that does not say leaves the OS for the user, never a system this is not.
    expect(withConnectionMode(remote, "local")).toMatchObject({ os: "" });
    expect(withConnectionMode(remote, "ssh", here)).toMatchObject({ connectionMode: "ssh", sshHost: "ada@box", os: "" });
  });

  it("editing takes the machine's fields with an empty password and keeps its id", () => {
    const machine = { id: "machine-1", name: "Box", status: "configured", role: "Build", os: "Ubuntu Server", sshHost: "ada@box", tags: ["ci", "gpu"], sudoAccess: true };
    const form = machineFormFromMachine(machine);
    expect(form).toEqual({ id: "machine-1", name: "Box", role: "Build", os: "Ubuntu Server", connectionMode: "ssh", sshHost: "ada@box", accessPassword: "", tags: "ci, gpu" });
    expect(machineInputFromForm(form)).toMatchObject({ id: "machine-1", sshHost: "ada@box", tags: ["ci", "gpu"] });
    expect(machineFormFromMachine({ id: "machine-2", name: "Here", status: "local" }).connectionMode).toBe("local");
  });
});

describe("the credential index", () => {
  it("lists an entry known locally and remotely once, as the local entry", () => {
    const entries = vaultIndexEntries({
      localEntries: [{ entryId: "vault.1", source: "local", friendlyLabel: "Work key" }],
      remoteMetadata: [
        { entryId: "vault.1", source: "remote", friendlyLabel: "Old label" },
        { entryId: "vault.2", source: "remote", providerLabel: "Anthropic" },
      ],
    });
    expect(entries.map((entry) => [entry.entryId, entry.source])).toEqual([
      ["vault.1", "local"],
      ["vault.2", "remote"],
    ]);
  });

  it.each([
    [0, "No API Vault credentials saved."],
    [1, "1 API Vault credential record."],
    [3, "3 API Vault credential records."],
  ])("%i entries read %s", (count, status) => {
    expect(vaultIndexStatus(count)).toBe(status);
  });
});

describe("the scan id", () => {
  it("is made where the page is no secure context and crypto.randomUUID is missing", () => {
    const original = crypto.randomUUID;
    Object.defineProperty(crypto, "randomUUID", { value: undefined, configurable: true });
    try {
      expect(newScanId()).toMatch(/^network-scan-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    } finally {
      Object.defineProperty(crypto, "randomUUID", { value: original, configurable: true });
    }
  });
});
