import { useEffect, useRef, useState } from "react";
import { agentsMachinesCommands } from "../shell/commands/agentsMachinesCommands";
import type { WorkspaceRecord } from "../shell/workspace";

type MachineListCommands = Pick<typeof agentsMachinesCommands, "readSavedMachines">;

const noMachines: readonly WorkspaceRecord[] = [];
// With a reading's own time, a machine saved elsewhere shows within two seconds.
export const rereadMs = 1200;

function machinesSignature(machines: readonly WorkspaceRecord[]): string {
  return machines.map((machine) => `${machine.id}\u0000${machine.name}\u0000${typeof machine.sshHost === "string" ? machine.sshHost : ""}`).join("\n");
}

// The saved machines as the core holds them now: the list this page was given at first, read again
// each time the screen is entered (`active` turning true) and every `rereadMs` after the last
// reading ended while it stays open and the tab is shown, since another tab, a restore or any other
// writer may have saved one since. The list given stands until the reading is in, and when it fails; an unchanged
// reading keeps the same list, so a screen that surveys on a change does not ask again.
export function useSavedMachines(given: readonly WorkspaceRecord[] | null | undefined, active: boolean, commands: MachineListCommands = agentsMachinesCommands): readonly WorkspaceRecord[] {
  const initial = Array.isArray(given) ? given : noMachines;
  const [read, setRead] = useState<readonly WorkspaceRecord[] | null>(null);
  const shown = read ?? initial;
  const shownRef = useRef(shown);
  shownRef.current = shown;
  useEffect(() => {
    // A command set without the read (a test stand-in) keeps the list given.
    if (!active || typeof commands.readSavedMachines !== "function") return;
    let current = true;
    let again: ReturnType<typeof setTimeout> | null = null;
    // One reading at a time: the next is asked only once the last has ended.
    const next = () => {
      if (current) again = setTimeout(read, rereadMs);
    };
    const read = () => {
      if (!current) return;
      if (typeof document !== "undefined" && document.visibilityState === "hidden") return next();
      commands.readSavedMachines().then(
        (machines) => {
          if (!current || !Array.isArray(machines)) return;
          if (machinesSignature(machines) !== machinesSignature(shownRef.current)) setRead(machines);
        },
        () => undefined,
      ).finally(next);
    };
    // Read once the screen is drawn and its own first asks are out: the reading brings the whole
    // workspace, and would hold one of the page's few connections to the core while they wait.
    const idle = typeof requestIdleCallback === "function" ? requestIdleCallback(read, { timeout: 500 }) : null;
    const timer = idle === null ? setTimeout(read, 50) : null;
    return () => {
      current = false;
      if (idle !== null) cancelIdleCallback(idle);
      if (timer !== null) clearTimeout(timer);
      if (again !== null) clearTimeout(again);
    };
  }, [active, commands]);
  // A newer list given by the page (a machine saved here) replaces an older reading.
  const givenSignature = machinesSignature(initial);
  const lastGiven = useRef(givenSignature);
  if (lastGiven.current !== givenSignature) {
    lastGiven.current = givenSignature;
    if (read !== null) setRead(null);
  }
  return shown;
}
