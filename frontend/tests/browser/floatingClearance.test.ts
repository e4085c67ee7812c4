import { describe, expect, it } from "vitest";
import { pageTitle } from "../../src/shell/frame/navigation";
import { openPage, pageSettled, screenshotPath } from "./harness";
import { coveredAtRest, fillThrough, sweep } from "./floatingSweep";
import { fourSizes, previewWorkspace, railKeys } from "./floatingScreens";
import { staticPageSuite } from "./suite";

const suite = staticPageSuite();

describe("the floating head and the voice orb", () => {
  it.each(fourSizes)("never cover the field being typed into nor the next one in an opened form, at $width x $height", async (size) => {
    const { context, page, errors } = await openPage(suite.browser, suite.server.origin, { viewport: size, storage: { orvel_os_mock_state: previewWorkspace, orvel_last_view: "Home" } });
    await page.goto("/");
    const faults: string[] = [];
    for (const [key, name] of [["Agents", "Attach runtime capability"], ["Stack", "Add machine"]] as const) {
      await page.locator(`[data-nav-key="${key}"]`).click();
      const form = page.getByRole("form", { name });
      await form.waitFor();
      await pageSettled(page);
      for (const fault of await fillThrough(page, form)) faults.push(`${name}: ${fault}`);
      await page.screenshot({ path: screenshotPath(`floating-form-${size.width}-${key.toLowerCase()}.jpg`) });
    }
    expect(faults).toEqual([]);
    expect(errors).toEqual([]);
    await context.close();
  });

  it.each(fourSizes)("never cover the buttons drawn over the memory graph at any scroll position, at $width x $height", async (size) => {
    const { context, page, errors } = await openPage(suite.browser, suite.server.origin, { viewport: size, storage: { orvel_os_mock_state: previewWorkspace, orvel_last_view: "Memory" } });
    await page.goto("/");
    const controls = page.getByRole("group", { name: "Graph controls" });
    await controls.waitFor();
    await pageSettled(page);
    const found = await sweep(page);
    const canvasButtons = ["Zoom in", "Zoom out", "Reset graph camera", "Enter fullscreen"];
    expect(canvasButtons.filter((label) => !found.reached.includes(label))).toEqual([]);
    expect(found.everCovered.filter((offender) => canvasButtons.includes(offender.label))).toEqual([]);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("lift nothing the pointer presses: a form's button pressed with the next control under the corner takes its click", async () => {
    const { context, page, errors } = await openPage(suite.browser, suite.server.origin, { viewport: { width: 1280, height: 800 }, storage: { orvel_os_mock_state: previewWorkspace, orvel_last_view: "Stack" } });
    await page.goto("/");
    const form = page.getByRole("form", { name: "Add machine" });
    await form.waitFor();
    await pageSettled(page);
    // The page scrolled so "Show password" lies clear of the corner and the control after it
    // under it: what a focused button lifts clear.
    const placed = await page.evaluate(async () => {
      const frames = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
      const scroller = document.querySelector<HTMLElement>(".workspace-scroller")!;
      const corner = document.querySelector(".pellion-presence-head, .voice-corner")!;
      const controls = Array.from(document.querySelectorAll<HTMLElement>('form[aria-label="Add machine"] :is(input:not([type=hidden]), select, textarea, button)'));
      const button = controls.find((control) => control.getAttribute("aria-label") === "Show password")!;
      const next = controls[controls.indexOf(button) + 1];
      const overlaps = (a: DOMRect, b: DOMRect) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
      // Under the corner, or below the page's lower edge beside it: either hides the control.
      const under = (element: HTMLElement) =>
        element.getBoundingClientRect().bottom > scroller.getBoundingClientRect().bottom ||
        Array.from(corner.children, (part) => part.getBoundingClientRect()).some((part) => part.width > 0 && overlaps(element.getBoundingClientRect(), part));
      for (let top = 0; top <= scroller.scrollHeight - scroller.clientHeight; top += 4) {
        scroller.scrollTop = top;
        await frames();
        if (under(next) && !under(button) && button.getBoundingClientRect().bottom < innerHeight) return scroller.scrollTop;
      }
      return null;
    });
    expect(placed, "no scroll leaves the button clear and the next control under the corner").not.toBeNull();
    const scrolled = () => page.locator(".workspace-scroller").evaluate((element) => element.scrollTop);
    const box = (await form.getByRole("button", { name: "Show password" }).boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    expect(await scrolled()).toBe(placed);
    await page.mouse.up();
    await form.getByRole("button", { name: "Hide password" }).waitFor({ timeout: 2000 });
    expect(errors).toEqual([]);
    await context.close();
  });

  // The keys scroll smoothly, and the rail is clicked while that scroll is still under way: the
  // new view opens at its top and stays there once the scroll would have run out.
  it("leave the page scrolling from the keys and back at its top on every view change", async () => {
    const { context, page } = await openPage(suite.browser, suite.server.origin, { viewport: { width: 1024, height: 700 }, storage: { orvel_os_mock_state: previewWorkspace, orvel_last_view: "Stack" } });
    await page.goto("/");
    await page.getByRole("form", { name: "Add machine" }).waitFor();
    const scroller = page.locator(".workspace-scroller");
    // Where the page comes to rest: still for ten frames.
    const settle = async () =>
      scroller.evaluate(async (element) => {
        const frame = () => new Promise((done) => requestAnimationFrame(done));
        for (let top = -1, still = 0; still < 10; still = element.scrollTop === top ? still + 1 : 0) {
          top = element.scrollTop;
          await frame();
        }
        return element.scrollTop;
      });
    // How far one PageDown takes the page, from its top.
    await page.keyboard.press("PageDown");
    await expect.poll(() => scroller.evaluate((element) => element.scrollTop)).toBeGreaterThan(200);
    const pageDown = await settle();
    await scroller.evaluate((element) => (element.scrollTop = 0));
    // Pressed again, with Settings clicked on the first step of the scroll the page shows, if that
    // step is not yet half way: one further on may be the scroll's end, which leaves nothing in
    // flight to switch in the middle of. Such a try is let run out and made again.
    let clickedAt: number | null = null;
    for (let attempt = 0; attempt < 5 && clickedAt === null; attempt++) {
      await scroller.evaluate((element, pageDown) => {
        (window as any).clickedAt = new Promise<number | null>((done) => {
          const step = () => {
            if (element.scrollTop <= 0) return;
            element.removeEventListener("scroll", step);
            if (element.scrollTop >= pageDown / 2) return done(null);
            const at = element.scrollTop;
            document.querySelector<HTMLElement>('[data-nav-key="Settings"]')!.click();
            done(at);
          };
          element.addEventListener("scroll", step);
        });
      }, pageDown);
      await page.keyboard.press("PageDown");
      clickedAt = await page.evaluate(() => (window as any).clickedAt as Promise<number | null>);
      if (clickedAt === null) {
        await settle();
        await scroller.evaluate((element) => (element.scrollTop = 0));
      }
    }
    expect(clickedAt, "the rail was clicked while the key scroll was under way").not.toBeNull();
    await page.locator(".topbar h1", { hasText: "Settings" }).waitFor();
    // Every position the page takes from here until it has kept still for ten frames.
    const seen = await scroller.evaluate(async (element) => {
      const frame = () => new Promise((done) => requestAnimationFrame(done));
      const tops = [element.scrollTop];
      for (let still = 0; still < 10; still = element.scrollTop === tops.at(-1) ? still + 1 : (tops.push(element.scrollTop), 0)) await frame();
      return tops;
    });
    expect(seen).toEqual([0]);
    await context.close();
  });

  // Every screen opens with the corner in its place and nothing of the screen under it: what the
  // user meets before any scroll never waits for a scroll, or for the corner to step aside, to be
  // pressed. Coding shows no corner.
  it.each(fourSizes)("show the corner on every rail screen before any scroll with no control under it, at $width x $height", async (size) => {
    const { context, page, shell, errors } = await openPage(suite.browser, suite.server.origin, { viewport: size, storage: { orvel_os_mock_state: previewWorkspace, orvel_last_view: "Home" } });
    await page.goto("/?messages-visual-fixture=1");
    const faults: string[] = [];
    for (const key of railKeys.filter((key) => key !== "Coding")) {
      await page.locator(`[data-nav-key="${key}"]`).click();
      await page.locator(".topbar h1", { hasText: pageTitle(key).title }).waitFor();
      if (key === "Messages") await page.locator('.conversation-row[data-conversation-id="conversation.fixture.atlas"]').click();
      await pageSettled(page, shell);
      const where = `${size.width}x${size.height} ${pageTitle(key).title}`;
      const rest = await coveredAtRest(page);
      if (!rest.shown) faults.push(`${where}: the corner does not show`);
      for (const label of rest.covered) faults.push(`${where}: "${label}"`);
      await page.screenshot({ path: screenshotPath(`floating-clearance-rest-${size.width}-${key.toLowerCase()}.jpg`) });
      // Scrolled, the corner stays where it is.
      const scrolls = await page.locator(".workspace-scroller").evaluate((scroller) => {
        scroller.scrollTop = 200;
        return scroller.scrollTop > 0;
      });
      if (scrolls && !(await coveredAtRest(page)).shown) faults.push(`${where}: the corner does not show once scrolled`);
      await page.locator(".workspace-scroller").evaluate((scroller) => (scroller.scrollTop = 0));
    }
    expect(faults).toEqual([]);
    expect(errors).toEqual([]);
    await context.close();
  });

  // The desktop window on an 800 x 600 screen is 790 x 544 inside its frame.
  it.each([{ width: 800, height: 600 }, { width: 790, height: 544 }])(
    "leave Pellion's Send and Memory's Save Quarn.md in the pointer's reach before any scroll, at $width x $height",
    async (size) => {
      const { context, page, errors } = await openPage(suite.browser, suite.server.origin, { viewport: size, storage: { orvel_os_mock_state: previewWorkspace, orvel_last_view: "Home" } });
      await page.goto("/");
      const faults: string[] = [];
      for (const [key, name] of [["Pellion", "Send message"], ["Memory", "Save Quarn.md"]] as const) {
        await page.locator(`[data-nav-key="${key}"]`).click();
        const control = page.getByRole("button", { name, exact: true });
        await control.waitFor();
        await pageSettled(page);
        const reached = await control.evaluate(async (button) => {
          await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
          const box = button.getBoundingClientRect();
          const at = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
          return at === button || button.contains(at) ? "" : `covered by ${at ? `${at.tagName.toLowerCase()}.${String(at.getAttribute("class") ?? "")}` : "nothing"}`;
        });
        if (reached) faults.push(`${key}: "${name}" ${reached}`);
        await page.screenshot({ path: screenshotPath(`floating-clearance-rest-${size.width}-${key.toLowerCase()}.jpg`) });
      }
      expect(faults).toEqual([]);
      expect(errors).toEqual([]);
      await context.close();
    },
  );
});
