import { canonicalJson, sha256HexOfText } from "./canonicalJson";

export type ArtifactBlock = {
  blockId: string;
  kind: string;
  text: string;
  checked: boolean;
  attributes: Record<string, string>;
};

export type ArtifactProvenance = {
  sourceKind: string;
  sourceId: string | null;
  sourceMessageIds: string[];
  metadata: Record<string, unknown>;
};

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

// The members that make up an artifact's content; ids, owner, revision and times stay outside the hash.
export function artifactContent(record: ArtifactRecord): Record<string, unknown> {
  return {
    kind: record.kind,
    title: record.title,
    projectId: record.projectId,
    tags: record.tags,
    documentType: record.documentType,
    blocks: (record.blocks ?? []).map((block) => ({
      blockId: block.blockId,
      kind: block.kind,
      text: block.text,
      checked: block.checked,
      attributes: block.attributes,
    })),
    provenance: {
      sourceKind: record.provenance?.sourceKind,
      sourceId: record.provenance?.sourceId,
      sourceMessageIds: record.provenance?.sourceMessageIds,
      metadata: record.provenance?.metadata,
    },
    authoringAgentId: record.authoringAgentId,
    localPath: record.localPath,
    blobId: record.blobId,
    tombstone: record.tombstone,
  };
}

export function artifactContentHash(record: ArtifactRecord): Promise<string> {
  return sha256HexOfText(canonicalJson(artifactContent(record)));
}
