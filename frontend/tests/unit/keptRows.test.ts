import { describe, expect, it } from "vitest";
import { keepUnchanged } from "../../src/shell/primitives/keptRows";

type Row = { id: string; state: string };
const idOf = (row: Row) => row.id;
const rows = (...states: [string, string][]) => states.map(([id, state]) => ({ id, state }));

describe("keeping the rows a fresh read did not change", () => {
  it("keeps the shown list itself when nothing changed, also when both are empty", () => {
    const shown = rows(["a", "queued"], ["b", "done"]);
    expect(keepUnchanged(shown, rows(["a", "queued"], ["b", "done"]), idOf)).toBe(shown);
    const none: Row[] = [];
    expect(keepUnchanged(none, [], idOf)).toBe(none);
  });

  it.each([
    ["one row changed", rows(["a", "running"], ["b", "done"]), [false, true]],
    ["a row came first", rows(["c", "queued"], ["a", "queued"], ["b", "done"]), [false, true, true]],
    ["a row went", rows(["b", "done"]), [true]],
    ["the order changed", rows(["b", "done"], ["a", "queued"]), [true, true]],
  ] as const)("when %s, keeps each unchanged row's object and takes the new ones in the new order", (_, next, keptFlags) => {
    const shown = rows(["a", "queued"], ["b", "done"]);
    const merged = keepUnchanged(shown, next, idOf);
    expect(merged).not.toBe(shown);
    expect(merged).toEqual(next);
    expect(merged.map((row) => shown.includes(row))).toEqual(keptFlags);
  });

  it("takes the fresh list as it is when nothing was shown", () => {
    const next = rows(["a", "queued"]);
    expect(keepUnchanged([], next, idOf)).toBe(next);
  });
});
