import { readLocal, writeLocal } from "../../shell/primitives/localPreferences";
import type { ComposerDraft } from "./ConversationParts";

// What the planning boxes hold, kept in the page's storage per account so a visit to another
// screen or a reload finds them again: each conversation's box, and the text of a box whose
// conversation was deleted, on view until the user puts it somewhere or lets it go. Every change
// is written alone over what is stored, so two tabs of one account keep each other's boxes.

export interface UnsentDraft {
  id: string;
  title: string;
  text: string;
}

export interface KeptBox extends ComposerDraft {
  title: string;
}

interface Stored {
  boxes: Record<string, KeptBox>;
  unsent: UnsentDraft[];
}

const boxesKey = (storageKey: string) => `orvel.pellion.boxes.v1|${storageKey}`;

const isText = (value: unknown): value is string => typeof value === "string";

function read(storageKey: string): Stored {
  const stored: Stored = { boxes: {}, unsent: [] };
  let value: unknown;
  try {
    value = JSON.parse(readLocal(boxesKey(storageKey)) ?? "null");
  } catch {
    return stored;
  }
  if (!value || typeof value !== "object") return stored;
  const { boxes, unsent } = value as { boxes?: unknown; unsent?: unknown };
  if (boxes && typeof boxes === "object") {
    for (const [id, box] of Object.entries(boxes as Record<string, unknown>)) {
      const { text, notSent, held, title } = (box ?? {}) as Record<string, unknown>;
      if (!isText(text) || !text) continue;
      stored.boxes[id] = { text, notSent: notSent === true, ...(held === true ? { held: true } : {}), title: isText(title) ? title : "" };
    }
  }
  if (Array.isArray(unsent)) {
    for (const entry of unsent) {
      const { id, title, text } = (entry ?? {}) as Record<string, unknown>;
      if (isText(id) && isText(title) && isText(text) && !stored.unsent.some((kept) => kept.id === id)) stored.unsent.push({ id, title, text });
    }
  }
  return stored;
}

function write(storageKey: string, change: (stored: Stored) => void): void {
  const stored = read(storageKey);
  change(stored);
  const empty = Object.keys(stored.boxes).length === 0 && stored.unsent.length === 0;
  writeLocal(boxesKey(storageKey), empty ? null : JSON.stringify(stored));
}

export function keptBoxes(storageKey: string): Stored {
  return read(storageKey);
}

// An empty box is not kept.
export function keepBox(storageKey: string, sessionId: string, box: KeptBox | null): void {
  write(storageKey, (stored) => {
    if (box && box.text) stored.boxes[sessionId] = box;
    else delete stored.boxes[sessionId];
  });
}

export function keepUnsent(storageKey: string, entries: UnsentDraft[]): void {
  write(storageKey, (stored) => {
    for (const entry of entries) if (!stored.unsent.some((kept) => kept.id === entry.id)) stored.unsent.push(entry);
  });
}

export function dropUnsent(storageKey: string, id: string): void {
  write(storageKey, (stored) => {
    stored.unsent = stored.unsent.filter((entry) => entry.id !== id);
  });
}
