import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { navigationGroups, pageTitle, type NavigationKey } from "../../src/shell/frame/navigation";
import { sweep } from "./floatingSweep";
import { pageSizes, openPage, pageSettled, screenshotPath } from "./harness";
import { staticPageSuite } from "./suite";

const suite = staticPageSuite();

// The browser shell's four sizes and the desktop window on an 800 x 600 screen.
const sizes = pageSizes;

const railKeys: NavigationKey[] = navigationGroups.flatMap((group) => group.items.map((item) => item.key));

// A preview workspace with something on every screen: a verified provider, machines, projects and receipts.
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
  receipts: Array.from({ length: 6 }, (_, index) => ({
    id: `receipt-${index + 1}`,
    action: index % 2 ? "Machine Status Check" : "Verify Provider",
    result: index % 2 ? "online" : "verified",
    timestamp: `2026-12-16T${String(10 + index).padStart(2, "0")}:00:00Z`,
    target: index % 2 ? "Studio workstation" : "provider",
    proof: index % 2 ? "hostname=studio" : "account_ref=account.1",
  })),
});

// What a settled screen shows wrong, read in one pass: the rail's items out of the pointer's
// reach, the page scrolling sideways, controls drawn over each other, text cut with no title to
// read it whole, and a busy mark still turning once the page asks nothing more.
function readScreen(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const faults: string[] = [];
    const name = (element: Element) =>
      (element.getAttribute("aria-label") || element.getAttribute("title") || (element as HTMLElement).innerText?.trim().replace(/\s+/g, " ").slice(0, 50) || element.tagName.toLowerCase()) +
      ` (${element.tagName.toLowerCase()}${typeof element.className === "string" && element.className ? `.${element.className.trim().split(/\s+/).join(".")}` : ""})`;
    const hits = (element: Element) => {
      const box = element.getBoundingClientRect();
      const x = box.left + box.width / 2;
      const y = box.top + box.height / 2;
      const at = document.elementFromPoint(x, y);
      return x >= 0 && y >= 0 && x < innerWidth && y < innerHeight && Boolean(at && element.contains(at));
    };
    // A bar across the top shows every item at a glance; a column may scroll its items, the wheel's own way.
    const nav = document.querySelector<HTMLElement>(".primary-nav")!;
    if (getComputedStyle(nav).flexDirection === "row")
      for (const item of nav.querySelectorAll("[data-nav-key]")) if (!hits(item)) faults.push(`rail item ${item.getAttribute("data-nav-key")} is out of the pointer's reach`);
    const active = document.querySelector(".primary-nav .nav-item.active");
    if (!active || !hits(active)) faults.push("the active rail item is out of sight");

    const scroller = document.querySelector<HTMLElement>(".workspace-scroller")!;
    if (scroller.scrollWidth > scroller.clientWidth + 1) faults.push(`the page scrolls sideways by ${scroller.scrollWidth - scroller.clientWidth} px`);
    if (document.documentElement.scrollWidth > innerWidth + 1) faults.push(`the window scrolls sideways by ${document.documentElement.scrollWidth - innerWidth} px`);

    const floating = ".pellion-presence-head, .voice-corner";
    const shown = (element: Element) => element.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true }) && element.getBoundingClientRect().width > 1;
    const controls = Array.from(document.querySelectorAll<HTMLElement>(".workspace button, .workspace input:not([type=hidden]), .workspace select, .workspace textarea, .workspace .status-badge")).filter(
      (control) => shown(control) && !control.closest(floating) && !control.closest("[role=dialog]"),
    );
    const boxes = controls.map((control) => control.getBoundingClientRect());
    for (let a = 0; a < controls.length; a += 1) {
      for (let b = a + 1; b < controls.length; b += 1) {
        if (controls[a].contains(controls[b]) || controls[b].contains(controls[a])) continue;
        const [p, q] = [boxes[a], boxes[b]];
        const across = Math.min(p.right, q.right) - Math.max(p.left, q.left);
        const down = Math.min(p.bottom, q.bottom) - Math.max(p.top, q.top);
        if (across > 2 && down > 2) faults.push(`${name(controls[a])} and ${name(controls[b])} overlap`);
      }
    }

    for (const element of document.querySelectorAll<HTMLElement>(".workspace *")) {
      if (element.closest(floating) || !Array.from(element.childNodes).some((node) => node.nodeType === Node.TEXT_NODE && node.textContent!.trim())) continue;
      const style = getComputedStyle(element);
      const cutAcross = style.overflowX !== "visible" && style.overflowX !== "auto" && style.overflowX !== "scroll" && element.scrollWidth > element.clientWidth + 1;
      const cutDown = style.webkitLineClamp !== "none" && style.webkitLineClamp !== "" && element.scrollHeight > element.clientHeight + 1;
      if (!(cutAcross || cutDown) || !shown(element)) continue;
      if (element.closest("[title]") || element.closest("[aria-label]")?.getAttribute("aria-label")?.includes(element.textContent!.trim())) continue;
      faults.push(`${name(element)} is cut with no way to read it whole`);
    }

    return faults;
  });
}

// What still shows itself busy on the screen.
function busyMarks(page: Page): Promise<string[]> {
  return page.evaluate(() =>
    Array.from(document.querySelectorAll<HTMLElement>(".workspace [aria-busy=true], .workspace .spinning, .workspace .spinner, .workspace [role=progressbar]:not([aria-valuenow])"))
      .filter((busy) => busy.checkVisibility() && !busy.closest(".pellion-presence-head, .voice-corner"))
      .map((busy) => `${busy.tagName.toLowerCase()}.${String(busy.className)}: ${busy.innerText.trim().slice(0, 50)}`),
  );
}

// Tabs from the top of the page through the rail into the screen: every stop follows the one
// before it in the page's order, and each one shows a focus ring.
async function tabThrough(page: Page, stops: number): Promise<string[]> {
  await page.evaluate(() => {
    (document.activeElement as HTMLElement | null)?.blur();
    window.getSelection()?.removeAllRanges();
  });
  const faults: string[] = [];
  await page.evaluate(() => ((window as any).__orvelLastFocus = null));
  for (let stop = 0; stop < stops; stop += 1) {
    await page.keyboard.press("Tab");
    const seen = await page.evaluate(() => {
      const element = document.activeElement as HTMLElement | null;
      if (!element || element === document.body) return { done: true, fault: "" };
      const previous: Element | null = (window as any).__orvelLastFocus;
      (window as any).__orvelLastFocus = element;
      const label = element.getAttribute("aria-label") || element.innerText?.trim().slice(0, 40) || element.tagName.toLowerCase();
      if (element.closest(".pellion-presence-head, .voice-corner")) return { done: true, fault: "" };
      if (previous && !(previous.compareDocumentPosition(element) & Node.DOCUMENT_POSITION_FOLLOWING)) return { done: true, fault: `"${label}" is reached out of the page's order` };
      const style = getComputedStyle(element);
      const ring = (style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0) || style.boxShadow !== "none";
      return { done: false, fault: ring ? "" : `"${label}" shows no focus ring` };
    });
    if (seen.fault) faults.push(seen.fault);
    if (seen.done) break;
  }
  return faults;
}

// Opens a dialog with the pointer, closes it with Escape: the focus goes back to its opener.
async function escapeCloses(page: Page, opener: ReturnType<Page["locator"]>): Promise<string> {
  await opener.focus();
  await page.keyboard.press("Enter");
  const dialog = page.locator("[role=dialog], [role=menu], [role=listbox]").last();
  await dialog.waitFor();
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  return opener.evaluate((element) => (element === document.activeElement ? "" : `the focus is on ${document.activeElement?.tagName.toLowerCase()}.${document.activeElement?.className}, not the opener`));
}

describe("every rail screen at every size", () => {
  it("lays out without overlap, sideways scroll, covered controls, unreadable cuts, page errors or endless spinners, and answers the keyboard", async () => {
    const { context, page, shell, errors } = await openPage(suite.browser, suite.server.origin, {
      viewport: sizes[0],
      storage: { orvel_os_mock_state: previewWorkspace, orvel_last_view: "Home" },
    });
    await page.goto("/?messages-visual-fixture=1");
    const nav = page.getByRole("navigation", { name: "Primary navigation" });
    await nav.waitFor();
    const faults: string[] = [];
    for (const size of sizes) {
      await page.setViewportSize(size);
      for (const key of railKeys) {
        const where = `${size.width}x${size.height} ${pageTitle(key).title}`;
        await nav.locator(`[data-nav-key="${key}"]`).click({ trial: false });
        await page.locator(".topbar h1", { hasText: pageTitle(key).title }).waitFor();
        if (key === "Messages") await page.locator('.conversation-row[data-conversation-id="conversation.fixture.atlas"]').click();
        await pageSettled(page, shell);
        // The preview answers after a delay of its own: a busy mark must end, however late.
        try {
          await expect.poll(() => busyMarks(page)).toEqual([]);
        } catch {
          for (const busy of await busyMarks(page)) faults.push(`${where}: ${busy} never ends`);
        }
        await pageSettled(page, shell);
        for (const fault of await readScreen(page)) faults.push(`${where}: ${fault}`);
        for (const offender of (await sweep(page)).offenders) faults.push(`${where} (${offender.scroller} scrolled to ${offender.scroll}): "${offender.label}" rests under ${offender.under}`);
        await page.locator(".workspace-scroller").evaluate((element) => (element.scrollTop = 0));
        await page.screenshot({ path: screenshotPath(`sweep-${size.width}-${key.toLowerCase()}.jpg`) });
        if (size.width === 1280 || size.width === 800) {
          for (const fault of await tabThrough(page, railKeys.length + 10)) faults.push(`${where} keyboard: ${fault}`);
          const info = page.locator(".workspace .ui-info-button:visible").first();
          if (await info.count()) {
            const fault = await escapeCloses(page, info);
            if (fault) faults.push(`${where} Escape on an explainer: ${fault}`);
          }
        }
      }
    }
    // A dialog of the Settings rows closes on Escape with the focus back on its row.
    await nav.locator('[data-nav-key="Settings"]').click();
    const row = page.locator("button.settings-row", { hasText: "Account" }).first();
    const fault = await escapeCloses(page, row);
    if (fault) faults.push(`Settings' Account sheet: ${fault}`);
    expect(faults).toEqual([]);
    expect(errors).toEqual([]);
    await context.close();
  });
});
