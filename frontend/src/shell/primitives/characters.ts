// A text cut to the limit in characters, so a character outside the basic plane is never split in two.
export function cutToCharacters(text: string, limit: number): string {
  return Array.from(text).slice(0, limit).join("");
}
