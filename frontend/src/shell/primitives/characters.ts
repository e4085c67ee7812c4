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

// How a field's limit counts: characters, or the bytes of the text's UTF-8 form where the core
// that stores it counts those.
export type TextMeasure = "characters" | "utf8";

const utf8Size = (character: string) => {
  const code = character.codePointAt(0) ?? 0;
  return code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
};

function sizeOf(text: string, measure: TextMeasure): number {
  if (measure === "characters") return characterCount(text);
  let size = 0;
  for (const character of text) size += utf8Size(character);
  return size;
}

// A text cut to the limit in the given measure, never between the halves of a character.
export function cutToSize(text: string, limit: number, measure: TextMeasure): string {
  if (measure === "characters") return cutToCharacters(text, limit);
  let size = 0;
  let kept = "";
  for (const character of text) {
    size += utf8Size(character);
    if (size > limit) break;
    kept += character;
  }
  return kept;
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
export function fitEdit(previous: string, next: string, caret: number, limit: number, measure: TextMeasure = "characters"): FittedEdit {
  if (sizeOf(next, measure) <= limit) return { text: next, caret };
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
  const room = limit - sizeOf(prefix, measure) - sizeOf(suffix, measure);
  const kept = room > 0 ? cutToSize(next.slice(prefixLength, end), room, measure) : "";
  return { text: prefix + kept + suffix, caret: prefixLength + kept.length };
}

// The change handler's half of a field held to `limit` characters: answers the text to keep, and puts that
// text and the caret into the field at once, so a keystroke past the limit leaves the field and its caret as
// they were instead of the field's last character going and the caret jumping to the end.
export function limitedChange(
  event: ChangeEvent<HTMLInputElement | HTMLTextAreaElement>,
  previous: string,
  limit: number,
  measure: TextMeasure = "characters",
): string {
  const field = event.target;
  const next = field.value;
  const fitted = fitEdit(previous, next, field.selectionEnd ?? next.length, limit, measure);
  if (fitted.text !== next) {
    field.value = fitted.text;
    field.setSelectionRange(fitted.caret, fitted.caret);
  }
  return fitted.text;
}
