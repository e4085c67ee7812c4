import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { existsSync, mkdirSync, readFileSync, statSync } from "node:fs";
import { dirname, extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { expect } from "vitest";
import { patience } from "../patience";

const frontend = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const distDir = join(frontend, "test-output", "dist");
export const screenshotDir = join(frontend, "test-output");

// The four window sizes a page is checked at, and the desktop window's smallest.
export const pageSizes = [
  { width: 1920, height: 1080 },
  { width: 1440, height: 900 },
  { width: 1280, height: 800 },
  { width: 1024, height: 700 },
  { width: 800, height: 600 },
];

const mediaTypes: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".jpg": "image/jpeg",
  ".ico": "image/vnd.microsoft.icon",
};

// Serves the build like the shell's asset table: unknown paths get the application page.
// A benchmark's own requests go to `handle` first (true when it answered), and `page` may add to
// the application page as it is served.
export interface StaticServerOptions {
  handle?: (request: IncomingMessage, response: ServerResponse) => boolean;
  page?: (html: string) => string;
}

export async function startStaticServer(options: StaticServerOptions = {}): Promise<{ origin: string; close(): Promise<void> }> {
  const server: Server = createServer((request, response) => {
    if (options.handle?.(request, response)) return;
    let path = decodeURIComponent(new URL(request.url ?? "/", "http://localhost").pathname);
    if (path.endsWith("/")) path += "index.html";
    let file = normalize(join(distDir, path));
    if (!file.startsWith(distDir) || !existsSync(file) || statSync(file).isDirectory()) file = join(distDir, "index.html");
    response.writeHead(200, { "content-type": mediaTypes[extname(file)] ?? "text/html", "cache-control": "no-store" });
    const body = readFileSync(file);
    response.end(options.page && file.endsWith(".html") ? options.page(body.toString("utf8")) : body);
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const address = server.address();
  const port = typeof address === "object" && address ? address.port : 0;
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

export const chromiumLauncher = join(frontend, "tests", "browser", "chromium.sh");
// The switches every Chromium of the tests and benchmarks starts with.
export const chromiumSwitches = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup",
];

// With softwareWebGl the page gets WebGL through SwiftShader (the memory nebula); `args` adds
// switches of a test's own (fake media devices). Every context the browser opens waits with
// the shared patience: Playwright's own 30 s is short on two loaded cores.
// Every context asks for reduced motion unless its test says otherwise: without a GPU each
// frame of an endless animation (the presence head's turning reactor) is drawn in software,
// a core's worth on some screens, and a layout test has no use for it. A test of what motion
// changes asks for "no-preference".
// Each context is a window of its own, and Chromium would load its address bar's pop-up pages
// into every one: a renderer and over a second of CPU per test, for a bar nobody sees.
export async function launchChromium(options: { softwareWebGl?: boolean; args?: string[] } = {}): Promise<Browser> {
  const browser = await chromium.launch({
    executablePath: chromiumLauncher,
    headless: true,
    args: [...chromiumSwitches, ...(options.softwareWebGl ? ["--use-angle=swiftshader", "--enable-unsafe-swiftshader", "--ignore-gpu-blocklist"] : []), ...(options.args ?? [])],
  });
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (contextOptions) => {
    const context = await newContext({ ...contextOptions, reducedMotion: contextOptions?.reducedMotion === undefined ? "reduce" : contextOptions.reducedMotion });
    context.setDefaultTimeout(patience);
    context.on("page", (page) => requestWatches.set(page, watchCoreCommands(page)));
    return context;
  };
  return browser;
}

// Every page of a context opened above is watched from its start, so a wait for it to settle
// knows what it has asked before the test did anything.
const requestWatches = new WeakMap<Page, PageActivity>();

export function pageActivity(page: Page): PageActivity {
  let watch = requestWatches.get(page);
  if (!watch) requestWatches.set(page, (watch = watchCoreCommands(page)));
  return watch;
}

export type IpcAnswer = { value: unknown } | { error: unknown };
export type IpcHandler = (command: string, args: Record<string, unknown> | null) => IpcAnswer | Promise<IpcAnswer>;

export interface FakeShell {
  calls: { command: string; args: Record<string, unknown> | null }[];
  // Handler ids registered per event by the current document, as the shell would hold them
  // (a reloaded page's listeners are gone with it).
  listeners: Map<number, { event: string; handler: number }>;
  unregistered: number[];
  // Commands the page asked that have no answer yet, and its requests to the server still open.
  waiting: number;
  emit(event: string, payload: unknown): Promise<void>;
}

export interface PageOptions {
  ipc?: IpcHandler;
  storage?: Record<string, string>;
  initScript?: string;
  viewport?: { width: number; height: number };
  reducedMotion?: "reduce" | "no-preference";
}

// The object the desktop shell injects, answered from the test's own handler.
const fakeIpcScript = `
(() => {
  const callbacks = new Map();
  const documentToken = String(Math.random());
  let next = 1;
  window.__ORVEL_IPC__ = {
    invoke(command, args, options) {
      // As the real bridge: {text: true} answers a success with its value's JSON text.
      return window.__orvelFakeInvoke(command, args === undefined ? null : args, documentToken).then((answer) =>
        "error" in answer ? Promise.reject(answer.error)
          : options && options.text === true ? { text: JSON.stringify(answer.value === undefined ? null : answer.value) }
          : answer.value);
    },
    registerCallback(callback, once) {
      const id = next++;
      callbacks.set(id, callback);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
      window.__orvelFakeUnregistered(id);
    },
  };
  window.__orvelDeliver = (handler, message) => {
    const callback = callbacks.get(handler);
    if (callback) callback(message);
    return Boolean(callback);
  };
})();
`;

export async function openPage(browser: Browser, origin: string, options: PageOptions = {}): Promise<{ context: BrowserContext; page: Page; shell: FakeShell; errors: string[] }> {
  const context = await browser.newContext({ viewport: options.viewport ?? { width: 1440, height: 900 }, baseURL: origin, reducedMotion: options.reducedMotion });
  // The automatic update attempt stays off unless a test turns it on: it would notice over every other screen's test.
  await context.addInitScript((values: Record<string, string>) => {
    if (sessionStorage.getItem("__orvel_seeded")) return;
    sessionStorage.setItem("__orvel_seeded", "1");
    for (const [key, value] of Object.entries(values)) localStorage.setItem(key, value);
  }, { orvel_update_auto_enabled: "false", ...options.storage });
  // The page's own frames, kept before a test's paused clock takes the window's, so a wait for
  // the layout to settle still sees frames pass.
  await context.addInitScript(() => {
    (window as any).__orvelNativeFrame = window.requestAnimationFrame.bind(window);
  });
  if (options.initScript) await context.addInitScript(options.initScript);
  if (options.ipc) await context.addInitScript(fakeIpcScript);
  const { page, shell, errors } = await openTab(context, options.ipc);
  return { context, page, shell, errors };
}

// Another tab of the same browser (its storage shared with the others), with a desktop shell of
// its own answered by `ipc`. A context opened with `ipc` gives every tab the shell's object.
export async function openTab(context: BrowserContext, ipc?: IpcHandler): Promise<{ page: Page; shell: FakeShell; errors: string[] }> {
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (error) => errors.push(error.message));
  page.on("request", () => (shell.waiting += 1));
  page.on("requestfinished", () => (shell.waiting -= 1));
  page.on("requestfailed", () => (shell.waiting -= 1));
  const shell: FakeShell = {
    calls: [],
    listeners: new Map(),
    unregistered: [],
    waiting: 0,
    async emit(event, payload) {
      for (const [id, listener] of shell.listeners) {
        if (listener.event === event) await page.evaluate(([handler, message]) => (window as any).__orvelDeliver(handler, message), [listener.handler, { event, id, payload }] as const);
      }
    },
  };
  if (ipc) {
    const handler = ipc;
    let nextEventId = 100;
    let currentDocument = "";
    await page.exposeBinding("__orvelFakeInvoke", async (_source, command: string, args: Record<string, unknown> | null, documentToken: string) => {
      if (documentToken !== currentDocument) {
        currentDocument = documentToken;
        shell.listeners.clear();
      }
      shell.calls.push({ command, args });
      shell.waiting += 1;
      try {
        if (command === "event:listen") {
          const answer = await handler(command, args);
          if ("error" in answer) return answer;
          const id = nextEventId++;
          shell.listeners.set(id, { event: String(args?.event), handler: Number(args?.handler) });
          return { value: id };
        }
        if (command === "event:unlisten") {
          shell.listeners.delete(Number(args?.eventId));
          return { value: null };
        }
        return await handler(command, args);
      } finally {
        shell.waiting -= 1;
      }
    });
    await page.exposeBinding("__orvelFakeUnregistered", async (_source, id: number) => {
      shell.unregistered.push(id);
    });
  }
  return { page, shell, errors };
}

// What a page has asked and not yet been answered, and everything it has asked so far.
export interface PageActivity {
  waiting: number;
  calls: unknown[];
}

// The commands a page sends a running core, and its other requests (a lazily loaded screen's
// module among them), counted as the fake shell counts its own; the core's event stream stays
// open for good, so it is not one of them.
// Requests already on their way when the watch starts are not counted at all.
export function watchCoreCommands(page: Page): PageActivity {
  const open = new Set<unknown>();
  const calls: unknown[] = [];
  page.on("request", (request) => {
    const path = new URL(request.url()).pathname;
    if (path === "/__orvel/events") return;
    if (path === "/__orvel/ipc") calls.push(request.postData());
    open.add(request);
  });
  const answered = (request: unknown) => open.delete(request);
  page.on("requestfinished", answered);
  page.on("requestfailed", answered);
  return {
    get waiting() {
      return open.size;
    },
    calls,
  };
}

// Counts the slices the page's current recorder has handed over (`window.__recorderSlices`), so
// a test waits for recorded audio rather than for the time it takes to record some.
export const countRecorderSlices = `
(() => {
  const Recorder = window.MediaRecorder;
  if (!Recorder) return;
  window.__recorderSlices = 0;
  window.MediaRecorder = class extends Recorder {
    constructor(...args) {
      super(...args);
      window.__recorderSlices = 0;
      this.addEventListener("dataavailable", (event) => {
        if (event.data && event.data.size > 0) window.__recorderSlices += 1;
      });
      // The page may show the next capture as listening before its recorder exists: the
      // slices of one that stopped no longer count, or a wait for them would end at once.
      this.addEventListener("stop", () => (window.__recorderSlices = 0));
    }
  };
})();
`;

// Waits until the page's current recorder has handed over `slices` slices of audio.
export function recordedSlices(page: Page, slices: number): Promise<void> {
  return expect.poll(() => page.evaluate(() => (window as any).__recorderSlices as number)).toBeGreaterThanOrEqual(slices);
}

// Resolves once the page has run the tasks queued before this call and those they queued in
// turn: what an answer or an event delivered before it makes the page do at once is done.
// Posted messages, not timers, so a page on Playwright's paused clock gets there too.
export async function pageCaughtUp(page: Page): Promise<void> {
  await page.evaluate(async () => {
    for (let hop = 0; hop < 3; hop += 1) {
      await new Promise<void>((done) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => done();
        channel.port2.postMessage(null);
      });
    }
  });
}

// Waits until the page asks nothing more: no command without its answer, no request open, and
// no new command once it has caught up with the last answers. A lazily loaded screen has then
// loaded and made its first reads.
export async function pageQuiet(page: Page, shell: PageActivity): Promise<void> {
  await expect
    .poll(async () => {
      if (shell.waiting > 0) return false;
      const asked = shell.calls.length;
      await pageCaughtUp(page);
      // A call not answered at once has its answer come on the event stream, after its request.
      const onStream = await page.evaluate(() => (window as any).__ORVEL_IPC__?.answersWaiting?.() ?? 0);
      return shell.waiting === 0 && onStream === 0 && shell.calls.length === asked;
    })
    .toBe(true);
}

// What a screen shows in place of a part whose module or data is still on its way.
const loadingParts = ".memory-graph-placeholder, .coding-loading, .messages-skeleton, .boot-placeholder";

// Waits until the screen has settled, the moment a page test may judge its layout: its first
// reads answered (no command or request open, no answer still to come on the event stream), no
// part of it on screen still loading, and no box of it moved, resized or scrolled over a few
// animation frames. Only a placeholder in view counts: one out of view waits for the user to
// scroll to it, not for the page. A screen that polls asks again while it is watched; it has
// settled once a round in which its new answers came leaves the layout as the round before.
// Resolves to the settled layout, so a test can tell whether what it did moved it.
export async function pageSettled(page: Page, activity: PageActivity = pageActivity(page)): Promise<string> {
  let layout = "";
  let beforeNewAnswers: string | null = null;
  let last = "";
  // A call not answered at once has its answer come on the event stream, after its request.
  const answersOnStream = () => page.evaluate(() => (window as any).__ORVEL_IPC__?.answersWaiting?.() ?? 0);
  const round = async () => {
    if (activity.waiting > 0) return "a command or request has no answer yet";
    const asked = activity.calls.length;
    await pageCaughtUp(page);
    if ((await answersOnStream()) > 0) return "a command's answer is still to come on the event stream";
    const seen = await page.evaluate(async (placeholders): Promise<{ moved: string } | { layout: string; since: string }> => {
      const nextFrame: (callback: FrameRequestCallback) => number = (window as any).__orvelNativeFrame ?? requestAnimationFrame;
      const describe = (element: Element) => {
        const classes = typeof element.className === "string" && element.className.trim() ? `.${element.className.trim().split(/\s+/).join(".")}` : "";
        const label = element.getAttribute("aria-label");
        return `${element.tagName.toLowerCase()}${classes}${label ? ` "${label}"` : ""}`;
      };
      // On screen: within the window and within what scrolls it, as the page's own observers see it.
      const onScreen = (part: Element) => {
        const box = part.getBoundingClientRect();
        let [left, top, right, bottom] = [Math.max(box.left, 0), Math.max(box.top, 0), Math.min(box.right, innerWidth), Math.min(box.bottom, innerHeight)];
        for (let parent = part.parentElement; parent && parent !== document.body; parent = parent.parentElement) {
          const style = getComputedStyle(parent);
          if (style.overflowX !== "visible" || style.overflowY !== "visible") {
            const outer = parent.getBoundingClientRect();
            left = Math.max(left, outer.left + parent.clientLeft);
            top = Math.max(top, outer.top + parent.clientTop);
            right = Math.min(right, outer.left + parent.clientLeft + parent.clientWidth);
            bottom = Math.min(bottom, outer.top + parent.clientTop + parent.clientHeight);
          }
          if (style.position === "fixed") break;
        }
        return right > left && bottom > top;
      };
      for (const part of document.querySelectorAll(placeholders)) {
        if (part.checkVisibility() && onScreen(part)) return { moved: `${describe(part)} is still loading` };
      }
      await document.fonts.ready;
      // Boxes as laid out and where each is scrolled to, without transforms, so an animation that
      // only moves or turns what it paints is no change of layout (an element's scroll size would
      // count what it paints past its edge).
      const boxes = () => {
        const elements = Array.from(document.body.querySelectorAll<HTMLElement>("*")).filter((element) => element instanceof HTMLElement);
        const scroller = document.scrollingElement!;
        const viewport = [innerWidth, innerHeight, scroller.scrollWidth, scroller.scrollHeight, scroller.scrollLeft, scroller.scrollTop];
        const box = (element: HTMLElement) =>
          `${element.offsetLeft},${element.offsetTop},${element.offsetWidth},${element.offsetHeight},${element.scrollLeft},${element.scrollTop}`;
        return { elements, sizes: [...viewport, ...elements.map(box)] };
      };
      let before = boxes();
      for (let frame = 0; frame < 4; frame += 1) {
        await new Promise((done) => nextFrame(done));
        const after = boxes();
        if (after.elements.length !== before.elements.length || after.elements.some((element, index) => element !== before.elements[index])) return { moved: "elements came or went" };
        const changed = after.sizes.findIndex((size, index) => size !== before.sizes[index]);
        if (changed >= 0) {
          const what = changed < 6 ? "the window" : describe(after.elements[changed - 6]);
          return { moved: `${what} moved, resized or scrolled (left, top, width, height, scrolled left, top: ${before.sizes[changed]} then ${after.sizes[changed]})` };
        }
        before = after;
      }
      // What differs from the layout the previous round saw, to name it if the page never settles.
      const previous: { elements: HTMLElement[]; sizes: string[] } | undefined = (window as any).__orvelSettledBoxes;
      (window as any).__orvelSettledBoxes = before;
      let since = "";
      if (previous) {
        const changed = before.sizes.findIndex((size, index) => size !== previous.sizes[index] || before.elements[index - 6] !== previous.elements[index - 6]);
        if (changed >= 0) since = `${changed < 6 ? "the window" : describe(before.elements[changed - 6])}: ${previous.sizes[changed]} then ${before.sizes[changed]}`;
      }
      return { layout: before.sizes.join(";"), since };
    }, loadingParts);
    if ("moved" in seen) {
      beforeNewAnswers = null;
      return seen.moved;
    }
    if (activity.waiting > 0 || (await answersOnStream()) > 0) return "a command or request has no answer yet";
    if (activity.calls.length !== asked && seen.layout !== beforeNewAnswers) {
      beforeNewAnswers = seen.layout;
      return `the page asked more as it laid out, which moved ${seen.since}`;
    }
    layout = seen.layout;
    return "settled";
  };
  try {
    await expect.poll(async () => (last = await round())).toBe("settled");
  } catch (error) {
    throw new Error(`the screen never settled: ${last}`, { cause: error });
  }
  return layout;
}

// Screenshots for a person to look at are JPEG: a PNG of a full window takes a quarter of a
// second of CPU to encode, and a suite takes hundreds. A test that reads pixels takes its own buffer.
export function screenshotPath(name: string): string {
  mkdirSync(screenshotDir, { recursive: true });
  return join(screenshotDir, name);
}

// What a signed-in main window asks as it starts, answered as for an empty workspace;
// undefined for every other command, which the test's own fake core answers.
export function signedInShellAnswer(command: string, snapshot: () => unknown = signedInSnapshot, args?: Record<string, unknown> | null): IpcAnswer | undefined {
  switch (command) {
    case "bootstrap_workspace":
    case "refresh_provider_recovery_state":
      return { value: snapshot() };
    case "read_saved_machines": {
      // The snapshot's machines, their text standing for their revision: none sent when unchanged.
      const machines = (snapshot() as { machines?: unknown }).machines ?? [];
      const revision = JSON.stringify(machines);
      return { value: { revision, machines: args?.since === revision ? null : machines } };
    }
    case "read_ombrel_messages_snapshot":
      return { value: { conversations: [] } };
    case "event:listen":
    case "apply_window_chrome":
    case "hide_dashboard_webview":
      return { value: null };
    default:
      return undefined;
  }
}

export function signedInSnapshot(overrides: Record<string, unknown> = {}) {
  return {
    rootPath: "/home/operator/.local/share/com.vaskerune.orvelos/ORVEL_OS",
    folders: [],
    account: { signedIn: true, accountId: 12, status: "active", email: "ada@example.org", displayName: "Ada Lovelace", authorityRevision: 3 },
    provider: { configured: true, provider: "OpenAI", method: "api_key", status: "verified", assistantAvailable: true, oauthError: null },
    machines: [{ id: "machine-1", name: "Studio workstation", status: "online", updatedAt: "2026-12-16T08:10:00Z" }],
    agents: [{ id: "agent-1", name: "Quarn", status: "ready", updatedAt: "2026-12-16T09:00:00Z" }],
    projects: [{ id: "project-1", name: "ORVEL OS desktop", status: "active", updatedAt: "2026-12-15T17:30:00Z" }],
    receipts: [
      { id: "receipt-1", action: "Verify Provider", result: "verified", timestamp: "2026-12-16T10:00:00Z", target: "provider", proof: "account_ref=account.12" },
      { id: "receipt-2", action: "Machine Status Check", result: "online", timestamp: "2026-12-16T09:30:00Z", target: "Studio workstation", proof: "hostname=studio" },
    ],
    ombrelSync: {},
    ...overrides,
  };
}
