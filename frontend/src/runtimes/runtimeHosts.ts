import { isInShell } from "../shell/bridge/ipc";
import { checkComputerAddress, readExtraHosts, saveExtraHosts, surveyedMachines, type ExtraRuntimeHost } from "../coding/codingRules";
import { newUuid } from "../shell/primitives/uuid";
import { unansweredHostText } from "./runtimeRules";
import {
  pellionCommands,
  runtimeHostAnsweredEvent,
  type PellionRuntimeHostAnswered,
  type PellionRuntimeHostMachine,
  type PellionRuntimeHostSurvey,
} from "../shell/commands/pellionCommands";
import type { PellionSession } from "../pellion/transport";
import type { WorkspaceRecord } from "../shell/workspace";

// The host list and surveys shared by the Runtimes, Coding and Teams screens; the rules live with
// the Coding screen, which had them first.
export type RuntimeHost = PellionRuntimeHostMachine;
export type RuntimeHostSurvey = PellionRuntimeHostSurvey;
export type { ExtraRuntimeHost };

type RuntimeHostCommands = Pick<typeof pellionCommands, "listSessions" | "runtimeHosts"> & {
  // Hears each machine's entry of the survey named `surveyId` as it comes; resolves to what stops it.
  hostAnswers?: (surveyId: string, heard: (host: RuntimeHostSurvey) => void) => Promise<() => void>;
};

// The core's events of one survey; where there are none (no shell), the survey's answer alone.
async function listenHostAnswers(surveyId: string, heard: (host: RuntimeHostSurvey) => void): Promise<() => void> {
  if (!isInShell()) return () => undefined;
  const { listen } = await import("../shell/bridge/shellEvent");
  return listen<PellionRuntimeHostAnswered>(runtimeHostAnsweredEvent, ({ payload }) => {
    if (payload && payload.surveyId === surveyId && payload.host && typeof payload.host.id === "string") heard(payload.host);
  });
}

// Null when the address is usable, else the text to show beside the field.
export function validateRuntimeHostAddress(text: string): string | null {
  const checked = checkComputerAddress(text);
  return "error" in checked ? checked.error : null;
}

export function buildRuntimeHostList(
  machines: readonly WorkspaceRecord[],
  extraHosts: readonly ExtraRuntimeHost[],
  sessions: readonly Pick<PellionSession, "sourceHost">[],
): RuntimeHost[] {
  return surveyedMachines(machines, extraHosts, sessions as PellionSession[]);
}

export const readExtraRuntimeHosts = readExtraHosts;
export const writeExtraRuntimeHosts = saveExtraHosts;

// Where a survey stands while its entries come in: the hosts asked that have not answered yet,
// in request order, and whether this computer is still to answer.
export interface RuntimeHostProgress {
  asking: RuntimeHost[];
  thisComputerAsking?: boolean;
}

// A screen that shows the survey as it comes. `onAsking` hears every host asked, once the list is
// built and before any answer; `onHosts` gets the entries in so far each time one arrives once this
// computer has answered (this computer first, then the hosts in request order), and the answer's.
export interface RuntimeHostWatch {
  onAsking?(progress: RuntimeHostProgress): void;
  onHosts?(hosts: RuntimeHostSurvey[], progress: RuntimeHostProgress): void;
}

// Sessions only add hosts, so a failure to list them leaves the saved machines and extra hosts.
// Every host goes in the one call; with a watch the call names a survey id, and the core tells each
// entry (this computer's among them) as it comes, so a silent machine holds back only its own.
export async function discoverRuntimeHosts(
  machines: readonly WorkspaceRecord[],
  force = false,
  commands: RuntimeHostCommands = pellionCommands,
  watch?: RuntimeHostWatch,
): Promise<RuntimeHostSurvey[]> {
  const sessions = await commands.listSessions().catch(() => [] as PellionSession[]);
  const hosts = buildRuntimeHostList(machines, readExtraRuntimeHosts(), Array.isArray(sessions) ? sessions : []);
  if (!watch) {
    const surveys = await commands.runtimeHosts(hosts, force);
    return Array.isArray(surveys) ? surveys : [];
  }
  const ids = new Set(hosts.map((host) => host.id));
  let local: RuntimeHostSurvey | null = null;
  const answered = new Map<string, RuntimeHostSurvey>();
  const progress = (): RuntimeHostProgress => ({ asking: hosts.filter((host) => !answered.has(host.id)), thisComputerAsking: local === null });
  watch.onAsking?.(progress());
  const surveyId = newUuid();
  const listenFor = commands.hostAnswers ?? listenHostAnswers;
  const stop = await listenFor(surveyId, (entry) => {
    if (entry.local) {
      if (local) return;
      local = entry;
    } else {
      if (!ids.has(entry.id) || answered.has(entry.id)) return;
      answered.set(entry.id, entry);
    }
    if (local) watch.onHosts?.([local, ...hosts.flatMap((host) => answered.get(host.id) ?? [])], progress());
  }).catch(() => () => undefined);
  try {
    const answer = await commands.runtimeHosts(hosts, force, surveyId);
    const surveys = Array.isArray(answer) ? answer : [];
    // The answer holds every entry, also those no event told (a survey of this computer alone).
    watch.onHosts?.(surveys, { asking: [], thisComputerAsking: false });
    return surveys;
  } finally {
    stop();
  }
}

// This computer is always in the survey, so a local host (or one without an address) is asked for with no machines.
export async function scanRuntimeHost(
  host: Pick<RuntimeHostSurvey, "id" | "label" | "sshHost"> & { local?: boolean },
  commands: Pick<RuntimeHostCommands, "runtimeHosts"> = pellionCommands,
): Promise<RuntimeHostSurvey> {
  const sshHost = (host.sshHost ?? "").trim();
  const request = host.local || !sshHost ? [] : [{ id: host.id, label: host.label, sshHost }];
  const surveys = await commands.runtimeHosts(request);
  const survey = Array.isArray(surveys) ? surveys.find((entry) => entry.id === host.id) : undefined;
  if (!survey) throw new Error(unansweredHostText(host));
  return survey;
}
