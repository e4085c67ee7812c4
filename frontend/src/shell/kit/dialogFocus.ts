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

// Only what Tab can land on: a control that is not drawn (hidden, display: none, in a closed
// <details>, visibility: hidden) or sits under an inert or aria-hidden part is skipped by the
// browser, so a trap that counted it as its last would let Tab out of the sheet.
function reachable(element: HTMLElement): boolean {
  if (element.closest("[aria-hidden='true'], [inert]")) return false;
  // A closed <details> keeps boxes for what it hides; checkVisibility knows it skips them.
  if (typeof element.checkVisibility === "function") return element.checkVisibility({ checkVisibilityCSS: true });
  const folded = element.closest("details:not([open])");
  if (folded && !element.closest("summary")) return false;
  if (element.getClientRects().length === 0) return false;
  return getComputedStyle(element).visibility === "visible";
}

function focusableWithin(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(focusableSelector)).filter(reachable);
}

// The sheets open now, the latest last: Escape and Tab belong to the one on top, so a sheet opened
// from another closes alone and gives the keys back to the one beneath.
const openSheets: object[] = [];
const onTop = (token: object) => openSheets[openSheets.length - 1] === token;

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
  const token = useRef<object>({});

  useEffect(() => {
    if (!open) return;
    const opener = focusedElement();
    const root = sheet.current;
    const first = start?.current ? focusableWithin(start.current)[0] : undefined;
    (first ?? (root && focusableWithin(root)[0]) ?? root)?.focus();
    const self = token.current;
    openSheets.push(self);
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key === "Escape" && onTop(self) && !event.defaultPrevented) {
        event.preventDefault();
        latestClose.current();
      }
    };
    document.addEventListener("keydown", onKey);
    // A control of the sheet that had the focus and goes (removed, hidden, disabled) drops it to
    // the page behind, where Tab then walks the page: it is taken back to the sheet itself, from
    // which Tab goes on among the sheet's own controls.
    const dropped = () => {
      const current = document.activeElement;
      return !current || current === document.body || current === document.documentElement;
    };
    const keepInside = new MutationObserver(() => {
      if (root && onTop(self) && dropped()) root.focus({ preventScroll: true });
    });
    if (root) keepInside.observe(root, { childList: true, subtree: true, attributes: true, attributeFilter: ["disabled", "hidden", "inert", "style", "class", "open"] });
    return () => {
      keepInside.disconnect();
      document.removeEventListener("keydown", onKey);
      openSheets.splice(openSheets.indexOf(self), 1);
      giveFocusBack(opener);
    };
  }, [open, sheet, start]);

  return (event) => {
    const root = sheet.current;
    // A sheet drawn from inside this one passes its keys up through React: they are its own.
    if (event.key !== "Tab" || !root || !onTop(token.current) || event.defaultPrevented) return;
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
