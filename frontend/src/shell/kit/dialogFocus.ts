import { useEffect, useRef, type KeyboardEvent, type RefObject } from "react";
import { focusedElement, giveFocusBack } from "../primitives/focusReturn";

const focusableSelector = [
  "a[href]",
  "button:not([disabled])",
  "input:not([disabled])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "[tabindex]:not([tabindex='-1'])",
].join(",");

function focusableWithin(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(focusableSelector)).filter(
    (element) => !element.closest("[aria-hidden='true']"),
  );
}

// A modal sheet's keys: once it opens the focus moves into it (the first control of `start`, else of
// the sheet, else the sheet itself), Escape closes it, Tab and Shift+Tab go round its own controls,
// and once it closes the focus goes back to what had it before. The answer is the sheet's onKeyDown.
export function useDialogFocus(
  open: boolean,
  sheet: RefObject<HTMLElement | null>,
  onClose: () => void,
  start?: RefObject<HTMLElement | null>,
): (event: KeyboardEvent<HTMLElement>) => void {
  const latestClose = useRef(onClose);
  latestClose.current = onClose;

  useEffect(() => {
    if (!open) return;
    const opener = focusedElement();
    const root = sheet.current;
    const first = start?.current ? focusableWithin(start.current)[0] : undefined;
    (first ?? (root && focusableWithin(root)[0]) ?? root)?.focus();
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key === "Escape") {
        event.preventDefault();
        latestClose.current();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      giveFocusBack(opener);
    };
  }, [open, sheet, start]);

  return (event) => {
    const root = sheet.current;
    if (event.key !== "Tab" || !root) return;
    const items = focusableWithin(root);
    if (items.length === 0) {
      event.preventDefault();
      root.focus();
      return;
    }
    const first = items[0];
    const last = items[items.length - 1];
    const current = document.activeElement;
    if (event.shiftKey && (current === first || !root.contains(current))) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (current === last || !root.contains(current))) {
      event.preventDefault();
      first.focus();
    }
  };
}
