import type { ChangeEvent } from "react";

// A text cut to the limit in characters, so a character outside the basic plane is never split in two.
export function cutToCharacters(text: string, limit: number): string {
  return Array.from(text).slice(0, limit).join("");
}

function characterCount(text: string): number {
  let count = 0;
  for (const _ of text) count += 1;
  return count;
}

const isHighSurrogate = (code: number) => code >= 0xd800 && code <= 0xdbff;

export interface FittedEdit {
  text: string;
  caret: number;
}

// One edit of a field held to `limit` characters, as a length limit on the field holds it but counted in
// characters: the edit turned `previous` into `next` with the caret at `caret`, so what it put in lies
// just before the caret. Of that, only what fits is kept, at the caret; the rest of the text stays as it was,
// and the caret ends after what was kept. Removing text is never refused.
export function fitEdit(previous: string, next: string, caret: number, limit: number): FittedEdit {
  if (characterCount(next) <= limit) return { text: next, caret };
  const end = Math.min(Math.max(caret, 0), next.length);
  // What follows the caret is the end of the previous text, untouched by the edit.
  const suffixLength = Math.min(next.length - end, previous.length);
  let prefixLength = 0;
  const prefixLimit = Math.min(end, previous.length - suffixLength);
  while (prefixLength < prefixLimit && previous.charCodeAt(prefixLength) === next.charCodeAt(prefixLength)) prefixLength += 1;
  // Never end the kept start between the halves of a character.
  if (prefixLength > 0 && isHighSurrogate(next.charCodeAt(prefixLength - 1))) prefixLength -= 1;
  const prefix = next.slice(0, prefixLength);
  const suffix = next.slice(end);
  const room = limit - characterCount(prefix) - characterCount(suffix);
  const kept = room > 0 ? cutToCharacters(next.slice(prefixLength, end), room) : "";
  return { text: prefix + kept + suffix, caret: prefixLength + kept.length };
}

// The change handler's half of a field held to `limit` characters: answers the text to keep, and puts that
// text and the caret into the field at once, so a keystroke past the limit leaves the field and its caret as
// they were instead of the field's last character going and the caret jumping to the end.
export function limitedChange(event: ChangeEvent<HTMLInputElement | HTMLTextAreaElement>, previous: string, limit: number): string {
  const field = event.target;
  const next = field.value;
  const fitted = fitEdit(previous, next, field.selectionEnd ?? next.length, limit);
  if (fitted.text !== next) {
    field.value = fitted.text;
    field.setSelectionRange(fitted.caret, fitted.caret);
  }
  return fitted.text;
}
