import type { ArtifactImportScope, ArtifactImportStart, ArtifactMutation, ArtifactRecord, ArtifactWrite, BlobManifest } from "../shell/commands/artifactCommands";
import { artifactContentHash } from "./artifactRecord";
import { sha256Hex, sha256HexOfText } from "./canonicalJson";

export const chunkSize = 1_048_576;
export const maxImportBytes = 67_108_864;

// What the import needs of a browser File; Blob slices are read one chunk at a time.
export interface ImportableFile {
  name: string;
  type: string;
  size: number;
  slice(start: number, end: number): Blob;
}

// The four file-import operations of the artifact command set.
export interface FileImportApi {
  beginArtifactFileImport(manifest: BlobManifest, artifactId: string): Promise<ArtifactImportStart>;
  putArtifactFileImportChunk(scope: ArtifactImportScope, index: number, bytes: number[]): Promise<unknown>;
  finalizeArtifactFileImport(scope: ArtifactImportScope): Promise<unknown>;
  commitArtifactFileImport(scope: ArtifactImportScope, request: ArtifactMutation): Promise<ArtifactWrite>;
}

export interface ImportProgress {
  fileName: string;
  uploadedBytes: number;
  totalBytes: number;
}

export interface ImportOptions {
  kind?: string;
  tags?: string[];
  sourceKind?: string;
  sourceMessageIds?: string[];
  syncWithActiveAccount?: boolean;
}

export type ImportStatus = "created" | "restored" | "duplicate";

export const importErrors = {
  unsafeName: "The selected file name is not safe to store.",
  mediaType: "The selected file has an invalid media type.",
  empty: "Empty files cannot be imported.",
  tooLarge: "Files added here are limited to 64 MB.",
  scope: "The native file store returned an invalid import scope.",
  resume: "The native file store returned an invalid resume state.",
  changed: "The file changed while its import was finishing. Refresh and try again.",
} as const;

class ImportRefusal extends Error {}

const unsafeNameCharacters = /[<>:"/\\|?*\u0000-\u001f\u007f]/;
const mediaTypePattern = /^[a-z0-9][a-z0-9!#$&^_.+-]*\/[a-z0-9][a-z0-9!#$&^_.+-]*$/;

export function safeFileName(name: string): string {
  const trimmed = name.trim();
  if (!trimmed || trimmed.length > 180 || trimmed === "." || trimmed === ".." || unsafeNameCharacters.test(trimmed)) {
    throw new ImportRefusal(importErrors.unsafeName);
  }
  return trimmed;
}

export function normalizedMediaType(type: string): string {
  const lowered = type.trim().toLowerCase();
  if (!lowered) return "application/octet-stream";
  if (lowered.length > 160 || !mediaTypePattern.test(lowered)) throw new ImportRefusal(importErrors.mediaType);
  return lowered;
}

export function checkedSize(size: number): number {
  if (!Number.isInteger(size) || size <= 0) throw new ImportRefusal(importErrors.empty);
  if (size > maxImportBytes) throw new ImportRefusal(importErrors.tooLarge);
  return size;
}

export function chunkCount(size: number): number {
  return Math.ceil(size / chunkSize);
}

export function chunkLength(size: number, index: number): number {
  return Math.min(chunkSize, size - index * chunkSize);
}

async function readSlice(file: ImportableFile, index: number): Promise<Uint8Array<ArrayBuffer>> {
  const start = index * chunkSize;
  return new Uint8Array(await file.slice(start, Math.min(file.size, start + chunkSize)).arrayBuffer());
}

export async function buildManifest(file: ImportableFile, fileName: string, mediaType: string): Promise<BlobManifest> {
  const size = file.size;
  const chunkHashes: string[] = [];
  for (let index = 0; index < chunkCount(size); index += 1) chunkHashes.push(await sha256Hex(await readSlice(file, index)));
  const sha256 = await sha256Hex(new Uint8Array(await file.slice(0, size).arrayBuffer()));
  const nameHash = await sha256HexOfText(`${fileName}\u0000${mediaType}`);
  return { blobId: `blob.local.${sha256}.${nameHash.slice(0, 16)}`, sha256, byteLength: size, chunkSize, chunkHashes, fileName, mediaType };
}

export function importArtifactId(manifest: BlobManifest, kind?: string): string {
  const prefix = kind === "attachment" ? "attachment" : "file";
  return `${prefix}.orvel.${manifest.sha256}.${manifest.blobId.slice(-16)}`;
}

// The chunks still to send, ascending; anything outside the manifest's chunks or listed twice is refused,
// since uploading from a wrong list would store a file the manifest does not describe.
export function missingChunks(resume: ArtifactImportStart["resume"] | undefined, manifest: BlobManifest): number[] {
  const total = chunkCount(manifest.byteLength);
  const listed = resume?.missingChunkIndexes;
  if (!resume || resume.blobId !== manifest.blobId || !Array.isArray(listed)) throw new ImportRefusal(importErrors.resume);
  const seen = new Set<number>();
  for (const index of listed) {
    if (!Number.isInteger(index) || index < 0 || index >= total || seen.has(index)) throw new ImportRefusal(importErrors.resume);
    seen.add(index);
  }
  return [...seen].sort((a, b) => a - b);
}

function asRecord(value: unknown): ArtifactRecord | null {
  return value && typeof value === "object" ? (value as ArtifactRecord) : null;
}

export async function importArtifactFile(
  file: ImportableFile,
  api: FileImportApi,
  onProgress?: (progress: ImportProgress) => void,
  options: ImportOptions = {},
): Promise<{ record: ArtifactRecord; status: ImportStatus }> {
  const fileName = safeFileName(file.name);
  const mediaType = normalizedMediaType(file.type);
  const size = checkedSize(file.size);
  const manifest = await buildManifest(file, fileName, mediaType);
  const artifactId = importArtifactId(manifest, options.kind);

  const start = await api.beginArtifactFileImport(manifest, artifactId);
  const scope = start?.scope;
  if (!scope || scope.blobId !== manifest.blobId || scope.artifactId !== artifactId) throw new ImportRefusal(importErrors.scope);
  const existing = asRecord(start.existingRecord);
  if (existing && !existing.tombstone && existing.blobId === manifest.blobId) return { record: existing, status: "duplicate" };

  const missing = missingChunks(start.resume, manifest);
  let uploadedBytes = size - missing.reduce((sum, index) => sum + chunkLength(size, index), 0);
  onProgress?.({ fileName, uploadedBytes, totalBytes: size });
  for (const index of missing) {
    const bytes = await readSlice(file, index);
    await api.putArtifactFileImportChunk(scope, index, Array.from(bytes));
    uploadedBytes += bytes.length;
    onProgress?.({ fileName, uploadedBytes, totalBytes: size });
  }
  await api.finalizeArtifactFileImport(scope);

  const now = new Date().toISOString();
  const revived = existing?.tombstone === true;
  const record: ArtifactRecord = {
    artifactId,
    ownerAccountRef: existing ? existing.ownerAccountRef ?? null : options.syncWithActiveAccount ? scope.accountRef : null,
    kind: existing?.kind ?? options.kind ?? (mediaType.startsWith("image/") ? "image" : "file"),
    title: fileName || "Imported file",
    projectId: existing?.projectId ?? null,
    tags: existing?.tags ?? options.tags ?? ["local-import"],
    documentType: null,
    blocks: [
      {
        blockId: `${artifactId}.metadata`,
        kind: "paragraph",
        text: "Stored as a verified local file. Open Details for its content hash and delivery status.",
        checked: false,
        attributes: { mediaType, byteLength: String(size), sha256: manifest.sha256 },
      },
    ],
    provenance: {
      sourceKind: options.sourceKind ?? "localImport",
      sourceId: null,
      sourceMessageIds: options.sourceMessageIds ?? [],
      metadata: { fileName, mediaType, byteLength: size, sha256: manifest.sha256 },
    },
    authoringAgentId: null,
    localPath: null,
    blobId: manifest.blobId,
    contentHash: "",
    revision: revived && existing ? existing.revision + 1 : 1,
    tombstone: false,
    conflictState: "clean",
    createdAt: existing?.createdAt ?? now,
    updatedAt: now,
  };
  record.contentHash = await artifactContentHash(record);

  const written = await api.commitArtifactFileImport(scope, {
    record,
    expectedRevision: existing?.revision ?? 0,
    expectedContentHash: existing?.contentHash ?? null,
  });
  const stored = asRecord(written?.write?.record);
  if (!stored || stored.blobId !== manifest.blobId || written.write.conflictId) throw new ImportRefusal(importErrors.changed);
  return { record: stored, status: revived ? "restored" : "created" };
}
