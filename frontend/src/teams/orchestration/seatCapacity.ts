// What Pellion is told about each seat's remaining capacity, and how a choice made from it is explained.
import type { Capability } from "../../skills/teamRuntimeRows";
import { isCurrentReading } from "../capabilities";
import type { CapacityReading, TeamAgent } from "../teamsModel";

// The part of a seat's capability the capacity reads: which runtime kind runs it and on which host.
export type SeatCapability = Pick<Capability, "runtimeId" | "runtimeKind" | "hostId">;

export type CapacityState = "HEADROOM" | "EXHAUSTED" | "UNKNOWN";

export interface SeatCapacity {
  agentId: string;
  runtimeId: string;
  state: CapacityState;
  remainingPercent: number | null;
  measuredAt: string | null;
  // Seconds since the epoch; only a reset still ahead.
  resetsAt: number | null;
}

export const localHostId = "local";

export function seatCapacity(seat: TeamAgent, capability: SeatCapability | undefined, readings: readonly CapacityReading[], now: number): SeatCapacity {
  const unknown: SeatCapacity = { agentId: seat.agentId, runtimeId: seat.runtimeId, state: "UNKNOWN", remainingPercent: null, measuredAt: null, resetsAt: null };
  // Usage is read on this computer only; a remote seat's runtime has no reading here.
  if (!capability || capability.hostId !== localHostId) return unknown;
  const ofKind = readings.filter((reading) => reading.runtime === capability.runtimeKind && Number.isFinite(reading.remainingPercent));
  const forModel = ofKind.filter((reading) => reading.modelId && reading.modelId === seat.modelId);
  const candidates = forModel.length > 0 ? forModel : ofKind.filter((reading) => !reading.modelId);
  if (candidates.length === 0) return unknown;
  const lowest = candidates.reduce((low, reading) => (reading.remainingPercent < low.remainingPercent ? reading : low));
  const resetsAt = typeof lowest.resetsAt === "number" && lowest.resetsAt * 1000 > now ? lowest.resetsAt : null;
  if (!isCurrentReading(lowest, now)) return { ...unknown, resetsAt };
  return {
    agentId: seat.agentId,
    runtimeId: seat.runtimeId,
    state: lowest.remainingPercent <= 0 ? "EXHAUSTED" : "HEADROOM",
    remainingPercent: lowest.remainingPercent,
    measuredAt: new Date(lowest.measuredAt).toISOString(),
    resetsAt,
  };
}

export function seatCapacities(
  seats: readonly TeamAgent[],
  capabilities: readonly SeatCapability[],
  readings: readonly CapacityReading[],
  now: number,
): SeatCapacity[] {
  return seats.map((seat) => seatCapacity(seat, capabilities.find((capability) => capability.runtimeId === seat.runtimeId), readings, now));
}

export function capacityExplanation(capacity: SeatCapacity): string {
  switch (capacity.state) {
    case "UNKNOWN":
      return "We made this choice without capacity information for this runtime.";
    case "EXHAUSTED":
      return `We measured no remaining capacity for this runtime${capacity.resetsAt !== null ? "; you can hold this work until its reported reset" : ""}.`;
    case "HEADROOM":
      return `We measured ${capacity.remainingPercent}% remaining for this runtime and used that headroom in this choice.`;
  }
}
