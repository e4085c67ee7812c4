import { describe, expect, it } from "vitest";
import { cutToCharacters } from "../../src/shell/primitives/characters";

describe("cutting a text to a number of characters", () => {
  it("counts characters, not UTF-16 units, at the 120 boundary", () => {
    const cases: [string, string, string][] = [
      ["ASCII under the limit stays", "Release notes", "Release notes"],
      ["ASCII at the limit stays", "x".repeat(120), "x".repeat(120)],
      ["ASCII over the limit is cut", "x".repeat(121), "x".repeat(120)],
      ["120 emoji stay whole although they are 240 units", "😀".repeat(120), "😀".repeat(120)],
      ["130 emoji keep 120", "😀".repeat(130), "😀".repeat(120)],
      ["an emoji as the 120th character stays whole", `${"a".repeat(119)}😀tail`, `${"a".repeat(119)}😀`],
      ["an emoji as the 121st character goes whole", `${"a".repeat(120)}😀`, "a".repeat(120)],
      ["other astral characters count once", "𝒜".repeat(121), "𝒜".repeat(120)],
      // A combining mark is a character of its own, so a letter and its accent count two.
      ["combining marks count on their own", "e\u0301".repeat(61), "e\u0301".repeat(60)],
      ["a cut may fall between a letter and its mark", `${"a".repeat(119)}e\u0301`, `${"a".repeat(119)}e`],
      ["empty stays empty", "", ""],
    ];
    for (const [name, text, cut] of cases) {
      expect(cutToCharacters(text, 120), name).toBe(cut);
      expect(Array.from(cutToCharacters(text, 120)).length, name).toBeLessThanOrEqual(120);
    }
  });
});
