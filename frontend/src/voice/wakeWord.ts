const personaName = "quarn";
// How speech recognition tends to write the name.
const nameVariants = new Set(["quarne", "kwarn", "quorn"]);

export function levenshtein(a: string, b: string): number {
  const row = Array.from({ length: b.length + 1 }, (_, index) => index);
  for (let i = 1; i <= a.length; i += 1) {
    let diagonal = row[0];
    row[0] = i;
    for (let j = 1; j <= b.length; j += 1) {
      const above = row[j];
      row[j] = Math.min(row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] === b[j - 1] ? 0 : 1));
      diagonal = above;
    }
  }
  return row[b.length];
}

function wakeToken(word: string): string {
  return word.toLowerCase().replace(/[^\p{L}\p{N}']/gu, "").replace(/'s$/, "");
}

export function isWakeWord(word: string): boolean {
  const token = wakeToken(word);
  if (token === personaName || nameVariants.has(token)) return true;
  return token.length >= 4 && token[0] === personaName[0] && levenshtein(token, personaName) <= 1;
}

// The words after the name, or null when the name is not among the first six words.
export function matchWakeWord(text: string): { command: string } | null {
  const pattern = /\S+/g;
  let seen = 0;
  for (let found = pattern.exec(text); found && seen < 6; found = pattern.exec(text), seen += 1) {
    if (isWakeWord(found[0])) {
      const rest = text.slice(found.index + found[0].length).replace(/^[,;:!?.\s-]+/, "");
      return { command: rest.trim() };
    }
  }
  return null;
}
