import type { ArtifactBlock, ArtifactRecord, ArtifactSnapshot } from "../shell/commands/artifactCommands";
import { newUuid } from "../shell/primitives/uuid";
import { humanizeLabel } from "../shell/primitives/labels";
import { artifactContentHash } from "./artifactRecord";
import { formatDate } from "../shell/primitives/dateFormat";

export const maxFilesPerImport = 20;

export interface ArtifactViewState {
  selectedId: string | null;
  openIds: string[];
  mode: "preview" | "editor";
  provenanceOpen: boolean;
}

export const initialViewState: ArtifactViewState = { selectedId: null, openIds: [], mode: "preview", provenanceOpen: false };

export function openItem(state: ArtifactViewState, artifactId: string): ArtifactViewState {
  return { ...state, selectedId: artifactId, openIds: state.openIds.includes(artifactId) ? state.openIds : [...state.openIds, artifactId] };
}

export function closeTab(state: ArtifactViewState, artifactId: string): ArtifactViewState {
  const openIds = state.openIds.filter((id) => id !== artifactId);
  const selectedId = state.selectedId === artifactId ? openIds.at(-1) ?? null : state.selectedId;
  return { ...state, openIds, selectedId };
}

export interface ExplorerGroup {
  label: string;
  records: ArtifactRecord[];
}

export function explorerGroups(records: ArtifactRecord[]): ExplorerGroup[] {
  const groups = new Map<string, ArtifactRecord[]>();
  for (const record of records) {
    if (record.tombstone) continue;
    const label = record.projectId || "Unassigned";
    groups.set(label, [...(groups.get(label) ?? []), record]);
  }
  const byText = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);
  return [...groups.entries()]
    .map(([label, members]) => ({ label, records: members.sort((a, b) => byText(a.title, b.title) || byText(a.artifactId, b.artifactId)) }))
    .sort((a, b) => byText(a.label, b.label));
}

export function blockLabel(block: ArtifactBlock): string {
  switch (block.kind) {
    case "checklist":
      return "Checklist item";
    case "heading":
      return `Heading level ${block.attributes?.level || "2"}`;
    case "code":
      return block.attributes?.language ? `Code block · ${block.attributes.language}` : "Code block";
    case "image":
      return "Image block";
    default:
      return `${block.kind.charAt(0).toUpperCase()}${block.kind.slice(1)} block`;
  }
}

export function sectionDetails(block: ArtifactBlock): string {
  return Object.entries(block.attributes ?? {})
    .map(([name, value]) => `${humanizeLabel(name)}: ${value}`)
    .join(" · ");
}

export function shortHash(hash: string | null | undefined): string {
  const text = hash ?? "";
  return text.length > 16 ? `${text.slice(0, 8)}…${text.slice(-6)}` : text;
}

export function artifactDate(value: string | null | undefined, now = new Date()): string {
  const date = new Date(value ?? "");
  if (!value || Number.isNaN(date.getTime())) return "Date unavailable";
  return formatDate(date, {
    month: "short",
    day: "numeric",
    year: date.getFullYear() === now.getFullYear() ? undefined : "numeric",
    hour: "numeric",
    minute: "2-digit",
  });
}

export function importNotice(counts: { created: number; restored: number; duplicate: number }): string {
  const parts = [
    counts.created ? `${counts.created} added` : "",
    counts.restored ? `${counts.restored} restored` : "",
    counts.duplicate ? `${counts.duplicate} already present` : "",
  ].filter(Boolean);
  return `File import complete: ${parts.join(" · ")}.`;
}

// The preview backend has no artifact store; its refusal is turned into a pointer to the app.
export function screenError(message: string): string {
  return message.includes("Unsupported mock command") ? "Open the installed ORVEL OS app to load your saved files and Folvane." : message;
}

export function latestOutbox(snapshot: ArtifactSnapshot, artifactId: string) {
  return snapshot.outbox.filter((entry) => entry.artifactId === artifactId).sort((a, b) => b.revision - a.revision)[0] ?? null;
}

export function syncLabel(snapshot: ArtifactSnapshot, artifactId: string): string {
  const entry = latestOutbox(snapshot, artifactId);
  return entry ? [humanizeLabel(entry.status), humanizeLabel(entry.eventType)].join(" · ") : "Saved on this desktop";
}

export function deliveryLabel(snapshot: ArtifactSnapshot, blobId: string): string {
  const blob = snapshot.blobs.find((entry) => entry.blobId === blobId);
  return blob ? [humanizeLabel(blob.status), humanizeLabel(blob.transport)].join(" · ") : "Waiting for file details";
}

export function openConflicts(snapshot: ArtifactSnapshot, artifactId: string) {
  return snapshot.conflicts.filter((conflict) => conflict.artifactId === artifactId && conflict.status === "open");
}

export async function newDocument(now = new Date()): Promise<ArtifactRecord> {
  const artifactId = `document.orvel.${newUuid().replace(/-/g, "")}`;
  const stamp = now.toISOString();
  const record: ArtifactRecord = {
    artifactId,
    ownerAccountRef: null,
    kind: "document",
    title: "Untitled Folvane",
    projectId: null,
    tags: [],
    documentType: "note",
    blocks: [{ blockId: `${artifactId}.block.1`, kind: "paragraph", text: "", checked: false, attributes: {} }],
    provenance: { sourceKind: "user", sourceId: null, sourceMessageIds: [], metadata: { createdOn: "desktop" } },
    authoringAgentId: null,
    localPath: null,
    blobId: null,
    contentHash: "",
    revision: 1,
    tombstone: false,
    conflictState: "clean",
    createdAt: stamp,
    updatedAt: stamp,
  };
  record.contentHash = await artifactContentHash(record);
  return record;
}

export async function savedRecord(current: ArtifactRecord, title: string, blocks: ArtifactBlock[], now = new Date()): Promise<ArtifactRecord> {
  const record: ArtifactRecord = { ...current, title: title.trim(), blocks, revision: current.revision + 1, updatedAt: now.toISOString() };
  record.contentHash = await artifactContentHash(record);
  return record;
}
