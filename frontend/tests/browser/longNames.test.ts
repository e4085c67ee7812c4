import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { pageTitle, type NavigationKey } from "../../src/shell/frame/navigation";
import { openPage, pageSettled, screenshotPath, signedInShellAnswer, type IpcAnswer } from "./harness";
import { staticPageSuite } from "./suite";

const suite = staticPageSuite();

const sizes = [
  { width: 1920, height: 1080 },
  { width: 1440, height: 900 },
  { width: 1280, height: 800 },
  { width: 1024, height: 700 },
  { width: 800, height: 600 },
];

// A pasted address with no break point in its 170 characters, given as the name of everything a
// user names in the preview workspace.
const longName = `https://example.org/${"averyverylongpathsegment".repeat(7)}`.slice(0, 170);

const workspace = JSON.stringify({
  account: { signedIn: true, accountId: 1, status: "active", email: "preview@example.org", displayName: "Preview Operator", authorityRevision: 1 },
  provider: { configured: true, provider: "OpenAI", method: "api_key", credentialRef: "provider:openai", status: "verified", assistantAvailable: true },
  machines: [{ id: "machine-long", name: longName, status: "configured", role: "Build host", os: "Ubuntu Server", sshHost: "ada@studio", tags: ["ci"] }],
  projects: [{ id: "project-long", name: longName, status: "active", updatedAt: "2026-12-15T17:30:00Z" }],
  dashboards: [{ id: "dashboard-long", name: longName, url: "http://127.0.0.1:9/", status: "ready" }],
  agents: [{ id: "agent-long", name: longName, status: "ready" }],
});

// Screens that show one of the names above.
const screens: NavigationKey[] = ["Projects", "Stack", "Dashboards", "Agents"];

interface NameLayout {
  shown: number;
  overflow: string[];
  squeezed: string[];
  unreadable: string[];
}

// Reads how the screen lays out every element that shows the long name: none reaches past the
// page's right edge or makes the page scroll sideways; a badge or button in the same card keeps
// its text on one line; a name cut short carries the whole name in a title.
function readNameLayout(page: Page, name: string): Promise<NameLayout> {
  return page.evaluate((name) => {
    const scroller = document.querySelector<HTMLElement>(".workspace-scroller")!;
    const right = scroller.getBoundingClientRect().left + scroller.clientWidth;
    const result: NameLayout = { shown: 0, overflow: [], squeezed: [], unreadable: [] };
    const describe = (element: Element) => `${element.tagName.toLowerCase()}.${String(element.className).trim().split(/\s+/).join(".")}`;
    if (scroller.scrollWidth > scroller.clientWidth + 1) result.overflow.push(`the page scrolls sideways by ${scroller.scrollWidth - scroller.clientWidth} px`);
    if (document.documentElement.scrollWidth > innerWidth + 1) result.overflow.push(`the window scrolls sideways by ${document.documentElement.scrollWidth - innerWidth} px`);
    const holders = Array.from(document.querySelectorAll<HTMLElement>(".workspace *")).filter(
      (element) => !(element instanceof HTMLOptionElement) && !(element instanceof HTMLSelectElement) && Array.from(element.childNodes).some((node) => node.nodeType === Node.TEXT_NODE && node.textContent!.includes(name)) && element.checkVisibility(),
    );
    // The lines its text takes (an icon beside the text is not a line).
    const lines = (element: Element) => {
      const tops = new Set<number>();
      const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const range = document.createRange();
        range.selectNodeContents(node);
        for (const rect of range.getClientRects()) if (rect.width > 0) tops.add(Math.round(rect.top));
      }
      return tops.size;
    };
    for (const holder of holders) {
      result.shown += 1;
      const box = holder.getBoundingClientRect();
      if (box.right > right + 1) result.overflow.push(`${describe(holder)} ends at ${Math.round(box.right)} past ${Math.round(right)}`);
      const clipped = holder.scrollWidth > holder.clientWidth + 1 && getComputedStyle(holder).overflowX !== "visible";
      if (clipped && !holder.closest(`[title="${CSS.escape(name)}"], [title*="${name}"]`)) result.unreadable.push(`${describe(holder)} is cut with no title`);
      const card = holder.closest("li, article, .panel > div, [class*=card], [class*=row]") ?? holder.parentElement!;
      for (const neighbour of card.querySelectorAll<HTMLElement>(".status-badge, button")) {
        if (neighbour.contains(holder) || !neighbour.checkVisibility() || !neighbour.innerText.trim()) continue;
        const nb = neighbour.getBoundingClientRect();
        if (nb.right > right + 1) result.overflow.push(`"${neighbour.innerText.trim()}" beside it ends at ${Math.round(nb.right)}`);
        if (lines(neighbour) > 1) result.squeezed.push(`"${neighbour.innerText.trim()}" beside it wraps to ${lines(neighbour)} lines (${Math.round(nb.width)} px wide)`);
      }
    }
    return result;
  }, name);
}

// Coding's threads and plans come from the core: a stand-in that knows one thread and one plan
// under the long name, and refuses the rest as unknown.
function codingCore(command: string): IpcAnswer {
  const shell = signedInShellAnswer(command);
  if (shell) return shell;
  const now = Date.parse("2026-12-17T10:00:00Z");
  switch (command) {
    case "pellion_list_sessions":
      return { value: [{ id: "s-long", title: longName, projectPath: "/home/ada/orvel", runtime: "claude-code", modelId: "claude-sonnet-5", modelPolicy: "fixed", status: "idle", createdAt: now, updatedAt: now }] };
    case "plans_list":
      return { value: [{ id: "plan-long", title: longName, status: "ready", updatedAt: now, steps: [] }] };
    case "pellion_transcript_page":
      return { value: { events: [], hasEarlier: false, activeContextStartSeq: null } };
    case "pellion_models":
    case "pellion_events":
    case "pellion_list_queued_turns":
    case "list_ombrel_pellion_conversations":
    case "list_quarn_models":
    case "pellion_native_runtime_options":
    case "pellion_usage":
      return { value: [] };
    default:
      return { error: `unknown command ${command}` };
  }
}

// Planning with Pellion: a session and a plan under the long name, the session open.
function planningCore(command: string): IpcAnswer {
  const shell = signedInShellAnswer(command);
  if (shell) return shell;
  if (command === "plans_list")
    return { value: [{ id: "plan-long", title: longName, body: "Steps.", status: "ready", sourceKind: "pellion-chat", sourceId: "s-long", attachments: [], createdAt: 1, updatedAt: 1 }] };
  return { error: `unknown command ${command}` };
}
const planningStore = JSON.stringify({
  version: 1,
  activeSessionId: "s-long",
  sessions: [{ id: "s-long", conversationId: "c-long", title: longName, createdAt: Date.parse("2026-12-17T09:00:00Z"), updatedAt: Date.parse("2026-12-17T10:00:00Z"), pinnedAt: null, messages: [] }],
});

describe("a long name a user gave", () => {
  it.each(sizes)("is cut in Coding's thread and plan lists and its header, and readable whole, at $width x $height", async (size) => {
    const { context, page, errors } = await openPage(suite.browser, suite.server.origin, { viewport: size, ipc: codingCore, storage: { orvel_last_view: "Coding" } });
    await page.goto("/");
    await page.locator(".coding-card-title").waitFor();
    await page.locator(".coding-plan").waitFor();
    await pageSettled(page);
    const layout = await readNameLayout(page, longName);
    expect(layout.shown).toBeGreaterThanOrEqual(3);
    expect([...layout.overflow, ...layout.squeezed, ...layout.unreadable]).toEqual([]);
    await page.screenshot({ path: screenshotPath(`long-names-${size.width}-coding.png`) });
    expect(errors).toEqual([]);
    await context.close();
  });


  it.each(sizes)("is cut in Pellion's session and plan lists, wraps in the open session's heading, and is readable whole, at $width x $height", async (size) => {
    const { context, page, errors } = await openPage(suite.browser, suite.server.origin, {
      viewport: size,
      ipc: planningCore,
      storage: { orvel_last_view: "Pellion", "orvel.pellion.chat.v1:account.12": planningStore },
    });
    await page.goto("/");
    await page.locator(".pellion-session-title strong").waitFor();
    await page.locator(".pellion-plan strong").waitFor();
    await pageSettled(page);
    await page.screenshot({ path: screenshotPath(`long-names-${size.width}-pellion.png`) });
    // A session keeps the first 72 characters of its name; a plan keeps it whole.
    const layout = await readNameLayout(page, longName.slice(0, 72));
    expect(layout.shown).toBeGreaterThanOrEqual(3);
    expect([...layout.overflow, ...layout.squeezed, ...layout.unreadable]).toEqual([]);
    expect(errors).toEqual([]);
    await context.close();
  });

  it.each(sizes)("wraps or is cut readably within its card on every screen that shows it, at $width x $height", async (size) => {
    const { context, page, errors } = await openPage(suite.browser, suite.server.origin, { viewport: size, storage: { orvel_os_mock_state: workspace, orvel_last_view: "Home" } });
    await page.goto("/");
    await page.getByRole("navigation", { name: "Primary navigation" }).waitFor();
    const faults: string[] = [];
    for (const key of screens) {
      await page.locator(`[data-nav-key="${key}"]`).click();
      await page.locator(".topbar h1", { hasText: pageTitle(key).title }).waitFor();
      await pageSettled(page);
      const layout = await readNameLayout(page, longName);
      const where = `${pageTitle(key).title}`;
      if (layout.shown === 0) faults.push(`${where}: the name is not shown`);
      for (const fault of [...layout.overflow, ...layout.squeezed, ...layout.unreadable]) faults.push(`${where}: ${fault}`);
      await page.screenshot({ path: screenshotPath(`long-names-${size.width}-${key.toLowerCase()}.png`) });
    }
    expect(faults).toEqual([]);
    expect(errors).toEqual([]);
    await context.close();
  });
});
