import { useEffect, useId, useRef, useState, type KeyboardEvent } from "react";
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
}

export interface ModelPickerProps {
  models: PickerEntry[];
  activeModelId?: string;
  pendingModelId?: string;
  // null while usage is being checked.
  usage: PellionUsageEntry[] | null;
  onSelectModel(id: string): void;
}

export function pickerButtonText(entry: PickerEntry | undefined): string {
  if (!entry) return "NO MODEL";
  const tag = pellionRuntime(entry.runtime)?.tag ?? entry.runtime.toUpperCase();
  return `${tag} · ${entry.label.toUpperCase().replace(/\s+/g, " ").trim()}`;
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

export function ModelPicker({ models, activeModelId, pendingModelId, usage, onSelectModel }: ModelPickerProps) {
  const [open, setOpen] = useState(false);
  const rootRef = useRef<HTMLDivElement>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const listId = useId();
  const switching = Boolean(pendingModelId);
  const disabled = switching || models.length === 0;
  const active = models.find((entry) => entry.id === activeModelId);
  const shown = (switching ? models.find((entry) => entry.id === pendingModelId) : undefined) ?? active;

  useEffect(() => {
    if (disabled) setOpen(false);
  }, [disabled]);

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

  useEffect(() => {
    if (!open) return;
    const options = optionElements();
    (options.find((option) => option.getAttribute("aria-selected") === "true") ?? options[0])?.focus();
  }, [open]);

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
      case "Escape":
        event.preventDefault();
        close();
        return;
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
    <div className="pellion-model-picker" ref={rootRef}>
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
        <span className="pellion-model-picker-name">{pickerButtonText(shown)}</span>
        <UsageBadge usage={usage} entry={shown} />
      </button>
      {open ? (
        <div ref={listRef} id={listId} className="pellion-model-menu" role="listbox" aria-label="Pellion runtime and model" tabIndex={-1} onKeyDown={onListKeyDown}>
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
        </div>
      ) : null}
    </div>
  );
}
