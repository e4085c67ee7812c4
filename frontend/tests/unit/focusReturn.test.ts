import { afterEach, describe, expect, it, vi } from "vitest";
import { giveFocusBack } from "../../src/shell/primitives/focusReturn";

// Just enough of a page: a document that records its listeners and its focus, mutation observers
// the test triggers, and one opener whose disabled state the test flips.
function fakePage() {
  const listeners = new Map<string, Set<() => void>>();
  const observers = new Set<{ callback: () => void; connected: boolean }>();
  const body = { tagName: "BODY" };
  const document = {
    body,
    activeElement: body as unknown,
    addEventListener: (type: string, listener: () => void) => {
      if (!listeners.has(type)) listeners.set(type, new Set());
      listeners.get(type)!.add(listener);
    },
    removeEventListener: (type: string, listener: () => void) => listeners.get(type)?.delete(listener),
  };
  class FakeElement {}
  class Opener extends FakeElement {
    disabled = true;
    isConnected = true;
    matches(selector: string) {
      return selector === ":disabled" && this.disabled;
    }
    focus() {
      document.activeElement = this;
    }
  }
  vi.stubGlobal("HTMLElement", FakeElement);
  vi.stubGlobal("document", document);
  vi.stubGlobal(
    "MutationObserver",
    class {
      entry: { callback: () => void; connected: boolean };
      constructor(callback: () => void) {
        this.entry = { callback, connected: false };
      }
      observe() {
        this.entry.connected = true;
        observers.add(this.entry);
      }
      disconnect() {
        this.entry.connected = false;
        observers.delete(this.entry);
      }
    },
  );
  const opener = new Opener();
  return {
    opener,
    document,
    enable() {
      opener.disabled = false;
      for (const observer of [...observers]) if (observer.connected) observer.callback();
    },
    user(type: "pointerdown" | "keydown") {
      for (const listener of [...(listeners.get(type) ?? [])]) listener();
    },
    listening: () => [...listeners.values()].reduce((sum, set) => sum + set.size, 0) + observers.size,
  };
}

afterEach(() => vi.unstubAllGlobals());

describe("giving the focus back to a disabled opener", () => {
  it("gives it once the opener is enabled, when the user chose nothing in between", () => {
    const page = fakePage();
    giveFocusBack(page.opener as unknown as HTMLElement);
    expect(page.document.activeElement).toBe(page.document.body);
    page.enable();
    expect(page.document.activeElement).toBe(page.opener);
    expect(page.listening()).toBe(0);
  });

  it.each(["pointerdown", "keydown"] as const)("leaves the focus alone after a %s anywhere, even on plain content", (type) => {
    const page = fakePage();
    giveFocusBack(page.opener as unknown as HTMLElement);
    page.user(type);
    expect(page.listening()).toBe(0);
    page.enable();
    expect(page.document.activeElement).toBe(page.document.body);
  });
});
