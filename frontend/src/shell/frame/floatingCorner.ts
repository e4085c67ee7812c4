import { useEffect, type RefObject } from "react";

// Marks a control, or a group of them, the floating corner (the Pellion head, the voice orb) never
// covers. The page ends above the corner's band; what can still meet it is drawn over the whole
// window (a graph in fullscreen), and its buttons have no other place to be reached from.
export const keepClearAttribute = "data-floating-clear";

const fieldSelector = "input:not([type=hidden]), select, textarea, button";
const gap = 8;

interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

const overlaps = (a: Box, b: Box) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

function shown(element: Element): boolean {
  const box = element.getBoundingClientRect();
  return box.width > 0 && box.height > 0 && element.checkVisibility({ checkVisibilityCSS: true });
}

// The part of an element on screen: what scrolls it clips the rest away.
function visibleBox(element: HTMLElement): Box {
  const box = element.getBoundingClientRect();
  let visible: Box = { left: Math.max(box.left, 0), top: Math.max(box.top, 0), right: Math.min(box.right, innerWidth), bottom: Math.min(box.bottom, innerHeight) };
  if (getComputedStyle(element).position === "fixed") return visible;
  for (let parent = element.parentElement; parent && parent !== document.body; parent = parent.parentElement) {
    const style = getComputedStyle(parent);
    if (style.overflowX !== "visible" || style.overflowY !== "visible") {
      const outer = parent.getBoundingClientRect();
      const left = outer.left + parent.clientLeft;
      const top = outer.top + parent.clientTop;
      visible = { left: Math.max(visible.left, left), top: Math.max(visible.top, top), right: Math.min(visible.right, left + parent.clientWidth), bottom: Math.min(visible.bottom, top + parent.clientHeight) };
    }
    if (style.position === "fixed") break;
  }
  return visible;
}

// The parts of the corner that are drawn: its own box spans the room between them too.
function cornerParts(corner: HTMLElement): Box[] {
  return Array.from(corner.children, (part) => part.getBoundingClientRect()).filter((box) => box.width > 0 && box.height > 0);
}

// The field being typed into in a form of the page, or the form's button the focus is on (a
// password's "Show password", its Save), and the control after it.
function focusedFieldAndNext(corner: HTMLElement): HTMLElement[] {
  const field = document.activeElement;
  if (!(field instanceof HTMLElement) || corner.contains(field) || !field.matches(fieldSelector)) return [];
  // A button pressed with the pointer is left where it is: scrolled between the press and the
  // release, the release lands elsewhere and the click is lost.
  if (field instanceof HTMLButtonElement && !field.matches(":focus-visible")) return [];
  const form = field.closest("form");
  // A button outside a form is a row's action, which the page scrolls like any other.
  if (!form) return field instanceof HTMLButtonElement ? [] : [field];
  const controls = Array.from(form.querySelectorAll<HTMLElement>(fieldSelector)).filter((control) => !control.matches(":disabled") && shown(control));
  const next = controls[controls.indexOf(field) + 1];
  return next ? [field, next] : [field];
}

function scrollerOf(element: HTMLElement): HTMLElement | null {
  for (let parent = element.parentElement; parent; parent = parent.parentElement) {
    const overflow = getComputedStyle(parent).overflowY;
    if ((overflow === "auto" || overflow === "scroll") && parent.scrollHeight > parent.clientHeight) return parent;
  }
  return null;
}

// Scrolls the field and the control after it up clear of the corner and into the page's sight,
// as far as the page can scroll and never past the field's own top.
function liftClear(fields: HTMLElement[], parts: Box[]) {
  if (fields.length === 0) return;
  const boxes = fields.map((field) => field.getBoundingClientRect());
  const scroller = scrollerOf(fields[0]);
  if (!scroller) return;
  // The corner docks beside the page, so what hides the next control is most often the page's own
  // lower edge: that counts as the corner's top does.
  const pageBottom = scroller.getBoundingClientRect().bottom;
  const limitOf = (box: DOMRect) => Math.min(box.bottom > pageBottom ? pageBottom : Number.POSITIVE_INFINITY, ...parts.filter((part) => overlaps(box, part)).map((part) => part.top));
  const covered = boxes.filter((box) => Number.isFinite(limitOf(box)));
  if (covered.length === 0) return;
  const cornerTop = Math.min(...covered.map(limitOf));
  const wanted = Math.max(...covered.map((box) => box.bottom)) - cornerTop + gap;
  const room = boxes[0].top - scroller.getBoundingClientRect().top - gap;
  const by = Math.min(wanted, room, scroller.scrollHeight - scroller.clientHeight - scroller.scrollTop);
  if (by > 0) scroller.scrollTop += by;
}

// Steps the corner aside (its data-floating-yield attribute) while a keep-clear control or the
// field being typed into (or the next one) lies under it where the page could not scroll it
// clear; a focused field is first scrolled clear where the page can scroll. Set on the element
// in the frame it is found, so nothing waits for a render. `enabled` false keeps it in place
// (a corner panel the user opened).
export function useFloatingCornerClearance(corner: RefObject<HTMLElement | null>, enabled = true): void {
  useEffect(() => {
    const root = corner.current;
    if (!root) return;
    if (!enabled) {
      root.removeAttribute("data-floating-yield");
      return;
    }
    let frame = 0;
    let focusMoved = false;
    const check = () => {
      frame = 0;
      const parts = cornerParts(root);
      const fields = focusedFieldAndNext(root);
      if (focusMoved) liftClear(fields, parts);
      focusMoved = false;
      const keepClear = Array.from(document.querySelectorAll<HTMLElement>(`[${keepClearAttribute}]`)).flatMap((group) =>
        group.matches(fieldSelector) ? [group] : Array.from(group.querySelectorAll<HTMLElement>(fieldSelector)),
      );
      const covered = [...keepClear, ...fields].some((control) => {
        const seen = visibleBox(control);
        return shown(control) && seen.right > seen.left && seen.bottom > seen.top && parts.some((part) => overlaps(seen, part));
      });
      // A corner in use (its model menu) stays where the user is working in it.
      root.toggleAttribute("data-floating-yield", covered && !root.contains(document.activeElement));
    };
    const schedule = () => {
      if (!frame) frame = requestAnimationFrame(check);
    };
    const onFocus = () => {
      focusMoved = true;
      schedule();
    };
    // Parts added to the page (a graph loaded once scrolled to) are checked as they come; text
    // changing within them is not.
    const mutations = new MutationObserver(schedule);
    mutations.observe(document.body, { childList: true, subtree: true });
    document.addEventListener("scroll", schedule, true);
    document.addEventListener("focusin", onFocus);
    document.addEventListener("focusout", schedule);
    window.addEventListener("resize", schedule);
    schedule();
    return () => {
      if (frame) cancelAnimationFrame(frame);
      mutations.disconnect();
      document.removeEventListener("scroll", schedule, true);
      document.removeEventListener("focusin", onFocus);
      document.removeEventListener("focusout", schedule);
      window.removeEventListener("resize", schedule);
      root.removeAttribute("data-floating-yield");
    };
  }, [corner, enabled]);
}
