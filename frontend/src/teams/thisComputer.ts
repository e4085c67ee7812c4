import type { DispatchTarget } from "../pellion/dispatchAuthority";
import { pellionRuntimes } from "../pellion/presence/runtimeCatalogue";
import type { Capability } from "../skills/teamRuntimeRows";

export const thisComputerWording = { acknowledge: "Acknowledge this computer", cancel: "Not now" };

// What the sheet reads out when this computer is acknowledged on its own: the runtimes installed
// here, else every runtime surveyed here, else (nothing surveyed) the coding CLIs Pellion's turns start.
export function thisComputerTargets(capabilities: readonly Capability[]): DispatchTarget[] {
  const local = capabilities.filter((capability) => capability.hostId === "local" && capability.runtimeKind !== "configured-provider");
  const installed = local.filter((capability) => capability.installed);
  const chosen = installed.length ? installed : local;
  if (chosen.length) return chosen.map((capability) => ({ runtimeKind: capability.runtimeKind, runtimeLabel: capability.label, hostLabel: "This computer", sshHost: null }));
  return pellionRuntimes.map((runtime) => ({ runtimeKind: `pellion:${runtime.id}`, runtimeLabel: runtime.label, hostLabel: "This computer", sshHost: null }));
}
