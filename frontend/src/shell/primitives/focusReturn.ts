import { useEffect, useRef, type RefObject } from "react";

// What has the focus now, to give it back when the menu or dialog about to open closes.
export function focusedElement(): HTMLElement | null {
  if (typeof document === "undefined") return null;
  const active = document.activeElement;
  return active instanceof HTMLElement && active !== document.body ? active : null;
}

// The focus goes back to the control that opened a menu or a dialog, when that control is still on the page;
// otherwise it stays where it is. A control disabled while it waits for what the dialog decided takes no
// focus: it takes it once it is enabled again, unless the user has chosen anything in the meantime (a press
// or a key anywhere, or a focus moved), so a late enable never pulls the focus from where the user went.
export function giveFocusBack(opener: HTMLElement | null | undefined): void {
  if (!opener?.isConnected) return;
  if (!opener.matches(":disabled")) {
    opener.focus();
    return;
  }
  const stop = () => {
    watch.disconnect();
    document.removeEventListener("pointerdown", stop, true);
    document.removeEventListener("keydown", stop, true);
  };
  const watch = new MutationObserver(() => {
    if (!opener.isConnected || focusedElement() !== null) stop();
    else if (!opener.matches(":disabled")) {
      stop();
      opener.focus();
    }
  });
  watch.observe(opener, { attributes: true, attributeFilter: ["disabled"] });
  document.addEventListener("pointerdown", stop, true);
  document.addEventListener("keydown", stop, true);
}

export interface MenuButtonOptions {
  open: boolean;
  onClose(): void;
  // The button that opens the menu, which takes the focus back.
  button: RefObject<HTMLElement>;
  // The button and its menu: a press outside it closes the menu.
  area: RefObject<HTMLElement>;
}

// A menu dropped from its button. While it is open, Escape closes it wherever the focus is and gives the
// focus back to the button; a press outside closes it and leaves the focus where the press put it. The
// answer wraps a menu item's action so that choosing it also closes the menu and gives the focus back
// before the action runs (a dialog the action opens then returns the focus to the button in turn).
export function useMenuButton({ open, onClose, button, area }: MenuButtonOptions): (action: () => void) => () => void {
  const latestClose = useRef(onClose);
  latestClose.current = onClose;

  useEffect(() => {
    if (!open) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      latestClose.current();
      giveFocusBack(button.current);
    };
    const onPress = (event: Event) => {
      if (event.target instanceof Node && area.current?.contains(event.target)) return;
      latestClose.current();
    };
    document.addEventListener("keydown", onKey);
    document.addEventListener("pointerdown", onPress, true);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("pointerdown", onPress, true);
    };
  }, [open, button, area]);

  return (action) => () => {
    latestClose.current();
    giveFocusBack(button.current);
    action();
  };
}
