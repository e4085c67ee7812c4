import { afterAll, beforeAll, expect, it } from "vitest";
import { randomBytes } from "node:crypto";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { navigationKeys, type NavigationKey } from "../../src/shell/frame/navigation";
import { quietSpellMs } from "../../src/shell/motion/pageMotion";
import { launchChromium, pageActivity, pageQuiet } from "../browser/harness";
import { testLimit } from "../patience";
import { binary, binaryMissing, describeAgainstTheCore, ipc, startAccountService, startCore, stopAccountService, stopCore, type RunningAccountService, type RunningCore } from "./core";

// A page left alone makes no frame: on every screen of the rail, once the quiet spell after the
// click is over, with motion welcome and with reduced motion, Chromium neither begins a frame nor
// runs a frame callback, restyles, lays out or runs an animation.

const user = "idle-motion-e2e@example.test";
const password = `pw ${randomBytes(9).toString("base64url")}`;
const watchedMs = 2000;

// Counts the frame callbacks the page's own scripts asked for and Chromium ran.
const countFrames = `(() => {
  const ask = window.requestAnimationFrame.bind(window);
  window.__framesRun = 0;
  window.requestAnimationFrame = (callback) => ask((time) => { window.__framesRun += 1; callback(time); });
})();`;

// What Chromium's trace shows of a frame being made: a begun frame, on the page's thread or its compositor's.
const frameEvent = /BeginFrame|BeginMainFrame|BeginImplFrame|AnimationFrame|CompositorFrame|DrawFrame/;

interface Seen {
  framesRun: number;
  restyles: number;
  layouts: number;
  animations: string[];
  frameEvents: string[];
}

let accounts: RunningAccountService;
let core: RunningCore;
let browser: Browser;

async function openSignedIn(reducedMotion: "reduce" | "no-preference"): Promise<{ context: BrowserContext; page: Page; errors: string[] }> {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, reducedMotion });
  await context.addInitScript(countFrames);
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (error) => errors.push(error.message));
  await page.goto(core.url);
  await page.getByRole("navigation", { name: "Primary navigation" }).waitFor();
  return { context, page, errors };
}

async function watch(context: BrowserContext, page: Page): Promise<Seen> {
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  const metrics = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((metric) => [metric.name, metric.value]));
  const framesRun = () => page.evaluate(() => (window as unknown as { __framesRun: number }).__framesRun);
  const before = await metrics();
  const runBefore = await framesRun();
  await browser.startTracing(page, { categories: ["disabled-by-default-devtools.timeline.frame", "devtools.timeline", "benchmark", "cc"] });
  await page.waitForTimeout(watchedMs);
  const trace = JSON.parse((await browser.stopTracing()).toString()) as { traceEvents: { name: string }[] };
  const after = await metrics();
  const seen: Seen = {
    framesRun: (await framesRun()) - runBefore,
    restyles: after.RecalcStyleCount - before.RecalcStyleCount,
    layouts: after.LayoutCount - before.LayoutCount,
    animations: await page.evaluate(() =>
      document.getAnimations().filter((animation) => animation.playState === "running").map((animation) => (animation as CSSAnimation).animationName ?? animation.id),
    ),
    frameEvents: [...new Set(trace.traceEvents.map((event) => event.name).filter((name) => frameEvent.test(name)))],
  };
  await cdp.detach();
  return seen;
}

const still: Seen = { framesRun: 0, restyles: 0, layouts: 0, animations: [], frameEvents: [] };

async function walk(reducedMotion: "reduce" | "no-preference", screens: readonly NavigationKey[]) {
  const { context, page, errors } = await openSignedIn(reducedMotion);
  try {
    const seen: Record<string, Seen> = {};
    for (const key of screens) {
      await page.locator(`[data-nav-key="${key}"]`).click();
      // The screen has made its first reads; what they brought (new records in the graph) is a
      // change of state the quiet spell runs from. Under reduced motion nothing decorative moves
      // at all, spell or not.
      await pageQuiet(page, pageActivity(page));
      await page.waitForTimeout(reducedMotion === "reduce" ? 1500 : quietSpellMs + 1000);
      seen[key] = await watch(context, page);
    }
    expect(seen).toEqual(Object.fromEntries(screens.map((key) => [key, still])));
    expect(errors).toEqual([]);
  } finally {
    await context.close();
  }
}

// A third of the rail a test, each well within a test's limit on two loaded cores.
const thirds = [navigationKeys.slice(0, 6), navigationKeys.slice(6, 12), navigationKeys.slice(12)];

describeAgainstTheCore("an idle page", binaryMissing ? `the core binary ${binary} does not exist` : "", () => {
  beforeAll(async () => {
    accounts = await startAccountService(user, password);
    core = await startCore({ ORVEL_ACCOUNT_SERVICE_URL: accounts.url });
    await ipc(core, "sign_in_account", { input: { handle: user, password } });
    // The memory graph draws through WebGL in software, as on a computer without a GPU.
    browser = await launchChromium({ softwareWebGl: true });
  }, testLimit);

  afterAll(async () => {
    await browser?.close();
    if (core) await stopCore(core);
    if (accounts) await stopAccountService(accounts);
  }, testLimit);

  it("wakes on input: the reactor steps and the graph drifts again, then both rest once more", async () => {
    const { context, page, errors } = await openSignedIn("no-preference");
    try {
      await page.locator('[data-nav-key="Memory"]').click();
      await page.locator(".nebula-canvas canvas").waitFor();
      await pageQuiet(page, pageActivity(page));
      await page.waitForTimeout(quietSpellMs + 1000);
      const turns = () => page.locator(".pellion-presence-head .reactor-spin").evaluate((ring) => (ring as SVGSVGElement).style.transform);
      expect(await watch(context, page)).toEqual(still);
      const rested = await turns();
      const framesRun = () => page.evaluate(() => (window as unknown as { __framesRun: number }).__framesRun);
      const framesBefore = await framesRun();
      // A pointer moving over the page, off the graph (whose hover would draw a frame of its own), is input.
      await page.mouse.move(8, 880);
      await page.mouse.move(12, 884);
      await expect.poll(turns).not.toBe(rested);
      // The drift draws when it has moved enough to show, within two seconds at the most.
      await expect.poll(framesRun).toBeGreaterThan(framesBefore);
      await page.waitForTimeout(quietSpellMs + 1000);
      expect(await watch(context, page)).toEqual(still);
      expect(errors).toEqual([]);
    } finally {
      await context.close();
    }
  }, testLimit);

  for (const reducedMotion of ["no-preference", "reduce"] as const) {
    for (const screens of thirds) {
      it(`makes no frame once left alone, with ${reducedMotion === "reduce" ? "reduced motion" : "motion welcome"}: ${screens.join(", ")}`, () => walk(reducedMotion, screens), testLimit);
    }
  }
});
