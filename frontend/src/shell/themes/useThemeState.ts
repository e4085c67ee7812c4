import { useCallback, useEffect, useMemo, useState } from "react";
import { isInShell } from "../bridge/ipc";
import { workspaceCommands } from "../commands/workspaceCommands";
import { themeBySlug, themeChangedEvent, toggledThemeSlug, type ThemeRecord } from "./themes";
import {
  alphaText,
  changeOpacity,
  initialThemeSlug,
  opacityForTheme,
  startOpacity,
  storeOpacity,
  storeTheme,
  type OpacityState,
  type OpacityTarget,
} from "./themeStorage";

function pageStorage(): Storage | { getItem(): null; setItem(): void } {
  try {
    return window.localStorage;
  } catch {
    return { getItem: () => null, setItem: () => undefined };
  }
}

export interface ThemeState {
  theme: ThemeRecord;
  opacity: OpacityState;
  applyTheme(slug: string): void;
  toggleTheme(): void;
  setOpacityTarget(target: OpacityTarget): void;
  setOpacity(value: number): void;
  frameStyle: Record<string, string>;
}

export function useThemeState(): ThemeState {
  const [slug, setSlug] = useState(() => initialThemeSlug(pageStorage()));
  const [opacity, setOpacityState] = useState(() => startOpacity(pageStorage(), slug));
  const theme = themeBySlug(slug);

  useEffect(() => {
    const root = document.documentElement;
    root.setAttribute("data-theme", theme.slug);
    root.classList.toggle("theme-light", theme.mode === "light");
    storeTheme(pageStorage(), theme.slug);
    window.dispatchEvent(new CustomEvent(themeChangedEvent, { detail: { slug: theme.slug, mode: theme.mode } }));
    if (isInShell()) workspaceCommands.applyWindowChrome(theme.caption.background, theme.caption.text).catch(() => undefined);
  }, [theme.slug, theme.mode, theme.caption.background, theme.caption.text]);

  useEffect(() => {
    storeOpacity(pageStorage(), opacity);
    const root = document.documentElement;
    root.style.setProperty("--card-alpha", alphaText(opacity.cardOpacity));
    root.style.setProperty("--sidebar-alpha", alphaText(opacity.sidebarOpacity));
  }, [opacity]);

  const applyTheme = useCallback((next: string) => {
    setSlug(themeBySlug(next).slug);
    setOpacityState((state) => opacityForTheme(state, next));
  }, []);

  const toggleTheme = useCallback(() => applyTheme(toggledThemeSlug(theme)), [applyTheme, theme]);
  const setOpacityTarget = useCallback((target: OpacityTarget) => setOpacityState((state) => ({ ...state, target })), []);
  const setOpacity = useCallback((value: number) => setOpacityState((state) => changeOpacity(pageStorage(), state, value)), []);

  const frameStyle = useMemo(
    () => ({ "--card-alpha": alphaText(opacity.cardOpacity), "--sidebar-alpha": alphaText(opacity.sidebarOpacity) }),
    [opacity.cardOpacity, opacity.sidebarOpacity],
  );

  return { theme, opacity, applyTheme, toggleTheme, setOpacityTarget, setOpacity, frameStyle };
}
