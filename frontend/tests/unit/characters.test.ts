import { describe, expect, it } from "vitest";
import { cutToCharacters, cutToSize, fitEdit } from "../../src/shell/primitives/characters";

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

describe("cutting a text to a number of UTF-8 bytes", () => {
  it("keeps whole characters within the bytes", () => {
    const cases: [string, string, string][] = [
      ["ASCII at the limit stays", "x".repeat(120), "x".repeat(120)],
      ["ASCII over the limit is cut", "x".repeat(121), "x".repeat(120)],
      ["two-byte letters keep 60", "é".repeat(61), "é".repeat(60)],
      ["three-byte characters keep 40", "字".repeat(41), "字".repeat(40)],
      ["four-byte emoji keep 30", "😀".repeat(31), "😀".repeat(30)],
      ["a character that would pass the limit goes whole", `${"a".repeat(118)}字`, "a".repeat(118)],
      ["empty stays empty", "", ""],
    ];
    for (const [name, text, cut] of cases) {
      expect(cutToSize(text, 120, "utf8"), name).toBe(cut);
      expect(new TextEncoder().encode(cutToSize(text, 120, "utf8")).length, name).toBeLessThanOrEqual(120);
    }
  });

  it("fits an edit to the bytes, refusing a character that does not fit whole", () => {
    const previous = "a".repeat(118);
    expect(fitEdit(previous, `${previous}字`, 119, 120, "utf8")).toEqual({ text: previous, caret: 118 });
    expect(fitEdit(previous, `${previous}é`, 119, 120, "utf8")).toEqual({ text: `${previous}é`, caret: 119 });
  });
});

describe("an edit of a field held to a number of characters", () => {
  const full = "a".repeat(58) + "😀" + "b";
  // Each edit as the field reports it: the text after it and the caret after it, in UTF-16 units.
  it.each([
    ["typing past the limit in the middle changes nothing and keeps the caret", "abcd", "abXcd", 3, 4, "abcd", 2],
    ["typing past the limit at the end changes nothing", "abcd", "abcdX", 5, 4, "abcd", 4],
    ["typing under the limit is taken", "abc", "abXc", 3, 4, "abXc", 3],
    ["a paste that would pass the limit keeps what fits at the caret", "abcd", "aXYZbcd", 4, 6, "aXYbcd", 3],
    ["a paste over a selection counts the freed room", "abcdef", "aXYZef", 4, 6, "aXYZef", 4],
    ["an emoji past the limit is refused whole", full, `${full.slice(0, 10)}😀${full.slice(10)}`, 12, 60, full, 10],
    ["an emoji fits where one character is left", "a".repeat(59), "a".repeat(30) + "😀😀" + "a".repeat(29), 34, 60, "a".repeat(30) + "😀" + "a".repeat(29), 32],
    ["the same character typed before itself keeps the caret where it was", "aab", "aaab", 2, 3, "aab", 1],
    ["removing text from a text already past the limit is taken", "abcdef", "abdef", 2, 4, "abdef", 2],
    ["typing into a text already past the limit is refused", "abcdef", "abcXdef", 4, 4, "abcdef", 3],
  ])("%s", (_name, previous, next, caret, limit, text, kept) => {
    expect(fitEdit(previous, next, caret, limit)).toEqual({ text, caret: kept });
  });
});
