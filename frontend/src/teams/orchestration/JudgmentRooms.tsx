import { useEffect, useMemo, useState } from "react";
import { Modal } from "../../shell/kit/Modal";
import { newUuid } from "../../shell/primitives/uuid";
import {
  interjectionAuthor,
  interjectionProblem,
  newRoom,
  reviewerInstruction,
  roomNotices,
  roomPositions,
  stanceLabel,
  withInterjection,
  type RoomPosition,
} from "./judgment";
import type { InterjectionKind, JudgmentRoomRecord, TeamRecord, TeamTaskRef } from "../teamsModel";
import { formatDate } from "../../shell/primitives/dateFormat";

interface JudgmentRoomsProps {
  open: boolean;
  onClose(): void;
  team: TeamRecord;
  saving: boolean;
  defaultWorkingDirectory: string;
  saveTeam(change: (team: TeamRecord) => TeamRecord): Promise<boolean>;
  delegate(tasks: { agentId: string; instruction: string; taskId: string }[], workingDirectory: string): Promise<TeamTaskRef[] | null>;
  latestTeam(): TeamRecord | undefined;
  now(): Date;
}

const kindLabels: Record<InterjectionKind, string> = { accept: "Accept", reconsider: "Reconsider", note: "Note" };

export function JudgmentRooms(props: JudgmentRoomsProps) {
  const { team, open } = props;
  const rooms = team.rooms ?? [];
  const [convening, setConvening] = useState(false);
  const [selectedRoomId, setSelectedRoomId] = useState<string | null>(null);
  useEffect(() => {
    if (!open) setConvening(false);
  }, [open]);
  const room = rooms.find((entry) => entry.roomId === selectedRoomId) ?? rooms[0] ?? null;

  return (
    <Modal open={open} title="Judgment rooms" onClose={props.onClose} width="lg">
      <div className="judgment-rooms">
        {convening ? (
          <ConveneForm
            {...props}
            onCancel={rooms.length > 0 ? () => setConvening(false) : undefined}
            onConvened={(roomId) => {
              setSelectedRoomId(roomId);
              setConvening(false);
            }}
          />
        ) : room ? (
          <RoomView
            team={team}
            room={room}
            rooms={rooms}
            saving={props.saving}
            onSelect={setSelectedRoomId}
            onConveneAnother={() => setConvening(true)}
            saveTeam={props.saveTeam}
            now={props.now}
          />
        ) : (
          <div className="judgment-empty">
            <strong>Nothing has been judged yet</strong>
            <p>Convene several seats around one artifact when you want their positions and evidence in the open.</p>
            <button type="button" className="primary-button" onClick={() => setConvening(true)}>
              Convene a judge room
            </button>
          </div>
        )}
      </div>
    </Modal>
  );
}

function snapshotChoiceLabel(team: TeamRecord, snapshot: TeamRecord["snapshots"][number]): string {
  const seat = team.agents.find((entry) => entry.agentId === snapshot.agentId)?.name ?? snapshot.agentId;
  const outcome = snapshot.summary.outcome.trim();
  return `${seat} · ${outcome.length > 80 ? `${outcome.slice(0, 79)}…` : outcome}`;
}

function ConveneForm(props: JudgmentRoomsProps & { onCancel?(): void; onConvened(roomId: string): void }) {
  const { team } = props;
  const [artifactId, setArtifactId] = useState(team.snapshots[0]?.snapshotId ?? "");
  const [reviewers, setReviewers] = useState<string[]>([]);
  const [directory, setDirectory] = useState(props.defaultWorkingDirectory);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const artifact = team.snapshots.find((entry) => entry.snapshotId === artifactId) ?? team.snapshots[0];

  if (team.snapshots.length === 0) {
    return (
      <div className="judgment-empty">
        <strong>No completed work yet</strong>
        <p>Delegate a bounded task first. A returned typed snapshot becomes the artifact you can put before reviewers.</p>
      </div>
    );
  }

  async function convene() {
    if (!artifact) return;
    setBusy(true);
    setMessage(null);
    try {
      const roomId = `room.${newUuid()}`;
      const refs: TeamTaskRef[] = team.agents.filter((seat) => reviewers.includes(seat.agentId)).map((seat) => ({ agentId: seat.agentId, taskId: `task.${newUuid()}` }));
      const room = newRoom(roomId, artifact.snapshotId, refs, props.now());
      const saved = await props.saveTeam((entry) => ({ ...entry, rooms: [room, ...(entry.rooms ?? [])], updatedAt: room.convenedAt }));
      if (!saved) return;
      const instruction = reviewerInstruction(artifact);
      const dispatched = await props.delegate(
        refs.map((ref) => ({ agentId: ref.agentId, instruction, taskId: ref.taskId })),
        directory.trim(),
      ).catch(() => null);
      if (!dispatched || dispatched.length === 0) {
        // A room whose reviewers never started holds nothing to judge.
        if (props.latestTeam()?.rooms?.some((entry) => entry.roomId === roomId)) {
          await props.saveTeam((entry) => ({ ...entry, rooms: (entry.rooms ?? []).filter((candidate) => candidate.roomId !== roomId) }));
        }
        setMessage("The reviewers did not dispatch, so no room was convened.");
        return;
      }
      props.onConvened(roomId);
    } finally {
      setBusy(false);
    }
  }

  return (
    <form
      className="judgment-convene"
      onSubmit={(event) => {
        event.preventDefault();
        void convene();
      }}
    >
      <h3>Convene a judgment room</h3>
      <label className="field-label">
        Completed artifact
        <select value={artifact?.snapshotId ?? ""} onChange={(event) => setArtifactId(event.target.value)}>
          {team.snapshots.map((snapshot) => (
            <option key={snapshot.snapshotId} value={snapshot.snapshotId}>
              {snapshotChoiceLabel(team, snapshot)}
            </option>
          ))}
        </select>
      </label>
      <fieldset className="judgment-reviewers">
        <legend>Reviewer seats</legend>
        {team.agents.map((seat) => (
          <label key={seat.agentId} className="judgment-reviewer">
            <input
              type="checkbox"
              checked={reviewers.includes(seat.agentId)}
              onChange={(event) =>
                setReviewers((previous) => (event.target.checked ? [...previous, seat.agentId] : previous.filter((entry) => entry !== seat.agentId)))
              }
            />
            {seat.name} · {seat.role.title}
          </label>
        ))}
      </fieldset>
      <label className="field-label">
        Working directory
        <input value={directory} placeholder="Project path on the runtime host" onChange={(event) => setDirectory(event.target.value)} />
      </label>
      {message ? <p role="status">{message}</p> : null}
      <div className="orchestration-actions">
        {props.onCancel ? (
          <button type="button" className="ghost-button" onClick={props.onCancel}>
            Back to rooms
          </button>
        ) : null}
        <button type="submit" className="primary-button" disabled={reviewers.length < 2 || busy || props.saving}>
          Dispatch {reviewers.length} reviewers
        </button>
      </div>
    </form>
  );
}

interface RoomViewProps {
  team: TeamRecord;
  room: JudgmentRoomRecord;
  rooms: JudgmentRoomRecord[];
  saving: boolean;
  onSelect(roomId: string): void;
  onConveneAnother(): void;
  saveTeam(change: (team: TeamRecord) => TeamRecord): Promise<boolean>;
  now(): Date;
}

function RoomView({ team, room, rooms, saving, onSelect, onConveneAnother, saveTeam, now }: RoomViewProps) {
  const positions = useMemo(() => roomPositions(team, room), [team, room]);
  const notices = roomNotices(positions);
  const artifact = team.snapshots.find((entry) => entry.snapshotId === room.artifactSnapshotId);
  const [composer, setComposer] = useState<{ kind: InterjectionKind; seatId: string | null; seatName: string | null } | null>(null);
  const [body, setBody] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  useEffect(() => {
    setComposer(null);
    setBody("");
    setProblem(null);
  }, [room.roomId]);

  async function record() {
    if (!composer || !body.trim()) return;
    const refused = interjectionProblem(room, body);
    if (refused) {
      setProblem(refused);
      return;
    }
    const at = now();
    const saved = await saveTeam((entry) => ({
      ...entry,
      rooms: (entry.rooms ?? []).map((candidate) =>
        candidate.roomId === room.roomId ? withInterjection(candidate, `interjection.${newUuid()}`, composer.kind, body, composer.seatId, at) : candidate,
      ),
      updatedAt: at.toISOString(),
    }));
    if (saved) {
      setComposer(null);
      setBody("");
      setProblem(null);
    }
  }

  const seatName = (seatId: string | null) => (seatId ? (team.agents.find((seat) => seat.agentId === seatId)?.name ?? seatId) : null);

  return (
    <div className="judgment-room">
      <header className="judgment-room-head">
        <h3>Judge room</h3>
        {rooms.length > 1 ? (
          <label className="field-label">
            Room
            <select value={room.roomId} onChange={(event) => onSelect(event.target.value)}>
              {rooms.map((entry) => (
                <option key={entry.roomId} value={entry.roomId}>
                  {formatDate(entry.convenedAt, { dateStyle: "medium", timeStyle: "short" })}
                </option>
              ))}
            </select>
          </label>
        ) : null}
        <button type="button" className="ghost-button" onClick={onConveneAnother}>
          Convene another room
        </button>
      </header>
      <div className="judgment-artifact">
        <span className="orchestration-eyebrow">Artifact</span>
        <p>{artifact ? artifact.summary.outcome : "The judged snapshot is no longer held."}</p>
      </div>
      {notices.map((notice) => (
        <div key={notice.title} className="judgment-notice" role="note">
          <strong>{notice.title}</strong>
          <p>{notice.body}</p>
        </div>
      ))}
      <ul className="judgment-positions">
        {positions.map((position) => (
          <Position
            key={position.seatId}
            position={position}
            onInterject={(kind) => {
              setComposer({ kind, seatId: position.seatId, seatName: position.seatName });
              setBody("");
              setProblem(null);
            }}
          />
        ))}
      </ul>
      <section className="judgment-record" aria-label="Your place in the record">
        <h4>Your place in the record</h4>
        {(room.interjections ?? []).length === 0 ? (
          <p className="orchestration-muted">No one has interjected yet.</p>
        ) : (
          <ul className="judgment-interjections">
            {room.interjections.map((entry, index) => (
              <li key={`${entry.interjectionId}-${index}`}>
                <span className="judgment-interjection-meta">
                  {entry.author} · {kindLabels[entry.kind] ?? entry.kind}
                  {entry.seatId ? ` · ${seatName(entry.seatId)}` : ""}
                </span>
                <p>{entry.body}</p>
              </li>
            ))}
          </ul>
        )}
        {composer ? (
          <div className="judgment-composer">
            <p className="orchestration-muted">Your words become part of the attributed room record.</p>
            <label className="field-label">
              {composer.kind === "note" ? "Note" : `${kindLabels[composer.kind]} · ${composer.seatName}`}
              <textarea rows={3} value={body} onChange={(event) => setBody(event.target.value)} />
            </label>
            {problem ? <p role="status">{problem}</p> : null}
            <div className="orchestration-actions">
              <button type="button" className="ghost-button" onClick={() => setComposer(null)}>
                Cancel
              </button>
              <button type="button" className="primary-button" disabled={!body.trim() || saving} onClick={() => void record()}>
                Record as {interjectionAuthor}
              </button>
            </div>
          </div>
        ) : (
          <button type="button" className="ghost-button" onClick={() => setComposer({ kind: "note", seatId: null, seatName: null })}>
            Add a note
          </button>
        )}
      </section>
    </div>
  );
}

function Position({ position, onInterject }: { position: RoomPosition; onInterject(kind: InterjectionKind): void }) {
  const snapshot = position.snapshot;
  return (
    <li className="judgment-position" aria-label={position.seatName} data-stance={position.stance ?? position.status}>
      <div className="judgment-position-head">
        <strong>{position.seatName}</strong>
        <span className="judgment-stance">{stanceLabel(position)}</span>
      </div>
      {snapshot ? (
        <>
          <p>{snapshot.summary.outcome}</p>
          {snapshot.summary.keyFindings.length > 0 ? (
            <div className="judgment-facts">
              <span className="orchestration-eyebrow">Key findings</span>
              <ul className="judgment-list" aria-label="Key findings">
                {snapshot.summary.keyFindings.map((finding, index) => (
                  <li key={index}>{finding}</li>
                ))}
              </ul>
            </div>
          ) : null}
          {snapshot.summary.openQuestions.length > 0 ? (
            <div className="judgment-facts">
              <span className="orchestration-eyebrow">Open questions</span>
              <ul className="judgment-list" aria-label="Open questions">
                {snapshot.summary.openQuestions.map((question, index) => (
                  <li key={index}>{question}</li>
                ))}
              </ul>
            </div>
          ) : null}
          {snapshot.receipts.length > 0 ? (
            <div className="judgment-facts">
              <span className="orchestration-eyebrow">Receipts</span>
              <ul className="judgment-list" aria-label="Receipts">
                {snapshot.receipts.map((receipt) => (
                  <li key={receipt.receiptId}>
                    {receipt.kind}: {receipt.label}
                  </li>
                ))}
              </ul>
            </div>
          ) : null}
        </>
      ) : position.status === "waiting" ? (
        <p className="orchestration-muted">This seat is still reviewing. It has taken no position yet.</p>
      ) : (
        <p className="orchestration-muted">This seat could not run: {position.unavailableReason}</p>
      )}
      <div className="orchestration-actions">
        <button type="button" className="ghost-button" onClick={() => onInterject("reconsider")}>
          Ask to reconsider
        </button>
        <button type="button" className="ghost-button" onClick={() => onInterject("accept")}>
          Accept this position
        </button>
      </div>
    </li>
  );
}
