import type { LanScanCandidate, LocalNetworkScan, LocalNetworkScanProgress, MachineInput } from "../shell/commands/agentsMachinesCommands";
import type { VaultEntry, VaultSnapshot } from "../shell/commands/vaultCommands";
import type { WorkspaceReceipt, WorkspaceRecord } from "../shell/workspace";
import { newUuid } from "../shell/primitives/uuid";

// Used when the core has not said how many addresses the sweep holds (a /24 without this computer).
export const defaultScanTotal = 253;

// Ports that mark an agent dashboard or runtime, kept as tags on a discovered machine.
const taggedPorts = new Set([9119, 19789, 32080, 3000, 3001]);

const statusCheckActions = new Set(["SSH Status Check", "Machine Status Check"]);

export interface MachineForm {
  id: string | null;
  name: string;
  role: string;
  os: string;
  connectionMode: "ssh" | "local";
  sshHost: string;
  accessPassword: string;
  tags: string;
}

export const emptyMachineForm: MachineForm = { id: null, name: "", role: "", os: "", connectionMode: "ssh", sshHost: "", accessPassword: "", tags: "" };

export const osChoices = ["", "Ubuntu Linux", "Ubuntu Server", "Windows 11", "macOS", "Other"] as const;

export interface StatusCheckEntry {
  result: string;
  timestamp: string;
  os: string;
  kernel: string;
  hostname: string;
}

function text(record: Record<string, unknown>, key: string): string {
  const value = record[key];
  return typeof value === "string" ? value : "";
}

export function machineTags(machine: Record<string, unknown>): string[] {
  const tags = machine.tags;
  return Array.isArray(tags) ? tags.filter((tag): tag is string => typeof tag === "string") : [];
}

export function newScanId(): string {
  return `network-scan-${newUuid()}`;
}

export function startingProgress(scanId: string): LocalNetworkScanProgress {
  return { scanId, status: "starting", scannedHosts: 0, totalHosts: defaultScanTotal, candidateCount: 0 };
}

export function progressFromResult(scanId: string, result: LocalNetworkScan): LocalNetworkScanProgress {
  return {
    scanId,
    status: result.status,
    scannedHosts: result.scannedHosts,
    totalHosts: result.totalHosts,
    candidateCount: Array.isArray(result.candidates) ? result.candidates.length : 0,
  };
}

export function scanNotice(result: LocalNetworkScan): string {
  if (result.status === "cancelled") return `Network scan cancelled after ${result.scannedHosts} hosts.`;
  const count = Array.isArray(result.candidates) ? result.candidates.length : 0;
  return `Network scan complete: ${count} candidate systems found on ${result.subnet || "the active LAN"}.`;
}

export function candidateName(candidate: LanScanCandidate, typed: string | undefined): string {
  return (typed ?? "").trim() || (candidate.hostname ?? "").trim() || candidate.address;
}

export function candidateOs(openPorts: readonly number[]): string {
  if (openPorts.includes(3389)) return "Windows";
  if (openPorts.includes(22)) return "Linux / Unix";
  return "Unknown";
}

export function candidateMachineInput(candidate: LanScanCandidate, typed: string | undefined): MachineInput {
  const ports = Array.isArray(candidate.openPorts) ? candidate.openPorts : [];
  return {
    name: candidateName(candidate, typed),
    role: "Discovered LAN system",
    os: candidateOs(ports),
    connectionMode: "ssh",
    sshHost: candidate.address,
    accessPassword: "",
    tags: ["network-discovered", ...ports.filter((port) => taggedPorts.has(port)).map((port) => `port-${port}`)],
  };
}

export function candidateSource(candidate: LanScanCandidate): string {
  if (!candidate.hostname) return `${candidate.address} · no name on the network`;
  return `${candidate.address} · named by ${candidate.hostnameSource || "the network"}`;
}

export function isSavedAddress(machines: readonly WorkspaceRecord[], address: string): boolean {
  return machines.some((machine) => text(machine, "sshHost").trim() === address);
}

// key=value lines; the first occurrence of a key wins.
export function proofFields(proof: string): Map<string, string> {
  const fields = new Map<string, string>();
  for (const raw of (proof ?? "").split("\n")) {
    const line = raw.trim();
    const at = line.indexOf("=");
    if (at < 0) continue;
    const key = line.slice(0, at).trim();
    const value = line.slice(at + 1).trim();
    if (!key || !value || fields.has(key)) continue;
    fields.set(key, value);
  }
  return fields;
}

// The receipts come newest first, so the first status check per target is its latest.
export function lastStatusChecks(receipts: readonly WorkspaceReceipt[]): Map<string, StatusCheckEntry> {
  const checks = new Map<string, StatusCheckEntry>();
  for (const receipt of receipts ?? []) {
    if (!statusCheckActions.has(receipt.action) || checks.has(receipt.target)) continue;
    const fields = proofFields(receipt.proof);
    checks.set(receipt.target, {
      result: receipt.result,
      timestamp: receipt.timestamp,
      os: fields.get("os") ?? "",
      kernel: fields.get("kernel") ?? "",
      hostname: fields.get("hostname") ?? "",
    });
  }
  return checks;
}

export function machineInputFromForm(form: MachineForm): MachineInput {
  return {
    ...(form.id ? { id: form.id } : {}),
    name: form.name,
    role: form.role,
    os: form.os,
    connectionMode: form.connectionMode,
    sshHost: form.connectionMode === "local" ? "" : form.sshHost,
    accessPassword: form.accessPassword,
    tags: form.tags
      .split(",")
      .map((tag) => tag.trim())
      .filter(Boolean),
  };
}

export function machineFormFromMachine(machine: WorkspaceRecord): MachineForm {
  const sshHost = text(machine, "sshHost");
  return {
    id: machine.id,
    name: machine.name ?? "",
    role: text(machine, "role"),
    os: text(machine, "os"),
    connectionMode: sshHost ? "ssh" : "local",
    sshHost,
    accessPassword: "",
    tags: machineTags(machine).join(", "),
  };
}

// Choosing this computer drops the SSH host; a blank OS becomes this computer's own system, as the core names it.
export function withConnectionMode(form: MachineForm, mode: "ssh" | "local", thisComputerOs = ""): MachineForm {
  if (mode === "ssh") return { ...form, connectionMode: "ssh" };
  return { ...form, connectionMode: "local", sshHost: "", os: form.os.trim() ? form.os : thisComputerOs.trim() };
}

export function machineSavedNotice(name: string, passwordEntered: boolean): string {
  return passwordEntered ? `Machine saved: ${name}. Admin Mode is available for setup work.` : `Machine saved: ${name}.`;
}

// A local entry replaces the remote metadata of the same id.
export function vaultIndexEntries(snapshot: Pick<VaultSnapshot, "localEntries" | "remoteMetadata">): VaultEntry[] {
  const entries = new Map<string, VaultEntry>();
  for (const entry of Array.isArray(snapshot?.remoteMetadata) ? snapshot.remoteMetadata : []) entries.set(entry.entryId, entry);
  for (const entry of Array.isArray(snapshot?.localEntries) ? snapshot.localEntries : []) entries.set(entry.entryId, entry);
  return [...entries.values()];
}

export function vaultIndexStatus(count: number): string {
  if (count === 0) return "No API Vault credentials saved.";
  return `${count} API Vault credential record${count > 1 ? "s" : ""}.`;
}

export function statusCheckNotice(machineName: string, receipts: readonly WorkspaceReceipt[]): string {
  const newest = receipts?.[0];
  if (newest) return `Status check complete for ${newest.target}: ${newest.result}. Receipt captured.`;
  return `Status check complete for ${machineName}.`;
}
