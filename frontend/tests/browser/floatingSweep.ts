import type { Locator, Page } from "playwright-core";

export interface Sweep {
  offenders: { scroller: string; scroll: number; label: string; under: string }[];
  // Every stop at which a control on screen was covered, whether or not another stop found it clear.
  everCovered: { scroller: string; scroll: number; label: string; under: string }[];
  reached: string[];
}

// Scrolls the page, and each scrolling panel of the screen, from top to bottom in steps about the
// height of the floating head, so every control passes through its rows; at each stop it hit-tests
// every button, input, select, text area and status badge on screen at its centre and, for a wide
// one, near both ends. A control may pass under the floating head on the way, but at some stop what the pointer
// lands on at all its points must be the control itself or something inside it.
export async function sweep(page: Page): Promise<Sweep> {
  return page.evaluate(async () => {
    const frame = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    const describe = (element: Element | null): string => {
      if (!element) return "nothing";
      const region = element.closest("[aria-label]");
      const classes = typeof element.className === "string" && element.className.trim() ? `.${element.className.trim().split(/\s+/).join(".")}` : "";
      return `${element.tagName.toLowerCase()}${classes}${region ? ` in "${region.getAttribute("aria-label")}"` : ""}`;
    };
    const labelOf = (control: HTMLElement): string => {
      const own = control.getAttribute("aria-label") || control.getAttribute("title") || (control as HTMLInputElement).placeholder;
      if (own) return own;
      if (control instanceof HTMLButtonElement || !control.matches("input, select, textarea")) return control.innerText.trim().replace(/\s+/g, " ").slice(0, 60) || control.tagName.toLowerCase();
      const label = (control as HTMLInputElement).labels?.[0];
      if (label) return label.innerText.trim().split("\n")[0].slice(0, 60);
      return control.tagName.toLowerCase();
    };
    // A point outside a clipping ancestor's scrollport is not on screen; a fixed element escapes
    // the clipping of everything above it.
    const clippedAt = (control: HTMLElement, x: number, y: number): boolean => {
      if (getComputedStyle(control).position === "fixed") return false;
      for (let parent = control.parentElement; parent && parent !== document.body; parent = parent.parentElement) {
        const style = getComputedStyle(parent);
        if (style.position === "fixed") return false;
        if (style.overflowX === "visible" && style.overflowY === "visible") continue;
        const box = parent.getBoundingClientRect();
        const left = box.left + parent.clientLeft;
        const top = box.top + parent.clientTop;
        if (x < left || x >= left + parent.clientWidth || y < top || y >= top + parent.clientHeight) return true;
      }
      return false;
    };
    const reaches = (control: HTMLElement, hit: Element | null): boolean => {
      if (!hit) return false;
      if (hit === control || control.contains(hit)) return true;
      // A control drawn by its own label (a styled switch or check box) answers through it.
      const labels = (control as HTMLInputElement).labels;
      return Boolean(labels && Array.from(labels).some((label) => label.contains(hit)));
    };
    const scrollers = (): HTMLElement[] => {
      const inner = Array.from(document.querySelectorAll<HTMLElement>(".app-shell > :not(.rail), .app-shell > :not(.rail) *")).filter(
        (element) => element.scrollHeight > element.clientHeight + 1 && element.clientHeight >= 40 && ["auto", "scroll"].includes(getComputedStyle(element).overflowY) && element.checkVisibility(),
      );
      return [document.scrollingElement as HTMLElement, ...inner];
    };
    const result: Sweep = { offenders: [], everCovered: [], reached: [] };
    const reached = new Set<string>();
    // Each control seen covered, with where it was first seen so, and each control seen clear.
    const covered = new Map<HTMLElement, Sweep["offenders"][number]>();
    const clear = new Set<HTMLElement>();
    const check = (scroller: string, scroll: number) => {
      for (const control of document.querySelectorAll<HTMLElement>("button, input, select, textarea, .status-badge")) {
        if (control instanceof HTMLInputElement && control.type === "hidden") continue;
        if (!control.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) continue;
        const box = control.getBoundingClientRect();
        if (box.width < 2 || box.height < 2) continue;
        const y = box.top + box.height / 2;
        const inset = Math.min(box.height / 2, 16);
        const points = [box.left + box.width / 2, ...(box.width > 4 * inset ? [box.left + inset, box.right - inset] : [])];
        let onScreen = false;
        let under: Element | null | undefined;
        for (const x of points) {
          if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight || clippedAt(control, x, y)) continue;
          onScreen = true;
          reached.add(labelOf(control));
          const hit = document.elementFromPoint(x, y);
          if (reaches(control, hit)) continue;
          under = hit;
          break;
        }
        if (!onScreen) continue;
        if (under === undefined) clear.add(control);
        else {
          const offender = { scroller, scroll, label: labelOf(control), under: describe(under) };
          result.everCovered.push(offender);
          if (!covered.has(control)) covered.set(control, offender);
        }
      }
    };
    for (const [index, scroller] of scrollers().entries()) {
      const name = index === 0 ? "window" : scroller.classList.contains("workspace-scroller") ? "page" : describe(scroller);
      const step = Math.max(120, Math.round((index === 0 ? innerHeight : scroller.clientHeight) / 6));
      const end = () => scroller.scrollHeight - scroller.clientHeight;
      for (let top = 0; ; top = Math.min(top + step, end())) {
        scroller.scrollTop = top;
        await frame();
        check(name, Math.round(scroller.scrollTop));
        if (top >= end()) break;
      }
      scroller.scrollTop = 0;
      await frame();
    }
    result.offenders = [...covered].filter(([control]) => !clear.has(control)).map(([, offender]) => offender);
    result.reached = [...reached];
    return result;
  });
}

// Walks a form from its first field with the Tab key as a user filling it does; at each control
// the focus lands on (a field, or a button such as a password's "Show password" or the form's
// own) it hit-tests that control and the one after it at fifteen points over each (five across,
// three down), which must all be on screen and clear.
// Then it walks back with Shift+Tab from the last field, as a user going back to mend one does.
export async function fillThrough(page: Page, form: Locator): Promise<string[]> {
  const faults: string[] = [];
  for (const key of ["Tab", "Shift+Tab"]) {
    await form.locator("input, select, textarea").nth(key === "Tab" ? 0 : -1).focus();
    faults.push(...(await walkFields(page, form, key)).map((fault) => `${key}: ${fault}`));
  }
  return faults;
}

async function walkFields(page: Page, form: Locator, key: string): Promise<string[]> {
  const faults: string[] = [];
  for (let step = 0; step < 24; step += 1) {
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(done)))));
    const seen = await form.evaluate((root) => {
      const field = document.activeElement as HTMLElement | null;
      if (!field || !root.contains(field)) return null;
      const controls = Array.from(root.querySelectorAll<HTMLElement>("input:not([type=hidden]), select, textarea, button")).filter((control) => !control.matches(":disabled") && control.checkVisibility());
      if (!controls.includes(field)) return { label: "", faults: [] as string[] };
      const at = controls.indexOf(field);
      const next = controls[at + 1];
      const name = (control: HTMLElement) => control.getAttribute("aria-label") || (control as HTMLInputElement).labels?.[0]?.innerText.split("\n")[0] || control.innerText.trim() || control.tagName.toLowerCase();
      const faults: string[] = [];
      for (const control of next ? [field, next] : [field]) {
        const box = control.getBoundingClientRect();
        // Clear of a rounded corner; a point that falls through to what holds the control is no cover.
        const inset = Math.min(box.height / 2, box.width / 4);
        const xs = [0, 1, 2, 3, 4].map((step) => box.left + inset + ((box.width - 2 * inset) * step) / 4);
        const ys = [1, 2, 3].map((step) => box.top + (box.height * step) / 4);
        const missed = xs.flatMap((x) => ys.map((y) => ({ x, y, hit: document.elementFromPoint(x, y) }))).filter(
          ({ y, hit }) => y < 0 || y >= innerHeight || !hit || !(hit.contains(control) || control.contains(hit) || Array.from((control as HTMLInputElement).labels ?? []).some((label) => label.contains(hit))),
        );
        if (missed.length) {
          const hit = missed[0].hit;
          const role = control === field ? (control.matches("button") ? " (focused)" : " (typed into)") : " (next)";
          faults.push(`"${name(control)}"${role} is covered at ${missed.length} of 15 points, by ${hit ? `${hit.tagName.toLowerCase()}.${hit.getAttribute("class") ?? ""}` : "nothing on screen"}`);
        }
      }
      return { label: name(field), faults };
    });
    if (!seen) break;
    faults.push(...seen.faults.map((fault) => `at "${seen.label}": ${fault}`));
    await page.keyboard.press(key);
  }
  return faults;
}

export interface AtRest {
  // Whether the corner shows at all: stepping aside from what lies under it is no placement.
  shown: boolean;
  covered: string[];
}

// What the screen shows as it opens, every scroller at its top: each button, input, select, text
// area and link on screen, over the part of it that is not clipped away by what scrolls it, must
// be clear of every part the floating corner draws.
export async function coveredAtRest(page: Page): Promise<AtRest> {
  return page.evaluate(async () => {
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    const corner = document.querySelector<HTMLElement>(".pellion-presence-head, .voice-corner");
    if (!corner || !corner.checkVisibility({ checkVisibilityCSS: true })) return { shown: false, covered: [] };
    const parts = Array.from(corner.children, (part) => part.getBoundingClientRect()).filter((box) => box.width > 0 && box.height > 0);
    type Box = { left: number; top: number; right: number; bottom: number };
    const cut = (a: Box, b: Box): Box => ({ left: Math.max(a.left, b.left), top: Math.max(a.top, b.top), right: Math.min(a.right, b.right), bottom: Math.min(a.bottom, b.bottom) });
    const empty = (box: Box) => box.right - box.left < 1 || box.bottom - box.top < 1;
    const shownPart = (control: HTMLElement): Box => {
      let box: Box = cut(control.getBoundingClientRect(), { left: 0, top: 0, right: innerWidth, bottom: innerHeight });
      if (getComputedStyle(control).position === "fixed") return box;
      for (let parent = control.parentElement; parent && parent !== document.body; parent = parent.parentElement) {
        const style = getComputedStyle(parent);
        if (style.overflowX !== "visible" || style.overflowY !== "visible") {
          const outer = parent.getBoundingClientRect();
          const left = outer.left + parent.clientLeft;
          const top = outer.top + parent.clientTop;
          box = cut(box, { left, top, right: left + parent.clientWidth, bottom: top + parent.clientHeight });
        }
        if (style.position === "fixed") break;
      }
      return box;
    };
    const covered = Array.from(document.querySelectorAll<HTMLElement>("button, input:not([type=hidden]), select, textarea, a[href], [role=button]"))
      .filter((control) => !corner.contains(control) && control.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true }))
      .filter((control) => {
        const box = shownPart(control);
        return !empty(box) && parts.some((part) => !empty(cut(box, part)));
      })
      .map((control) => (control.getAttribute("aria-label") || control.getAttribute("placeholder") || control.innerText || control.tagName).trim().replace(/\s+/g, " ").slice(0, 40));
    return { shown: true, covered };
  });
}
