// A fresh read of a list, with every row that equals the one already shown kept as the shown
// object (and the shown list itself when nothing changed), so memoised rows skip what did not
// change and a poll redraws only what it brought.
export function keepUnchanged<T>(shown: readonly T[], next: readonly T[], idOf: (row: T) => string): T[] {
  if (shown.length === 0) return (next.length === 0 ? shown : next) as T[];
  const byId = new Map<string, { row: T; text: string }>();
  for (const row of shown) byId.set(idOf(row), { row, text: JSON.stringify(row) });
  let unchanged = shown.length === next.length;
  const kept = next.map((row, index) => {
    const before = byId.get(idOf(row));
    const same = before !== undefined && before.text === JSON.stringify(row) ? before.row : row;
    if (same !== shown[index]) unchanged = false;
    return same;
  });
  return unchanged ? (shown as T[]) : kept;
}

// What a screen read last, per reader and key (an account), so a return to the screen draws it
// with the rest of the screen while the fresh read is out.
export function keptReads<T>(): (reader: object) => Map<string, T> {
  const byReader = new WeakMap<object, Map<string, T>>();
  return (reader) => {
    let kept = byReader.get(reader);
    if (!kept) byReader.set(reader, (kept = new Map()));
    return kept;
  };
}
