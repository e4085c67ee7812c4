// Every screen of the rail, through the browser shell of the real core, on a workspace as given
// (an empty one, or one as a user has it after months, with a long planning history in the page's
// storage): the time from the click to the settled screen and the longest task meanwhile. Prints
// "name<TAB>seconds" lines for scripts/bench, and a table on stderr.
//   npx vite-node tests/bench/railBench.ts -- --folder DIR --label seasoned [--sizes 1440x900,1280x800,1024x700] [--planning-sessions 200]
// DIR is a folder as tests/e2e/core.ts lays one out (workspace/, data/ with its keyring, ...),
// already signed in; `bench/page_bench.sh` makes the empty and the seasoned one and runs this twice.
import { performance } from "node:perf_hooks";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Page } from "playwright-core";
import { navigationKeys, type NavigationKey } from "../../src/shell/frame/navigation";
import { startCore, stopCore } from "../e2e/core";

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

// Watches the page from its first script: long tasks (the long-task observer) and the longest gap
// of a 50 ms timer (a pause the user feels as a frozen page), both since the last `reset`.
const watchScript = `
(() => {
  const watch = { longestTask: 0, longestPause: 0, last: performance.now() };
  window.__orvelWatch = watch;
  window.__orvelWatchReset = () => { watch.longestTask = 0; watch.longestPause = 0; watch.last = performance.now(); };
  try {
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) watch.longestTask = Math.max(watch.longestTask, entry.duration);
    }).observe({ type: "longtask", buffered: false });
  } catch (_) {}
  setInterval(() => {
    const now = performance.now();
    watch.longestPause = Math.max(watch.longestPause, now - watch.last - 50);
    watch.last = now;
  }, 50);
})();
`;

const loadingParts = ".memory-graph-placeholder, .coding-loading, .messages-skeleton, .boot-placeholder, [aria-busy='true']";

// Settled: no call to the core without its answer, nothing still loading in view, and the layout
// the same over eight frames. Gives the page time of the last change after the click.
async function settle(page: Page, pending: () => number, clickedAt: number, limitMs = 20_000): Promise<number> {
  let lastChange = clickedAt;
  let previous = "";
  const deadline = performance.now() + limitMs;
  while (performance.now() < deadline) {
    const seen = await page.evaluate(
      async ({ placeholders }) => {
        const layout = () =>
          Array.from(document.querySelectorAll<HTMLElement>("main *"))
            .map((element) => `${element.offsetLeft},${element.offsetTop},${element.offsetWidth},${element.offsetHeight}`)
            .join(";") + `|${document.querySelector("main")?.textContent?.length ?? 0}`;
        const loading = Array.from(document.querySelectorAll(placeholders)).some((part) => {
          const box = part.getBoundingClientRect();
          return part.checkVisibility() && box.bottom > 0 && box.top < innerHeight;
        });
        const before = layout();
        for (let frame = 0; frame < 8; frame += 1) await new Promise((done) => requestAnimationFrame(done));
        return { loading, before, after: layout(), now: performance.now() };
      },
      { placeholders: loadingParts },
    );
    if (seen.before !== seen.after || seen.before !== previous || seen.loading || pending() > 0) {
      if (seen.before !== previous || seen.before !== seen.after) lastChange = seen.now;
      previous = seen.after;
      continue;
    }
    return lastChange - clickedAt;
  }
  throw new Error(`${label}: the screen never settled`);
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

// Chromium as the page tests start it (their harness needs a test runner, this runs alone).
function launchChromium() {
  return chromium.launch({
    executablePath: join(dirname(fileURLToPath(import.meta.url)), "..", "browser", "chromium.sh"),
    headless: true,
    args: ["--headless", ...(process.getuid?.() === 0 ? ["--no-sandbox"] : []), "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
}

const results: [string, number][] = [];
const core = await startCore({}, { folder, port: null });
const browser = await launchChromium();
try {
  for (const size of sizes) {
    const context = await browser.newContext({ viewport: size, reducedMotion: "reduce" });
    await context.addInitScript(watchScript);
    const page = await context.newPage();
    let pending = 0;
    page.on("request", (request) => {
      if (new URL(request.url()).pathname === "/__orvel/ipc") pending += 1;
    });
    const done = (request: { url(): string }) => {
      if (new URL(request.url()).pathname === "/__orvel/ipc") pending -= 1;
    };
    page.on("requestfinished", done);
    page.on("requestfailed", done);
    await page.goto(core.url);
    const rail = page.getByRole("navigation", { name: "Primary navigation" });
    await rail.waitFor({ timeout: 60_000 });
    if (planningSessions > 0) {
      // The planning history lives in the page's storage, per account: written before the
      // screens are walked, and the page loaded again to read it.
      const history = planningHistory(planningSessions);
      await page.evaluate(async (stored) => {
        const snapshot = await (window as any).__ORVEL_IPC__.invoke("bootstrap_workspace", {});
        const id = snapshot?.account?.accountId;
        localStorage.setItem(`orvel.pellion.chat.v1:${typeof id === "number" && id > 0 ? `account.${id}` : "local"}`, stored);
      }, history);
      await page.reload();
      await rail.waitFor({ timeout: 60_000 });
    }
    await settle(page, () => pending, performance.now(), 60_000);
    const sizeName = `${size.width}x${size.height}`;
    // Twice round the rail: the first visit loads each screen's code, the second is what a user meets.
    for (const round of [0, 1]) {
      for (const key of navigationKeys as readonly NavigationKey[]) {
        await page.evaluate(() => (window as any).__orvelWatchReset());
        const clickedAt = await page.evaluate(() => performance.now());
        await page.locator(`[data-nav-key="${key}"]`).click();
        const settled = await settle(page, () => pending, clickedAt);
        const watch = await page.evaluate(() => (window as any).__orvelWatch);
        if (round === 1) {
          results.push([`settle_${label}_${sizeName}_${key}`, settled / 1000]);
          results.push([`task_${label}_${sizeName}_${key}`, watch.longestTask / 1000]);
        }
      }
    }
    await context.close();
  }
} finally {
  await browser.close();
  await stopCore(core);
}

for (const [name, seconds] of results) console.log(`${name}\t${seconds.toFixed(4)}`);
const width = Math.max(...results.map(([name]) => name.length));
for (const [name, seconds] of results) process.stderr.write(`${name.padEnd(width)}  ${(seconds * 1000).toFixed(0)} ms\n`);
