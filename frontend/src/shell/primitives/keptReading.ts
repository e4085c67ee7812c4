// What a screen last read, kept past its unmount: a later visit shows it at once while the screen
// reads again, instead of a "checking" line for as long as the read takes. `slot` names the
// screen's reading, `key` what it was read for (the account and whatever the reading depends on):
// a reading made for another key is never shown.
const kept = new Map<string, { key: string; value: unknown }>();

export function keptReading<T>(slot: string, key: string, fresh: T | null | undefined): T | null {
  if (fresh !== null && fresh !== undefined) {
    kept.set(slot, { key, value: fresh });
    return fresh;
  }
  const last = kept.get(slot);
  return last && last.key === key ? (last.value as T) : null;
}
