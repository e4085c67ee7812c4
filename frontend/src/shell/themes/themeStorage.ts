import { defaultThemeSlug, normalizeThemeSlug, themeBySlug } from "./themes";

export const ThemeKey = {
  theme: "orvel_theme",
  mode: "orvel_theme_mode",
  opacityTarget: "orvel_opacity_target",
  cardOpacity: "orvel_card_opacity",
  sidebarOpacity: "orvel_sidebar_opacity",
  cardCustomized: "orvel_card_opacity_customized",
  sidebarCustomized: "orvel_sidebar_opacity_customized",
  legacySurfaceCustomized: "orvel_surface_opacity_customized",
} as const;

export type OpacityTarget = "cards" | "sidebar";

export interface OpacityState {
  target: OpacityTarget;
  cardOpacity: number;
  sidebarOpacity: number;
  cardCustomized: boolean;
}

export const defaultSidebarOpacity = 94;
export const minimumOpacity = 55;
export const maximumOpacity = 100;

type StorageLike = Pick<Storage, "getItem" | "setItem">;

function read(storage: StorageLike, key: string): string | null {
  try {
    return storage.getItem(key);
  } catch {
    return null;
  }
}

function write(storage: StorageLike, key: string, value: string): void {
  try {
    storage.setItem(key, value);
  } catch {
    // Storage that refuses writes keeps the page working with its in-memory values.
  }
}

export function clampOpacity(value: unknown, fallback: number): number {
  if (value === null || value === undefined || value === "") return fallback;
  const number = typeof value === "number" ? value : Number(value);
  if (!Number.isFinite(number)) return fallback;
  return Math.min(maximumOpacity, Math.max(minimumOpacity, Math.round(number)));
}

export function initialThemeSlug(storage: StorageLike): string {
  return normalizeThemeSlug(read(storage, ThemeKey.theme)) ?? normalizeThemeSlug(read(storage, ThemeKey.mode)) ?? defaultThemeSlug;
}

// Settles the two customised flags once (migrating the legacy single flag), then reads the opacities.
export function startOpacity(storage: StorageLike, themeSlug: string): OpacityState {
  const hasModeKey = read(storage, ThemeKey.mode) !== null;
  const legacy = read(storage, ThemeKey.legacySurfaceCustomized) === "true";
  for (const [flagKey, valueKey] of [
    [ThemeKey.cardCustomized, ThemeKey.cardOpacity],
    [ThemeKey.sidebarCustomized, ThemeKey.sidebarOpacity],
  ] as const) {
    if (read(storage, flagKey) !== null) continue;
    const customised = legacy || (hasModeKey && read(storage, valueKey) !== null);
    write(storage, flagKey, customised ? "true" : "false");
  }
  const theme = themeBySlug(themeSlug);
  const cardCustomized = read(storage, ThemeKey.cardCustomized) === "true";
  const cardOpacity = cardCustomized ? clampOpacity(read(storage, ThemeKey.cardOpacity), 82) : theme.defaultCardOpacity;
  const sidebarOpacity = clampOpacity(read(storage, ThemeKey.sidebarOpacity), defaultSidebarOpacity);
  const target: OpacityTarget = read(storage, ThemeKey.opacityTarget) === "sidebar" ? "sidebar" : "cards";
  return { target, cardOpacity, sidebarOpacity, cardCustomized };
}

export function storeTheme(storage: StorageLike, slug: string): void {
  write(storage, ThemeKey.theme, slug);
  write(storage, ThemeKey.mode, themeBySlug(slug).mode);
}

export function storeOpacity(storage: StorageLike, state: OpacityState): void {
  write(storage, ThemeKey.opacityTarget, state.target);
  write(storage, ThemeKey.cardOpacity, String(state.cardOpacity));
  write(storage, ThemeKey.sidebarOpacity, String(state.sidebarOpacity));
}

// Slider change: the value is clamped and marks its surface as customised.
export function changeOpacity(storage: StorageLike, state: OpacityState, value: unknown): OpacityState {
  if (state.target === "sidebar") {
    const sidebarOpacity = clampOpacity(value, state.sidebarOpacity);
    write(storage, ThemeKey.sidebarCustomized, "true");
    return { ...state, sidebarOpacity };
  }
  const cardOpacity = clampOpacity(value, state.cardOpacity);
  write(storage, ThemeKey.cardCustomized, "true");
  return { ...state, cardOpacity, cardCustomized: true };
}

// Applying a theme resets the card opacity to the theme's default until the user has set one.
export function opacityForTheme(state: OpacityState, slug: string): OpacityState {
  return state.cardCustomized ? state : { ...state, cardOpacity: themeBySlug(slug).defaultCardOpacity };
}

export function alphaText(percent: number): string {
  return (percent / 100).toFixed(2);
}
