import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { navigationGroups, pageTitle, type NavigationKey } from "../../src/shell/frame/navigation";
import { openPage, pageSettled, screenshotPath, signedInShellAnswer, type IpcAnswer, type PageOptions } from "./harness";
import { coveredAtRest, fillThrough, sweep } from "./floatingSweep";
import { staticPageSuite } from "./suite";

const suite = staticPageSuite();

const sizes = [
  { width: 1440, height: 900 },
  { width: 1280, height: 800 },
  { width: 1024, height: 700 },
];

// A preview workspace with enough on every screen to scroll: a verified provider, machines,
// projects and a page of receipts. The preview reports no runtimes to the Pellion head, so it
// shows its availability message too, the widest it gets.
const receipts = Array.from({ length: 8 }, (_, index) => ({
  id: `receipt-${index + 1}`,
  action: index % 2 ? "Machine Status Check" : "Verify Provider",
  result: index % 2 ? "online" : "verified",
  timestamp: `2026-12-16T${String(10 + index).padStart(2, "0")}:00:00Z`,
  target: index % 2 ? "Studio workstation" : "provider",
  proof: index % 2 ? "hostname=studio\nos=Debian GNU/Linux 12" : "account_ref=account.1",
}));

const previewWorkspace = JSON.stringify({
  account: { signedIn: true, accountId: 1, status: "active", email: "preview@example.org", displayName: "Preview Operator", authorityRevision: 1 },
  provider: { configured: true, provider: "OpenAI", method: "api_key", credentialRef: "provider:openai", status: "verified", assistantAvailable: true },
  machines: [
    { id: "machine-studio", name: "Studio workstation", status: "configured", role: "Build host", os: "Ubuntu Server", sshHost: "ada@studio", tags: ["ci"] },
    { id: "machine-laptop", name: "Laptop", status: "local", role: "Desk", os: "Windows 11", tags: [] },
  ],
  projects: [
    { id: "project-1", name: "ORVEL OS desktop", status: "active", updatedAt: "2026-12-15T17:30:00Z" },
    { id: "project-2", name: "Ombrel companion", status: "active", updatedAt: "2026-12-14T10:00:00Z" },
  ],
  receipts,
});

// Controls that have sat under the head or the orb: the sweep must have reached each of them.
const named: Partial<Record<NavigationKey, string[]>> = {
  Stack: ["Connection", "user@hostname", "Admin Password", "Show password"],
  Memory: ["Add fact", "Zoom in", "Zoom out", "Reset graph camera", "Enter fullscreen"],
  Receipts: ["Open in drawer"],
  Sync: ["View details"],
  Settings: ["Refresh workspace"],
  Pellion: ["Message Pellion", "Send message"],
  Messages: ["Copy", "Message", "Send"],
};

async function sweepScreens(options: PageOptions & { path: string; keys: NavigationKey[]; shots: string; sizes: typeof sizes }) {
  const offenders: string[] = [];
  const unreached: string[] = [];
  for (const size of options.sizes) {
    const { context, page, shell, errors } = await openPage(suite.browser, suite.server.origin, { ...options, viewport: size });
    await page.goto(options.path);
    await page.getByRole("navigation", { name: "Primary navigation" }).waitFor();
    for (const key of options.keys) {
      await page.locator(`[data-nav-key="${key}"]`).click();
      await page.locator(".topbar h1", { hasText: pageTitle(key).title }).waitFor();
      if (key === "Messages") await page.locator('.conversation-row[data-conversation-id="conversation.fixture.atlas"]').click();
      // The screen is swept once it has settled, and again while a sweep leaves it otherwise than
      // it found it: a part that loads once scrolled into view (the memory nebula) moves what is
      // around it. The controls named for the screen come with its parts loaded when the page is
      // idle: sweep again until they are all reached, or report those that never were.
      let layout = await pageSettled(page, shell);
      let found = await sweep(page);
      let unchanged = false;
      const missing = () => (named[key] ?? []).filter((label) => !found.reached.includes(label));
      const where = `${size.width}x${size.height} ${pageTitle(key).title}`;
      try {
        await expect
          .poll(async () => {
            const after = await pageSettled(page, shell);
            unchanged = after === layout;
            if (unchanged && missing().length === 0) return true;
            layout = after;
            found = await sweep(page);
            return false;
          })
          .toBe(true);
      } catch (error) {
        // Controls never reached are reported below with the screen and size.
        if (!unchanged) throw new Error(`${where}: the screen never stayed as a sweep found it: ${error}`);
      }
      for (const offender of found.offenders) offenders.push(`${where} (${offender.scroller} scrolled to ${offender.scroll}): "${offender.label}" is under ${offender.under}`);
      for (const label of named[key] ?? []) if (!found.reached.includes(label)) unreached.push(`${where}: "${label}"`);
      await page.screenshot({ path: screenshotPath(`${options.shots}-${size.width}-${key.toLowerCase()}.png`) });
    }
    expect(errors).toEqual([]);
    await context.close();
  }
  expect(offenders).toEqual([]);
  return unreached;
}

const railKeys = navigationGroups.flatMap((group) => group.items.map((item) => item.key));

// The shell's answers for the Pellion screen, with runtimes whose choice fills the head's picker.
function pellionCore(command: string): IpcAnswer {
  const shell = signedInShellAnswer(command);
  if (shell) return shell;
  switch (command) {
    case "list_quarn_models":
      return { value: [{ modelId: "o9-mini", label: "O9 Mini Extended Reasoning", source: "network", isDefault: true, executionReady: true }] };
    case "pellion_native_runtime_options":
      return { value: [{ id: "claude-code", label: "Claude Code", ready: true, availableModelIds: [] }, { id: "provider", label: "OpenAI", ready: true, availableModelIds: [] }] };
    case "pellion_usage":
      return { value: [{ runtime: "claude-code", remainingPercent: 61, windowLabel: "Weekly" }] };
    case "plans_list":
      return { value: [] };
    default:
      return { error: `unknown command ${command}` };
  }
}

const fourSizes = [{ width: 1920, height: 1080 }, ...sizes, { width: 800, height: 600 }];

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
      await page.screenshot({ path: screenshotPath(`floating-form-${size.width}-${key.toLowerCase()}.png`) });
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

  it.each(sizes)("leave every control of every rail screen reachable at some scroll position, at $width x $height", async (size) => {
    const unreached = await sweepScreens({
      sizes: [size],
      path: "/?messages-visual-fixture=1",
      keys: railKeys,
      shots: "floating-clearance",
      storage: { orvel_os_mock_state: previewWorkspace, orvel_last_view: "Home" },
    });
    expect(unreached).toEqual([]);
  });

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
      const under = (element: HTMLElement) => Array.from(corner.children, (part) => part.getBoundingClientRect()).some((part) => part.width > 0 && overlaps(element.getBoundingClientRect(), part));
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

  it("leave the page scrolling from the keys and back at its top on every view change", async () => {
    const { context, page } = await openPage(suite.browser, suite.server.origin, { viewport: { width: 1024, height: 700 }, storage: { orvel_os_mock_state: previewWorkspace, orvel_last_view: "Stack" } });
    await page.goto("/");
    await page.getByRole("form", { name: "Add machine" }).waitFor();
    const scrolled = () => page.locator(".workspace-scroller").evaluate((element) => element.scrollTop);
    await page.keyboard.press("PageDown");
    await expect.poll(scrolled).toBeGreaterThan(200);
    await page.locator('[data-nav-key="Settings"]').click();
    await page.locator(".topbar h1", { hasText: "Settings" }).waitFor();
    await expect(scrolled()).resolves.toBe(0);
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
      await page.screenshot({ path: screenshotPath(`floating-clearance-rest-${size.width}-${key.toLowerCase()}.png`) });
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
        await page.screenshot({ path: screenshotPath(`floating-clearance-rest-${size.width}-${key.toLowerCase()}.png`) });
      }
      expect(faults).toEqual([]);
      expect(errors).toEqual([]);
      await context.close();
    },
  );

  it("cover nothing of Pellion's composer with a long model choice in the head", async () => {
    const unreached = await sweepScreens({
      sizes,
      path: "/",
      keys: ["Pellion"],
      shots: "floating-clearance-picker",
      ipc: pellionCore,
      storage: {
        orvel_last_view: "Home",
        "orvel.pellion.execution.v1:account.12": JSON.stringify({ runtimeId: "provider", runtimeLabel: "OpenAI", modelId: "o9-mini", modelLabel: "O9 Mini Extended Reasoning" }),
      },
    });
    expect(unreached).toEqual([]);
  });
});
