import { Moon, Sun } from "lucide-react";
import type { ThemeRecord } from "./themes";

export function ThemeSwitch({ theme, onToggle }: { theme: ThemeRecord; onToggle(): void }) {
  const isLight = theme.mode === "light";
  const other = isLight ? "ORVEL Dark" : "ORVEL Light";
  return (
    <button
      type="button"
      className={`theme-switch${isLight ? " is-light" : ""}`}
      aria-pressed={isLight}
      aria-label={`Theme ${theme.name}. Switch to ${other}.`}
      title={`${theme.name} — switch to ${isLight ? "dark" : "light"}`}
      onClick={onToggle}
    >
      <span className="theme-switch-thumb" aria-hidden="true">
        {isLight ? <Sun size={14} /> : <Moon size={14} />}
      </span>
      <span className="theme-switch-name">{theme.name}</span>
    </button>
  );
}
