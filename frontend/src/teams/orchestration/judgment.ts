// Judgment rooms: several seats review one returned snapshot, and each keeps its own position.
import type { TeamAgentSnapshot } from "../../shell/commands/teamsCommands";
import { taskProgress } from "./taskProgress";
import type { InterjectionKind, JudgmentInterjection, JudgmentRoomRecord, TeamRecord, TeamTaskRef } from "../teamsModel";

export type Stance = "support" | "oppose" | "mixed" | "unclear";

export interface RoomPosition {
  seatId: string;
  seatName: string;
  status: "returned" | "waiting" | "unavailable";
  stance: Stance | null;
  snapshot: TeamAgentSnapshot | null;
  unavailableReason: string | null;
}

export const couldNotRunText = "This seat could not run.";
export const interjectionAuthor = "You";

export function reviewerInstruction(artifact: TeamAgentSnapshot): string {
  const typed = {
    snapshotId: artifact.snapshotId,
    agentId: artifact.agentId,
    outcome: artifact.summary.outcome,
    keyFindings: artifact.summary.keyFindings,
    openQuestions: artifact.summary.openQuestions,
    receipts: artifact.receipts,
  };
  return (
    'Review this completed artifact independently. Return your judgment through the normal typed snapshot contract. Begin the outcome or a key finding with exactly "Position: support", "Position: oppose", or "Position: mixed" only when your review supports that position; otherwise do not invent one. Explain the evidence and open questions. Artifact snapshot: ' +
    JSON.stringify(typed)
  );
}

// Blanks may stand around the colon; the stance must be a whole word, so "supportive" is none.
const positionForm = /(?:^|\n)\s*position\s*:\s*(support|oppose|mixed)(?![\p{L}\p{N}_])/iu;

// Only a line that opens with the stated form counts; a position mentioned in passing is no position.
export function stanceOf(snapshot: TeamAgentSnapshot): Stance {
  const text = [snapshot.summary.outcome, ...snapshot.summary.keyFindings, ...snapshot.summary.openQuestions].join("\n");
  const match = positionForm.exec(text);
  return match ? (match[1].toLowerCase() as Stance) : "unclear";
}

export function roomPositions(team: TeamRecord, room: JudgmentRoomRecord): RoomPosition[] {
  return room.reviewers.map((reviewer) => {
    const seatName = team.agents.find((seat) => seat.agentId === reviewer.agentId)?.name ?? reviewer.agentId;
    const progress = taskProgress(team, reviewer, room.convenedAt);
    const base = { seatId: reviewer.agentId, seatName };
    switch (progress.status) {
      case "returned":
        return { ...base, status: "returned", stance: stanceOf(progress.snapshot), snapshot: progress.snapshot, unavailableReason: null };
      case "waiting":
        return { ...base, status: "waiting", stance: null, snapshot: null, unavailableReason: null };
      case "lost":
        return { ...base, status: "unavailable", stance: null, snapshot: null, unavailableReason: progress.reason.trim() || couldNotRunText };
    }
  });
}

export type RoomNotice = { title: string; body: string };

export function roomNotices(positions: readonly RoomPosition[]): RoomNotice[] {
  const notices: RoomNotice[] = [];
  const waiting = positions.some((position) => position.status === "waiting");
  if (waiting) {
    notices.push({
      title: "The reviewing seats are still working",
      body: "This room stays open here while they run. A position appears only when a seat returns a typed snapshot.",
    });
  }
  const stances = new Set(positions.flatMap((position) => (position.stance ? [position.stance] : [])));
  if (!waiting && stances.size === 0) notices.push({ title: "No room could be convened", body: "No seat took a position, so this room holds no verdict." });
  if (stances.size > 1) notices.push({ title: "Disagreement", body: "The seats split. Their positions remain separate below." });
  return notices;
}

export function newRoom(roomId: string, artifactSnapshotId: string, reviewers: TeamTaskRef[], now: Date): JudgmentRoomRecord {
  return { roomId, artifactSnapshotId, reviewers, interjections: [], convenedAt: now.toISOString() };
}

// The core keeps at most 200 remarks of 4000 bytes in a room.
export const interjectionLimit = 200;
export const interjectionBodyLimitBytes = 4000;

export function interjectionProblem(room: JudgmentRoomRecord, body: string): string | null {
  if ((room.interjections ?? []).length >= interjectionLimit) return "This room already holds 200 interjections, the most it can keep.";
  if (new TextEncoder().encode(body.trim()).length > interjectionBodyLimitBytes) return "Keep the interjection under 4000 bytes so the room record can hold it.";
  return null;
}

export function withInterjection(
  room: JudgmentRoomRecord,
  interjectionId: string,
  kind: InterjectionKind,
  body: string,
  seatId: string | null,
  now: Date,
): JudgmentRoomRecord {
  const entry: JudgmentInterjection = { interjectionId, author: interjectionAuthor, kind, body: body.trim(), seatId: kind === "note" ? null : seatId, createdAt: now.toISOString() };
  return { ...room, interjections: [...(room.interjections ?? []), entry] };
}

export function stanceLabel(position: RoomPosition): string {
  if (position.stance) return position.stance.charAt(0).toUpperCase() + position.stance.slice(1);
  return position.status === "waiting" ? "Still reviewing" : "No position";
}
