import { errorText } from "../shell/bridge/commandBridge";
import { isInShell } from "../shell/bridge/ipc";
import { checkComputerAddress, readExtraHosts, saveExtraHosts, surveyedMachines, type ExtraRuntimeHost } from "../coding/codingRules";
import { newUuid } from "../shell/primitives/uuid";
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

// Sessions only add hosts, so a failure to list them leaves the saved machines and extra hosts.
export async function discoverRuntimeHosts(
  machines: readonly WorkspaceRecord[],
  force = false,
  commands: RuntimeHostCommands = pellionCommands,
): Promise<RuntimeHostSurvey[]> {
  const sessions = await commands.listSessions().catch(() => [] as PellionSession[]);
  const hosts = buildRuntimeHostList(machines, readExtraRuntimeHosts(), Array.isArray(sessions) ? sessions : []);
  const surveys = await commands.runtimeHosts(hosts, force);
  return Array.isArray(surveys) ? surveys : [];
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
  if (!survey) throw new Error(`ORVEL Core did not return a runtime survey for ${host.label}.`);
  return survey;
}

// Where the machines of a progressive survey stand: those still being asked, and those whose
// survey failed outright (with the failure text), each in request order.
export interface RuntimeHostProgress {
  asking: RuntimeHost[];
  failed: { host: RuntimeHost; error: string }[];
  // True until this computer has answered.
  thisComputerAsking?: boolean;
}

// This computer is asked for on its own, and the machines together in one call that names a survey
// id: the core tells each machine's entry as it comes, so a machine that never answers holds back
// only its own entry, and a hundred machines take one of the page's few connections to the core,
// not all of them, while the core asks them a bounded number at a time. The saved machines and
// extra hosts are asked at once; the hosts of past sessions only add to them, so they are asked
// (in a call of their own) once the sessions are listed, after the others in the list. `onHosts`
// gets the entries in so far each time one arrives: this computer first, then the machines in
// request order, with the machines not in yet. The promise settles with the full list once every
// machine has answered or failed (a failed machine is left out, as in one survey); it fails when
// this computer's survey fails. `onAsking` hears, before any answer is shown, every host that is
// being asked, so a screen can say "checking…" for each from the start (and again with the session
// hosts when they join before this computer answers).
export async function surveyRuntimeHostsProgressively(
  machines: readonly WorkspaceRecord[],
  onHosts: (hosts: RuntimeHostSurvey[], progress: RuntimeHostProgress) => void,
  force = false,
  commands: RuntimeHostCommands = pellionCommands,
  onAsking?: (progress: RuntimeHostProgress) => void,
): Promise<RuntimeHostSurvey[]> {
  const extraHosts = readExtraRuntimeHosts();
  const requests = buildRuntimeHostList(machines, extraHosts, []);
  onAsking?.({ asking: [...requests], failed: [], thisComputerAsking: true });
  let local: RuntimeHostSurvey[] | null = null;
  const answered = new Map<string, RuntimeHostSurvey>();
  const failures = new Map<string, string>();
  const current = () => [...(local ?? []), ...requests.flatMap((request) => answered.get(request.id) ?? [])];
  const progress = (): RuntimeHostProgress => ({
    asking: requests.filter((request) => !answered.has(request.id) && !failures.has(request.id)),
    failed: requests.flatMap((request) => (failures.has(request.id) ? [{ host: request, error: failures.get(request.id)! }] : [])),
    thisComputerAsking: local === null,
  });
  const publish = () => onHosts(current(), progress());
  const localAnswer = commands.runtimeHosts([], force).then((surveys) => {
    local = (Array.isArray(surveys) ? surveys : []).filter((entry) => entry.local);
    publish();
  });
  const listenFor = commands.hostAnswers ?? listenHostAnswers;
  // One call for `asked`: each entry told before the answer is shown as it comes; the answer then
  // settles the rest, and a failed call fails those not told.
  const ask = async (asked: RuntimeHost[]) => {
    if (asked.length === 0) return;
    const ids = new Set(asked.map((request) => request.id));
    const take = (entry: RuntimeHostSurvey) => {
      if (!ids.has(entry.id) || entry.local || answered.has(entry.id) || failures.has(entry.id)) return false;
      answered.set(entry.id, entry);
      return true;
    };
    const surveyId = newUuid();
    const stop = await listenFor(surveyId, (entry) => {
      if (take(entry) && local) publish();
    }).catch(() => () => undefined);
    try {
      const surveys = await commands.runtimeHosts(asked, force, surveyId);
      for (const entry of Array.isArray(surveys) ? surveys : []) take(entry);
      for (const request of asked)
        if (!answered.has(request.id) && !failures.has(request.id)) failures.set(request.id, `ORVEL Core did not return a runtime survey for ${request.label}.`);
    } catch (rejection) {
      for (const request of asked) if (!answered.has(request.id)) failures.set(request.id, errorText(rejection));
    } finally {
      stop();
    }
    if (local) publish();
  };
  const machineAnswers = ask([...requests]);
  // Listed after the hosts are asked: a page has only a few connections to the core, and a long
  // list taken first would hold one while the hosts' short answers wait.
  const sessionsListed = commands.listSessions().catch(() => [] as PellionSession[]);
  const sessionAnswers = sessionsListed.then((sessions) => {
    // The list keeps its first entries (machines and extra hosts come before session hosts), so
    // what the sessions bring is its tail.
    const added = buildRuntimeHostList(machines, extraHosts, Array.isArray(sessions) ? sessions : []).slice(requests.length);
    if (added.length === 0) return;
    requests.push(...added);
    // Before this computer answers nothing is shown, so every host still reads as asked.
    if (local) publish();
    else onAsking?.({ asking: [...requests], failed: [], thisComputerAsking: true });
    return ask(added);
  });
  await localAnswer;
  await machineAnswers;
  await sessionAnswers;
  return current();
}
