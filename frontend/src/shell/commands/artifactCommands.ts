import { invokeCommand, type InvokeFn } from "../bridge/commandBridge";
import type { LooseRecord } from "./commandTypes";

export type ArtifactBlock = {
  blockId: string;
  kind: string;
  text: string;
  checked: boolean;
  // "level" for headings, "language" for code.
  attributes: Record<string, string>;
};

export type ArtifactProvenance = {
  sourceKind: string;
  sourceId: string | null;
  sourceMessageIds: string[];
  metadata: Record<string, unknown>;
};

// An artifact as the core stores it and the front end builds it; contentHash covers the content members only.
export type ArtifactRecord = {
  artifactId: string;
  ownerAccountRef: string | null;
  kind: string;
  title: string;
  projectId: string | null;
  tags: string[];
  documentType: string | null;
  blocks: ArtifactBlock[];
  provenance: ArtifactProvenance;
  authoringAgentId: string | null;
  localPath: string | null;
  blobId: string | null;
  contentHash: string;
  revision: number;
  tombstone: boolean;
  conflictState: string;
  createdAt: string;
  updatedAt: string;
};

export interface BlobManifest {
  blobId: string;
  sha256: string;
  byteLength: number;
  chunkSize: number;
  chunkHashes: string[];
  fileName?: string;
  mediaType?: string;
}

export interface ArtifactMutation {
  record: ArtifactRecord;
  expectedRevision: number | null;
  expectedContentHash: string | null;
}

export interface ArtifactWriteOutcome {
  applied: boolean;
  idempotent: boolean;
  // Set only when the write was kept as a conflict.
  conflictId: string | null;
  record: ArtifactRecord;
}

// The changes that queue for the phone answer the receipt beside the outcome;
// a write kept as a conflict queues nothing.
export interface ArtifactWrite {
  write: ArtifactWriteOutcome;
  sync: ArtifactSnapshot["outbox"][number] | null;
}

export interface ArtifactImportScope {
  accountRef: string;
  authorityRevision: number;
  blobId: string;
  artifactId: string;
}

export interface ArtifactImportStart {
  scope: ArtifactImportScope;
  resume: { blobId: string; missingChunkIndexes: number[]; complete: boolean };
  existingRecord: ArtifactRecord | null;
}

export interface ArtifactSnapshot {
  records: ArtifactRecord[];
  conflicts: { conflictId: string; artifactId: string; status: string; rule?: string; incomingRevision?: number; existingHash?: string; incomingHash?: string; incomingRecord?: ArtifactRecord }[];
  blobs: { blobId: string; status: string; transport?: string; sha256: string }[];
  outbox: { artifactId: string; revision: number; status: string; eventType?: string; syncReceiptId?: string | null }[];
  // Given when a page was asked for: where it sits among all the account's records.
  total?: number;
  activeCount?: number;
  deletedCount?: number;
  offset?: number;
  nextOffset?: number | null;
}

// The newest records first, from offset on, at most limit of them (500 at most).
export interface ArtifactSnapshotPageRequest {
  offset: number;
  limit: number;
}

// A file of the signed-in account's own folder, by a path relative to it.
export interface ArtifactWorkspaceFile {
  relativePath: string;
  bytes: number[];
  contentHash: string;
}

export type ArtifactConflictResolution = "keepCurrent" | "applyIncomingAsNewRevision";

// Chunks travel as arrays of byte values 0-255, at most 1,048,576 of them.
export function createArtifactCommands(invoke: InvokeFn = invokeCommand) {
  return {
    readArtifactSnapshot: (page?: ArtifactSnapshotPageRequest) =>
      page ? invoke<ArtifactSnapshot>("read_artifact_snapshot", { page }) : invoke<ArtifactSnapshot>("read_artifact_snapshot"),
    readArtifactRecord: (artifactId: string) => invoke<ArtifactRecord>("read_artifact_record", { artifactId }),
    writeArtifactRecord: (request: LooseRecord) => invoke<ArtifactWriteOutcome>("write_artifact_record", { request }),
    mutateArtifactRecord: (request: ArtifactMutation) => invoke<ArtifactWrite>("mutate_artifact_record", { request }),
    resolveArtifactConflict: (conflictId: string, resolution: ArtifactConflictResolution) =>
      invoke("resolve_artifact_conflict", { input: { conflictId, resolution } }),
    tombstoneArtifactAndQueue: (artifactId: string, expectedRevision: number) => invoke("tombstone_artifact_and_queue", { artifactId, expectedRevision }),
    beginArtifactFileImport: (manifest: BlobManifest, artifactId: string) => invoke<ArtifactImportStart>("begin_artifact_file_import", { manifest, artifactId }),
    putArtifactFileImportChunk: (scope: ArtifactImportScope, index: number, bytes: number[]) =>
      invoke("put_artifact_file_import_chunk", { scope, index, bytes }),
    commitArtifactFileImport: (scope: ArtifactImportScope, request: ArtifactMutation) => invoke<ArtifactWrite>("commit_artifact_file_import", { scope, request }),
    finalizeArtifactFileImport: (scope: ArtifactImportScope) => invoke("finalize_artifact_file_import", { scope }),
    acceptArtifactBlobManifest: (manifest: BlobManifest) => invoke("accept_artifact_blob_manifest", { manifest }),
    putArtifactBlobChunk: (blobId: string, index: number, bytes: number[]) => invoke("put_artifact_blob_chunk", { blobId, index, bytes }),
    finalizeArtifactBlob: (blobId: string) => invoke("finalize_artifact_blob", { blobId }),
    readArtifactWorkspaceFile: (relativePath: string) =>
      invoke<ArtifactWorkspaceFile>("read_artifact_workspace_file", { relativePath }),
    // expectedHash: the contentHash last read, so another change is not overwritten; null replaces whatever is there.
    writeArtifactWorkspaceFile: (relativePath: string, bytes: number[], expectedHash: string | null) =>
      invoke<string>("write_artifact_workspace_file", { relativePath, bytes, expectedHash }),
  };
}

export const artifactCommands = createArtifactCommands();
