import { useCallback, useEffect, useRef, useState, type ChangeEvent } from "react";
import { Eye, FilePlus2, FileText, Files, Image, PanelRight, PencilLine, RefreshCw, Save, Trash2, Upload, X } from "lucide-react";
import { errorText } from "../shell/bridge/commandBridge";
import { artifactCommands, type ArtifactBlock, type ArtifactRecord, type ArtifactSnapshot } from "../shell/commands/artifactCommands";
import { SafeMarkdown } from "../shell/kit/SafeMarkdown";
import { humanizeLabel } from "../shell/primitives/labels";
import { importArtifactFile, type ImportProgress } from "./fileImport";
import {
  artifactDate,
  blockLabel,
  closeTab,
  deliveryLabel,
  explorerGroups,
  importNotice,
  initialViewState,
  latestOutbox,
  maxFilesPerImport,
  newDocument,
  openConflicts,
  openItem,
  savedRecord,
  screenError,
  sectionDetails,
  shortHash,
  syncLabel,
  type ArtifactViewState,
} from "./filesRules";
import "../styles/pageIntro.css";
import "./FilesScreen.css";

export type ArtifactCommandSet = typeof artifactCommands;

interface Draft {
  title: string;
  blocks: ArtifactBlock[];
}

function draftOf(record: ArtifactRecord | null): Draft | null {
  if (!record || record.tombstone) return null;
  return { title: record.title, blocks: (record.blocks ?? []).map((block) => ({ ...block, attributes: { ...block.attributes } })) };
}

// The explorer opens on the newest items and shows the rest a page at a time.
const pageSize = 50;
const pageCap = 500;

function readSnapshot(next: ArtifactSnapshot | null | undefined): ArtifactSnapshot {
  return {
    records: next?.records ?? [],
    conflicts: next?.conflicts ?? [],
    blobs: next?.blobs ?? [],
    outbox: next?.outbox ?? [],
    total: next?.total,
    activeCount: next?.activeCount,
    deletedCount: next?.deletedCount,
    nextOffset: next?.nextOffset ?? null,
  };
}

// A later page adds its own records and what belongs to them; one already shown keeps its place.
function appendSnapshot(current: ArtifactSnapshot, next: ArtifactSnapshot): ArtifactSnapshot {
  const known = new Set(current.records.map((record) => record.artifactId));
  const records = [...current.records, ...next.records.filter((record) => !known.has(record.artifactId))];
  const added = new Set(next.records.filter((record) => !known.has(record.artifactId)).map((record) => record.artifactId));
  const blobsKnown = new Set(current.blobs.map((blob) => blob.blobId));
  return {
    ...next,
    records,
    conflicts: [...current.conflicts, ...next.conflicts.filter((conflict) => added.has(conflict.artifactId))],
    blobs: [...current.blobs, ...next.blobs.filter((blob) => !blobsKnown.has(blob.blobId))],
    outbox: [...current.outbox, ...next.outbox.filter((entry) => added.has(entry.artifactId))],
  };
}

function KindIcon({ kind }: { kind: string }) {
  if (kind === "image") return <Image size={15} aria-hidden="true" />;
  if (kind === "document") return <FileText size={15} aria-hidden="true" />;
  return <Files size={15} aria-hidden="true" />;
}

// What the explorer last showed, per account: a later visit shows it at once while the newest
// page is read again (on a well-used workspace that read waits on the core's other work).
const lastShown = new WeakMap<ArtifactCommandSet, { account: string; snapshot: ArtifactSnapshot }>();

function shownBefore(api: ArtifactCommandSet, account: string | null | undefined): ArtifactSnapshot | null {
  const kept = account ? lastShown.get(api) : undefined;
  return kept && kept.account === account ? kept.snapshot : null;
}

// `account`: the signed-in account the screen shows, which what it kept from a visit answers to.
export function FilesScreen({ api = artifactCommands, account = null }: { api?: ArtifactCommandSet; account?: string | null }) {
  const [snapshot, setSnapshotState] = useState<ArtifactSnapshot | null>(() => shownBefore(api, account));
  const setSnapshot = useCallback(
    (next: ArtifactSnapshot | null | ((current: ArtifactSnapshot | null) => ArtifactSnapshot | null)) =>
      setSnapshotState((current) => {
        const value = typeof next === "function" ? next(current) : next;
        if (value && account) lastShown.set(api, { account, snapshot: value });
        return value;
      }),
    [api, account],
  );
  const [view, setView] = useState<ArtifactViewState>(initialViewState);
  const [draft, setDraft] = useState<Draft | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [confirmingDelete, setConfirmingDelete] = useState(false);
  const [progress, setProgress] = useState<ImportProgress | null>(null);
  const picker = useRef<HTMLInputElement>(null);

  // The newest page, as long as what is already shown, so a reload never takes items away.
  const shownCount = useRef(snapshot?.records.length ?? 0);
  const reload = useCallback(async () => {
    const next = await api.readArtifactSnapshot({ offset: 0, limit: Math.min(pageCap, Math.max(pageSize, shownCount.current)) });
    const read = readSnapshot(next);
    shownCount.current = read.records.length;
    setSnapshot(read);
    setBusy(false);
  }, [api, setSnapshot]);

  const [loadingMore, setLoadingMore] = useState(false);
  const showMore = async () => {
    if (!snapshot || loadingMore) return;
    setLoadingMore(true);
    try {
      const next = readSnapshot(await api.readArtifactSnapshot({ offset: snapshot.records.length, limit: pageSize }));
      setSnapshot((current) => {
        if (!current) return current;
        const merged = appendSnapshot(current, next);
        shownCount.current = merged.records.length;
        return merged;
      });
    } catch (failure) {
      setError(screenError(errorText(failure)));
    } finally {
      setLoadingMore(false);
    }
  };

  const load = useCallback(() => {
    setError(null);
    reload().catch((failure) => setError(screenError(errorText(failure))));
  }, [reload]);

  useEffect(load, [load]);

  const records = snapshot?.records ?? [];
  const selected = records.find((record) => record.artifactId === view.selectedId) ?? null;

  // The draft follows the selected item's identity and revision, not every snapshot.
  useEffect(() => {
    setDraft(draftOf(selected));
    setConfirmingDelete(false);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [selected?.artifactId, selected?.revision, selected?.tombstone]);

  // The work answers the notice, or a failure to show once the snapshot is reloaded.
  const act = async (work: () => Promise<string | { failure: string } | null>) => {
    setError(null);
    setBusy(true);
    try {
      const outcome = await work();
      await reload();
      if (typeof outcome === "string") setNotice(outcome);
      else if (outcome) setError(outcome.failure);
    } catch (failure) {
      setError(screenError(errorText(failure)));
      setBusy(false);
    }
  };

  const createDocument = () =>
    act(async () => {
      const record = await newDocument();
      await api.mutateArtifactRecord({ record, expectedRevision: 0, expectedContentHash: null });
      setView((state) => ({ ...openItem(state, record.artifactId), mode: "editor" }));
      return "Folvane created. It will sync when Ombrel is connected.";
    });

  const save = () => {
    if (!selected || selected.tombstone || !draft) return;
    void act(async () => {
      const record = await savedRecord(selected, draft.title, draft.blocks);
      const result = await api.mutateArtifactRecord({ record, expectedRevision: selected.revision, expectedContentHash: selected.contentHash });
      if (result?.write?.conflictId) {
        setView((state) => ({ ...state, provenanceOpen: true }));
        return { failure: "Save retained both versions. Choose a conflict resolution from Details; nothing was overwritten." };
      }
      setView((state) => ({ ...state, mode: "preview" }));
      return "Changes saved and ready to sync.";
    });
  };

  const remove = () => {
    if (!selected) return;
    void act(async () => {
      await api.tombstoneArtifactAndQueue(selected.artifactId, selected.revision);
      setView((state) => ({ ...state, mode: "preview", provenanceOpen: true }));
      return "Moved to deleted history. The item remains available for recovery.";
    });
  };

  const resolve = (conflictId: string, resolution: "keepCurrent" | "applyIncomingAsNewRevision") =>
    act(async () => {
      await api.resolveArtifactConflict(conflictId, resolution);
      return resolution === "keepCurrent" ? "Your current content was kept and is ready to sync." : "The incoming content was applied and is ready to sync.";
    });

  const addFiles = async (event: ChangeEvent<HTMLInputElement>) => {
    const input = event.currentTarget;
    const files = Array.from(input.files ?? []);
    if (files.length === 0) return;
    if (files.length > maxFilesPerImport) {
      setError("Choose no more than 20 files at a time.");
      input.value = "";
      return;
    }
    setError(null);
    setNotice(null);
    setBusy(true);
    const counts = { created: 0, restored: 0, duplicate: 0 };
    const failures: string[] = [];
    let lastId: string | null = null;
    for (const file of files) {
      try {
        const { record, status } = await importArtifactFile(file, api, setProgress);
        counts[status] += 1;
        lastId = record.artifactId;
      } catch (failure) {
        failures.push(`A selected file could not be added: ${screenError(errorText(failure))}`);
      }
    }
    try {
      if (lastId) {
        const opened = lastId;
        await reload();
        setView((state) => ({ ...openItem(state, opened), mode: "preview" }));
        setNotice(importNotice(counts));
      }
    } catch (failure) {
      failures.push(screenError(errorText(failure)));
    }
    if (failures.length) setError(failures.join(" "));
    setProgress(null);
    setBusy(false);
    input.value = "";
  };

  if (!snapshot) {
    return (
      <section className="files-screen files-loading" aria-label="Files & Folvane">
        {error ? (
          <div className="files-load-error" role="alert">
            <p>{error}</p>
            <button type="button" className="ghost-button" onClick={load}>
              Retry
            </button>
          </div>
        ) : (
          <div className="files-opening">
            <strong>Opening Files & Folvane</strong>
            <p>Loading your saved documents and synced files…</p>
          </div>
        )}
      </section>
    );
  }

  const live = records.filter((record) => !record.tombstone);
  const activeCount = snapshot.activeCount ?? live.length;
  const deletedCount = snapshot.deletedCount ?? records.length - live.length;
  const notShown = Math.max(0, (snapshot.total ?? records.length) - records.length);
  const groups = explorerGroups(records);
  const conflicts = selected ? openConflicts(snapshot, selected.artifactId) : [];
  const addLabel = progress ? `Adding ${progress.fileName} · ${Math.round((progress.uploadedBytes / progress.totalBytes) * 100)}%` : "Add files";

  return (
    <>
    <p className="page-intro files-intro">Saved work, documents, and generated artifacts.</p>
    <section className="files-screen" aria-label="Files & Folvane">
      <aside className="files-explorer" aria-label="Explorer">
        <div className="files-explorer-head">
          <div>
            <p className="files-eyebrow">Files / Folvane</p>
            <h2>Explorer</h2>
            <p className="files-counts">
              {activeCount} active · {deletedCount} deleted
            </p>
          </div>
          <div className="files-icon-actions">
            <button type="button" className="icon-button" title="Create Folvane" aria-label="Create Folvane" disabled={busy} onClick={createDocument}>
              <FilePlus2 size={16} aria-hidden="true" />
            </button>
            <button type="button" className="icon-button" title="Refresh artifacts" aria-label="Refresh artifacts" disabled={busy} onClick={() => void act(async () => null)}>
              <RefreshCw size={16} aria-hidden="true" />
            </button>
          </div>
        </div>
        <div className="files-explorer-actions">
          <button type="button" className="primary-button" disabled={busy} onClick={createDocument}>
            <FilePlus2 size={15} aria-hidden="true" /> New Folvane
          </button>
          <button type="button" className="ghost-button" title="Store up to 20 files, 64 MB each" disabled={busy} onClick={() => picker.current?.click()}>
            <Upload size={15} aria-hidden="true" /> {addLabel}
          </button>
          <input ref={picker} type="file" multiple hidden aria-label="Choose files to add" onChange={(event) => void addFiles(event)} />
        </div>
        {groups.length === 0 ? (
          <div className="files-empty">
            <strong>No files or Folvane</strong>
            <p>Create an Folvane or sync signed artifact records from Ombrel.</p>
          </div>
        ) : (
          groups.map((group) => (
            <div className="files-group" key={group.label}>
              <h3>{group.label === "Unassigned" ? "Unassigned" : humanizeLabel(group.label)}</h3>
              <ul>
                {group.records.map((record) => (
                  <li key={record.artifactId}>
                    <button
                      type="button"
                      className={`files-item${record.artifactId === view.selectedId ? " selected" : ""}`}
                      title={record.title}
                      aria-current={record.artifactId === view.selectedId ? "true" : undefined}
                      onClick={() => setView((state) => openItem(state, record.artifactId))}
                    >
                      <KindIcon kind={record.kind} />
                      <span>{record.title}</span>
                    </button>
                  </li>
                ))}
              </ul>
            </div>
          ))
        )}
        {notShown > 0 ? (
          <button type="button" className="ghost-button files-more" disabled={loadingMore} onClick={() => void showMore()}>
            +{notShown} more {notShown === 1 ? "item" : "items"}
          </button>
        ) : null}
        <p className="files-note">
          Local files are verified and stored content-addressed on this desktop. Their records sync through supported continuity routes when Ombrel is paired.
        </p>
      </aside>

      <div className="files-main">
        {notice ? (
          <div className="files-notice" role="status">
            <span>{notice}</span>
            <button type="button" className="icon-button" title="Dismiss" aria-label="Dismiss" onClick={() => setNotice(null)}>
              <X size={14} aria-hidden="true" />
            </button>
          </div>
        ) : null}
        {error ? (
          <p className="files-error" role="alert">
            {error}
          </p>
        ) : null}
        {view.openIds.length ? (
          <div className="files-tabs" role="tablist">
            {view.openIds.map((id) => {
              const record = records.find((item) => item.artifactId === id);
              const label = (record?.title ?? id) + (record?.tombstone ? " (deleted)" : "");
              return (
                <div className={`files-tab${id === view.selectedId ? " selected" : ""}`} key={id}>
                  <button type="button" role="tab" title={label} aria-selected={id === view.selectedId} onClick={() => setView((state) => ({ ...state, selectedId: id }))}>
                    {label}
                  </button>
                  <button type="button" className="icon-button" title="Close tab" aria-label="Close tab" onClick={() => setView((state) => closeTab(state, id))}>
                    <X size={13} aria-hidden="true" />
                  </button>
                </div>
              );
            })}
          </div>
        ) : null}
        {selected ? (
          <article className="files-item-view">
            <div className="files-item-head">
              <div className="files-mode">
                <button type="button" aria-pressed={view.mode === "preview"} onClick={() => setView((state) => ({ ...state, mode: "preview" }))}>
                  <Eye size={14} aria-hidden="true" /> Preview
                </button>
                <button type="button" aria-pressed={view.mode === "editor"} disabled={selected.tombstone} onClick={() => setView((state) => ({ ...state, mode: "editor" }))}>
                  <PencilLine size={14} aria-hidden="true" /> Editor
                </button>
              </div>
              {selected.tombstone ? <span className="status-badge warn">Deleted version</span> : null}
              <div className="files-item-actions">
                {selected.tombstone ? null : confirmingDelete ? (
                  <>
                    <button type="button" className="ghost-button" onClick={() => setConfirmingDelete(false)}>
                      Cancel
                    </button>
                    <button type="button" className="ghost-button danger" disabled={busy} onClick={remove}>
                      Confirm delete
                    </button>
                  </>
                ) : (
                  <button type="button" className="icon-button" title="Move to deleted history" aria-label="Move to deleted history" onClick={() => setConfirmingDelete(true)}>
                    <Trash2 size={15} aria-hidden="true" />
                  </button>
                )}
                <button
                  type="button"
                  className="icon-button"
                  title="Document details"
                  aria-label="Document details"
                  aria-pressed={view.provenanceOpen}
                  onClick={() => setView((state) => ({ ...state, provenanceOpen: !state.provenanceOpen }))}
                >
                  <PanelRight size={15} aria-hidden="true" />
                </button>
                {view.mode === "editor" && !selected.tombstone ? (
                  <button type="button" className="primary-button" title="Save changes" disabled={busy || !draft?.title.trim()} onClick={save}>
                    <Save size={14} aria-hidden="true" /> Save
                  </button>
                ) : null}
              </div>
            </div>
            {conflicts.length ? (
              <div className="files-conflict-banner" role="status">
                <span>
                  {conflicts.length} unresolved {conflicts.length === 1 ? "conflict" : "conflicts"}. Both versions are retained.
                </span>
                <button type="button" className="ghost-button" onClick={() => setView((state) => ({ ...state, provenanceOpen: true }))}>
                  Review
                </button>
              </div>
            ) : null}
            <div className="files-item-body">
              {view.mode === "editor" && draft ? <Editor draft={draft} onChange={setDraft} /> : <Preview record={selected} />}
              {view.provenanceOpen ? <Details snapshot={snapshot} record={selected} busy={busy} onResolve={(id, resolution) => void resolve(id, resolution)} /> : null}
            </div>
          </article>
        ) : (
          <div className="files-nothing">
            <strong>Select a file or Folvane</strong>
            <p>Open a durable artifact from the explorer to inspect its content and provenance.</p>
          </div>
        )}
      </div>
    </section>
    </>
  );
}

function Editor({ draft, onChange }: { draft: Draft; onChange(next: Draft): void }) {
  const setBlock = (index: number, change: Partial<ArtifactBlock>) =>
    onChange({ ...draft, blocks: draft.blocks.map((block, at) => (at === index ? { ...block, ...change } : block)) });
  return (
    <div className="files-editor">
      <label className="files-field">
        <span>Document title</span>
        <input value={draft.title} onChange={(event) => onChange({ ...draft, title: event.target.value })} />
      </label>
      {draft.blocks.length === 0 ? (
        <div className="files-empty">
          <strong>No sections yet</strong>
          <p>This document has no editable content blocks.</p>
        </div>
      ) : (
        draft.blocks.map((block, index) => (
          <div className="files-block" key={block.blockId}>
            <div className="files-block-head">
              <span>{blockLabel(block)}</span>
              {block.kind === "checklist" ? (
                <label>
                  <input type="checkbox" checked={block.checked} onChange={(event) => setBlock(index, { checked: event.target.checked })} /> Complete
                </label>
              ) : null}
            </div>
            <textarea aria-label={`Block ${index + 1} (${block.kind})`} value={block.text} rows={4} onChange={(event) => setBlock(index, { text: event.target.value })} />
            {Object.keys(block.attributes ?? {}).length ? <p className="files-section-details">Section details: {sectionDetails(block)}</p> : null}
          </div>
        ))
      )}
    </div>
  );
}

function Preview({ record }: { record: ArtifactRecord }) {
  const blocks = record.blocks ?? [];
  return (
    <div className="files-preview">
      <h2>{record.title}</h2>
      {record.tombstone ? <p className="files-tombstone">This item is in deleted history. Its last content is kept for recovery and conflict review.</p> : null}
      {blocks.length === 0 ? (
        <div className="files-empty">
          <strong>No content yet</strong>
          <p>Open the editor to add the first section.</p>
        </div>
      ) : (
        blocks.map((block) => (
          <section className="files-block" key={block.blockId}>
            <div className="files-block-head">
              <span>{blockLabel(block)}</span>
              {block.kind === "checklist" ? <span className="files-check">{block.checked ? "Complete" : "Open"}</span> : null}
            </div>
            {block.text ? <SafeMarkdown content={block.text} /> : <p className="files-muted">No content in this section.</p>}
            {Object.keys(block.attributes ?? {}).length ? <p className="files-section-details">Section details: {sectionDetails(block)}</p> : null}
          </section>
        ))
      )}
    </div>
  );
}

function Details({
  snapshot,
  record,
  busy,
  onResolve,
}: {
  snapshot: ArtifactSnapshot;
  record: ArtifactRecord;
  busy: boolean;
  onResolve(conflictId: string, resolution: "keepCurrent" | "applyIncomingAsNewRevision"): void;
}) {
  const blob = record.blobId ? snapshot.blobs.find((entry) => entry.blobId === record.blobId) : undefined;
  const receipt = latestOutbox(snapshot, record.artifactId)?.syncReceiptId;
  const conflicts = openConflicts(snapshot, record.artifactId);
  const rows: [string, string][] = [
    ["Updated", artifactDate(record.updatedAt)],
    ["Author", record.authoringAgentId ? humanizeLabel(record.authoringAgentId) : "You"],
    ["Source", humanizeLabel(record.provenance?.sourceKind)],
    ["Project", record.projectId ? humanizeLabel(record.projectId) : "Unassigned"],
    ["Sync", syncLabel(snapshot, record.artifactId)],
    ...(record.blobId ? ([["File delivery", deliveryLabel(snapshot, record.blobId)]] as [string, string][]) : []),
  ];
  const technical: [string, string][] = [
    ["Document ID", record.artifactId],
    ["Revision", String(record.revision)],
    ["Content hash", shortHash(record.contentHash)],
    ...(receipt ? ([["Sync receipt", receipt]] as [string, string][]) : []),
    ...(record.blobId ? ([["Blob ID", record.blobId], ["Blob SHA-256", shortHash(blob?.sha256)]] as [string, string][]) : []),
  ];
  return (
    <aside className="files-details" aria-label="Document details">
      <h3>Document details</h3>
      <dl>
        {rows.map(([label, value]) => (
          <div key={label}>
            <dt>{label}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
      <h4>Technical details</h4>
      <dl className="files-technical">
        {technical.map(([label, value]) => (
          <div key={label}>
            <dt>{label}</dt>
            <dd title={value}>{value}</dd>
          </div>
        ))}
      </dl>
      {conflicts.length ? (
        <>
          <h4>Conflicts</h4>
          {conflicts.map((conflict) => (
            <div className="files-conflict" key={conflict.conflictId}>
              <strong>{humanizeLabel(conflict.rule)}</strong>
              <span>Incoming version {conflict.incomingRevision}</span>
              <span>
                Compare hashes: Current {shortHash(conflict.existingHash)} · Incoming {shortHash(conflict.incomingHash)}
              </span>
              <div className="files-conflict-actions">
                <button type="button" className="ghost-button" disabled={busy} onClick={() => onResolve(conflict.conflictId, "keepCurrent")}>
                  Keep current
                </button>
                <button
                  type="button"
                  className="ghost-button"
                  disabled={busy || !conflict.incomingRecord}
                  onClick={() => onResolve(conflict.conflictId, "applyIncomingAsNewRevision")}
                >
                  Use incoming version
                </button>
              </div>
            </div>
          ))}
        </>
      ) : null}
    </aside>
  );
}
