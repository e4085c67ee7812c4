// The page's pauses while a long answer streams in, against the real core in its browser shell:
// the planning chat with about 0.6 MB of earlier planning sessions stored beside an empty history,
// and a coding thread of 200 finished turns read back to its first turn beside a new thread. The
// answer is 4 KB in 600 pieces, 10 ms apart, from a loopback model server: an OpenAI-style one
// behind the connected provider for the planning chat, an Anthropic-style one behind the real
// Claude Code for Coding, all inside `unshare -n` so nothing leaves the computer.
// In the page, a long-task observer and a 50 ms timer measure, from the send until the whole
// answer shows: the timer's longest pause, the longest task, the long tasks' total and count.
// With --shots it also takes screenshots at 1920x1080, 1440x900, 1280x800 and 1024x700 while a
// second answer streams into the long history.
// Run from frontend/ after building the core (with this front end) and the test fixtures:
//   npx vite-node --config tests/e2e/outsideVitest.config.ts tests/e2e/pellionStreamBench.ts [planning|coding|both] [--runs N] [--shots]
// Each measure runs N times (default 3); the last line of each is the medians, and the longest frames
// of the run with the longest task say where that time went.
import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { launchChromium, screenshotPath } from "../browser/harness";
import { answer, clickWhile, codingRun, coreCpu, lastWords, median, nav, openPage, pieceMs, pieces, seedCodingThreads, startModelStandIn, sizes, startMeasuring, stopMeasuring, type Pauses } from "../bench/livePage";
import { signInThroughPage, startAccountService, startCore, stopAccountService, stopCore, type RunningAccountService, type RunningCore } from "./core";
import { claudeEnvironment, claudeInstalled, startAnthropicStub, type AnthropicStub } from "./pellion";

const which = process.argv[2] && !process.argv[2].startsWith("--") ? process.argv[2] : "both";
const shots = process.argv.includes("--shots");
const runsAt = process.argv.indexOf("--runs");
const runs = runsAt > 0 ? Math.max(1, Number(process.argv[runsAt + 1]) || 1) : 3;
if (process.env.ORVEL_E2E_IN_NETNS !== "1") {
  // Again inside a network namespace of its own with only loopback up.
  const script = fileURLToPath(import.meta.url);
  const viteNode = join(process.cwd(), "node_modules", "vite-node", "vite-node.mjs");
  const inner = spawnSync("unshare", ["-n", "sh", "-c", 'PATH="$PATH:/usr/sbin:/sbin" ip link set lo up && exec "$0" "$@"', process.execPath, viteNode, "--config", join(process.cwd(), "tests", "e2e", "outsideVitest.config.ts"), script, ...process.argv.slice(2)], {
    stdio: "inherit",
    env: { ...process.env, ORVEL_E2E_IN_NETNS: "1" },
  });
  process.exit(inner.status ?? 1);
}


function plannedHistory(bytes: number) {
  const paragraph = "Stage the engine on two desktops, watch the sync receipts for a day, then widen the rollout one office at a time. ";
  const sessions = [];
  let size = 0;
  const now = Date.now();
  for (let index = 0; size < bytes; index += 1) {
    const messages = [];
    for (let turn = 0; turn < 6; turn += 1) {
      messages.push({ id: `u-${index}-${turn}`, role: "user", text: `Question ${turn} of plan ${index}`, createdAt: now - index * 3_600_000, pending: false });
      messages.push({ id: `a-${index}-${turn}`, role: "assistant", text: `## Answer ${turn}\n\n${paragraph.repeat(12)}`, createdAt: now - index * 3_600_000, pending: false });
    }
    const session = { id: `bench-${index}`, conversationId: `bench-conversation-${index}`, title: `Planning thread ${index}`, createdAt: now - index * 3_600_000, updatedAt: now - index * 3_600_000, pinnedAt: null, messages };
    size += JSON.stringify(session).length;
    sessions.push(session);
  }
  return sessions;
}

async function planningRun(browser: Browser, core: RunningCore, history: boolean, screenshots: boolean): Promise<Pauses> {
  const { context, page } = await openPage(browser, core);
  try {
    await nav(page, "Pellion").click();
    const composer = page.getByLabel("Message Pellion");
    await composer.waitFor();
    const key = await page.evaluate(() => Object.keys(localStorage).find((name) => name.startsWith("orvel.pellion.chat.v1:"))!);
    const stored = JSON.parse((await page.evaluate((name) => localStorage.getItem(name), key))!);
    const fresh = stored.sessions.find((session: any) => session.messages.length === 0) ?? stored.sessions[0];
    const sessions = history ? [{ ...fresh, messages: [], updatedAt: Date.now() }, ...plannedHistory(600_000)] : [{ ...fresh, messages: [] }];
    await page.evaluate(([name, value]) => localStorage.setItem(name, value), [key, JSON.stringify({ version: 1, activeSessionId: fresh.id, sessions })] as const);
    await page.reload();
    await nav(page, "Pellion").click();
    await composer.waitFor();
    await page.waitForTimeout(1000);
    await composer.fill("Plan the rollout of the new sync engine");
    await startMeasuring(page);
    const cpuBefore = coreCpu(core);
    await composer.press("Enter");
    const shown = page.getByRole("log").locator(".pellion-message-assistant").last().getByText(lastWords).waitFor({ timeout: 120_000 });
    const clicks = await clickWhile(page, shown, ".pellion-conversation-header");
    await shown;
    const pauses = await stopMeasuring(page, clicks, core, cpuBefore);
    const text = await page.getByRole("log").locator(".pellion-message-assistant").last().innerText();
    if (!text.replace(/\s+/g, "").includes(answer.replace(/\s+/g, "").replace(/#/g, ""))) throw new Error("the planning answer was not shown whole");
    if (screenshots) {
      await composer.waitFor({ state: "visible" });
      await page.getByRole("button", { name: "Save as plan" }).last().waitFor();
      await composer.fill("Once more, please");
      await composer.press("Enter");
      for (const [width, height] of sizes) {
        await page.setViewportSize({ width, height });
        await page.waitForTimeout(600);
        await page.screenshot({ path: screenshotPath(`bench-pellion-planning-streaming-${width}x${height}.jpg`) });
      }
    }
    return pauses;
  } finally {
    await context.close();
  }
}


function line(name: string, pauses: Pauses): string {
  return `${name}\tlongest pause ${pauses.longestPauseMs.toFixed(0)} ms\tlongest task ${pauses.longestTaskMs.toFixed(0)} ms\tlong tasks ${pauses.longTasksMs.toFixed(0)} ms in ${pauses.longTasks}\tclicks handled ${pauses.clicksAnswered} of ${pauses.clicks}\tcore CPU ${pauses.coreCpuMs} ms`;
}


// The measure `runs` times (what only one run needs, screenshots, in the last), each run's line, then the medians.
async function measured(name: string, measure: (last: boolean) => Promise<Pauses>) {
  const all: Pauses[] = [];
  for (let run = 0; run < runs; run += 1) {
    all.push(await measure(run === runs - 1));
    console.log(line(`${name}, run ${run + 1}`, all[run]));
  }
  const pick = (key: "longestPauseMs" | "longestTaskMs" | "longTasksMs" | "longTasks" | "clicksAnswered" | "clicks" | "coreCpuMs") => median(all.map((pauses) => pauses[key]));
  const medians: Pauses = {
    longestPauseMs: pick("longestPauseMs"),
    longestTaskMs: pick("longestTaskMs"),
    longTasksMs: pick("longTasksMs"),
    longTasks: pick("longTasks"),
    clicksAnswered: pick("clicksAnswered"),
    clicks: pick("clicks"),
    coreCpuMs: pick("coreCpuMs"),
    frames: [],
  };
  console.log(line(`${name}, median of ${runs}`, medians));
  const worst = all.reduce((a, b) => (b.longestTaskMs > a.longestTaskMs ? b : a));
  for (const frame of worst.frames) console.log(`\tlongest frame ${frame}`);
}

const user = "stream-bench@example.test";
const password = `pw ${randomBytes(9).toString("base64url")}`;
let accounts: RunningAccountService | undefined;
let core: RunningCore | undefined;
let browser: Browser | undefined;
let openai: Awaited<ReturnType<typeof startModelStandIn>> | undefined;
let anthropic: AnthropicStub | undefined;
const folder = join(process.cwd(), "test-output", `stream-bench-${process.pid}`);
try {
  mkdirSync(folder, { recursive: true });
  accounts = await startAccountService(user, password);
  openai = await startModelStandIn();
  anthropic = await startAnthropicStub(pieces, pieceMs);
  const coreEnv = { ORVEL_ACCOUNT_SERVICE_URL: accounts.url, ORVEL_OPENAI_BASE_URL: openai.url, ...claudeEnvironment(anthropic.url) };
  core = await startCore(coreEnv);
  browser = await launchChromium();
  {
    const { context, page } = await openPage(browser, core);
    await signInThroughPage(page, user, password);
    await context.close();
  }

  if (which === "planning" || which === "both") {
    const { context, page } = await openPage(browser, core);
    // The planning chat needs a verified provider: the stand-in's.
    await nav(page, "Settings").click();
    await page.locator(".settings-row", { hasText: /^ORVEL Core/ }).click();
    const dialog = page.getByRole("dialog", { name: "Providers" });
    await dialog.getByLabel("Provider", { exact: true }).selectOption("OpenAI");
    await dialog.getByLabel("Method", { exact: true }).selectOption("api_key");
    await dialog.getByLabel("API Key", { exact: true }).fill(`sk-bench-${randomBytes(12).toString("hex")}`);
    await dialog.getByRole("button", { name: "Connect ORVEL Core" }).click();
    await dialog.getByText(/Provider (setup )?saved/).first().waitFor();
    await dialog.getByRole("button", { name: "Verify provider" }).click();
    await dialog.getByText(/verification succeeded/).first().waitFor();
    await context.close();
    const running = core;
    await measured("planning, empty history", () => planningRun(browser!, running, false, false));
    await measured("planning, 0.6 MB history", (last) => planningRun(browser!, running, true, shots && last));
  }

  if (which === "coding" || which === "both") {
    if (!claudeInstalled) throw new Error("Claude Code is not installed among the test peers");
    core = await seedCodingThreads(core, coreEnv, folder);
    const restarted = core;
    await measured("coding, new thread", () => codingRun(browser!, restarted, "New thread", false));
    await measured("coding, 200 turns read back", (last) => codingRun(browser!, restarted, "Long thread", shots && last));
  }
} finally {
  await browser?.close();
  if (core) {
    await stopCore(core);
    rmSync(core.folder, { recursive: true, force: true });
  }
  if (accounts) await stopAccountService(accounts);
  await openai?.close();
  await anthropic?.close();
  rmSync(folder, { recursive: true, force: true });
}
