// What the browser transport uses of its page, given so that a test can give its own.
export interface EventSourceLike {
  readyState: number;
  onmessage: ((message: MessageEvent) => void) | null;
  onerror: ((event: Event) => void) | null;
  addEventListener(type: string, listener: (message: MessageEvent) => void): void;
  close(): void;
}

export interface BrowserPage {
  window: Pick<Window, "addEventListener" | "dispatchEvent">;
  location: Pick<Location, "hash" | "pathname" | "search" | "host" | "origin">;
  history: Pick<History, "state" | "replaceState">;
  fetch: typeof fetch;
  EventSource: { new (url: string): EventSourceLike; readonly CONNECTING: number };
  crypto: Crypto;
  // Either may throw where storage is blocked.
  localStorage: () => Storage;
  sessionStorage: () => Storage;
  locks: LockManager | undefined;
  // The machine's clock in whole microseconds, one clock for every tab.
  clock: () => number;
}

export function thisPage(): BrowserPage {
  return {
    window,
    location,
    history,
    fetch: (input, init) => fetch(input, init),
    EventSource,
    crypto,
    localStorage: () => localStorage,
    sessionStorage: () => sessionStorage,
    locks: navigator.locks,
    clock: () => Math.floor((performance.timeOrigin + performance.now()) * 1000),
  };
}
