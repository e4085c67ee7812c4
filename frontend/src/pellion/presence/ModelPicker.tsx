import { useEffect, useId, useLayoutEffect, useRef, useState, type CSSProperties, type KeyboardEvent, type ReactNode } from "react";
import type { PellionUsageEntry } from "../../shell/commands/pellionCommands";
import { pellionRuntime, pickerRuntimeIds, type PickerRuntimeId } from "./runtimeCatalogue";
import { entryUsage, usageBadge, usageText } from "./usage";
import "./presence.css";

// `id` is a catalogue id or "provider:" and a provider model id.
export interface PickerEntry {
  id: string;
  label: string;
  runtime: PickerRuntimeId;
  role: string;
  // The connected provider's own model, which its turns take without naming it.
  providerDefault?: boolean;
}

export interface ModelPickerProps {
  models: PickerEntry[];
  activeModelId?: string;
  pendingModelId?: string;
  // null while usage is being checked.
  usage: PellionUsageEntry[] | null;
  onSelectModel(id: string): void;
  // What a turn of the chosen runtime can reach, said under the choices.
  reach?: string;
}

export function pickerButtonText(entry: PickerEntry | undefined): string {
  if (!entry) return "NO MODEL";
  const tag = pellionRuntime(entry.runtime)?.tag ?? entry.runtime.toUpperCase();
  return `${tag} · ${entry.label.toUpperCase().replace(/\s+/g, " ").trim()}`;
}

// A long name wraps at its blanks and after its separators ("OPENAI/", "GPT-"), never inside a
// word; a word wider than the column alone is cut, and the name's tooltip reads it whole.
function atSeparators(text: string): ReactNode[] {
  return text.split(/(?<=[/_:\- ])/).map((part, index) => (
    <span key={index} className="pellion-model-name-part">
      {part}
    </span>
  ));
}

export function pickerTooltip(usage: readonly PellionUsageEntry[] | null, entry: PickerEntry | undefined, switching: boolean): string {
  if (switching) return "Switching runtime…";
  const record = entry ? entryUsage(usage, entry) : undefined;
  return `${usageText(usage, record)}. Switch runtime or model.`;
}

function UsageBadge({ usage, entry }: { usage: readonly PellionUsageEntry[] | null; entry: PickerEntry | undefined }) {
  const badge = usageBadge(usage, entry ? entryUsage(usage, entry) : undefined);
  return <span className={`pellion-usage-badge${badge.low ? " low" : ""}`}>{badge.text}</span>;
}

// Room kept between the menu and the window's edges, and between the menu and its button.
const menuMargin = 10;
const menuGap = 8;
const menuTallest = 420;

// Where the open menu goes: on the side of its button where it fits (above when both fit, as
// the picker sits low on the page), no taller than that side's room, and moved sideways to stay
// inside the window.
type Edges = Pick<DOMRect, "top" | "bottom" | "left" | "right">;
type Size = { width: number; height: number };

export function menuPlacement(button: Edges, picker: Edges, menu: Size, viewport: Size): CSSProperties {
  const above = button.top - menuGap - menuMargin;
  const below = viewport.height - button.bottom - menuGap - menuMargin;
  const up = menu.height <= above || above >= below;
  const room = Math.max(0, Math.min(menuTallest, up ? above : below));
  const rightAligned = picker.right - menu.width;
  const left = Math.max(menuMargin, Math.min(rightAligned, viewport.width - menuMargin - menu.width));
  return {
    top: up ? "auto" : `calc(100% + ${menuGap}px)`,
    bottom: up ? `calc(100% + ${menuGap}px)` : "auto",
    left: left - picker.left,
    right: "auto",
    maxHeight: room,
  };
}

export function ModelPicker({ models, activeModelId, pendingModelId, usage, onSelectModel, reach }: ModelPickerProps) {
  const [open, setOpen] = useState(false);
  const rootRef = useRef<HTMLDivElement>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const listId = useId();
  const switching = Boolean(pendingModelId);
  const disabled = switching || models.length === 0;
  const active = models.find((entry) => entry.id === activeModelId);
  const shown = (switching ? models.find((entry) => entry.id === pendingModelId) : undefined) ?? active;

  const [placement, setPlacement] = useState<CSSProperties | null>(null);

  useEffect(() => {
    if (disabled) setOpen(false);
  }, [disabled]);

  // Placed before it paints, and again when the window changes size.
  useLayoutEffect(() => {
    if (!open) {
      setPlacement(null);
      return;
    }
    const place = () => {
      const button = buttonRef.current;
      const picker = rootRef.current;
      const menu = listRef.current;
      if (!button || !picker || !menu) return;
      setPlacement(
        menuPlacement(button.getBoundingClientRect(), picker.getBoundingClientRect(), { width: menu.offsetWidth, height: menu.scrollHeight }, { width: window.innerWidth, height: window.innerHeight }),
      );
    };
    place();
    window.addEventListener("resize", place);
    return () => window.removeEventListener("resize", place);
  }, [open]);

  // Presses outside are caught on the way down, before they reach their target.
  useEffect(() => {
    if (!open) return;
    const closeOutside = (event: Event) => {
      if (event.target instanceof Node && rootRef.current?.contains(event.target)) return;
      setOpen(false);
    };
    document.addEventListener("pointerdown", closeOutside, true);
    document.addEventListener("click", closeOutside, true);
    return () => {
      document.removeEventListener("pointerdown", closeOutside, true);
      document.removeEventListener("click", closeOutside, true);
    };
  }, [open]);

  // Focus waits for the menu's place, so focusing an option never scrolls the page to a menu not yet placed.
  const placed = placement !== null;
  useEffect(() => {
    if (!open || !placed) return;
    const options = optionElements();
    (options.find((option) => option.getAttribute("aria-selected") === "true") ?? options[0])?.focus();
  }, [open, placed]);

  function optionElements(): HTMLElement[] {
    return [...(listRef.current?.querySelectorAll<HTMLElement>("[role=option]") ?? [])];
  }

  function close(): void {
    setOpen(false);
    buttonRef.current?.focus();
  }

  function choose(id: string): void {
    close();
    if (id !== activeModelId && !switching) onSelectModel(id);
  }

  function onListKeyDown(event: KeyboardEvent<HTMLDivElement>): void {
    const options = optionElements();
    const current = options.indexOf(document.activeElement as HTMLElement);
    let target: number;
    switch (event.key) {
      case "ArrowDown":
        target = current < 0 ? 0 : Math.min(options.length - 1, current + 1);
        break;
      case "ArrowUp":
        target = current < 0 ? 0 : Math.max(0, current - 1);
        break;
      case "Home":
        target = 0;
        break;
      case "End":
        target = options.length - 1;
        break;
      default:
        return;
    }
    event.preventDefault();
    options[target]?.focus();
  }

  const groups = pickerRuntimeIds
    .map((runtime) => ({ runtime, entries: models.filter((entry) => entry.runtime === runtime) }))
    .filter((group) => group.entries.length > 0);

  return (
    // Escape closes the menu from its options and from the button alike.
    <div
      className="pellion-model-picker"
      ref={rootRef}
      onKeyDown={(event) => {
        if (event.key !== "Escape" || !open) return;
        event.preventDefault();
        close();
      }}
    >
      <button
        ref={buttonRef}
        type="button"
        className="pellion-model-picker-button"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        title={pickerTooltip(usage, shown, switching)}
        disabled={disabled}
        onClick={() => setOpen((value) => !value)}
      >
        <span className="pellion-model-picker-name" title={pickerButtonText(shown)}>
          {atSeparators(pickerButtonText(shown))}
        </span>
        <UsageBadge usage={usage} entry={shown} />
      </button>
      {open ? (
        <div ref={listRef} id={listId} className="pellion-model-menu" style={placement ?? { visibility: "hidden" }} role="listbox" aria-label="Pellion runtime and model" aria-describedby={reach ? `${listId}-reach` : undefined} tabIndex={-1} onKeyDown={onListKeyDown}>
          {groups.map((group) => {
            const runtime = pellionRuntime(group.runtime);
            const headingId = `${listId}-${group.runtime}`;
            return (
              <div key={group.runtime} role="group" aria-labelledby={headingId} className="pellion-model-group">
                <div id={headingId} className="pellion-model-group-heading">
                  {runtime ? <img src={runtime.emblem} alt="" aria-hidden="true" width={16} height={16} /> : null}
                  <span>{(runtime?.label ?? group.runtime).toUpperCase()}</span>
                </div>
                {group.entries.map((entry) => (
                  <button
                    key={entry.id}
                    type="button"
                    role="option"
                    tabIndex={-1}
                    aria-selected={entry.id === activeModelId}
                    className="pellion-model-option"
                    onClick={() => choose(entry.id)}
                  >
                    <span className="pellion-model-option-label">{entry.label}</span>
                    <UsageBadge usage={usage} entry={entry} />
                    <span className="pellion-model-option-role">{entry.role}</span>
                  </button>
                ))}
              </div>
            );
          })}
          {reach ? (
            <p id={`${listId}-reach`} className="pellion-model-reach">
              {reach}
            </p>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}
