import { portraitChangeEvent, portraitStoreKey, portraitTextLimit } from "./portraitRules";

function storage(): Storage | null {
  try {
    return window.localStorage ?? null;
  } catch {
    return null;
  }
}

// A missing, unreadable or other-version store reads as empty; only image data URLs are kept.
export function readPortraits(): Record<string, string> {
  const raw = storage()?.getItem(portraitStoreKey);
  if (!raw) return {};
  try {
    const parsed = JSON.parse(raw) as { version?: unknown; images?: unknown };
    if (parsed?.version !== 1 || !parsed.images || typeof parsed.images !== "object") return {};
    const images: Record<string, string> = {};
    for (const [id, value] of Object.entries(parsed.images as Record<string, unknown>)) {
      if (typeof value === "string" && value.startsWith("data:image/")) images[id] = value;
    }
    return images;
  } catch {
    return {};
  }
}

export function readPortrait(identityId: string): string | null {
  return identityId ? (readPortraits()[identityId] ?? null) : null;
}

function writeAll(identityId: string, images: Record<string, string>): void {
  const store = storage();
  if (!store) throw new Error("Portrait storage is unavailable in this surface.");
  store.setItem(portraitStoreKey, JSON.stringify({ version: 1, images }));
  window.dispatchEvent(new CustomEvent(portraitChangeEvent, { detail: { identityId } }));
}

export function storePortrait(identityId: string, dataUrl: string): void {
  if (!storage()) throw new Error("Portrait storage is unavailable in this surface.");
  if (!dataUrl.startsWith("data:image/") || dataUrl.length > portraitTextLimit) throw new Error("That image could not be prepared as a portrait.");
  writeAll(identityId, { ...readPortraits(), [identityId]: dataUrl });
}

export function clearPortrait(identityId: string): void {
  const images = readPortraits();
  delete images[identityId];
  writeAll(identityId, images);
}
