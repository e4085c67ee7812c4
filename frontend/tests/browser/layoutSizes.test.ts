import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { navigationGroups, pageTitle } from "../../src/shell/frame/navigation";
import { openPage, pageQuiet, pageSettled, screenshotPath, signedInShellAnswer, signedInSnapshot, type FakeShell, type IpcAnswer } from "./harness";
import { staticPageSuite } from "./suite";

const suite = staticPageSuite();

const sizes = [
  { width: 1440, height: 900 },
  { width: 1280, height: 800 },
  { width: 1024, height: 700 },
];

const now = Date.parse("2026-12-17T10:00:00Z");

const connections = ["claude-code", "codex"].map((runtime) => ({
  runtime,
  label: runtime === "codex" ? "Codex" : "Claude Code",
  detail: "Signed in",
  state: "ready",
  ready: true,
  installed: true,
  executionAvailable: true,
  terminalCommand: runtime,
  agentPrompt: `Use ${runtime}`,
  connectLabel: `Connect ${runtime}`,
}));

// A thread with a turn running, so the composer shows everything it can at once: the row of
// Stop and the model switch above the field, and a transcript above them.
const workingThread = {
  id: "s-working",
  title: "Tighten the rail",
  projectPath: "/home/ada/orvel",
  runtime: "claude-code",
  modelId: "claude-sonnet-5",
  modelPolicy: "fixed",
  status: "working",
  createdAt: now - 3_600_000,
  updatedAt: now - 60_000,
};

// Far longer than any window: the transcript scrolls, the composer stays in sight.
const transcript = [
  ...Array.from({ length: 40 }, (_, index) => [
    { sessionId: "s-working", seq: 2 * index + 1, at: now - 900_000, kind: "user_message", text: `Step ${index + 1}`, attachments: [] },
    { sessionId: "s-working", seq: 2 * index + 2, at: now - 890_000, kind: "assistant_text", messageId: `answer-${index}`, text: `Done with step ${index + 1}.`, streaming: false },
  ]).flat(),
  { sessionId: "s-working", seq: 81, at: now - 50_000, kind: "user_message", text: "Make the rail scroll", attachments: [] },
  { sessionId: "s-working", seq: 82, at: now - 40_000, kind: "thinking", label: "Reading the rail" },
];

function core(command: string): IpcAnswer {
  const shell = signedInShellAnswer(command);
  if (shell) return shell;
  switch (command) {
    case "pellion_status":
      return { value: { online: true, hud: "listening", activeModelId: "claude-sonnet-5", connections } };
    case "pellion_list_sessions":
      return { value: [workingThread] };
    case "pellion_usage":
      return { value: [{ runtime: "claude-code", remainingPercent: 64, windowLabel: "5-hour window" }] };
    case "pellion_runtime_hosts":
      return { value: [{ id: "local", label: "This computer", sshHost: "", local: true, reachable: true, connections }] };
    case "pellion_system_headroom":
      return { value: { ok: true, strained: false } };
    case "pellion_transcript_page":
      return { value: { events: transcript, hasEarlier: false, activeContextStartSeq: null } };
    case "pellion_models":
    case "pellion_events":
    case "pellion_list_queued_turns":
    case "plans_list":
    case "list_ombrel_pellion_conversations":
      return { value: [] };
    case "list_quarn_models":
      return { value: [{ modelId: "o9-mini", label: "O9 Mini Extended Reasoning", source: "network", isDefault: true, executionReady: true }] };
    case "pellion_native_runtime_options":
      return { value: [{ id: "claude-code", label: "Claude Code", ready: true, availableModelIds: [] }, { id: "codex", label: "Codex", ready: true, availableModelIds: [] }, { id: "provider", label: "OpenAI", ready: true, availableModelIds: [] }] };
    default:
      return { error: `unknown command ${command}` };
  }
}

// Coding at four window sizes, as the core answers with the four runtimes it knows: the least height of the
// transcript at each, idle and while a turn runs. At 1024 x 700 it is 250 px; elsewhere it is what the screen
// gave it before its header and runtime strip folded to the column's width.
const codingSizes = [
  { width: 1920, height: 1080, transcript: 669 },
  { width: 1440, height: 900, transcript: 417 },
  { width: 1280, height: 800, transcript: 279 },
  { width: 1024, height: 700, transcript: 250 },
];

const codingConnections = ["claude-code", "codex", "grok-cli", "hermes"].map((runtime) => ({
  ...connections[0],
  runtime,
  label: runtime,
  connectLabel: `Connect ${runtime}`,
  ...(runtime === "hermes" ? { state: "missing", ready: false, installed: false } : {}),
}));

const idleTranscript = transcript.slice(0, 80).flatMap((event) =>
  event.kind === "assistant_text" ? [event, { sessionId: "s-working", seq: 100 + event.seq, at: event.at, kind: "turn_done", outcome: "ok" }] : [event],
);

// The coding core idle or with a turn running, and with the shell's notice strip above the screen or not.
function codingCore(working: boolean, strip: boolean) {
  return (command: string): IpcAnswer => {
    switch (command) {
      case "bootstrap_workspace":
      case "refresh_provider_recovery_state": {
        const snapshot = signedInSnapshot() as { provider: Record<string, unknown> };
        return { value: strip ? { ...snapshot, provider: { ...snapshot.provider, oauthError: "The OAuth sign-in was cancelled in the browser." } } : snapshot };
      }
      case "pellion_status":
        return { value: { online: true, hud: "listening", activeModelId: "claude-sonnet-5", connections: codingConnections } };
      case "pellion_runtime_hosts":
        return { value: [{ id: "local", label: "This computer", sshHost: "", local: true, reachable: true, connections: codingConnections }] };
      case "pellion_list_sessions":
        return { value: [{ ...workingThread, status: working ? "working" : "idle" }] };
      case "pellion_transcript_page":
        return { value: { events: working ? transcript : idleTranscript, hasEarlier: false, activeContextStartSeq: null } };
      default:
        return core(command);
    }
  };
}

// Read once the screen has settled: its first reads answered (the page asks nothing more) and the sizes
// unchanged over five frames.
async function settledCoding(page: Page, shell: FakeShell) {
  await pageQuiet(page, shell);
  return page.evaluate(async () => {
    const read = () => {
      const workspace = document.querySelector<HTMLElement>(".workspace")!;
      const scroller = document.querySelector<HTMLElement>(".workspace-scroller")!;
      return {
        transcript: document.querySelector<HTMLElement>(".conv-transcript")!.clientHeight,
        field: document.querySelector('textarea[aria-label="Instruction"]')!.getBoundingClientRect().width,
        screenBottom: document.querySelector(".coding-domain")!.getBoundingClientRect().bottom,
        roomBottom: scroller.getBoundingClientRect().bottom - parseFloat(getComputedStyle(workspace).paddingBottom),
        overflow: scroller.scrollHeight - scroller.clientHeight,
        strip: document.querySelector(".workspace > .strip") !== null,
      };
    };
    let last = read();
    for (let steady = 0; steady < 5; ) {
      await new Promise((done) => requestAnimationFrame(done));
      const next = read();
      if (JSON.stringify(next) === JSON.stringify(last)) steady += 1;
      else [steady, last] = [0, next];
    }
    return last;
  });
}

interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
  width: number;
}

function buttonsPastRightEdge(page: Page): Promise<string[]> {
  return page.evaluate(() =>
    Array.from(document.querySelectorAll("button"))
      .filter((button) => button.checkVisibility() && button.getBoundingClientRect().right > innerWidth + 0.5)
      .map((button) => button.getAttribute("aria-label") || button.innerText.trim()),
  );
}

// Where the composer's field lies and whether the pointer reaches it there.
function measure(page: Page) {
  return page.evaluate(() => {
    const box = (element: Element): Box => {
      const { left, top, right, bottom, width } = element.getBoundingClientRect();
      return { left, top, right, bottom, width };
    };
    const field = document.querySelector<HTMLTextAreaElement>('textarea[aria-label="Instruction"]')!;
    const fieldBox = box(field);
    const scroller = document.querySelector<HTMLElement>(".workspace-scroller")!;
    return {
      field: fieldBox,
      fieldHit: document.elementFromPoint(fieldBox.left + fieldBox.width / 2, (fieldBox.top + fieldBox.bottom) / 2) === field,
      scroller: { height: scroller.clientHeight, top: scroller.scrollTop, overflow: scroller.scrollHeight - scroller.clientHeight },
      viewport: { width: innerWidth, height: innerHeight },
    };
  });
}

async function menuBox(page: Page, shell: FakeShell): Promise<Box> {
  const menu = page.getByRole("listbox", { name: "Pellion runtime and model" });
  await menu.waitFor();
  // Its options take the focus once the menu has its place.
  await expect.poll(() => menu.evaluate((element) => element.contains(document.activeElement))).toBe(true);
  await pageSettled(page, shell);
  return menu.evaluate((element) => {
    const { left, top, right, bottom, width } = element.getBoundingClientRect();
    return { left, top, right, bottom, width };
  });
}

function inside(box: Box, viewport: { width: number; height: number }) {
  return box.left >= 0 && box.top >= 0 && box.right <= viewport.width && box.bottom <= viewport.height;
}

describe("the layout at three window sizes", () => {
  it.each(sizes)("the coding composer keeps its field wide and its model menu inside the window at $width x $height", async (size) => {
    const { context, page, shell, errors } = await openPage(suite.browser, suite.server.origin, {
      ipc: core,
      viewport: size,
      storage: { orvel_last_view: "Coding" },
    });
    await page.clock.setFixedTime(new Date(now));
    await page.goto("/");
    await expect.poll(() => page.locator(".coding-header h1").textContent()).toBe("Tighten the rail");
    await page.locator(".conv-composer").getByRole("button", { name: "Stop" }).waitFor();
    await page.locator(".conv-composer .pellion-model-picker-button:enabled").waitFor();
    await pageSettled(page, shell);

    const laid = await measure(page);
    expect(laid.field.width).toBeGreaterThanOrEqual(300);
    expect(laid.fieldHit).toBe(true);
    expect(await buttonsPastRightEdge(page)).toEqual([]);
    // Nothing floats over Coding: the page has the whole height of the window, and the screen fits in it.
    expect(laid.scroller.height).toBe(size.height);
    expect(laid.scroller.overflow).toBeLessThanOrEqual(0);

    await page.locator(".conv-composer .pellion-model-picker-button").click();
    const menu = await menuBox(page, shell);
    expect(inside(menu, laid.viewport), JSON.stringify(menu)).toBe(true);
    // It opens above the composer at the bottom of the page, and opening it scrolled nothing.
    expect(menu.bottom).toBeLessThanOrEqual(laid.field.top);
    expect((await measure(page)).scroller.top).toBe(0);
    await page.screenshot({ path: screenshotPath(`layout-coding-menu-${size.width}.jpg`) });
    await page.keyboard.press("Escape");
    expect(errors).toEqual([]);
    await context.close();
  });

  it.each(codingSizes)("Coding gives its transcript room and fills the room the page leaves at $width x $height", async ({ transcript: least, ...size }) => {
    for (const working of [false, true]) {
      for (const strip of [false, true]) {
        const { context, page, shell, errors } = await openPage(suite.browser, suite.server.origin, { ipc: codingCore(working, strip), viewport: size, storage: { orvel_last_view: "Coding" } });
        await page.clock.setFixedTime(new Date(now));
        await page.goto("/");
        await expect.poll(() => page.locator(".coding-header h1").textContent()).toBe("Tighten the rail");
        await page.locator(".coding-header .coding-chip").filter({ hasText: working ? "Working" : "Idle" }).waitFor();
        await page.locator(".coding-strip").waitFor();
        if (strip) await page.locator(".workspace > .strip").waitFor();
        const laid = await settledCoding(page, shell);
        const name = `${working ? "turn" : "idle"}${strip ? " under a strip" : ""}`;
        expect(laid.strip, name).toBe(strip);
        // The screen ends where the page's room ends, strip or none, and the page never scrolls.
        expect(Math.abs(laid.screenBottom - laid.roomBottom), `${name}: ${JSON.stringify(laid)}`).toBeLessThanOrEqual(1);
        expect(laid.overflow, name).toBeLessThanOrEqual(0);
        expect(laid.field, name).toBeGreaterThanOrEqual(300);
        if (!strip) expect(laid.transcript, `${name}: ${JSON.stringify(laid)}`).toBeGreaterThanOrEqual(least);
        expect(await buttonsPastRightEdge(page), name).toEqual([]);
        // The Runtimes button reads as such, and the header's tools still keep to one row.
        const header = await page.locator(".coding-header-tools").evaluate((tools) => {
          const label = tools.querySelector<HTMLElement>(".coding-runtimes-button .coding-tool-text")!;
          const named = label.getBoundingClientRect().width + 1 >= label.scrollWidth && getComputedStyle(label).clipPath === "none";
          const boxes = Array.from(tools.children, (tool) => tool.getBoundingClientRect()).filter((box) => box.width > 0);
          return { named, oneRow: Math.max(...boxes.map((box) => box.top)) < Math.min(...boxes.map((box) => box.bottom)) };
        });
        expect(header, name).toEqual({ named: true, oneRow: true });
        await page.screenshot({ path: screenshotPath(`layout-coding-${size.width}-${working ? "turn" : "idle"}${strip ? "-strip" : ""}.jpg`) });
        expect(errors).toEqual([]);
        await context.close();
      }
    }
  });

  it("at 800 x 600 each icon of the rail has its name, for assistive technology and on hover", async () => {
    const { context, page, errors } = await openPage(suite.browser, suite.server.origin, { ipc: core, viewport: { width: 800, height: 600 }, storage: { orvel_last_view: "Home" } });
    await page.goto("/");
    const items = page.getByRole("navigation", { name: "Primary navigation" }).locator(".nav-item");
    await items.first().waitFor();
    const named = await items.evaluateAll((buttons) => buttons.map((button) => ({ label: button.getAttribute("aria-label"), title: button.getAttribute("title"), shown: (button.querySelector(".nav-item-label") as HTMLElement).checkVisibility() })));
    const labels = navigationGroups.flatMap((group) => group.items.map((item) => item.label));
    expect(named.map((item) => item.label)).toEqual(labels);
    expect(named.map((item) => item.title)).toEqual(labels);
    expect(named.every((item) => !item.shown)).toBe(true);
    for (const label of labels) await page.getByRole("navigation", { name: "Primary navigation" }).getByRole("button", { name: label, exact: true }).waitFor();
    await page.screenshot({ path: screenshotPath("layout-rail-800.png") });
    expect(errors).toEqual([]);
    await context.close();
  });

  it("a long model name in the docked column wraps between its words, never inside one, at 1024 x 700", async () => {
    // Codex chosen, on the provider's model of the longest name.
    const longName = (command: string): IpcAnswer => {
      if (command === "pellion_native_runtime_options")
        return { value: [{ id: "codex", label: "Codex", ready: true, availableModelIds: ["openai/gpt-4.1-mini"] }, { id: "provider", label: "OpenAI", ready: true, availableModelIds: [] }] };
      if (command === "pellion_status") return { value: { online: true, hud: "listening", activeModelId: "openai/gpt-4.1-mini", connections } };
      if (command === "pellion_models") return { value: [{ id: "openai/gpt-4.1-mini", label: "openai/gpt-4.1-mini", runtime: "codex" }] };
      return core(command);
    };
    const { context, page, errors } = await openPage(suite.browser, suite.server.origin, { ipc: longName, viewport: { width: 1024, height: 700 }, storage: { orvel_last_view: "Home" } });
    await page.goto("/");
    const name = page.getByRole("region", { name: "Pellion presence" }).locator(".pellion-model-picker-name");
    await name.waitFor();
    await page.screenshot({ path: screenshotPath("layout-docked-model-name-1024.png") });
    // Each word of the name, as laid out, stands on one line, whole or cut with an ellipsis; the
    // name's tooltip reads it whole.
    const laid = await name.evaluate((element) => ({
      title: element.getAttribute("title"),
      text: element.textContent,
      parts: Array.from(element.querySelectorAll<HTMLElement>(".pellion-model-name-part"), (part) => ({
        text: part.textContent,
        lines: new Set(Array.from(part.getClientRects(), (rect) => Math.round(rect.top))).size,
        cut: part.scrollWidth > part.clientWidth,
      })),
      lines: new Set(Array.from(element.querySelectorAll<HTMLElement>(".pellion-model-name-part"), (part) => Math.round(part.getBoundingClientRect().top))).size,
    }));
    expect(laid.title, JSON.stringify(laid)).toBe("CODEX · O9 MINI EXTENDED REASONING");
    expect(laid.text).toBe(laid.title);
    for (const part of laid.parts) expect(part.lines, JSON.stringify(laid)).toBe(1);
    expect(laid.parts.map((part) => part.text)).toEqual(["CODEX ", "· ", "O9 ", "MINI ", "EXTENDED ", "REASONING"]);
    expect(laid.lines, JSON.stringify(laid)).toBeGreaterThan(1);
    expect(errors).toEqual([]);
    await context.close();
  });

  it.each(sizes)("the floating head's model menu stays inside the window at $width x $height", async (size) => {
    const { context, page, shell, errors } = await openPage(suite.browser, suite.server.origin, { ipc: core, viewport: size, storage: { orvel_last_view: "Home" } });
    await page.goto("/");
    const head = page.getByRole("region", { name: "Pellion presence" });
    await head.locator(".pellion-model-picker-button:enabled").click();
    const menu = await menuBox(page, shell);
    expect(inside(menu, { width: size.width, height: size.height }), JSON.stringify(menu)).toBe(true);
    expect(await buttonsPastRightEdge(page)).toEqual([]);
    expect(errors).toEqual([]);
    await context.close();
  });

  it.each(sizes)("the page reaches from the window's top to its bottom, left of the floating head's column, and ends clear of the head at $width x $height", async (size) => {
    const { context, page, shell, errors } = await openPage(suite.browser, suite.server.origin, { ipc: core, viewport: size, storage: { orvel_last_view: "Settings" } });
    await page.goto("/");
    await page.locator(".topbar h1", { hasText: "Settings" }).waitFor();
    const head = page.getByRole("region", { name: "Pellion presence" });
    await head.waitFor();
    await pageSettled(page, shell);
    const scroller = page.locator(".workspace-scroller");
    // The page takes the window's height, and the head lies wholly in the column right of it.
    const placed = await scroller.evaluate((element) => {
      const page = element.getBoundingClientRect();
      const head = document.querySelector(".pellion-presence-head")!.getBoundingClientRect();
      return { top: page.top, bottom: Math.round(page.bottom), headLeft: head.left, headRight: head.right, pageRight: page.right };
    });
    expect(placed.top).toBe(0);
    expect(placed.bottom).toBe(size.height);
    expect(placed.headLeft).toBeGreaterThanOrEqual(placed.pageRight);
    expect(placed.headRight).toBeLessThanOrEqual(size.width);
    // Scrolled to its end, no control of the page lies in the head's corner.
    const under = await scroller.evaluate(async (element) => {
      element.scrollTop = element.scrollHeight;
      await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
      const corner = document.querySelector(".pellion-presence-head")!.getBoundingClientRect();
      return Array.from(element.querySelectorAll<HTMLElement>("main button, main input, main select, main textarea"))
        .filter((control) => control.checkVisibility() && !control.closest(".pellion-presence-head"))
        .filter((control) => {
          const box = control.getBoundingClientRect();
          return box.width > 0 && box.left < corner.right && box.right > corner.left && box.top < corner.bottom && box.bottom > corner.top;
        })
        .map((control) => control.getAttribute("aria-label") || control.innerText.trim());
    });
    expect(under).toEqual([]);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("keeps the open screen's rail item in sight at 1024 x 700 when the page opens on the last one", async () => {
    const last = navigationGroups.flatMap((group) => group.items).at(-1)!;
    // Codex chosen, on the provider's model of the longest name.
    const longName = (command: string): IpcAnswer => {
      if (command === "pellion_native_runtime_options")
        return { value: [{ id: "codex", label: "Codex", ready: true, availableModelIds: ["openai/gpt-4.1-mini"] }, { id: "provider", label: "OpenAI", ready: true, availableModelIds: [] }] };
      if (command === "pellion_status") return { value: { online: true, hud: "listening", activeModelId: "openai/gpt-4.1-mini", connections } };
      if (command === "pellion_models") return { value: [{ id: "openai/gpt-4.1-mini", label: "openai/gpt-4.1-mini", runtime: "codex" }] };
      return core(command);
    };
    const { context, page, errors } = await openPage(suite.browser, suite.server.origin, { ipc: longName, viewport: { width: 1024, height: 700 }, storage: { orvel_last_view: last.key } });
    await page.goto("/");
    const nav = page.getByRole("navigation", { name: "Primary navigation" });
    await nav.waitFor();
    const inSight = () =>
      nav.evaluate((element, key) => {
        const item = element.querySelector(`[data-nav-key="${key}"]`)!.getBoundingClientRect();
        const box = element.getBoundingClientRect();
        return item.top >= box.top - 0.5 && item.bottom <= box.bottom + 0.5;
      }, last.key);
    await expect.poll(inSight).toBe(true);
    // The "more" mark follows the scroll a frame later than the item comes into sight.
    await expect.poll(() => nav.getAttribute("data-more")).toBe("above");
    expect(errors).toEqual([]);
    await context.close();
  });

  it("every screen at 800 x 600 fits the window: the rail is a bar with every item in the pointer's reach, and no screen reaches past the edge", async () => {
    const { context, page, shell, errors } = await openPage(suite.browser, suite.server.origin, {
      viewport: { width: 800, height: 600 },
      storage: { orvel_os_mock_state: JSON.stringify({ account: { signedIn: true, accountId: 1, status: "active", email: "preview@example.org", displayName: "Preview Operator", authorityRevision: 1 } }), orvel_last_view: "Home" },
    });
    await page.goto("/?messages-visual-fixture=1");
    const nav = page.getByRole("navigation", { name: "Primary navigation" });
    await nav.waitFor();
    await pageSettled(page, shell);
    // The bar hides nothing: no end of it fades for items out of sight.
    expect(await nav.getAttribute("data-more")).toBe("none");
    const faults: string[] = [];
    for (const item of navigationGroups.flatMap((group) => group.items)) {
      const button = nav.locator(`[data-nav-key="${item.key}"]`);
      // Where the pointer lands on the item's centre, as the page first shows it.
      const reached = await button.evaluate((element) => {
        const box = element.getBoundingClientRect();
        const x = box.left + box.width / 2;
        const y = box.top + box.height / 2;
        return x >= 0 && y >= 0 && x < innerWidth && y < innerHeight && element.contains(document.elementFromPoint(x, y));
      });
      if (!reached) faults.push(`${item.label}: out of the pointer's reach without scrolling the bar`);
      await button.click();
      await page.locator(".topbar h1", { hasText: pageTitle(item.key).title }).waitFor();
      await pageSettled(page, shell);
      const laid = await page.evaluate(() => {
        const scroller = document.querySelector<HTMLElement>(".workspace-scroller")!;
        const past = Array.from(document.querySelectorAll<HTMLElement>(".workspace button, .workspace input, .workspace select, .workspace textarea"))
          .filter((control) => control.checkVisibility() && control.getBoundingClientRect().width > 0 && control.getBoundingClientRect().right > innerWidth + 0.5)
          .map((control) => control.getAttribute("aria-label") || control.innerText.trim().slice(0, 40) || control.tagName.toLowerCase());
        const icons = Array.from(document.querySelectorAll(".nav-item svg"), (icon) => Math.round(icon.getBoundingClientRect().width)).filter((width) => width < 16);
        // A panel that lets its contents spill below it draws them over what follows.
        const spilling = Array.from(document.querySelectorAll<HTMLElement>(".workspace .panel, .coding-rail, .coding-main"))
          .filter((panel) => panel.checkVisibility() && getComputedStyle(panel).overflowY === "visible")
          .filter((panel) => Array.from(panel.children).some((child) => child.checkVisibility() && getComputedStyle(child).position !== "absolute" && child.getBoundingClientRect().bottom > panel.getBoundingClientRect().bottom + 1))
          .map((panel) => panel.getAttribute("aria-label") || String(panel.className));
        return { sideways: scroller.scrollWidth - scroller.clientWidth, windowSideways: document.documentElement.scrollWidth - innerWidth, past, squeezedIcons: icons.length, spilling };
      });
      const where = pageTitle(item.key).title;
      if (laid.sideways > 1 || laid.windowSideways > 1) faults.push(`${where}: the page scrolls sideways by ${Math.max(laid.sideways, laid.windowSideways)} px`);
      for (const label of laid.past) faults.push(`${where}: "${label}" reaches past the window's edge`);
      if (laid.squeezedIcons) faults.push(`${where}: ${laid.squeezedIcons} rail icons are squeezed`);
      for (const panel of laid.spilling) faults.push(`${where}: ${panel} spills its contents below itself`);
      await page.screenshot({ path: screenshotPath(`layout-800-${item.key.toLowerCase()}.jpg`) });
    }
    expect(faults).toEqual([]);
    expect(await nav.getAttribute("data-more")).toBe("none");
    expect(errors).toEqual([]);
    await context.close();
  });

  it("every rail item can be scrolled to and clicked at 1024 x 700, and the rail shows that it scrolls", async () => {
    const { context, page, shell, errors } = await openPage(suite.browser, suite.server.origin, { ipc: core, viewport: { width: 1024, height: 700 }, storage: { orvel_last_view: "Home" } });
    await page.goto("/");
    const nav = page.getByRole("navigation", { name: "Primary navigation" });
    await nav.waitFor();
    const more = () => nav.getAttribute("data-more");
    // The window is too short for every item: the rail says more items wait below.
    await expect.poll(more).toBe("below");
    const unreachable: string[] = [];
    for (const item of navigationGroups.flatMap((group) => group.items)) {
      const button = nav.locator(`[data-nav-key="${item.key}"]`);
      await button.scrollIntoViewIfNeeded();
      await pageSettled(page, shell);
      const hit = await button.evaluate((element) => {
        const box = element.getBoundingClientRect();
        const x = box.left + box.width / 2;
        const y = box.top + box.height / 2;
        const at = document.elementFromPoint(x, y);
        return y >= 0 && y < innerHeight && Boolean(at && element.contains(at));
      });
      if (!hit) unreachable.push(item.label);
      await button.click();
      await page.locator(".topbar h1", { hasText: pageTitle(item.key).title }).waitFor();
    }
    expect(unreachable).toEqual([]);
    await expect.poll(more).toBe("above");
    await page.screenshot({ path: screenshotPath("layout-rail-1024-end.jpg") });
    expect(errors).toEqual([]);
    await context.close();
  });
});

// The room the floating head or corner takes from a screen's height, and what the two tall screens keep
// for reading, at each size: the window sizes a browser tab is tried at, and the desktop window on an
// 800 x 600 screen (790 x 544 inside its frame).
const roomSizes = [
  { width: 1920, height: 1080, reading: 300, coding: 300 },
  { width: 1440, height: 900, reading: 300, coding: 300 },
  { width: 1280, height: 800, reading: 300, coding: 300 },
  { width: 1024, height: 700, reading: 300, coding: 300 },
  { width: 800, height: 600, reading: 200, coding: 0 },
  { width: 790, height: 544, reading: 200, coding: 0 },
];

describe("the room for reading at every size", () => {
  // The desktop window on an 800 x 600 screen, as it starts: a notice strip of the start shows meanwhile.
  it("the planning conversation keeps 200 px at 790 x 544 while a notice strip of the start shows", async () => {
    // The automatic update check that fails as the app starts says so in a strip.
    const { context, page, shell, errors } = await openPage(suite.browser, suite.server.origin, {
      ipc: core,
      viewport: { width: 790, height: 544 },
      storage: { orvel_last_view: "Pellion", orvel_update_auto_enabled: "true" },
    });
    await page.goto("/");
    const log = page.getByRole("region", { name: "Planning with Pellion" }).getByRole("log");
    await log.waitFor();
    const strip = page.locator(".notice-strip");
    await strip.waitFor();
    await pageSettled(page, shell);
    const laid = await log.evaluate((element) => {
      const notice = document.querySelector(".notice-strip")!.getBoundingClientRect();
      const at = document.elementFromPoint(notice.right - 30, notice.top + notice.height / 2);
      return { planning: element.clientHeight, stripOnTop: Boolean(at && document.querySelector(".notice-strip")!.contains(at)) };
    });
    await page.screenshot({ path: screenshotPath("room-790x544-pellion-strip.png") });
    expect(laid.planning, JSON.stringify(laid)).toBeGreaterThanOrEqual(200);
    expect(laid.stripOnTop, JSON.stringify(laid)).toBe(true);
    await strip.getByRole("button", { name: "Dismiss" }).click();
    expect(errors).toEqual([]);
    await context.close();
  });


  it.each(roomSizes)("the head takes at most 56 px of the height and Coding and Pellion keep their reading room at $width x $height", async ({ reading, coding, ...size }) => {
    const figures: Record<string, number> = {};
    {
      const { context, page, shell, errors } = await openPage(suite.browser, suite.server.origin, { ipc: core, viewport: size, storage: { orvel_last_view: "Settings" } });
      await page.goto("/");
      await page.locator(".topbar h1", { hasText: "Settings" }).waitFor();
      await page.getByRole("region", { name: "Pellion presence" }).waitFor();
      await pageSettled(page, shell);
      figures.band = await page.locator(".workspace-scroller").evaluate((scroller) => {
        // The height of the window below the page's scrolling area.
        return Math.round(innerHeight - scroller.getBoundingClientRect().bottom);
      });
      await page.locator('[data-nav-key="Pellion"]').click();
      const log = page.getByRole("region", { name: "Planning with Pellion" }).getByRole("log");
      await log.waitFor();
      await pageSettled(page, shell);
      figures.planning = await log.evaluate((element) => element.clientHeight);
      figures.send = await page.getByRole("button", { name: "Send message", exact: true }).evaluate((button) => {
        const box = button.getBoundingClientRect();
        const at = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
        return at === button || button.contains(at) ? 1 : 0;
      });
      await page.screenshot({ path: screenshotPath(`room-${size.width}x${size.height}-pellion.png`) });
      await page.locator('[data-nav-key="Settings"]').click();
      await page.locator(".topbar h1", { hasText: "Settings" }).waitFor();
      await pageSettled(page, shell);
      await page.screenshot({ path: screenshotPath(`room-${size.width}x${size.height}-settings.png`) });
      expect(errors).toEqual([]);
      await context.close();
    }
    {
      const { context, page, shell, errors } = await openPage(suite.browser, suite.server.origin, { ipc: codingCore(true, false), viewport: size, storage: { orvel_last_view: "Coding" } });
      await page.clock.setFixedTime(new Date(now));
      await page.goto("/");
      await expect.poll(() => page.locator(".coding-header h1").textContent()).toBe("Tighten the rail");
      await page.locator(".coding-header .coding-chip").filter({ hasText: "Working" }).waitFor();
      figures.coding = (await settledCoding(page, shell)).transcript;
      await page.screenshot({ path: screenshotPath(`room-${size.width}x${size.height}-coding.png`) });
      expect(errors).toEqual([]);
      await context.close();
    }
    console.log(`room at ${size.width}x${size.height}: ${JSON.stringify(figures)}`);
    expect(figures.band, JSON.stringify(figures)).toBeLessThanOrEqual(56);
    expect(figures.send, JSON.stringify(figures)).toBe(1);
    expect(figures.planning, JSON.stringify(figures)).toBeGreaterThanOrEqual(reading);
    expect(figures.coding, JSON.stringify(figures)).toBeGreaterThanOrEqual(coding);
  });
});
