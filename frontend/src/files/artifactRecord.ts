import type { ArtifactRecord } from "../shell/commands/artifactCommands";
import { canonicalJson, sha256HexOfText } from "./canonicalJson";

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
