export type ThemeMode = "dark" | "light";

// Sent on the window each time the page applies a theme.
export const themeChangedEvent = "orvel:theme-changed";

export interface ThemeRecord {
  slug: string;
  name: string;
  mode: ThemeMode;
  tagline: string;
  swatch: [page: string, card: string, accent: string];
  defaultCardOpacity: number;
  caption: { background: string; text: string };
  preview: { wallpaper: string | null; rail: string; accent: string };
}

// Picker order; the first is the default and the fallback for an unknown slug.
export const themes: readonly ThemeRecord[] = [
  { slug: "orvel-dark", name: "ORVEL Dark", mode: "dark", tagline: "Luminous graphite glass", swatch: ["#0d1210", "#1a221c", "#bfff00"], defaultCardOpacity: 82, caption: { background: "#0d1210", text: "#f7faf3" }, preview: { wallpaper: "/orvel-lab-bright-dark.png", rail: "#111713", accent: "#bfff00" } },
  { slug: "orvel-light", name: "ORVEL Light", mode: "light", tagline: "Bright porcelain", swatch: ["#eef1ea", "#fdfffa", "#587900"], defaultCardOpacity: 82, caption: { background: "#eef1ea", text: "#14180f" }, preview: { wallpaper: "/orvel-lab-porcelain-light.png", rail: "#eef2e8", accent: "#587900" } },
  { slug: "ombrel-dark", name: "Ombrel Dark", mode: "dark", tagline: "Flat black studio", swatch: ["#000000", "#111111", "#10a37f"], defaultCardOpacity: 100, caption: { background: "#000000", text: "#f5f5f5" }, preview: { wallpaper: null, rail: "#0a0a0a", accent: "#10a37f" } },
  { slug: "ombrel-light", name: "Ombrel Light", mode: "light", tagline: "Paper studio", swatch: ["#f7f7f8", "#ffffff", "#10a37f"], defaultCardOpacity: 100, caption: { background: "#f7f7f8", text: "#202123" }, preview: { wallpaper: null, rail: "#ffffff", accent: "#10a37f" } },
  { slug: "vaskerune-dark", name: "Vaskerune Dark", mode: "dark", tagline: "The phone brand look", swatch: ["#030403", "#080b08", "#b0ff00"], defaultCardOpacity: 82, caption: { background: "#030403", text: "#ffffff" }, preview: { wallpaper: "/orvel-industrial-bg-dark-v2.png", rail: "#060906", accent: "#b0ff00" } },
  { slug: "vaskerune-light", name: "Vaskerune Light", mode: "light", tagline: "Field daylight", swatch: ["#f4f8f3", "#fdfefc", "#2f8b4f"], defaultCardOpacity: 82, caption: { background: "#f4f8f3", text: "#142217" }, preview: { wallpaper: "/orvel-industrial-bg-light-v2.png", rail: "#eef4ed", accent: "#2f8b4f" } },
  { slug: "claude-dark", name: "Claude Code", mode: "dark", tagline: "Warm terminal clay", swatch: ["#161210", "#211a17", "#d97757"], defaultCardOpacity: 82, caption: { background: "#161210", text: "#fff7f1" }, preview: { wallpaper: null, rail: "#1a1412", accent: "#d97757" } },
  { slug: "bigblock-dark", name: "Big Block", mode: "dark", tagline: "Midnight chrome and ember", swatch: ["#0b0c10", "#1b1e27", "#ff7a2f"], defaultCardOpacity: 82, caption: { background: "#0b0c10", text: "#f5f7fb" }, preview: { wallpaper: null, rail: "#0f1116", accent: "#ff7a2f" } },
  { slug: "aurora-dark", name: "Aurora", mode: "dark", tagline: "Indigo lit by ice cyan", swatch: ["#0a0d16", "#1a2138", "#6ee7ff"], defaultCardOpacity: 82, caption: { background: "#0a0d16", text: "#f2f6ff" }, preview: { wallpaper: null, rail: "#0e121f", accent: "#6ee7ff" } },
];

export const defaultThemeSlug = "orvel-dark";

export function normalizeThemeSlug(stored: string | null | undefined): string | null {
  if (!stored) return null;
  if (stored === "dark") return "orvel-dark";
  if (stored === "light") return "orvel-light";
  return themes.some((theme) => theme.slug === stored) ? stored : null;
}

export function themeBySlug(slug: string): ThemeRecord {
  return themes.find((theme) => theme.slug === slug) ?? themes[0];
}

// The top-bar switch toggles between the two ORVEL themes whatever the current one is.
export function toggledThemeSlug(current: ThemeRecord): string {
  return current.mode === "dark" ? "orvel-light" : "orvel-dark";
}
