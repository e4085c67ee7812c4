import { vi } from "vitest";
import type { ShellIpc } from "../../src/shell/bridge/ipc";

export class MemoryStorage {
  private values = new Map<string, string>();
  getItem(key: string) {
    return this.values.has(key) ? this.values.get(key)! : null;
  }
  setItem(key: string, value: string) {
    this.values.set(key, String(value));
  }
  removeItem(key: string) {
    this.values.delete(key);
  }
  clear() {
    this.values.clear();
  }
}

// A minimal page for logic tests: storage, and the shell's IPC object when given.
export function stubWindow(ipc?: ShellIpc) {
  const localStorage = new MemoryStorage();
  const page = { localStorage, location: { search: "" }, __ORVEL_IPC__: ipc };
  vi.stubGlobal("window", page);
  return page;
}
