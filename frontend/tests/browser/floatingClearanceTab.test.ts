import { describe, expect, it } from "vitest";
import { pageTitle } from "../../src/shell/frame/navigation";
import { openPage, pageSettled } from "./harness";
import { sizes, previewWorkspace, railKeys } from "./floatingScreens";
import { staticPageSuite } from "./suite";

// Every control the Tab key moves to, on every rail screen, clear of the corner.

const suite = staticPageSuite();

describe("the floating head and the voice orb", () => {
  it.each(sizes)("leave every control the Tab key moves to clear of the corner on every rail screen, at $width x $height", async (size) => {
    const { context, page, shell, errors } = await openPage(suite.browser, suite.server.origin, { viewport: size, storage: { orvel_os_mock_state: previewWorkspace, orvel_last_view: "Home" } });
    await page.goto("/?messages-visual-fixture=1");
    const covered: string[] = [];
    for (const key of railKeys) {
      await page.locator(`[data-nav-key="${key}"]`).click();
      await page.locator(".topbar h1", { hasText: pageTitle(key).title }).waitFor();
      await pageSettled(page, shell);
      // From the rail's button through the screen's controls, until the focus leaves the page or
      // comes back to the rail.
      let leftRail = false;
      for (let step = 0; step < 150; step++) {
        await page.keyboard.press("Tab");
        const found = await page.evaluate(async () => {
          await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
          const control = document.activeElement as HTMLElement | null;
          if (!control || control === document.body) return { where: "out", label: "" };
          if (control.closest('.rail')) return { where: "rail", label: "" };
          const corner = document.querySelector<HTMLElement>(".pellion-presence-head, .voice-corner");
          if (!corner || corner.contains(control)) return { where: "corner", label: "" };
          const box = control.getBoundingClientRect();
          const overlaps = (a: DOMRect, b: DOMRect) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
          const under = corner.checkVisibility({ checkVisibilityCSS: true }) && Array.from(corner.children, (part) => part.getBoundingClientRect()).some((part) => part.width > 0 && part.height > 0 && overlaps(box, part));
          return { where: "screen", label: under ? (control.getAttribute("aria-label") || control.textContent || control.tagName).trim().slice(0, 40) : "" };
        });
        if (found.label) covered.push(`${size.width}x${size.height} ${pageTitle(key).title}: "${found.label}"`);
        if (found.where === "out" || (found.where === "rail" && leftRail)) break;
        if (found.where !== "rail") leftRail = true;
      }
    }
    expect(covered).toEqual([]);
    expect(errors).toEqual([]);
    await context.close();
  });
});
