// Every screen of the rail, through the browser shell of the real core, on a workspace as given
// (an empty one, or one as a user has it after months, with a long planning history in the page's
// storage): the time from the click to the settled screen and the longest task meanwhile; then,
// on Pellion, the longest pause while a 600-piece planning answer streams in; and the longest task
// of opening the page on its first screen; and a small call's p99 on Overview and with Runtimes
// open. Prints
// "name<TAB>seconds" lines for scripts/bench, and a table on stderr.
//   npx vite-node --config tests/e2e/outsideVitest.config.ts tests/bench/railBench.ts -- --folder DIR --label seasoned
//     [--sizes 1440x900,1280x800,1024x700] [--planning-sessions 200] [--screens Home,Files] [--rounds 5] [--reads] [--profile DIR [--trace]] [--shots]
// DIR is a folder as tests/e2e/core.ts lays one out (workspace/, data/ with its keyring, ...), made
// by orvel-seasoned-workspace, whose account this signs in as when the page asks; `bench/page_bench.sh`
// makes the empty and the seasoned one and runs this for each. The account service and the model
// provider are loopback stand-ins started here. --profile writes a CPU profile of each second-round
// click there, and with --trace a Chromium trace beside it; --shots a screenshot of each settled screen.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { navigationKeys, type NavigationKey } from "../../src/shell/frame/navigation";
import { launchChromium, screenshotPath } from "../browser/harness";
import { fakeAccountService, signInThroughPage, startCore, stopCore, type RunningCore } from "../e2e/core";
import { lastWords, pieceMs, pieces, startModelStandIn } from "./livePage";

function option(name: string, fallback?: string): string {
  const at = process.argv.indexOf(`--${name}`);
  if (at >= 0 && process.argv[at + 1]) return process.argv[at + 1];
  if (fallback === undefined) throw new Error(`--${name} is required`);
  return fallback;
}

const folder = option("folder");
const label = option("label");
const sizes = option("sizes", "1440x900").split(",").map((size) => {
  const [width, height] = size.split("x").map(Number);
  return { width, height };
});
const planningSessions = Number(option("planning-sessions", "200"));
const screens = option("screens", navigationKeys.join(",")).split(",") as NavigationKey[];
const profileDir = option("profile", "");
// With --profile, --trace also writes a Chromium trace of each measured click (style, layout and paint).
const traced = process.argv.includes("--trace");
const shots = process.argv.includes("--shots");
// Measured rounds after the first (which loads each screen's code): each screen's settle is their
// median, its longest task the longest of them.
const rounds = Math.max(1, Number(option("rounds", "1")));

// The account orvel-seasoned-workspace signs in, empty or seasoned.
const seededAccount = { user: "seasoned@example.test", password: "seasoned password 42", id: 42 };
// A screen that has not settled by then is measured at the limit: its rows still print, and miss.
const settleLimitMs = 20_000;

// Watches the page from its first script: long tasks (the long-task observer), the longest gap
// of a 50 ms timer (a pause the user feels as a frozen page), both since the last `reset`, and
// the time of the last change to the main area's elements.
const watchScript = `
(() => {
  const watch = { longestTask: 0, longestPause: 0, last: performance.now(), changedAt: 0 };
  window.__orvelWatch = watch;
  window.__orvelWatchReset = () => { watch.longestTask = 0; watch.longestPause = 0; watch.last = performance.now(); };
  try {
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) watch.longestTask = Math.max(watch.longestTask, entry.duration);
    }).observe({ type: "longtask", buffered: false });
  } catch (_) {}
  // Boxes whose contents the browser skips for now (content-visibility: auto out of view).
  const skipped = new Set();
  window.__orvelSkipped = skipped;
  // A box drawn or set aside changes the layout without any element changing: the event comes in
  // the frame it happens, so that frame is the change's time, not the end of the look that saw it.
  addEventListener("contentvisibilityautostatechange", (event) => {
    if (event.skipped) skipped.add(event.target); else skipped.delete(event.target);
    if (shown(event.target)) watch.changedAt = performance.now();
  }, true);
  setInterval(() => {
    const now = performance.now();
    watch.longestPause = Math.max(watch.longestPause, now - watch.last - 50);
    watch.last = now;
  }, 50);
  // On the screen: in main and not in a view kept mounted behind it (hidden).
  const shown = (node) => {
    const element = node instanceof Element ? node : node.parentElement;
    return Boolean(element && element.isConnected && document.querySelector("main")?.contains(element) && !element.closest("[hidden]"));
  };
  const changes = new MutationObserver((records) => {
    if (records.some((record) => shown(record.target)))
      watch.changedAt = performance.now();
  });
  const observe = () => changes.observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
  if (document.documentElement) observe(); else addEventListener("DOMContentLoaded", observe);
})();
`;

const loadingParts = ".memory-graph-placeholder, .coding-loading, .messages-skeleton, .boot-placeholder, [aria-busy='true']";

// Settled: no call to the core without its answer, nothing still loading in view, and the layout
// the same over eight frames. Gives the page time of the last change after the click (the last
// change to main's elements, or box drawn or set aside, the page saw; for a layout change without
// either, the frame it was seen in), or null when the screen never settled within the limit.
// A call the core answers on the event stream (its request answered 202 "stream") has its answer
// still to come when its request ends: while any is out, the screen has settled only once the core
// also used under a fifth of a processor over a whole look.
interface StreamedCalls {
  count(): number;
  clear(): void;
  coreCpuMs(): number;
}

async function settle(page: Page, pending: () => number, clickedAt: number, limitMs = settleLimitMs, streamed?: StreamedCalls): Promise<number | null> {
  let lastChange = clickedAt;
  let previous = "";
  let previousEnd = clickedAt;
  const deadline = Date.now() + limitMs;
  while (Date.now() < deadline) {
    const cpuBefore = streamed?.coreCpuMs() ?? 0;
    const lookedFrom = Date.now();
    const seen = await page.evaluate(
      async ({ placeholders }) => {
        // Every box of main and the length of its text on the screen (views kept mounted behind it
        // are hidden, and not the screen), folded into numbers: a look must cost the page little,
        // since its time would count as the screen's own.
        const layout = () => {
          const main = document.querySelector("main");
          if (!main) return "";
          const skipped = (window as any).__orvelSkipped as Set<Element>;
          let count = 0;
          let hash = 0;
          let text = 0;
          for (const child of Array.from(main.children) as HTMLElement[]) {
            if (child.hidden) continue;
            text += child.textContent?.length ?? 0;
            const elements = [child, ...Array.from(child.getElementsByTagName("*"))] as HTMLElement[];
            count += elements.length;
            for (let at = 0; at < elements.length; at += 1) {
              const element = elements[at];
              hash = Math.imul(hash ^ element.offsetLeft, 31) ^ Math.imul(element.offsetTop, 17) ^ Math.imul(element.offsetWidth, 7) ^ element.offsetHeight;
              hash |= 0;
              // Inside a box the browser skips until it nears the view (content-visibility), a
              // position read lays that box out on the spot: the look would do work the page never
              // does. What is inside counts by its text and number; its boxes come in once drawn.
              if (skipped.has(element)) at += element.getElementsByTagName("*").length;
            }
          }
          return `${count}|${hash}|${text}`;
        };
        const loading = Array.from(document.querySelectorAll(placeholders)).some((part) => {
          const box = part.getBoundingClientRect();
          return part.checkVisibility() && box.bottom > 0 && box.top < innerHeight;
        });
        // The look reads the layout of a frame the page has drawn: a position read before the
        // first frame after a change lays boxes that content-visibility may skip out at their
        // placeholder size, which that frame then corrects, and the look would see a change the
        // page never showed.
        await new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
        const start = performance.now();
        const before = layout();
        for (let frame = 0; frame < 8; frame += 1) await new Promise((done) => requestAnimationFrame(done));
        const after = layout();
        return { loading, before, after, start, now: performance.now(), changedAt: (window as any).__orvelWatch.changedAt as number };
      },
      { placeholders: loadingParts },
    );
    // A change between the last look and this one, or during this one: when the page saw an
    // element change in that span, that is its time.
    if (seen.before !== previous) lastChange = Math.max(lastChange, seen.changedAt > previousEnd && seen.changedAt <= seen.start ? seen.changedAt : seen.start);
    if (seen.before !== seen.after) lastChange = Math.max(lastChange, seen.changedAt > seen.start ? seen.changedAt : seen.now);
    const changed = seen.before !== previous || seen.before !== seen.after;
    previous = seen.after;
    previousEnd = seen.now;
    if (changed || seen.loading || pending() > 0) continue;
    if (streamed && streamed.count() > 0) {
      const busy = streamed.coreCpuMs() - cpuBefore > Math.max(20, (Date.now() - lookedFrom) / 5);
      // Quiet: the answers have come; one more look sees what they changed.
      if (!busy) streamed.clear();
      continue;
    }
    return lastChange - clickedAt;
  }
  return null;
}

// A long planning history in the page's own storage, as weeks of use leave it: sessions of a few
// long exchanges each.
function planningHistory(count: number): string {
  const answer = "A plan in steps: ".concat("read the notes, sort the open questions, draft the outline, check it with the team. ".repeat(30));
  const now = Date.now();
  const sessions = Array.from({ length: count }, (_, index) => ({
    id: `bench-session-${index}`,
    conversationId: `bench-conversation-${index}`,
    title: `Plan ${index}: the release notes and the rollout`,
    createdAt: now - (count - index) * 3_600_000,
    updatedAt: now - (count - index) * 3_600_000 + 60_000,
    pinnedAt: null,
    messages: Array.from({ length: 6 }, (_, turn) => ({
      id: `bench-${index}-${turn}`,
      role: turn % 2 ? "assistant" : "user",
      text: turn % 2 ? answer : `Question ${turn} about the rollout of step ${index}?`,
      createdAt: now - (count - index) * 3_600_000 + turn * 1000,
    })),
  }));
  return JSON.stringify({ version: 1, activeSessionId: sessions.at(-1)?.id ?? null, sessions });
}

async function startSeededAccounts(): Promise<{ child: ChildProcess; url: string }> {
  const child = spawn(fakeAccountService, ["--user", seededAccount.user, "--password", seededAccount.password, "--account-id", String(seededAccount.id)], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const url = await new Promise<string>((done, failed) => {
    let stdout = "";
    child.once("error", failed);
    child.once("exit", (code) => failed(new Error(`the fake account service ended (${code}) before printing its URL`)));
    child.stdout!.setEncoding("utf8").on("data", (text: string) => {
      stdout += text;
      const newline = stdout.indexOf("\n");
      if (newline >= 0) done(stdout.slice(0, newline).trim());
    });
  });
  return { child, url };
}

// The rail shown, signing in first when the page asks for it. A core still busy with its
// catch-up after the start may fail the page's first read ("database is locked"): the page is
// loaded again, a few times, before the run gives up.
async function reachRail(page: Page) {
  const rail = page.getByRole("navigation", { name: "Primary navigation" });
  let first = "";
  for (let attempt = 0; attempt < 5 && !first; attempt += 1) {
    if (attempt > 0) {
      process.stderr.write(`${label}: no rail after a minute (${JSON.stringify((await page.locator("body").innerText().catch(() => "")).slice(0, 160))}); loading the page again\n`);
      await page.reload();
    }
    // Whichever shows first; a wait that runs out answers nothing, so the other may still win.
    const shown = (part: ReturnType<Page["locator"]>, name: string) => part.waitFor({ timeout: 60_000 }).then(() => name, () => new Promise<string>(() => undefined));
    let timer: ReturnType<typeof setTimeout> | undefined;
    first = await Promise.race([shown(rail, "rail"), shown(page.locator(".sign-in-panel h1"), "sign-in"), new Promise<string>((done) => (timer = setTimeout(() => done(""), 61_000)))]);
    clearTimeout(timer);
  }
  if (!first) throw new Error(`${label}: the page never showed the rail`);
  if (first === "sign-in") {
    process.stderr.write(`${label}: signing in as ${seededAccount.user}\n`);
    await signInThroughPage(page, seededAccount.user, seededAccount.password);
    await rail.waitFor({ timeout: 60_000 });
  }
}

async function profiled<T>(page: Page, name: string, measure: () => Promise<T>): Promise<T> {
  if (!profileDir) return measure();
  const session = await page.context().newCDPSession(page);
  await session.send("Profiler.enable");
  await session.send("Profiler.setSamplingInterval", { interval: 200 });
  await session.send("Profiler.start");
  const browser = page.context().browser();
  mkdirSync(profileDir, { recursive: true });
  if (traced && browser) await browser.startTracing(page, { path: join(profileDir, `${name}.trace.json`), categories: ["devtools.timeline", "disabled-by-default-devtools.timeline", "blink", "loading"] });
  try {
    return await measure();
  } finally {
    if (traced && browser) await browser.stopTracing();
    const { profile } = await session.send("Profiler.stop");
    writeFileSync(join(profileDir, `${name}.cpuprofile`), JSON.stringify(profile));
    await session.detach();
  }
}

// The core's user and system CPU so far, in milliseconds, from /proc.
function coreCpuMs(core: RunningCore): number {
  const pid = readFileSync(core.pidFile, "utf8").trim();
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  // utime and stime, the 14th and 15th fields, in clock ticks of 10 ms.
  return (Number(fields[11]) + Number(fields[12])) * 10;
}

// A seasoned workspace keeps the core busy for a while after its start (its catch-up work): the
// measured round waits until the core has used under a tenth of a processor for two seconds running,
// so both workspaces are measured against a core at rest.
async function coreAtRest(core: RunningCore, limitMs = 300_000) {
  const began = Date.now();
  let quiet = 0;
  let before = coreCpuMs(core);
  while (quiet < 2 && Date.now() - began < limitMs) {
    await new Promise((done) => setTimeout(done, 1000));
    const now = coreCpuMs(core);
    quiet = now - before < 100 ? quiet + 1 : 0;
    before = now;
  }
  const waited = Date.now() - began;
  process.stderr.write(quiet < 2 ? `${label}: the core was still busy after ${waited} ms\n` : `${label}: the core came to rest after ${waited} ms\n`);
}

// The answer streamed into the planning chat, from the send until its last words show.
async function streamPlanningAnswer(page: Page): Promise<{ pauseMs: number; taskMs: number } | null> {
  await page.locator('[data-nav-key="Pellion"]').click();
  const composer = page.getByLabel("Message Pellion");
  await composer.waitFor({ timeout: 60_000 });
  await composer.fill("Plan the rollout of the new sync engine");
  await page.waitForTimeout(500);
  await page.evaluate(() => (window as any).__orvelWatchReset());
  // The composer has the focus from the fill: pressing through the locator would find it by its
  // label again, a walk of the whole page, hidden views too, inside the measure.
  await page.keyboard.press("Enter");
  // A plain query a few times a second: a locator's role and text matching runs in the page
  // and, on a long history, was most of the pause it measured.
  const shown = await page
    .waitForFunction(
      (words) => {
        const answers = document.querySelectorAll('[role="log"] .pellion-message-assistant');
        return answers[answers.length - 1]?.textContent?.includes(words) ?? false;
      },
      lastWords,
      { polling: 200, timeout: 120_000 },
    )
    .then(
      () => true,
      () => false,
    );
  const watch = await page.evaluate(() => (window as any).__orvelWatch);
  if (!shown) {
    const last = await page.getByRole("log").locator(".pellion-message-assistant").last().innerText({ timeout: 5000 }).catch(() => "(none)");
    const alerts = await page.locator("[role=alert]").allInnerTexts().catch(() => []);
    process.stderr.write(`${label}: the planning answer never showed whole; the last answer shown ends ${JSON.stringify(last.slice(-200))}${alerts.length ? `; alerts: ${JSON.stringify(alerts)}` : ""}\n`);
    return null;
  }
  return { pauseMs: watch.longestPause, taskMs: watch.longestTask };
}

// A small call of the page's own (a read of the repair status, answered on the core's command
// thread), made `count` times one after another with a short pause between, as a click would: the
// time of each, from the page, in milliseconds.
async function smallCallTimes(page: Page, count: number): Promise<number[]> {
  return page.evaluate(async (count) => {
    const ipc = (window as any).__ORVEL_IPC__;
    const times: number[] = [];
    for (let at = 0; at < count; at += 1) {
      const started = performance.now();
      await ipc.invoke("read_workspace_repair_status", {});
      times.push(performance.now() - started);
      await new Promise((done) => setTimeout(done, 25));
    }
    return times;
  }, count);
}

// The reads the screens make at their opening, each asked by the page itself one after another
// (with --reads): the time of each, from the page, the answer's arrival included.
const timedReads: [string, Record<string, unknown>][] = [
  ["list_quarn_conversations", { cursor: null, limit: 200 }],
  ["read_quarn_runtime_snapshot", {}],
  ["read_scheduler_snapshot", {}],
  ["bootstrap_workspace", {}],
];
const readTimes = process.argv.includes("--reads");

async function screenReadTimes(page: Page, sizeName: string, results: [string, number][]) {
  for (const [command, args] of timedReads) {
    const times = await page.evaluate(
      async ([command, args]) => {
        const ipc = (window as any).__ORVEL_IPC__;
        const times: number[] = [];
        for (let at = 0; at < 9; at += 1) {
          const started = performance.now();
          await ipc.invoke(command, args).catch(() => undefined);
          times.push(performance.now() - started);
          await new Promise((done) => setTimeout(done, 50));
        }
        return times;
      },
      [command, args] as const,
    );
    process.stderr.write(`${label} ${sizeName} ${command}: ${times.map((time) => time.toFixed(0)).join(" ")} ms\n`);
    results.push([`read_${label}_${sizeName}_${command}`, median(times) / 1000]);
  }
}

function median(times: number[]): number {
  const sorted = [...times].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

function p99(times: number[]): number {
  const sorted = [...times].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil(sorted.length * 0.99) - 1)];
}

// The small call's p99 on Overview and with Runtimes open (which asks after the saved machines
// every little while it stays open): in turns of each, long enough open for several of its askings,
// so a load that comes and goes on a shared machine falls on both alike. Each turn begins once the
// screen has settled and made its first asking after the saved machines: what entering a screen
// costs is measured with its click, and counted here it would weigh three times, once a turn.
const smallCallTurns = 3;
const smallCallsPerTurn = 134;
const enteredMs = 1500;
async function smallCallsBesideRuntimes(page: Page, pending: () => number, sizeName: string, results: [string, number][]) {
  const times = { closed: [] as number[], open: [] as number[] };
  for (let turn = 0; turn < smallCallTurns; turn += 1) {
    for (const [key, which] of [["Home", "closed"], ["Agents", "open"]] as const) {
      await page.locator(`[data-nav-key="${key}"]`).click();
      await settle(page, pending, await page.evaluate(() => performance.now()), 60_000);
      await page.waitForTimeout(enteredMs);
      times[which].push(...(await smallCallTimes(page, smallCallsPerTurn)));
    }
  }
  for (const which of ["closed", "open"] as const) results.push([`call_p99_${label}_${sizeName}_runtimes_${which}`, p99(times[which]) / 1000]);
}

async function walk(browser: Browser, core: RunningCore, size: { width: number; height: number }, results: [string, number][]) {
  const context = await browser.newContext({ viewport: size, reducedMotion: "reduce" });
  await context.addInitScript(watchScript);
  const page = await context.newPage();
  let pending = 0;
  const isCall = (request: { url(): string }) => new URL(request.url()).pathname === "/__orvel/ipc";
  page.on("request", (request) => {
    if (isCall(request)) pending += 1;
  });
  const done = (request: { url(): string }) => {
    if (isCall(request)) pending -= 1;
  };
  page.on("requestfinished", done);
  page.on("requestfailed", done);
  let answeredOnStream = 0;
  page.on("response", (response) => {
    if (isCall(response.request()) && response.status() === 202 && response.headers()["x-orvel-answer"] === "stream") answeredOnStream += 1;
  });
  const onStream: StreamedCalls = { count: () => answeredOnStream, clear: () => (answeredOnStream = 0), coreCpuMs: () => coreCpuMs(core) };
  // With --profile: each call to the core a measured click makes, its time and the size of its answer.
  let calls: Promise<string>[] | null = null;
  if (profileDir)
    page.on("requestfinished", (request) => {
      if (!calls || !isCall(request)) return;
      const command = (() => {
        try {
          return String(JSON.parse(request.postData() ?? "{}").cmd);
        } catch {
          return "?";
        }
      })();
      const timing = request.timing();
      // A short answer is shown whole: a refusal reads as what it is, not as a fast read.
      calls.push(
        request.response().then(async (response) => {
          const body = (await response?.body()) ?? Buffer.alloc(0);
          return `${command} ${Math.round(timing.responseEnd)} ms ${body.length} B${body.length < 200 ? ` ${body.toString()}` : ""}`;
        }),
      );
    });
  try {
    await page.goto(core.url);
    await reachRail(page);
    if (planningSessions > 0) {
      // The planning history lives in the page's storage, per account: written before the
      // screens are walked, and the page loaded again to read it.
      const history = planningHistory(planningSessions);
      await page.evaluate(
        ([stored, id]) => localStorage.setItem(`orvel.pellion.chat.v1:account.${id}`, stored),
        [history, seededAccount.id] as const,
      );
      await page.reload();
      await reachRail(page);
    }
    await settle(page, () => pending, await page.evaluate(() => performance.now()), 60_000, onStream);
    const sizeName = `${size.width}x${size.height}`;
    // Opening the address: the longest task from the page's first script to its first screen (Overview) settled.
    results.push([`task_${label}_${sizeName}_open`, (await page.evaluate(() => (window as any).__orvelWatch.longestTask)) / 1000]);
    // Round the rail: the first visit loads each screen's code, the later ones are what a user meets.
    const settles = new Map<NavigationKey, number[]>();
    const tasks = new Map<NavigationKey, number[]>();
    for (let round = 0; round <= rounds; round += 1) {
      if (round === 1) await coreAtRest(core);
      for (const key of navigationKeys as readonly NavigationKey[]) {
        const measured = round >= 1 && screens.includes(key);
        // The measured rounds click only the screens asked for, in the rail's order.
        if (round >= 1 && !measured) continue;
        const visit = async () => {
          await page.evaluate(() => (window as any).__orvelWatchReset());
          const clickedAt = await page.evaluate(() => performance.now());
          await page.locator(`[data-nav-key="${key}"]`).click();
          answeredOnStream = 0;
          return settle(page, () => pending, clickedAt, settleLimitMs, onStream);
        };
        if (measured && profileDir) calls = [];
        const settled = measured ? await profiled(page, `${label}_${sizeName}_${key}`, visit) : await visit();
        if (calls) {
          process.stderr.write(`${label} ${sizeName} ${key} calls: ${(await Promise.all(calls)).join(", ")}\n`);
          calls = null;
        }
        if (settled === null) process.stderr.write(`${label} ${sizeName}: ${key} never settled within ${settleLimitMs} ms\n`);
        const watch = await page.evaluate(() => (window as any).__orvelWatch);
        if (measured) {
          settles.set(key, [...(settles.get(key) ?? []), settled ?? settleLimitMs]);
          tasks.set(key, [...(tasks.get(key) ?? []), watch.longestTask]);
          if (shots) await page.screenshot({ path: screenshotPath(`bench-rail-${label}-${sizeName}-${key}.jpg`) });
        }
      }
    }
    for (const [key, times] of settles) {
      if (rounds > 1) process.stderr.write(`${label} ${sizeName} ${key} settles: ${times.map((time) => time.toFixed(0)).join(" ")} ms\n`);
      results.push([`settle_${label}_${sizeName}_${key}`, median(times) / 1000]);
      results.push([`task_${label}_${sizeName}_${key}`, Math.max(...(tasks.get(key) ?? [0])) / 1000]);
    }
    if (readTimes) await screenReadTimes(page, sizeName, results);
    await smallCallsBesideRuntimes(page, () => pending, sizeName, results);
    const streamed = await profiled(page, `${label}_${sizeName}_streaming`, () => streamPlanningAnswer(page));
    // An answer that never showed whole is measured at the settle limit: its rows print, and miss.
    results.push([`pause_${label}_${sizeName}_streaming`, (streamed?.pauseMs ?? settleLimitMs) / 1000]);
    results.push([`task_${label}_${sizeName}_streaming`, (streamed?.taskMs ?? settleLimitMs) / 1000]);
  } finally {
    await context.close();
  }
}

const results: [string, number][] = [];
const accounts = await startSeededAccounts();
const model = await startModelStandIn();
let core: RunningCore | undefined;
let browser: Browser | undefined;
try {
  core = await startCore(
    { ORVEL_ACCOUNT_SERVICE_URL: accounts.url, ORVEL_CONTINUITY_RELAY_URL: accounts.url, ORVEL_OPENAI_BASE_URL: model.url },
    { folder, port: null },
  );
  browser = await launchChromium();
  for (const size of sizes) await walk(browser, core, size, results);
} finally {
  await browser?.close();
  if (core) await stopCore(core);
  accounts.child.kill("SIGTERM");
  await model.close();
}

for (const [name, seconds] of results) console.log(`${name}\t${seconds.toFixed(4)}`);
const width = Math.max(...results.map(([name]) => name.length));
for (const [name, seconds] of results) process.stderr.write(`${name.padEnd(width)}  ${(seconds * 1000).toFixed(0)} ms\n`);
