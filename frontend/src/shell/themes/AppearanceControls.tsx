import type { ThemeState } from "./useThemeState";
import { themes } from "./themes";

// The appearance sheet's body: the theme picker, the surface choice and the opacity slider.
export function AppearanceControls({ state }: { state: ThemeState }) {
  const { theme, opacity } = state;
  const shown = opacity.target === "sidebar" ? opacity.sidebarOpacity : opacity.cardOpacity;
  return (
    <div className="appearance-controls">
      <div className="theme-picker" role="group" aria-label="Theme">
        {themes.map((record) => (
          <button
            key={record.slug}
            type="button"
            className="theme-card"
            aria-pressed={record.slug === theme.slug}
            title={record.tagline}
            onClick={() => state.applyTheme(record.slug)}
          >
            <span
              className="theme-card-miniature"
              aria-hidden="true"
              style={{
                backgroundColor: record.swatch[0],
                backgroundImage: record.preview.wallpaper ? `url(${record.preview.wallpaper})` : undefined,
              }}
            >
              <span className="theme-card-rail" style={{ backgroundColor: record.preview.rail }} />
              <span className="theme-card-card" style={{ backgroundColor: record.swatch[1] }}>
                <span className="theme-card-pill" style={{ backgroundColor: record.preview.accent }} />
              </span>
            </span>
            <span className="theme-card-name">{record.name}</span>
            <span className="theme-card-chip">{record.mode === "dark" ? "Dark" : "Light"}</span>
          </button>
        ))}
      </div>
      <label className="field-label">
        Surface
        <select value={opacity.target} onChange={(event) => state.setOpacityTarget(event.target.value === "sidebar" ? "sidebar" : "cards")}>
          <option value="cards">Cards</option>
          <option value="sidebar">Sidebar</option>
        </select>
      </label>
      <label className="field-label opacity-slider">
        Opacity
        <span className="opacity-slider-row">
          <input type="range" min={55} max={100} step={1} value={shown} onChange={(event) => state.setOpacity(Number(event.target.value))} />
          <output>{shown}%</output>
        </span>
      </label>
    </div>
  );
}
