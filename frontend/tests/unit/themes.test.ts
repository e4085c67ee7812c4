import { describe, expect, it } from "vitest";
import { normalizeThemeSlug, themeBySlug, themes, toggledThemeSlug } from "../../src/shell/themes/themes";
import { changeOpacity, clampOpacity, initialThemeSlug, opacityForTheme, startOpacity, ThemeKey } from "../../src/shell/themes/themeStorage";
import { MemoryStorage } from "./fakeWindow";

function storageWith(values: Record<string, string>) {
  const storage = new MemoryStorage();
  for (const [key, value] of Object.entries(values)) storage.setItem(key, value);
  return storage;
}

describe("theme slugs", () => {
  it("normalises stored values", () => {
    const cases: [string | null | undefined, string | null][] = [
      [undefined, null],
      [null, null],
      ["", null],
      ["dark", "orvel-dark"],
      ["light", "orvel-light"],
      ["aurora-dark", "aurora-dark"],
      ["bigblock-dark", "bigblock-dark"],
      ["ORVEL-DARK", null],
      ["orvel-sepia", null],
    ];
    for (const [stored, expected] of cases) expect(normalizeThemeSlug(stored), String(stored)).toBe(expected);
  });

  it("has nine themes with ORVEL Dark first and as the fallback", () => {
    expect(themes.map((theme) => theme.slug)).toEqual([
      "orvel-dark", "orvel-light", "ombrel-dark", "ombrel-light", "vaskerune-dark", "vaskerune-light", "claude-dark", "bigblock-dark", "aurora-dark",
    ]);
    expect(themeBySlug("nope").slug).toBe("orvel-dark");
    expect(themes.filter((theme) => theme.defaultCardOpacity === 100).map((theme) => theme.slug)).toEqual(["ombrel-dark", "ombrel-light"]);
  });

  it("reads the theme key first, then the mode key", () => {
    expect(initialThemeSlug(storageWith({}))).toBe("orvel-dark");
    expect(initialThemeSlug(storageWith({ [ThemeKey.mode]: "light" }))).toBe("orvel-light");
    expect(initialThemeSlug(storageWith({ [ThemeKey.theme]: "claude-dark", [ThemeKey.mode]: "light" }))).toBe("claude-dark");
    expect(initialThemeSlug(storageWith({ [ThemeKey.theme]: "garbage", [ThemeKey.mode]: "light" }))).toBe("orvel-light");
  });

  it("toggles between the two ORVEL themes whatever the current one is", () => {
    expect(toggledThemeSlug(themeBySlug("bigblock-dark"))).toBe("orvel-light");
    expect(toggledThemeSlug(themeBySlug("orvel-light"))).toBe("orvel-dark");
    expect(toggledThemeSlug(themeBySlug("ombrel-light"))).toBe("orvel-dark");
  });
});

describe("surface opacity", () => {
  it("clamps and falls back", () => {
    const cases: [unknown, number][] = [[null, 82], ["", 82], ["abc", 82], ["40", 55], ["120", 100], ["70.6", 71], [Infinity, 82], [64, 64]];
    for (const [value, expected] of cases) expect(clampOpacity(value, 82), String(value)).toBe(expected);
  });

  it("settles the customised flags once from the legacy flag or a stored mode", () => {
    const cases: { stored: Record<string, string>; card: string; sidebar: string }[] = [
      { stored: {}, card: "false", sidebar: "false" },
      { stored: { [ThemeKey.legacySurfaceCustomized]: "true" }, card: "true", sidebar: "true" },
      { stored: { [ThemeKey.mode]: "dark", [ThemeKey.cardOpacity]: "70" }, card: "true", sidebar: "false" },
      { stored: { [ThemeKey.cardOpacity]: "70" }, card: "false", sidebar: "false" },
      { stored: { [ThemeKey.cardCustomized]: "false", [ThemeKey.legacySurfaceCustomized]: "true" }, card: "false", sidebar: "true" },
    ];
    for (const { stored, card, sidebar } of cases) {
      const storage = storageWith(stored);
      startOpacity(storage, "orvel-dark");
      expect(storage.getItem(ThemeKey.cardCustomized), JSON.stringify(stored)).toBe(card);
      expect(storage.getItem(ThemeKey.sidebarCustomized), JSON.stringify(stored)).toBe(sidebar);
    }
  });

  it("uses the theme's default card opacity until the user sets one", () => {
    const storage = storageWith({ [ThemeKey.cardOpacity]: "40", [ThemeKey.sidebarOpacity]: "abc" });
    let state = startOpacity(storage, "orvel-dark");
    expect(state).toMatchObject({ cardOpacity: 82, sidebarOpacity: 94, target: "cards", cardCustomized: false });
    state = opacityForTheme(state, "ombrel-dark");
    expect(state.cardOpacity).toBe(100);
    state = changeOpacity(storage, state, 40);
    expect(state.cardOpacity).toBe(55);
    expect(storage.getItem(ThemeKey.cardCustomized)).toBe("true");
    expect(opacityForTheme(state, "ombrel-light").cardOpacity).toBe(55);
    const reopened = startOpacity(storage, "ombrel-light");
    expect(reopened.cardOpacity).toBe(55);
  });

  it("edits the rail opacity when the target is the sidebar", () => {
    const storage = storageWith({ [ThemeKey.opacityTarget]: "sidebar" });
    const state = changeOpacity(storage, startOpacity(storage, "orvel-dark"), 60);
    expect(state).toMatchObject({ target: "sidebar", sidebarOpacity: 60, cardOpacity: 82 });
    expect(storage.getItem(ThemeKey.sidebarCustomized)).toBe("true");
    expect(storage.getItem(ThemeKey.cardCustomized)).toBe("false");
  });
});
