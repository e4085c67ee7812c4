import { createHash } from "node:crypto";
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { openPage, screenshotPath, signedInShellAnswer, type IpcAnswer } from "./harness";
import { staticPageSuite } from "./suite";

const suite = staticPageSuite();

const themes = [
  ["orvel-dark", {}],
  ["orvel-light", { orvel_theme: "orvel-light" }],
] as const;

type Row = Record<string, any>;

interface FakeArtifacts {
  records: Row[];
  conflicts: Row[];
  blobs: Row[];
  outbox: Row[];
  chunks: Map<string, Map<number, number[]>>;
  manifests: Map<string, Row>;
}

function emptyStore(): FakeArtifacts {
  return { records: [], conflicts: [], blobs: [], outbox: [], chunks: new Map(), manifests: new Map() };
}

const sha = (bytes: number[] | Buffer) => createHash("sha256").update(Buffer.from(bytes)).digest("hex");

type Handler = (args: Row) => IpcAnswer | Promise<IpcAnswer>;

// A stand-in for the core's artifact store: chunks are checked against the manifest, writes against the revision.
function core(store: FakeArtifacts, overrides: Record<string, Handler> = {}) {
  const write = (request: Row): IpcAnswer => {
    const current = store.records.find((row) => row.artifactId === request.record.artifactId);
    if ((current?.revision ?? 0) !== request.expectedRevision || (current?.contentHash ?? null) !== request.expectedContentHash) {
      return { error: "artifact revision changed" };
    }
    store.records = [...store.records.filter((row) => row !== current), request.record];
    store.outbox.push({ artifactId: request.record.artifactId, revision: request.record.revision, status: "pending", eventType: "artifact.upsert", syncReceiptId: null });
    return { value: { write: { applied: true, idempotent: false, conflictId: null, record: request.record }, sync: null } };
  };
  return (command: string, args: Row | null): IpcAnswer | Promise<IpcAnswer> => {
    const shell = signedInShellAnswer(command);
    if (shell) return shell;
    const input = args ?? {};
    if (overrides[command]) return overrides[command](input);
    switch (command) {
      // The Pellion presence head asks these on every page; nothing is offered.
      case "list_quarn_models":
      case "pellion_native_runtime_options":
      case "pellion_usage":
        return { value: [] };
      case "read_artifact_snapshot":
        return { value: { records: store.records, conflicts: store.conflicts, blobs: store.blobs, outbox: store.outbox } };
      case "begin_artifact_file_import": {
        const manifest = input.manifest;
        store.manifests.set(manifest.blobId, manifest);
        const received = store.chunks.get(manifest.blobId) ?? new Map();
        store.chunks.set(manifest.blobId, received);
        const missing = manifest.chunkHashes.map((_: string, index: number) => index).filter((index: number) => !received.has(index));
        return {
          value: {
            scope: { accountRef: "account.12", authorityRevision: 3, blobId: manifest.blobId, artifactId: input.artifactId },
            resume: { blobId: manifest.blobId, missingChunkIndexes: missing, complete: missing.length === 0 },
            existingRecord: store.records.find((row) => row.artifactId === input.artifactId) ?? null,
          },
        };
      }
      case "put_artifact_file_import_chunk": {
        const manifest = store.manifests.get(input.scope.blobId);
        if (!manifest || sha(input.bytes) !== manifest.chunkHashes[input.index]) return { error: "chunk does not match the manifest" };
        store.chunks.get(input.scope.blobId)!.set(input.index, input.bytes);
        return { value: null };
      }
      case "finalize_artifact_file_import": {
        const manifest = store.manifests.get(input.scope.blobId)!;
        const received = store.chunks.get(input.scope.blobId)!;
        const whole = manifest.chunkHashes.flatMap((_: string, index: number) => received.get(index) ?? []);
        if (sha(whole) !== manifest.sha256) return { error: "blob incomplete" };
        if (!store.blobs.some((blob) => blob.blobId === manifest.blobId)) store.blobs.push({ blobId: manifest.blobId, status: "verified", transport: "local", sha256: manifest.sha256 });
        return { value: null };
      }
      case "commit_artifact_file_import":
      case "mutate_artifact_record":
        return write(input.request);
      case "tombstone_artifact_and_queue": {
        const current = store.records.find((row) => row.artifactId === input.artifactId)!;
        store.records = store.records.map((row) => (row === current ? { ...row, tombstone: true, revision: row.revision + 1 } : row));
        return { value: null };
      }
      case "resolve_artifact_conflict":
        store.conflicts = store.conflicts.map((row) => (row.conflictId === input.input.conflictId ? { ...row, status: "resolved" } : row));
        return { value: null };
      default:
        return { error: `unknown command ${command}` };
    }
  };
}

async function openFiles(ipc: ReturnType<typeof core>, storage: Record<string, string> = {}) {
  const opened = await openPage(suite.browser, suite.server.origin, { ipc, storage: { orvel_last_view: "Files", ...storage } });
  await opened.page.goto("/");
  return opened;
}

const screenText = (page: Page) => page.locator(".files-screen").innerText();
const picker = (page: Page) => page.locator('input[aria-label="Choose files to add"]');
const fileOf = (name: string, bytes: Buffer, mimeType = "text/plain") => ({ name, mimeType, buffer: bytes });

function deferred() {
  let resolve!: () => void;
  const promise = new Promise<void>((done) => (resolve = done));
  return { promise, resolve };
}

// The core's paged snapshot over a seasoned account: newest first, counts of all, and only what the page's records need.
function pagedSnapshot(store: FakeArtifacts, page: Row | undefined) {
  if (!page) return { records: store.records, conflicts: store.conflicts, blobs: store.blobs, outbox: store.outbox };
  const newest = [...store.records].sort((a, b) => (a.updatedAt === b.updatedAt ? (a.artifactId < b.artifactId ? -1 : 1) : a.updatedAt > b.updatedAt ? -1 : 1));
  const records = newest.slice(page.offset ?? 0, (page.offset ?? 0) + (page.limit ?? 50));
  const ids = new Set(records.map((record) => record.artifactId));
  const deleted = store.records.filter((record) => record.tombstone).length;
  const next = (page.offset ?? 0) + records.length;
  return {
    records,
    conflicts: store.conflicts.filter((conflict) => ids.has(conflict.artifactId)),
    blobs: store.blobs,
    outbox: store.outbox.filter((entry) => ids.has(entry.artifactId)),
    total: store.records.length,
    activeCount: store.records.length - deleted,
    deletedCount: deleted,
    offset: page.offset ?? 0,
    nextOffset: next < store.records.length ? next : null,
  };
}

describe("Files on a seasoned account", () => {
  it("opens on the newest page with true counts and shows the rest a page at a time", async () => {
    const store = emptyStore();
    store.records = Array.from({ length: 208 }, (_, index) => ({
      artifactId: `document.orvel.${String(index).padStart(4, "0")}`, ownerAccountRef: "account.12", kind: "document", title: `Note ${String(index).padStart(3, "0")}`,
      projectId: index % 4 ? "project.home" : null, tags: [], documentType: "note", blocks: [{ blockId: `b${index}`, kind: "paragraph", text: "Body", checked: false, attributes: {} }],
      provenance: { sourceKind: "user", sourceId: null, sourceMessageIds: [], metadata: {} }, authoringAgentId: null, localPath: null, blobId: null,
      contentHash: "a".repeat(64), revision: 1, tombstone: index % 26 === 0, conflictState: "clean",
      createdAt: "2026-01-01T00:00:00.000Z", updatedAt: new Date(Date.parse("2026-06-01T00:00:00Z") - index * 60_000).toISOString(),
    }));
    const { page, shell, context } = await openFiles(core(store, { read_artifact_snapshot: (args) => ({ value: pagedSnapshot(store, args.page) }) }));
    await page.getByText("200 active · 8 deleted").waitFor();
    const items = page.locator(".files-item");
    await expect.poll(() => items.count()).toBe(48);
    // The newest are shown: the oldest of the first page is the fiftieth.
    expect(await screenText(page)).toContain("Note 049");
    expect(await screenText(page)).not.toContain("Note 050");
    const more = page.getByRole("button", { name: "+158 more items" });
    await more.focus();
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: "+108 more items" }).waitFor();
    await expect.poll(() => items.count()).toBe(96);
    expect(shell.calls.filter((call) => call.command === "read_artifact_snapshot").map((call) => call.args)).toEqual([
      { page: { offset: 0, limit: 50 } },
      { page: { offset: 50, limit: 50 } },
    ]);
    // A refresh keeps what is shown.
    await page.getByRole("button", { name: "Refresh artifacts" }).click();
    await expect.poll(() => shell.calls.filter((call) => call.command === "read_artifact_snapshot").length).toBe(3);
    expect(shell.calls.filter((call) => call.command === "read_artifact_snapshot").at(-1)?.args).toEqual({ page: { offset: 0, limit: 100 } });
    await expect.poll(() => items.count()).toBe(96);
    for (const viewport of [{ width: 1920, height: 1080 }, { width: 1440, height: 900 }, { width: 1280, height: 800 }, { width: 1024, height: 700 }]) {
      await page.setViewportSize(viewport);
      const button = page.getByRole("button", { name: "+108 more items" });
      await button.evaluate((element) => element.scrollIntoView({ block: "center" }));
      const covering = await button.evaluate((element) => {
        const rect = element.getBoundingClientRect();
        const hit = document.elementFromPoint(rect.left + rect.width / 2, rect.top + rect.height / 2);
        return hit && (element.contains(hit) || hit.contains(element)) ? "" : `${hit?.tagName}.${hit?.className}`;
      });
      expect(covering, `${viewport.width}x${viewport.height}`).toBe("");
      await page.screenshot({ path: screenshotPath(`files-seasoned-${viewport.width}.jpg`), animations: "disabled" });
    }
    await context.close();
  });
});

describe("Files at a later visit", () => {
  it("shows what it showed at once while the newest page is read again, then the newest", async () => {
    const store = emptyStore();
    const note = (index: number) => ({
      artifactId: `document.orvel.${index}`, ownerAccountRef: "account.12", kind: "document", title: `Visit note ${index}`, projectId: null, tags: [], documentType: "note",
      blocks: [{ blockId: `b${index}`, kind: "paragraph", text: "Body", checked: false, attributes: {} }],
      provenance: { sourceKind: "user", sourceId: null, sourceMessageIds: [], metadata: {} }, authoringAgentId: null, localPath: null, blobId: null,
      contentHash: "a".repeat(64), revision: 1, tombstone: false, conflictState: "clean",
      createdAt: "2026-01-01T00:00:00.000Z", updatedAt: new Date(Date.parse("2026-06-01T00:00:00Z") - index * 60_000).toISOString(),
    });
    store.records = [note(1), note(2)];
    let gate: ReturnType<typeof deferred> | null = null;
    const { page, context } = await openFiles(
      core(store, {
        read_artifact_snapshot: async (args) => {
          const held = gate;
          if (held) await held.promise;
          return { value: pagedSnapshot(store, args.page) };
        },
      }),
    );
    await page.getByText("2 active · 0 deleted").waitFor();
    await page.locator('[data-nav-key="Home"]').click();
    await page.locator(".files-screen").waitFor({ state: "detached" });
    gate = deferred();
    store.records = [note(0), ...store.records];
    await page.locator('[data-nav-key="Files"]').click();
    // The read is held: what the last visit showed is there, not the loading screen.
    await page.getByText("2 active · 0 deleted").waitFor();
    expect(await screenText(page)).toContain("Visit note 2");
    expect(await screenText(page)).not.toContain("Opening Files & Folvane");
    gate.resolve();
    await page.getByText("3 active · 0 deleted").waitFor();
    expect(await screenText(page)).toContain("Visit note 0");
    await context.close();
  });
});

describe("Files & Folvane screen", () => {
  it("goes through loading, error, empty, imported and details in both themes", async () => {
    for (const [theme, storage] of themes) {
      const store = emptyStore();
      const gate = deferred();
      let reads = 0;
      const { page, shell, context } = await openFiles(
        core(store, {
          read_artifact_snapshot: async () => {
            reads += 1;
            if (reads === 1) {
              await gate.promise;
              return { error: "Artifact store unavailable" };
            }
            return { value: { records: store.records, conflicts: store.conflicts, blobs: store.blobs, outbox: store.outbox } };
          },
        }),
        storage,
      );
      await expect.poll(() => screenText(page)).toContain("Opening Files & Folvane");
      expect(await screenText(page)).toContain("Loading your saved documents and synced files…");
      await page.screenshot({ path: screenshotPath(`files-loading-${theme}.jpg`), animations: "disabled" });
      gate.resolve();
      await expect.poll(() => screenText(page)).toContain("Artifact store unavailable");
      await page.screenshot({ path: screenshotPath(`files-error-${theme}.jpg`), animations: "disabled" });
      await page.getByRole("button", { name: "Retry" }).click();
      await expect.poll(() => screenText(page)).toContain("No files or Folvane");
      expect(await screenText(page)).toContain("0 active · 0 deleted");
      expect(await screenText(page)).toContain("Select a file or Folvane");
      await page.screenshot({ path: screenshotPath(`files-empty-${theme}.jpg`), animations: "disabled" });

      // Two files, the second over one chunk: each chunk crosses once, checked against its hash.
      const large = Buffer.alloc(1_048_576 + 10, 7);
      await picker(page).setInputFiles([fileOf("notes.txt", Buffer.from("# Notes\nfirst")), fileOf("photo.png", large, "image/png")]);
      await expect.poll(() => page.locator(".files-notice").innerText()).toContain("File import complete: 2 added.");
      expect(shell.calls.filter((call) => call.command === "put_artifact_file_import_chunk").map((call) => call.args?.index)).toEqual([0, 0, 1]);
      const text = await screenText(page);
      expect(text).toContain("2 active · 0 deleted");
      expect(await page.locator(".files-group h3").allTextContents()).toEqual(["Unassigned"]);
      expect(text).toContain("Stored as a verified local file.");
      expect(text).toContain("Section details: Media type: image/png · Byte length: 1048586 · Sha256:");
      await page.getByRole("button", { name: "Document details" }).click();
      const details = await page.locator(".files-details").innerText();
      for (const shown of ["Author\nYou", "Source\nLocal import", "Project\nUnassigned", "Sync\nPending · Artifact upsert", "File delivery\nVerified · Local", "Revision\n1"]) expect(details).toContain(shown);
      expect(details).toContain(`Blob SHA-256\n${sha(large).slice(0, 8)}…${sha(large).slice(-6)}`);
      await page.screenshot({ path: screenshotPath(`files-imported-${theme}.jpg`), animations: "disabled" });
      await context.close();
    }
  });

  it("counts the same file twice as already present and uploads nothing again", async () => {
    const store = emptyStore();
    const { page, shell, context } = await openFiles(core(store));
    await expect.poll(() => screenText(page)).toContain("No files or Folvane");
    const file = fileOf("brief.md", Buffer.from("same bytes"), "text/markdown");
    await picker(page).setInputFiles([file]);
    await expect.poll(() => page.locator(".files-notice").innerText()).toContain("File import complete: 1 added.");
    const puts = shell.calls.filter((call) => call.command === "put_artifact_file_import_chunk").length;
    await picker(page).setInputFiles([file]);
    await expect.poll(() => page.locator(".files-notice").innerText()).toContain("File import complete: 1 already present.");
    expect(shell.calls.filter((call) => call.command === "put_artifact_file_import_chunk")).toHaveLength(puts);
    expect(shell.calls.filter((call) => call.command === "commit_artifact_file_import")).toHaveLength(1);
    expect(await screenText(page)).toContain("1 active · 0 deleted");
    await context.close();
  });

  it("refuses 21 files at once and keeps going past a failing file", async () => {
    const store = emptyStore();
    const { page, shell, context } = await openFiles(core(store));
    await expect.poll(() => screenText(page)).toContain("No files or Folvane");
    const many = Array.from({ length: 21 }, (_, index) => fileOf(`file-${index}.txt`, Buffer.from(`file ${index}`)));
    await picker(page).setInputFiles(many);
    await expect.poll(() => page.locator(".files-error").innerText()).toBe("Choose no more than 20 files at a time.");
    expect(shell.calls.some((call) => call.command === "begin_artifact_file_import")).toBe(false);

    await picker(page).setInputFiles([fileOf("empty.txt", Buffer.alloc(0)), fileOf("kept.txt", Buffer.from("kept"))]);
    await expect.poll(() => page.locator(".files-notice").innerText()).toContain("File import complete: 1 added.");
    expect(await page.locator(".files-error").innerText()).toBe("A selected file could not be added: Empty files cannot be imported.");
    expect(await page.getByRole("tab", { selected: true }).innerText()).toBe("kept.txt");
    await context.close();
  });

  it("creates, edits and saves a Folvane, keeps both versions on a conflict, resolves it and deletes", async () => {
    const store = emptyStore();
    const { page, shell, context } = await openFiles(core(store));
    await expect.poll(() => screenText(page)).toContain("No files or Folvane");
    await page.getByRole("button", { name: "New Folvane" }).click();
    await expect.poll(() => page.locator(".files-notice").innerText()).toContain("Folvane created. It will sync when Ombrel is connected.");
    await page.getByLabel("Document title").fill("Launch plan");
    await page.getByLabel("Block 1 (paragraph)").fill("**Ship** on Friday");
    await page.getByRole("button", { name: "Save" }).click();
    await expect.poll(() => page.locator(".files-notice").innerText()).toContain("Changes saved and ready to sync.");
    await expect.poll(() => page.locator(".files-preview").innerText()).toContain("Ship on Friday");
    expect(await page.locator(".files-preview strong").first().innerText()).toBe("Ship");
    const saved = store.records[0];
    expect(saved).toMatchObject({ title: "Launch plan", revision: 2 });

    // The phone changed it meanwhile: the core keeps both and answers a conflict.
    store.conflicts.push({ conflictId: "conflict.1", artifactId: saved.artifactId, status: "open", rule: "concurrentEdit", incomingRevision: 3, existingHash: saved.contentHash, incomingHash: "f".repeat(64), incomingRecord: { ...saved, title: "Phone plan" } });
    const conflictWrite: Handler = (args) => ({ value: { write: { applied: false, idempotent: false, conflictId: "conflict.1", record: args.request.record }, sync: null } });
    const conflicted = await openPage(suite.browser, suite.server.origin, { ipc: core(store, { mutate_artifact_record: conflictWrite }), storage: { orvel_last_view: "Files" } });
    await context.close();
    const next = conflicted.page;
    await next.goto("/");
    await next.getByRole("button", { name: "Launch plan" }).click();
    await expect.poll(() => next.locator(".files-conflict-banner").innerText()).toContain("1 unresolved conflict. Both versions are retained.");
    await next.getByRole("button", { name: "Editor" }).click();
    await next.getByLabel("Block 1 (paragraph)").fill("Desk edit");
    await next.getByRole("button", { name: "Save" }).click();
    await expect.poll(() => next.locator(".files-error").innerText()).toBe("Save retained both versions. Choose a conflict resolution from Details; nothing was overwritten.");
    expect(await next.getByLabel("Block 1 (paragraph)").inputValue()).toBe("Desk edit");
    const details = await next.locator(".files-details").innerText();
    expect(details).toContain("Concurrent edit");
    expect(details).toContain("Incoming version 3");
    expect(details).toContain(`Current ${saved.contentHash.slice(0, 8)}…${saved.contentHash.slice(-6)} · Incoming ffffffff…ffffff`);
    for (const [theme] of themes) {
      if (theme === "orvel-light") await next.locator(".theme-switch").click();
      await next.screenshot({ path: screenshotPath(`files-conflict-${theme}.jpg`), animations: "disabled" });
    }
    await next.getByRole("button", { name: "Keep current" }).click();
    await expect.poll(() => next.locator(".files-notice").innerText()).toContain("Your current content was kept and is ready to sync.");
    expect(conflicted.shell.calls.find((call) => call.command === "resolve_artifact_conflict")?.args).toEqual({ input: { conflictId: "conflict.1", resolution: "keepCurrent" } });

    await next.getByRole("button", { name: "Move to deleted history" }).click();
    await next.getByRole("button", { name: "Confirm delete" }).click();
    await expect.poll(() => next.locator(".files-notice").innerText()).toContain("Moved to deleted history. The item remains available for recovery.");
    expect(await next.getByRole("tab", { selected: true }).innerText()).toBe("Launch plan (deleted)");
    const text = await screenText(next);
    expect(text).toContain("Deleted version");
    expect(text).toContain("This item is in deleted history.");
    expect(text).toContain("0 active · 1 deleted");
    expect(await next.getByRole("button", { name: "Editor" }).isDisabled()).toBe(true);
    expect(conflicted.shell.calls.find((call) => call.command === "tombstone_artifact_and_queue")?.args).toEqual({ artifactId: saved.artifactId, expectedRevision: 2 });
    expect(shell.calls.length).toBeGreaterThan(0);
    await conflicted.context.close();
  });

  it("shows the preview's refusal as a pointer to the installed app", async () => {
    const { page, context } = await openFiles(core(emptyStore(), { read_artifact_snapshot: () => ({ error: "Unsupported mock command: read_artifact_snapshot" }) }));
    await expect.poll(() => screenText(page)).toContain("Open the installed ORVEL OS app to load your saved files and Folvane.");
    await context.close();
  });

  it("tells the preview backend's visitor to open the installed app", async () => {
    const account = { signedIn: true, accountId: 1, status: "active", email: "preview@example.org", displayName: "Preview Operator", authorityRevision: 1 };
    const { page, context } = await openPage(suite.browser, suite.server.origin, { storage: { orvel_os_mock_state: JSON.stringify({ account }), orvel_last_view: "Files" } });
    await page.goto("/");
    await expect.poll(() => screenText(page)).toContain("Open the installed ORVEL OS app to load your saved files and Folvane.");
    await context.close();
  });
});
