import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { describe, expect, it } from "vitest";
import type { ArtifactImportScope, ArtifactMutation, ArtifactRecord, BlobManifest } from "../../src/shell/commands/artifactCommands";
import { artifactContent, artifactContentHash } from "../../src/files/artifactRecord";
import { canonicalJson } from "../../src/files/canonicalJson";
import { chunkSize, importArtifactFile, importErrors, maxImportBytes, type FileImportApi, type ImportProgress } from "../../src/files/fileImport";

// A Blob that reports any size but holds only its first bytes, for the size checks that never read.
function sizedFile(name: string, type: string, size: number) {
  return { name, type, size, slice: () => new Blob([]) };
}

function patternedFile(size: number, name = "report.pdf", type = "application/pdf"): File {
  const bytes = new Uint8Array(size);
  for (let index = 0; index < size; index += 1) bytes[index] = (index * 31 + (index >> 20)) & 0xff;
  return new File([bytes], name, { type });
}

interface FakeStore {
  api: FileImportApi;
  manifests: BlobManifest[];
  puts: { index: number; length: number; bytes: number[] }[];
  commits: ArtifactMutation[];
  finalized: number;
}

// Answers like the core's import: a scope echoing the request, the missing chunks given, the committed record back.
function fakeStore(options: { missing?: (manifest: BlobManifest) => unknown; existing?: Partial<ArtifactRecord> | null; scope?: Partial<ArtifactImportScope>; conflictId?: string } = {}): FakeStore {
  const store: FakeStore = { manifests: [], puts: [], commits: [], finalized: 0, api: undefined as unknown as FileImportApi };
  store.api = {
    async beginArtifactFileImport(manifest, artifactId) {
      store.manifests.push(manifest);
      const all = manifest.chunkHashes.map((_, index) => index);
      return {
        scope: { accountRef: "account.12", authorityRevision: 3, blobId: manifest.blobId, artifactId, ...options.scope },
        resume: { blobId: manifest.blobId, missingChunkIndexes: (options.missing ? options.missing(manifest) : all) as number[], complete: false },
        existingRecord: options.existing ? ({ ...options.existing, blobId: options.existing.blobId ?? manifest.blobId } as ArtifactRecord) : null,
      };
    },
    async putArtifactFileImportChunk(_scope, index, bytes) {
      store.puts.push({ index, length: bytes.length, bytes });
      return null;
    },
    async finalizeArtifactFileImport() {
      store.finalized += 1;
      return null;
    },
    async commitArtifactFileImport(_scope, request) {
      store.commits.push(request);
      return { write: { applied: true, idempotent: false, conflictId: options.conflictId ?? null, record: request.record }, sync: null };
    },
  };
  return store;
}

describe("importArtifactFile", () => {
  it("splits files into 1 MiB chunks at the boundary", async () => {
    for (const [size, lengths] of [[chunkSize, [chunkSize]], [chunkSize + 1, [chunkSize, 1]], [1, [1]]] as const) {
      const store = fakeStore();
      const file = patternedFile(size);
      const { status, record } = await importArtifactFile(file, store.api);
      expect(status).toBe("created");
      expect(store.manifests[0].chunkHashes).toHaveLength(lengths.length);
      expect(store.puts.map((put) => put.length)).toEqual(lengths);
      const whole = new Uint8Array(await file.arrayBuffer());
      expect(store.manifests[0].sha256).toBe(createHash("sha256").update(whole).digest("hex"));
      expect(store.manifests[0].chunkHashes.at(-1)).toBe(createHash("sha256").update(whole.subarray((lengths.length - 1) * chunkSize)).digest("hex"));
      // Compared whole rather than element by element: a deep equality over a mebibyte took seconds.
      expect(Buffer.compare(Buffer.concat(store.puts.map((put) => Buffer.from(put.bytes))), Buffer.from(whole))).toBe(0);
      expect(record.contentHash).toBe(await artifactContentHash(record));
    }
  });

  it("derives the blob and artifact ids from the bytes, the name and the type", async () => {
    const store = fakeStore();
    await importArtifactFile(patternedFile(10, "notes.txt", " Text/Plain "), store.api);
    await importArtifactFile(patternedFile(10, "notes.txt", "text/plain"), store.api, undefined, { kind: "attachment" });
    const [first, second] = store.manifests;
    const nameHash = createHash("sha256").update("notes.txt\u0000text/plain").digest("hex");
    expect(first.blobId).toBe(`blob.local.${first.sha256}.${nameHash.slice(0, 16)}`);
    expect(second.blobId).toBe(first.blobId);
    expect(first.mediaType).toBe("text/plain");
    expect(store.commits[0].record.artifactId).toBe(`file.orvel.${first.sha256}.${nameHash.slice(0, 16)}`);
    expect(store.commits[1].record.artifactId).toBe(`attachment.orvel.${first.sha256}.${nameHash.slice(0, 16)}`);
    expect(store.commits[1].record.kind).toBe("attachment");
  });

  it("resumes with only the missing chunks, progress starting at what is already stored", async () => {
    const store = fakeStore({ missing: () => [3, 1] });
    const size = 3 * chunkSize + 500;
    const progress: ImportProgress[] = [];
    await importArtifactFile(patternedFile(size), store.api, (step) => progress.push(step));
    expect(store.puts.map((put) => put.index)).toEqual([1, 3]);
    expect(progress.map((step) => step.uploadedBytes)).toEqual([2 * chunkSize, 3 * chunkSize, size]);
    expect(progress.every((step) => step.totalBytes === size && step.fileName === "report.pdf")).toBe(true);
    expect(store.finalized).toBe(1);
  });

  it("refuses a resume state that does not fit the manifest", async () => {
    const cases: ((manifest: BlobManifest) => unknown)[] = [() => [4], () => [-1], () => [1, 1], () => [1.5], () => ["1"], () => null];
    for (const missing of cases) {
      const store = fakeStore({ missing });
      await expect(importArtifactFile(patternedFile(3 * chunkSize + 1), store.api)).rejects.toThrow(importErrors.resume);
      expect(store.puts).toHaveLength(0);
    }
    const otherBlob = fakeStore();
    const begin = otherBlob.api.beginArtifactFileImport;
    otherBlob.api.beginArtifactFileImport = async (manifest, id) => ({ ...(await begin(manifest, id)), resume: { blobId: "blob.other", missingChunkIndexes: [0], complete: false } });
    await expect(importArtifactFile(patternedFile(5), otherBlob.api)).rejects.toThrow(importErrors.resume);
  });

  it("refuses a scope for another blob or artifact", async () => {
    for (const scope of [{ blobId: "blob.other" }, { artifactId: "file.other" }]) {
      const store = fakeStore({ scope });
      await expect(importArtifactFile(patternedFile(5), store.api)).rejects.toThrow(importErrors.scope);
      expect(store.puts).toHaveLength(0);
    }
  });

  it("validates the name, the media type and the size before reading", async () => {
    const cases: [string, string, number, string | null][] = [
      ["  ", "text/plain", 5, importErrors.unsafeName],
      ["..", "text/plain", 5, importErrors.unsafeName],
      ["a/b.txt", "text/plain", 5, importErrors.unsafeName],
      ["what?.txt", "text/plain", 5, importErrors.unsafeName],
      ["tab\there.txt", "text/plain", 5, importErrors.unsafeName],
      ["del\u007f.txt", "text/plain", 5, importErrors.unsafeName],
      ["x".repeat(181), "text/plain", 5, importErrors.unsafeName],
      ["ok.txt", "text", 5, importErrors.mediaType],
      ["ok.txt", "text/plain; charset=utf-8", 5, importErrors.mediaType],
      ["ok.txt", "-text/plain", 5, importErrors.mediaType],
      ["ok.txt", `a/${"b".repeat(159)}`, 5, importErrors.mediaType],
      ["ok.txt", "text/plain", 0, importErrors.empty],
      ["ok.txt", "text/plain", 1.5, importErrors.empty],
      ["ok.txt", "text/plain", maxImportBytes + 1, importErrors.tooLarge],
    ];
    for (const [name, type, size, error] of cases) {
      const store = fakeStore();
      await expect(importArtifactFile(sizedFile(name, type, size), store.api), `${name} ${type} ${size}`).rejects.toThrow(error!);
      expect(store.manifests).toHaveLength(0);
    }
  });

  it("accepts a file of exactly 64 MB", async () => {
    const store = fakeStore({ missing: () => [] });
    const { record } = await importArtifactFile(new File([new Uint8Array(maxImportBytes)], "big.bin", { type: "" }), store.api);
    expect(store.manifests[0].chunkHashes).toHaveLength(64);
    expect(record.provenance.metadata).toMatchObject({ byteLength: maxImportBytes, mediaType: "application/octet-stream" });
  });

  it("returns a live record for the same blob without uploading, and revives a tombstone one revision up", async () => {
    const duplicate = fakeStore({ existing: { artifactId: "file.x", tombstone: false, revision: 2, contentHash: "a".repeat(64) } });
    expect((await importArtifactFile(patternedFile(5), duplicate.api)).status).toBe("duplicate");
    expect(duplicate.puts).toHaveLength(0);
    expect(duplicate.commits).toHaveLength(0);

    const tombstone = fakeStore({ existing: { tombstone: true, revision: 4, contentHash: "b".repeat(64), kind: "image", ownerAccountRef: "account.12", tags: ["kept"], createdAt: "2026-01-01T00:00:00.000Z" } });
    const { status, record } = await importArtifactFile(patternedFile(5), tombstone.api);
    expect(status).toBe("restored");
    expect(record).toMatchObject({ revision: 5, kind: "image", ownerAccountRef: "account.12", tags: ["kept"], createdAt: "2026-01-01T00:00:00.000Z", tombstone: false });
    expect(tombstone.commits[0]).toMatchObject({ expectedRevision: 4, expectedContentHash: "b".repeat(64) });
  });

  it("builds the record from the options and refuses a commit kept as a conflict", async () => {
    const store = fakeStore();
    const { record } = await importArtifactFile(patternedFile(5, "photo.png", "image/png"), store.api, undefined, {
      tags: ["transfer"], sourceKind: "transfer", sourceMessageIds: ["message.1"], syncWithActiveAccount: true,
    });
    expect(record).toMatchObject({ kind: "image", ownerAccountRef: "account.12", tags: ["transfer"], revision: 1, conflictState: "clean", documentType: null });
    expect(record.provenance).toMatchObject({ sourceKind: "transfer", sourceMessageIds: ["message.1"], sourceId: null });
    expect(record.blocks[0].attributes).toEqual({ mediaType: "image/png", byteLength: "5", sha256: store.manifests[0].sha256 });
    expect(store.commits[0]).toMatchObject({ expectedRevision: 0, expectedContentHash: null });

    const defaults = fakeStore();
    const plain = (await importArtifactFile(patternedFile(5), defaults.api)).record;
    expect(plain).toMatchObject({ kind: "file", ownerAccountRef: null, tags: ["local-import"] });
    expect(plain.provenance.sourceKind).toBe("localImport");

    await expect(importArtifactFile(patternedFile(5), fakeStore({ conflictId: "conflict.1" }).api)).rejects.toThrow(importErrors.changed);
  });
});

function sampleRecord(): ArtifactRecord {
  return {
    artifactId: "document.orvel.1", ownerAccountRef: null, kind: "document", title: "Plan «draft» \u2028 ü", projectId: null, tags: ["b", "a"],
    documentType: "note",
    blocks: [{ blockId: "b1", kind: "heading", text: "Line\nnext \"quoted\" \\ \u0001 😀", checked: false, attributes: { level: "2", Zeta: "z", alpha: "a" } }],
    provenance: { sourceKind: "user", sourceId: null, sourceMessageIds: [], metadata: { createdOn: "desktop", Nested: { b: 1, a: [true, null, 2.5], "é": "x", "😀": 1, "\uffff": 2 } } },
    authoringAgentId: null, localPath: null, blobId: null, contentHash: "", revision: 1, tombstone: false, conflictState: "clean",
    createdAt: "2026-12-16T10:00:00Z", updatedAt: "2026-12-16T10:00:00Z",
  };
}

describe("artifactContentHash", () => {
  it("matches Python's sorted, compact JSON and sha256", async () => {
    const record = sampleRecord();
    const python = execFileSync("python3", ["-c",
      "import json,sys,hashlib;v=json.load(sys.stdin);t=json.dumps(v,sort_keys=True,separators=(',',':'),ensure_ascii=False);sys.stdout.write(t+'\\n'+hashlib.sha256(t.encode('utf-8')).hexdigest())"],
      { input: JSON.stringify(artifactContent(record)), encoding: "utf-8" });
    const [text, hash] = python.split("\n");
    expect(canonicalJson(artifactContent(record))).toBe(text);
    expect(await artifactContentHash(record)).toBe(hash);
  });

  it("is the same whatever order the members were built in, and ignores ids, revision and times", async () => {
    const record = sampleRecord();
    const reversed = Object.fromEntries(Object.entries(record).reverse()) as ArtifactRecord;
    reversed.provenance = { metadata: record.provenance.metadata, sourceMessageIds: [], sourceId: null, sourceKind: "user" };
    const moved = { ...reversed, artifactId: "other", revision: 9, updatedAt: "2027-01-01T00:00:00Z", contentHash: "x", ownerAccountRef: "account.1" };
    expect(await artifactContentHash(moved)).toBe(await artifactContentHash(record));
    expect(await artifactContentHash({ ...record, title: "Other" })).not.toBe(await artifactContentHash(record));
  });

  it("writes absent members and values JSON cannot hold as null", () => {
    expect(canonicalJson({ b: undefined, a: [undefined, () => 1, Number.NaN], c: "x" })).toBe('{"a":[null,null,null],"b":null,"c":"x"}');
  });
});
