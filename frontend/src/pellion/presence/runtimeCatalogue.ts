// The runtimes Pellion seats; the picker offers the first three, in this order.
export interface PellionRuntime {
  id: "claude-code" | "codex" | "grok-cli" | "hermes";
  label: string;
  emblem: string;
  tag: string | null;
}

export const pellionRuntimes: readonly PellionRuntime[] = [
  { id: "claude-code", label: "Claude Code", emblem: "/runtime-art/claude.png", tag: "CLAUDE" },
  { id: "codex", label: "Codex", emblem: "/runtime-art/codex.png", tag: "CODEX" },
  { id: "grok-cli", label: "Grok CLI", emblem: "/runtime-art/custom-runtime.png", tag: "GROK" },
  { id: "hermes", label: "Hermes", emblem: "/runtime-art/hermes.png", tag: null },
];

export const pickerRuntimeIds = ["claude-code", "codex", "grok-cli"] as const;
export type PickerRuntimeId = (typeof pickerRuntimeIds)[number];

export function pellionRuntime(id: string): PellionRuntime | undefined {
  return pellionRuntimes.find((runtime) => runtime.id === id);
}

// Unknown runtimes read as their id.
export function pellionRuntimeLabel(id: string): string {
  return pellionRuntime(id)?.label ?? id;
}

// Runtimes whose turns start a program on this computer and so need the dispatch acknowledgement.
export function isCommandLineRuntime(id: string): boolean {
  return pellionRuntime(id) !== undefined;
}
