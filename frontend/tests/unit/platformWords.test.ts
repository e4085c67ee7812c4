import { describe, expect, it } from "vitest";
import { onThisPlatform, platformSubstitutions } from "../../src/shell/primitives/platformWords";

describe("platform words", () => {
  it("names this platform, never another", () => {
    const cases: [string, string][] = [
      ["Launch at Windows login", "Launch at login"],
      ["Neutral Windows system voice", "Neutral system voice"],
      ["Quarn now uses the neutral Windows system voice for this account.", "Quarn now uses the neutral system voice for this account."],
      ["Windows system voice", "System voice"],
      ["Open the installed ORVEL OS app to manage tray and Windows startup.", "Open the installed ORVEL OS app to manage tray and startup at login."],
      ["Removed Ada and their workspace from this PC.", "Removed Ada and their workspace from this computer."],
      ["Nothing platform-bound here.", "Nothing platform-bound here."],
    ];
    for (const [written, shown] of cases) expect(onThisPlatform(written)).toBe(shown);
    for (const [, shown] of platformSubstitutions) expect(shown).not.toMatch(/Windows|\bPC\b/);
  });
});
