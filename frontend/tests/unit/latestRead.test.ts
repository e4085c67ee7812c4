import { describe, expect, it } from "vitest";
import { latestReads } from "../../src/shell/primitives/latestRead";

describe("reads that answer out of order", () => {
  it.each([
    // Reads asked in order 0, 1, 2; `answers` is the order their answers come in.
    ["in the order asked", [0, 1, 2], [true, true, true]],
    ["the first last", [1, 2, 0], [true, true, false]],
    ["the newest first", [2, 0, 1], [true, false, false]],
    ["the middle one last", [0, 2, 1], [true, true, false]],
  ] as const)("shows an answer only when nothing asked later is shown: %s", (_, answers, shown) => {
    const reads = latestReads();
    const checks = [reads.ask(), reads.ask(), reads.ask()];
    expect(answers.map((index) => checks[index]())).toEqual(shown);
  });

  it("drops every read asked before a change, and takes those asked after it", () => {
    const reads = latestReads();
    const before = reads.ask();
    reads.forget();
    const after = reads.ask();
    expect(before()).toBe(false);
    expect(after()).toBe(true);
  });
});
