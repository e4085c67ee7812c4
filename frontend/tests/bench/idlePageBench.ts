// An idle page: every screen of the rail, through the browser shell of the real core, left
// alone once it has settled, with motion allowed and with reduced motion. Over 10 s each, the
// CPU the page's renderer and GPU processes use (from /proc), once the quiet spell after the
// click is over, beside the same screen with reduced motion asked, every animation paused, no
// frame callback ever run and the reactor held still (the page with nothing moving); and the longest
// task (the long-task observer) from the click to the end of the idle span, and of opening the
// page before it. Prints "name<TAB>number" lines for scripts/bench (idle_cpu_<motion|reduced>_<screen>
// and idle_still_cpu_... as a fraction of one core; idle_task_<motion|reduced>_<screen> and
// idle_open_task_... in seconds),
// and a table on stderr.
//   npx vite-node --config tests/e2e/outsideVitest.config.ts tests/bench/idlePageBench.ts -- [--screens Home,Memory] [--seconds 10]
import { readdirSync, readFileSync } from "node:fs";
import type { Browser, Page } from "playwright-core";
import { navigationKeys, type NavigationKey } from "../../src/shell/frame/navigation";
import { quietSpellMs } from "../../src/shell/motion/pageMotion";
import { launchChromium } from "../browser/harness";
import { signInThroughPage, startAccountService, startCore, stopAccountService, stopCore } from "../e2e/core";

function option(name: string, fallback: string): string {
  const at = process.argv.indexOf(`--${name}`);
  return at >= 0 && process.argv[at + 1] ? process.argv[at + 1] : fallback;
}

const screens = option("screens", navigationKeys.join(",")).split(",") as NavigationKey[];
const idleMs = Number(option("seconds", "10")) * 1000;
const user = "idle-bench@example.test";
const password = "idle bench password";
const ticksPerSecond = 100;

const watchScript = `
(() => {
  const watch = { longestTask: 0 };
  window.__orvelIdleWatch = watch;
  try {
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) watch.longestTask = Math.max(watch.longestTask, entry.duration);
    }).observe({ type: "longtask", buffered: false });
  } catch (_) {}
})();
`;

interface Stat {
  ppid: number;
  ticks: number;
}

function stat(pid: string): Stat | null {
  try {
    const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
    // ppid is the 4th field, utime and stime the 14th and 15th.
    return { ppid: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) };
  } catch {
    return null;
  }
}

// The CPU ticks so far of every renderer and GPU process this bench's Chromium started.
function pageTicks(): number {
  const stats = new Map<number, Stat>();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    const found = stat(name);
    if (found) stats.set(Number(name), found);
  }
  const ours = (pid: number): boolean => {
    for (let at = pid, hops = 0; at > 1 && hops < 16; hops += 1) {
      if (at === process.pid) return true;
      at = stats.get(at)?.ppid ?? 0;
    }
    return false;
  };
  let ticks = 0;
  for (const [pid, found] of stats) {
    if (!ours(pid)) continue;
    let command = "";
    try {
      command = readFileSync(`/proc/${pid}/cmdline`, "utf8");
    } catch {
      continue;
    }
    if (command.includes("--type=renderer") || command.includes("--type=gpu-process")) ticks += found.ticks;
  }
  return ticks;
}

async function idleCpu(page: Page): Promise<number> {
  const before = pageTicks();
  const began = Date.now();
  await page.waitForTimeout(idleMs);
  return (pageTicks() - before) / ticksPerSecond / ((Date.now() - began) / 1000);
}

// Settled enough to be left alone: no call to the core in flight for a second, at most 15 s.
async function quiet(pending: () => number) {
  const deadline = Date.now() + 15_000;
  let still = 0;
  while (still < 10 && Date.now() < deadline) {
    await new Promise((done) => setTimeout(done, 100));
    still = pending() > 0 ? 0 : still + 1;
  }
}

// The rail shown, signing in first when the page asks for it; loaded again a few times when
// neither shows (a core busy right after its start may fail the page's first read).
async function reachRail(page: Page) {
  const rail = page.getByRole("navigation", { name: "Primary navigation" });
  // Whichever shows first; a wait that runs out answers nothing, so the other may still win.
  const shown = (part: ReturnType<Page["locator"]>, name: string) => part.waitFor({ timeout: 60_000 }).then(() => name, () => new Promise<string>(() => undefined));
  let first = "";
  for (let attempt = 0; attempt < 3 && !first; attempt += 1) {
    if (attempt > 0) await page.reload();
    let timer: ReturnType<typeof setTimeout> | undefined;
    first = await Promise.race([shown(rail, "rail"), shown(page.locator(".sign-in-panel h1"), "sign-in"), new Promise<string>((done) => (timer = setTimeout(() => done(""), 61_000)))]);
    clearTimeout(timer);
  }
  if (!first) throw new Error("the page never showed the rail");
  if (first === "sign-in") {
    await signInThroughPage(page, user, password);
    await rail.waitFor({ timeout: 60_000 });
  }
}

async function walk(browser: Browser, url: string, motion: "no-preference" | "reduce", results: [string, number][]) {
  const name = motion === "reduce" ? "reduced" : "motion";
  for (const key of screens) {
    // A page of its own for each screen: the still measure stops every frame callback for good.
    const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, reducedMotion: motion });
    await context.addInitScript(watchScript);
    const page = await context.newPage();
    let pending = 0;
    const isCall = (request: { url(): string }) => new URL(request.url()).pathname === "/__orvel/ipc";
    page.on("request", (request) => void (isCall(request) && (pending += 1)));
    const done = (request: { url(): string }) => void (isCall(request) && (pending -= 1));
    page.on("requestfinished", done);
    page.on("requestfailed", done);
    try {
      await page.goto(url);
      await reachRail(page);
      await quiet(() => pending);
      // The page opened on its first screen (Overview): its longest task from the page's first script.
      results.push([`idle_open_task_${name}_${key}`, (await page.evaluate(() => (window as any).__orvelIdleWatch.longestTask)) / 1000]);
      await page.evaluate(() => ((window as any).__orvelIdleWatch.longestTask = 0));
      await page.locator(`[data-nav-key="${key}"]`).click();
      await quiet(() => pending);
      // What the screen's own arrival moved (a fade, a first draw) is over by then, and so is the
      // quiet spell after the click, past which the page's decorative motion rests.
      await page.waitForTimeout(Math.max(2000, quietSpellMs + 500));
      results.push([`idle_cpu_${name}_${key}`, await idleCpu(page)]);
      results.push([`idle_task_${name}_${key}`, (await page.evaluate(() => (window as any).__orvelIdleWatch.longestTask)) / 1000]);
      // Nothing moving at all: motion not welcome, every animation paused, no frame callback run,
      // and the reactor's rings held straight whatever a timer of the page sets on them.
      await page.emulateMedia({ reducedMotion: "reduce" });
      await page.addStyleTag({ content: ".pellion-reactor-stack > .reactor-layer { transform: none !important; }" });
      await page.evaluate(() => {
        for (const animation of document.getAnimations()) animation.pause();
        window.requestAnimationFrame = () => 0;
      });
      await page.waitForTimeout(500);
      results.push([`idle_still_cpu_${name}_${key}`, await idleCpu(page)]);
    } finally {
      await context.close();
    }
  }
}

const results: [string, number][] = [];
const accounts = await startAccountService(user, password);
const core = await startCore({ ORVEL_ACCOUNT_SERVICE_URL: accounts.url });
let browser: Browser | undefined;
try {
  // The memory graph draws through WebGL, in software as on a computer without a GPU.
  browser = await launchChromium({ softwareWebGl: true });
  for (const motion of ["no-preference", "reduce"] as const) await walk(browser, core.url, motion, results);
} finally {
  await browser?.close();
  await stopCore(core);
  await stopAccountService(accounts);
}

for (const [name, value] of results) console.log(`${name}\t${value.toFixed(4)}`);
const width = Math.max(...results.map(([name]) => name.length));
for (const [name, value] of results) process.stderr.write(`${name.padEnd(width)}  ${name.includes("task") ? `${(value * 1000).toFixed(0)} ms` : `${(value * 100).toFixed(1)}% of a core`}\n`);
