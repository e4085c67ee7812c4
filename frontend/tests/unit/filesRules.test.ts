import { describe, expect, it } from "vitest";
import type { ArtifactRecord } from "../../src/shell/commands/artifactCommands";
import { artifactContentHash } from "../../src/files/artifactRecord";
import { artifactDate, blockLabel, closeTab, explorerGroups, importNotice, initialViewState, newDocument, openItem, savedRecord, screenError, shortHash } from "../../src/files/filesRules";

const record = (artifactId: string, title: string, projectId: string | null, tombstone = false) => ({ artifactId, title, projectId, tombstone }) as ArtifactRecord;

describe("Files explorer and tabs", () => {
  it("groups live records by project, sorted by label, then title and id", () => {
    const groups = explorerGroups([
      record("c", "Beta", null), record("b", "Alpha", "zeta"), record("a", "Beta", null), record("d", "Gone", null, true), record("e", "Alpha", null),
    ]);
    expect(groups.map((group) => [group.label, group.records.map((item) => item.artifactId)])).toEqual([
      ["Unassigned", ["e", "a", "c"]],
      ["zeta", ["b"]],
    ]);
  });

  it("opens each item once and selects the last tab when the selected one closes", () => {
    let state = openItem(openItem(openItem(initialViewState, "a"), "b"), "a");
    expect(state).toMatchObject({ openIds: ["a", "b"], selectedId: "a" });
    state = openItem(state, "c");
    expect(closeTab(state, "c")).toMatchObject({ openIds: ["a", "b"], selectedId: "b" });
    expect(closeTab(state, "a")).toMatchObject({ openIds: ["b", "c"], selectedId: "c" });
    expect(closeTab(closeTab(closeTab(state, "a"), "b"), "c")).toMatchObject({ openIds: [], selectedId: null });
  });
});

describe("Files labels", () => {
  it("labels blocks, hashes, dates and notices", () => {
    const block = (kind: string, attributes: Record<string, string> = {}) => ({ blockId: "b", kind, text: "", checked: false, attributes });
    expect([block("checklist"), block("heading"), block("heading", { level: "3" }), block("code"), block("code", { language: "ts" }), block("image"), block("quote")].map(blockLabel)).toEqual([
      "Checklist item", "Heading level 2", "Heading level 3", "Code block", "Code block · ts", "Image block", "Quote block",
    ]);
    expect(shortHash("0123456789abcdef")).toBe("0123456789abcdef");
    expect(shortHash("0123456789abcdef0")).toBe("01234567…bcdef0");
    expect(artifactDate("nope")).toBe("Date unavailable");
    expect(artifactDate("2025-03-04T10:07:00", new Date("2026-06-01T00:00:00"))).toBe("Mar 4, 2025, 10:07 AM");
    expect(artifactDate("2026-03-04T10:07:00", new Date("2026-06-01T00:00:00"))).toBe("Mar 4, 10:07 AM");
    expect(importNotice({ created: 2, restored: 0, duplicate: 1 })).toBe("File import complete: 2 added · 1 already present.");
    expect(screenError("Unsupported mock command read_artifact_snapshot")).toBe("Open the installed ORVEL OS app to load your saved files and Folvane.");
  });
});

describe("Folvane documents", () => {
  it("creates and saves with a hash the record carries", async () => {
    const document = await newDocument(new Date("2026-12-16T10:00:00Z"));
    expect(document.artifactId).toMatch(/^document\.orvel\.[0-9a-f]{32}$/);
    expect(document).toMatchObject({ title: "Untitled Folvane", documentType: "note", revision: 1, kind: "document", provenance: { sourceKind: "user", metadata: { createdOn: "desktop" } } });
    expect(document.blocks[0].blockId).toBe(`${document.artifactId}.block.1`);
    expect(document.contentHash).toBe(await artifactContentHash(document));
    const saved = await savedRecord(document, "  Plan  ", [{ ...document.blocks[0], text: "Ship it" }]);
    expect(saved).toMatchObject({ title: "Plan", revision: 2 });
    expect(saved.contentHash).not.toBe(document.contentHash);
    expect(saved.contentHash).toBe(await artifactContentHash(saved));
  });
});
