import { Wrench } from "lucide-react";
import type { StreamGapGroup } from "./syncRules";

export interface StreamRepairPanelProps {
  pairingExists: boolean;
  streams: StreamGapGroup[];
  advertisedStreamIds: string[];
  selectedStreamId: string;
  confirmation: string;
  busy: boolean;
  onSelectStream(streamId: string): void;
  onConfirmationChange(text: string): void;
  onRepair(): void;
}

// Resetting one stream archives its desktop history so the phone's next push becomes a new baseline.
export function StreamRepairPanel({ pairingExists, streams, advertisedStreamIds, selectedStreamId, confirmation, busy, onSelectStream, onConfirmationChange, onRepair }: StreamRepairPanelProps) {
  if (!pairingExists) return null;
  const choices = [...new Set([...streams.map((stream) => stream.streamId), ...advertisedStreamIds])];
  return (
    <section className="sync-subpanel stream-repair" aria-label="Repair sync">
      <h3>
        <Wrench size={16} aria-hidden="true" /> Repair sync
      </h3>
      <p className="sync-muted">Recovery stays available while this phone is paired.</p>
      <p className="sync-muted">Resetting one stream archives its desktop continuity history and accepts the phone's next push as a new baseline. Synced content can then refill from the phone.</p>
      {streams.length ? (
        <ul className="stream-gap-list">
          {streams.map((stream) => (
            <li key={stream.streamId}>
              <strong>
                {stream.status === "abandoned" ? "Auto-healed" : "Waiting for history"} · {stream.gapCount}
                {stream.gapCount === 1 ? " range" : " ranges"}
              </strong>
              <span>
                {stream.streamId} · missing {stream.missingFrom}–{stream.missingThrough}
              </span>
              <button type="button" className="ghost-button" disabled={busy} onClick={() => onSelectStream(stream.streamId)}>
                Repair this stream
              </button>
            </li>
          ))}
        </ul>
      ) : (
        <p className="sync-muted">No missed ranges are recorded. Choose an advertised stream if the phone reports a sync failure before it can push a gap request.</p>
      )}
      <label className="field-label">
        Stream
        <select value={selectedStreamId} disabled={busy} onChange={(event) => onSelectStream(event.target.value)}>
          <option value="">Choose an advertised stream</option>
          {choices.map((id) => (
            <option key={id} value={id}>
              {id}
            </option>
          ))}
        </select>
      </label>
      {selectedStreamId ? (
        <div className="sync-confirm">
          <label className="field-label">
            Type RESET to confirm
            <input value={confirmation} disabled={busy} onChange={(event) => onConfirmationChange(event.target.value)} />
          </label>
          <div className="sync-actions">
            <button type="button" className="primary-button" disabled={confirmation !== "RESET" || busy} onClick={onRepair}>
              {busy ? "Repairing sync" : "Archive and repair sync"}
            </button>
            <button
              type="button"
              className="ghost-button"
              disabled={busy}
              onClick={() => {
                onSelectStream("");
                onConfirmationChange("");
              }}
            >
              Cancel
            </button>
          </div>
        </div>
      ) : null}
    </section>
  );
}
