import type { RuntimeSelection } from "../presenceStore";

// Each account keeps its own choice.
export function storedSelectionKey(accountBinding: string | null | undefined): string {
  const binding = accountBinding?.trim();
  return `orvel.pellion.execution.v1:${binding || "signed-out"}`;
}

function isSelection(value: unknown): value is RuntimeSelection {
  if (!value || typeof value !== "object") return false;
  const record = value as Record<string, unknown>;
  return (
    typeof record.runtimeId === "string" &&
    typeof record.runtimeLabel === "string" &&
    typeof record.modelLabel === "string" &&
    (record.modelId === undefined || typeof record.modelId === "string")
  );
}

// Unreadable values read as no choice.
export function readStoredSelection(accountBinding: string | null | undefined): RuntimeSelection | null {
  try {
    const text = window.localStorage.getItem(storedSelectionKey(accountBinding));
    if (!text) return null;
    const value: unknown = JSON.parse(text);
    if (!isSelection(value)) return null;
    const { runtimeId, runtimeLabel, modelId, modelLabel } = value;
    return modelId === undefined ? { runtimeId, runtimeLabel, modelLabel } : { runtimeId, runtimeLabel, modelId, modelLabel };
  } catch {
    return null;
  }
}

export function writeStoredSelection(accountBinding: string | null | undefined, selection: RuntimeSelection): void {
  try {
    window.localStorage.setItem(storedSelectionKey(accountBinding), JSON.stringify(selection));
  } catch {
    // The choice still holds for this page.
  }
}
