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
// each time the screen is entered (`active` turning true) and asked after every `rereadMs` after the
// last asking ended while it stays open and the tab is shown, since another tab, a restore or any
// other writer may have saved one since. Each asking names the revision last read, and the core
// sends the list only when it changed: asking costs the core one small read and the page nothing.
// The list given stands until the reading is in, and when it fails; an unchanged reading keeps the
// same list, so a screen that surveys on a change does not ask again.
export function useSavedMachines(given: readonly WorkspaceRecord[] | null | undefined, active: boolean, commands: MachineListCommands = agentsMachinesCommands): readonly WorkspaceRecord[] {
  const initial = Array.isArray(given) ? given : noMachines;
  const [read, setRead] = useState<readonly WorkspaceRecord[] | null>(null);
  const shown = read ?? initial;
  const shownRef = useRef(shown);
  shownRef.current = shown;
  // The revision of the list last read, null to be sent the list whatever it is.
  const revision = useRef<string | null>(null);
  useEffect(() => {
    // A command set without the read (a test stand-in) keeps the list given.
    if (!active || typeof commands.readSavedMachines !== "function") return;
    let current = true;
    let again: ReturnType<typeof setTimeout> | null = null;
    // One asking at a time: the next is asked only once the last has ended.
    const next = () => {
      if (current) again = setTimeout(ask, rereadMs);
    };
    const ask = () => {
      if (!current) return;
      if (typeof document !== "undefined" && document.visibilityState === "hidden") return next();
      commands.readSavedMachines(revision.current).then(
        (reading) => {
          // Null machines: unchanged since the revision asked with.
          if (!current || !reading || typeof reading.revision !== "string" || !Array.isArray(reading.machines)) return;
          revision.current = reading.revision;
          if (machinesSignature(reading.machines) !== machinesSignature(shownRef.current)) setRead(reading.machines);
        },
        () => undefined,
      ).finally(next);
    };
    // Asked once the screen is drawn and its own first asks are out.
    const idle = typeof requestIdleCallback === "function" ? requestIdleCallback(ask, { timeout: 500 }) : null;
    const timer = idle === null ? setTimeout(ask, 50) : null;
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
    // The next asking brings the list again, should the core's be another still.
    revision.current = null;
    if (read !== null) setRead(null);
  }
  return shown;
}
