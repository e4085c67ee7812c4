import { beforeEach, describe, expect, it, vi } from "vitest";

// Each case starts from a module that has kept nothing yet.
let keptReading: typeof import("../../src/shell/primitives/keptReading").keptReading;

describe("keptReading", () => {
  beforeEach(async () => {
    vi.resetModules();
    ({ keptReading } = await import("../../src/shell/primitives/keptReading"));
  });

  it("shows the last reading made for the same key while the next is read, and only that", () => {
    expect(keptReading("home", "account.1#p", null)).toBeNull();
    expect(keptReading("home", "account.1#p", { ready: true })).toEqual({ ready: true });
    // A later visit, still reading.
    const cases: [string, string, unknown][] = [
      ["home", "account.1#p", { ready: true }],
      // Another account, or the provider changed: nothing is shown from before.
      ["home", "account.2#p", null],
      ["home", "account.1#q", null],
      // Another screen's reading is its own.
      ["settings", "account.1#p", null],
    ];
    for (const [slot, key, shown] of cases) expect(keptReading(slot, key, undefined), `${slot} ${key}`).toEqual(shown);
  });

  it("replaces the kept reading with each fresh one", () => {
    keptReading("home", "k", { ready: false });
    expect(keptReading("home", "k", { ready: true })).toEqual({ ready: true });
    expect(keptReading("home", "k", null)).toEqual({ ready: true });
    keptReading("home", "other", { ready: false });
    expect(keptReading("home", "k", null)).toBeNull();
  });
});
