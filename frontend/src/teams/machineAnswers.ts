import type { RuntimeHostProgress, RuntimeHostSurvey } from "../runtimes/runtimeHosts";
import type { PackSeat } from "./capabilities";
import type { TeamAgent } from "./teamsModel";

// The machines besides this computer that have not given Teams their runtimes: still being asked, or
// answered unreachable (or failed) with the reason. A machine that answered with its runtimes is not
// listed: its seats are judged by their capabilities.
export interface MachineAnswer {
  hostId: string;
  label: string;
  sshHost: string;
  state: "asking" | "unreachable";
  detail: string;
}

// This computer while its own answer is not in: its seats say "checking…" like a machine's.
const thisComputerAsking: MachineAnswer = { hostId: "local", label: "This computer", sshHost: "", state: "asking", detail: "" };

export function machineAnswers(hosts: readonly RuntimeHostSurvey[], progress: RuntimeHostProgress): MachineAnswer[] {
  const answers: MachineAnswer[] = progress.thisComputerAsking ? [thisComputerAsking] : [];
  answers.push(...progress.asking.map((host) => ({ hostId: host.id, label: host.label, sshHost: host.sshHost, state: "asking" as const, detail: "" })));
  for (const host of hosts) {
    if (host.local || host.reachable) continue;
    answers.push({ hostId: host.id, label: host.label, sshHost: host.sshHost, state: "unreachable", detail: (host.detail ?? "").trim() });
  }
  return answers;
}

// A capability's id is its host's id, a colon and the runtime kind; the kinds hold no colon.
export function hostIdOf(runtimeId: string): string {
  const colon = runtimeId.lastIndexOf(":");
  return colon > 0 ? runtimeId.slice(0, colon) : "";
}

export function runtimeKindOf(runtimeId: string): string {
  return runtimeId.slice(runtimeId.lastIndexOf(":") + 1);
}

export function seatMachine(agent: Pick<TeamAgent, "runtimeId">, answers: readonly MachineAnswer[]): MachineAnswer | null {
  const hostId = hostIdOf(agent.runtimeId);
  return (hostId && answers.find((answer) => answer.hostId === hostId)) || null;
}

export const sentence = (text: string) => (/[.!?…]$/.test(text) ? text : `${text}.`);

export function machineAnswerText(answer: MachineAnswer): string {
  if (answer.state === "asking") return `${answer.label} · checking…`;
  const reason = answer.detail ? ` ${sentence(answer.detail)}` : "";
  return `${answer.label} is unreachable.${reason} Recheck capabilities once it is back.`;
}

// The machines still being asked that hold a seat the recommendation would move: while there is
// one, the recommendation is not offered, since it was made without that machine's runtimes.
export function rosterWaitsOn(
  agents: readonly Pick<TeamAgent, "runtimeId" | "modelId">[],
  seats: readonly Pick<PackSeat, "runtimeId" | "modelId">[],
  answers: readonly MachineAnswer[],
): MachineAnswer[] {
  const waiting: MachineAnswer[] = [];
  agents.forEach((agent, index) => {
    const seat = seats[index];
    if (!seat || (seat.runtimeId === agent.runtimeId && seat.modelId === agent.modelId)) return;
    const machine = seatMachine(agent, answers);
    if (machine?.state === "asking" && !waiting.includes(machine)) waiting.push(machine);
  });
  return waiting;
}
