// The page's small preferences in local storage. A page that may not use storage
// (a private window, a full quota) keeps working: what it sets lasts this run only.
export function readLocal(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

// null removes the key.
export function writeLocal(key: string, value: string | null): void {
  try {
    if (value === null) window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, value);
  } catch {
    // Not stored: see above.
  }
}
