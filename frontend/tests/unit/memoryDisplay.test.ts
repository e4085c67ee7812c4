import { describe, expect, it } from "vitest";
import {
  classifyMemoryNode,
  contradictionLines,
  filterMemoryNodes,
  freshnessLabel,
  profileFactKey,
  redactForDisplay,
  safeMemoryId,
  sourceMessageRefs,
} from "../../src/memory/memoryDisplay";

const mixedToken = "Ab3".repeat(10);

describe("redactForDisplay", () => {
  const cases: [unknown, string][] = [
    ["password=hunter2, next", "password=[REDACTED], next"],
    ["API_KEY: abc123; rest", "API_KEY: [REDACTED]; rest"],
    ["refresh-token=xyz and access_token = q", "refresh-token=[REDACTED] and access_token = [REDACTED]"],
    ["Authorization: Bearer abc.def-ghi", "Authorization: Bearer [REDACTED]"],
    ["key sk-proj-abcdefgh12 here", "key [REDACTED] here"],
    ["https://x.test/a?token=abc&sig=def&page=2", "https://x.test/a?token=[REDACTED_URL]&sig=[REDACTED_URL]&page=2"],
    [`id ${mixedToken}`, "id [REDACTED]"],
    [`id ${"abc".repeat(10)}`, `id ${"abc".repeat(10)}`],
    ["  many\n\n  spaces  ", "many spaces"],
    [42, ""],
    [null, ""],
  ];
  it("masks secret-looking text", () => {
    for (const [input, expected] of cases) expect(redactForDisplay(input), String(input)).toBe(expected);
  });

  it("cuts long text within the budget, at a late space", () => {
    const summary = "word ".repeat(60) + "x".repeat(10);
    const shown = redactForDisplay(summary, 220);
    expect(shown.endsWith("…")).toBe(true);
    expect(shown.length).toBeLessThanOrEqual(220);
    expect(shown).not.toMatch(/ …$/);
    const noSpaces = redactForDisplay("x".repeat(300), 100);
    expect(noSpaces).toBe(`${"x".repeat(99)}…`);
  });
});

describe("memory identifiers and dates", () => {
  it("accepts only safe ids", () => {
    expect(safeMemoryId("  conv-1.a_b ")).toBe("conv-1.a_b");
    for (const bad of ["", "a b", "a/b", "x".repeat(161), 7]) expect(safeMemoryId(bad)).toBeNull();
  });

  it("labels freshness", () => {
    const now = Date.parse("2026-12-17T12:00:00Z");
    expect(freshnessLabel("2026-11-02T12:00:00Z", now)).toBe("Aging");
    expect(freshnessLabel("2027-01-01T00:00:00Z", now)).toBe("Current");
    expect(freshnessLabel("2026-06-01T00:00:00Z", now)).toBe("Stale");
    expect(freshnessLabel("not a date", now)).toBe("Unknown");
  });
});

describe("source messages, contradictions and profile facts", () => {
  it("lists each source message once, the metadata pair first", () => {
    const refs = sourceMessageRefs({
      sourceConversationId: "c1",
      sourceMessageId: "m1",
      sourceMessages: ["conversation:c1:message:m1", "conversation:c2:message:m2", "conversation:c2:message:m2", "bad"],
    });
    expect(refs).toEqual([
      { conversationId: "c1", messageId: "m1" },
      { conversationId: "c2", messageId: "m2" },
    ]);
    expect(sourceMessageRefs({ evidenceRefs: ["conversation:a:message:b"] })).toEqual([{ conversationId: "a", messageId: "b" }]);
    expect(sourceMessageRefs(["conversation:a:message:b"])).toEqual([]);
  });

  it("keeps at most four redacted contradictions", () => {
    expect(contradictionLines({ contradictions: ["a", "", "password=x", "c", "d", "e"] })).toEqual(["a", "password=[REDACTED]", "c", "d"]);
  });

  it("takes the fact key from the metadata before the id", () => {
    expect(profileFactKey({ nodeId: "profile_fact:from_id", advancedMetadata: { key: "from_metadata" } })).toBe("from_metadata");
    expect(profileFactKey({ nodeId: "profile_fact:from_id", advancedMetadata: null })).toBe("from_id");
    expect(profileFactKey({ nodeId: "fact-1", advancedMetadata: { key: "bad key" } })).toBeNull();
  });
});

describe("classification and filtering", () => {
  it("classifies node types", () => {
    const cases: [string, string][] = [
      ["project", "projects"], ["Tool_Run", "agents"], ["reference_asset", "docs"], ["work_order", "tasks"],
      ["decision", "decisions"], ["profile_fact", "preferences"], ["conversation", "events"],
    ];
    for (const [type, expected] of cases) expect(classifyMemoryNode(type), type).toBe(expected);
  });

  it("filters by class and query, newest first then by label", () => {
    const node = (label: string, nodeType: string, updatedAt: string, connectedItems: string[] = []) => ({ label, nodeType, summary: "", provenance: "", connectedItems, updatedAt });
    const nodes = [node("b", "task", "2026-01-01"), node("a", "task", "2026-01-01"), node("c", "task", "2026-02-01"), node("d", "project", "2026-03-01", ["Kiln"])];
    expect(filterMemoryNodes(nodes, "tasks", "").map((entry) => entry.label)).toEqual(["c", "a", "b"]);
    expect(filterMemoryNodes(nodes, "all", "KILN").map((entry) => entry.label)).toEqual(["d"]);
    expect(filterMemoryNodes(nodes, "all", "nothing")).toEqual([]);
  });
});
