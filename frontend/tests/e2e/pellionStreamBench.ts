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
import { createServer, type Server } from "node:http";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { launchChromium, screenshotPath } from "../browser/harness";
import { ipc, signInThroughPage, startAccountService, startCore, stopAccountService, stopCore, type RunningAccountService, type RunningCore } from "./core";
import { claudeEnvironment, claudeInstalled, startAnthropicStub, type AnthropicStub } from "./pellion";

const which = process.argv[2] && !process.argv[2].startsWith("--") ? process.argv[2] : "both";
const shots = process.argv.includes("--shots");
const runsAt = process.argv.indexOf("--runs");
const runs = runsAt > 0 ? Math.max(1, Number(process.argv[runsAt + 1]) || 1) : 3;
const sizes: [number, number][] = [
  [1920, 1080],
  [1440, 900],
  [1280, 800],
  [1024, 700],
];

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

// The answer: 4 KB of Markdown in 600 pieces of about 7 characters.
const pieces = Array.from({ length: 600 }, (_, index) => `w${String(index).padStart(3, "0")}.${index % 60 === 59 ? "\n\n" : " "}`);
const answer = pieces.join("");
const lastWords = answer.trim().split(/\s+/).slice(-2).join(" ");
const pieceMs = 10;

interface Pauses {
  longestPauseMs: number;
  longestTaskMs: number;
  longTasksMs: number;
  longTasks: number;
  // Clicks on the page answered while the answer streamed, of those made.
  clicksAnswered: number;
  clicks: number;
  // The core's own CPU over the same span (its CLI children not counted).
  coreCpuMs: number;
  // The longest animation frames: where their time went.
  frames: string[];
}

// The core's user and system CPU so far, in milliseconds, from /proc.
function coreCpu(core: RunningCore): number {
  const pid = readFileSync(core.pidFile, "utf8").trim();
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  // utime and stime, the 14th and 15th fields, in clock ticks of 10 ms.
  return (Number(fields[11]) + Number(fields[12])) * 10;
}

// Installed in every page: the long tasks, the longest frames and the 50 ms timer's lateness,
// from start() on.
function watchPage() {
  const win = window as any;
  const bench = { started: false, startedAt: 0, longTasks: [] as number[], lateness: [] as number[], clicks: 0, frames: [] as { duration: number; text: string }[], start() {}, stop() {} };
  win.__bench = bench;
  bench.start = () => {
    bench.started = true;
    bench.startedAt = performance.now();
    bench.longTasks = [];
    bench.lateness = [];
    bench.clicks = 0;
    bench.frames = [];
  };
  bench.stop = () => {
    bench.started = false;
  };
  new PerformanceObserver((list) => {
    if (!bench.started) return;
    for (const entry of list.getEntries()) bench.longTasks.push(entry.duration);
  }).observe({ type: "longtask", buffered: false });
  new PerformanceObserver((list) => {
    if (!bench.started) return;
    for (const frame of list.getEntries() as any[]) {
      const layout = frame.styleAndLayoutStart ? frame.startTime + frame.duration - frame.styleAndLayoutStart : 0;
      const scripts = frame.scripts.map(
        (script: any) => `${script.invoker}${script.sourceFunctionName ? ` ${script.sourceFunctionName}` : ""} ${Math.round(script.duration)} ms (forced layout ${Math.round(script.forcedStyleAndLayoutDuration)}) at ${script.sourceURL.split("/").pop()}:${script.sourceCharPosition}`,
      );
      bench.frames.push({ duration: frame.duration, text: `at ${Math.round(frame.startTime - bench.startedAt)} ms, ${Math.round(frame.duration)} ms: style and layout ${Math.round(layout)} ms; ${scripts.join("; ")}` });
    }
  }).observe({ type: "long-animation-frame", buffered: false });
  let last = performance.now();
  setInterval(() => {
    const now = performance.now();
    if (bench.started) bench.lateness.push(now - last - 50);
    last = now;
  }, 50);
  document.addEventListener(
    "pointerdown",
    () => {
      if (bench.started) bench.clicks += 1;
    },
    true,
  );
}

async function startMeasuring(page: Page) {
  await page.evaluate(() => (window as any).__bench.start());
}

async function stopMeasuring(page: Page, clicks: number, core: RunningCore, cpuBefore: number): Promise<Pauses> {
  const coreCpuMs = coreCpu(core) - cpuBefore;
  const pauses = await page.evaluate((clicks) => {
    const bench = (window as any).__bench;
    bench.stop();
    const tasks: number[] = bench.longTasks;
    return {
      longestPauseMs: Math.max(0, ...bench.lateness),
      longestTaskMs: Math.max(0, ...tasks),
      longTasksMs: tasks.reduce((sum, value) => sum + value, 0),
      longTasks: tasks.length,
      clicksAnswered: bench.clicks,
      clicks,
      frames: [...bench.frames].sort((a, b) => b.duration - a.duration).slice(0, 3).map((frame) => frame.text),
    };
  }, clicks);
  return { ...pauses, coreCpuMs };
}

// Clicks at a harmless spot of the page every 300 ms until `done` settles; the page counts those it handled.
async function clickWhile(page: Page, done: Promise<unknown>, where: string): Promise<number> {
  let finished = false;
  void done.finally(() => (finished = true));
  let clicks = 0;
  while (!finished) {
    await page.locator(where).first().click({ position: { x: 4, y: 4 }, timeout: 60_000, noWaitAfter: true }).catch(() => undefined);
    clicks += 1;
    await new Promise((wait) => setTimeout(wait, 300));
  }
  return clicks;
}

// An OpenAI-style API: the model list for the provider check, and every chat completion streamed
// as the answer's pieces, `pieceMs` apart.
async function startOpenAiStandIn(): Promise<{ url: string; close(): Promise<void> }> {
  const server: Server = createServer((request, response) => {
    const chunks: Buffer[] = [];
    request.on("data", (chunk: Buffer) => chunks.push(chunk));
    request.on("end", () => {
      const path = new URL(request.url ?? "/", "http://127.0.0.1").pathname;
      if (request.method === "GET" && path === "/v1/models") {
        response.writeHead(200, { "content-type": "application/json" });
        response.end(JSON.stringify({ object: "list", data: [{ id: "gpt-5.1", object: "model", created: 1, owned_by: "bench" }] }));
        return;
      }
      if (request.method !== "POST" || path !== "/v1/chat/completions") {
        response.writeHead(404, { "content-type": "application/json" });
        response.end(JSON.stringify({ error: { message: `no ${request.method} ${path} here`, type: "invalid_request_error" } }));
        return;
      }
      const body = JSON.parse(Buffer.concat(chunks).toString("utf8") || "{}");
      const base = { id: "chatcmpl-bench", object: "chat.completion.chunk", created: 1, model: body.model ?? "gpt-5.1" };
      if (!body.stream) {
        response.writeHead(200, { "content-type": "application/json" });
        response.end(JSON.stringify({ ...base, object: "chat.completion", choices: [{ index: 0, message: { role: "assistant", content: answer }, finish_reason: "stop" }] }));
        return;
      }
      response.writeHead(200, { "content-type": "text/event-stream" });
      const send = (data: unknown) => response.write(`data: ${JSON.stringify(data)}\n\n`);
      send({ ...base, choices: [{ index: 0, delta: { role: "assistant", content: "" }, finish_reason: null }] });
      let index = 0;
      const next = () => {
        if (response.destroyed) return;
        if (index >= pieces.length) {
          send({ ...base, choices: [{ index: 0, delta: {}, finish_reason: "stop" }] });
          response.end("data: [DONE]\n\n");
          return;
        }
        send({ ...base, choices: [{ index: 0, delta: { content: pieces[index++] }, finish_reason: null }] });
        setTimeout(next, pieceMs);
      };
      next();
    });
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const address = server.address();
  const port = typeof address === "object" && address ? address.port : 0;
  return {
    url: `http://127.0.0.1:${port}`,
    close: () =>
      new Promise<void>((done) => {
        server.closeAllConnections();
        server.close(() => done());
      }),
  };
}

const nav = (page: Page, label: string) => page.getByRole("navigation", { name: "Primary navigation" }).getByRole("button", { name: label, exact: true });

async function openPage(browser: Browser, core: RunningCore, size: [number, number] = [1440, 900]): Promise<{ context: BrowserContext; page: Page }> {
  const context = await browser.newContext({ viewport: { width: size[0], height: size[1] } });
  await context.addInitScript(watchPage);
  const page = await context.newPage();
  await page.goto(core.url);
  return { context, page };
}

// Earlier planning sessions of about `bytes` in all, as the page stores them.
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
        await page.screenshot({ path: screenshotPath(`bench-pellion-planning-streaming-${width}x${height}.png`) });
      }
    }
    return pauses;
  } finally {
    await context.close();
  }
}

// 200 finished turns of a coding thread as the core stores them: the question, a thinking line,
// a command with its result, the answer and the turn's end.
function codingHistory(sessionId: string, turns: number) {
  const events: Record<string, unknown>[] = [];
  let seq = 0;
  const at = Date.now() - turns * 600_000;
  const paragraph = "The change keeps the parser's contract and moves the retry into the client, so a dropped stream is asked again once. ";
  for (let turn = 0; turn < turns; turn += 1) {
    const stamp = at + turn * 600_000;
    const event = (fields: Record<string, unknown>) => events.push({ ...fields, seq: ++seq, sessionId, at: stamp + seq });
    event({ kind: "user_message", text: `Turn ${turn}: tidy the retry logic and run the tests`, requestId: `bench-request-${turn}`, attachments: [] });
    event({ kind: "thinking", label: "Pellion is thinking" });
    event({ kind: "command", callId: `call-${turn}`, command: "npm test", output: "", exitCode: null });
    event({ kind: "command", callId: `call-${turn}`, command: "npm test", output: "42 passing", exitCode: 0 });
    event({ kind: "assistant_text", messageId: `msg-${turn}`, text: `## Turn ${turn}\n\n${paragraph.repeat(4)}\n\n- kept the contract\n- moved the retry`, streaming: false });
    event({ kind: "turn_done", outcome: "ok", summary: "Turn complete" });
  }
  return { events, nextSeq: seq };
}

async function codingRun(browser: Browser, core: RunningCore, title: string, history: boolean, screenshots: boolean): Promise<Pauses> {
  const { context, page } = await openPage(browser, core);
  try {
    await nav(page, "Coding").click();
    await page.locator(".coding-host").waitFor();
    await page.waitForTimeout(1500);
    await page.locator(".coding-card-main", { hasText: title }).first().click();
    const composer = page.getByPlaceholder("say hi");
    await composer.waitFor();
    if (history) {
      // Read back to the first turn, a chapter at a time.
      const transcript = page.locator(".coding-host .conv-transcript");
      await page.getByText("Turn 199: tidy the retry logic").first().waitFor({ timeout: 60_000 });
      for (let round = 0; round < 40 && (await page.getByText("Turn 0: tidy the retry logic", { exact: false }).count()) === 0; round += 1) {
        await transcript.evaluate((element) => (element.scrollTop = 0));
        await page.waitForTimeout(500);
      }
      if ((await page.getByText("Turn 0: tidy the retry logic").count()) === 0) throw new Error("the thread was not read back to its first turn");
      await transcript.evaluate((element) => (element.scrollTop = element.scrollHeight));
    }
    await page.waitForTimeout(1000);
    const turnsDone = page.locator(".coding-host .conv-row-turn_done");
    const doneBefore = await turnsDone.count();
    await composer.fill("say hi");
    await startMeasuring(page);
    const cpuBefore = coreCpu(core);
    await page.getByRole("button", { name: "Send to Pellion" }).click();
    const acknowledge = page.getByRole("button", { name: "Acknowledge and dispatch" });
    // A long answer shows its head until asked for all of it: the turn's end marks the answer landed.
    const shown = (async () => {
      for (let round = 0; round < 1800 && (await turnsDone.count()) <= doneBefore; round += 1) await page.waitForTimeout(100);
    })();
    const acknowledged = acknowledge.waitFor({ timeout: 30_000 }).then(() => acknowledge.click()).catch(() => undefined);
    const clicks = await clickWhile(page, shown, ".coding-header-title");
    await shown;
    await acknowledged;
    const pauses = await stopMeasuring(page, clicks, core, cpuBefore);
    await page.locator(".coding-host .conv-row-assistant_text").last().getByRole("button", { name: "Show all response" }).click();
    const rows = await page.locator(".coding-host .conv-row-assistant_text").evaluateAll((found) => found.map((element) => (element as HTMLElement).innerText));
    if (rows.filter((text) => text.includes(lastWords)).length !== 1) throw new Error(`the coding answer is shown ${rows.filter((text) => text.includes(lastWords)).length} times`);
    if (screenshots) {
      await page.locator(".coding-host").getByText("Working", { exact: true }).waitFor({ state: "detached", timeout: 60_000 }).catch(() => undefined);
      await page.waitForTimeout(1000);
      await composer.fill("say hi again");
      await page.getByRole("button", { name: "Send to Pellion" }).click();
      await page.locator(".coding-host .conv-assistant.streaming").last().waitFor({ timeout: 60_000 });
      for (const [width, height] of sizes) {
        await page.setViewportSize({ width, height });
        await page.waitForTimeout(700);
        await page.screenshot({ path: screenshotPath(`bench-pellion-coding-streaming-${width}x${height}.png`) });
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

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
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
let openai: Awaited<ReturnType<typeof startOpenAiStandIn>> | undefined;
let anthropic: AnthropicStub | undefined;
const folder = join(process.cwd(), "test-output", `stream-bench-${process.pid}`);
try {
  mkdirSync(folder, { recursive: true });
  accounts = await startAccountService(user, password);
  openai = await startOpenAiStandIn();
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
    const project = join(folder, "project");
    mkdirSync(project, { recursive: true });
    spawnSync("git", ["init", "-q", project], { stdio: "ignore" });
    await ipc(core, "pellion_create_session", { projectPath: project, title: "New thread" });
    const long = await ipc(core, "pellion_create_session", { projectPath: project, title: "Long thread" });
    // The long thread's 200 turns go into the stored state while the core is down.
    await stopCore(core);
    const stateFile = join(core.workspace, "coding", "pellion", "state.json");
    const state = JSON.parse(readFileSync(stateFile, "utf8"));
    const record = state.sessions[long.id];
    const seeded = codingHistory(long.id, 200);
    record.events = seeded.events;
    record.nextSeq = seeded.nextSeq;
    writeFileSync(stateFile, JSON.stringify(state));
    core = await startCore(coreEnv, { folder: core.folder });
    const restarted = core;
    await measured("coding, new thread", () => codingRun(browser!, restarted, "New thread", false, false));
    await measured("coding, 200 turns read back", (last) => codingRun(browser!, restarted, "Long thread", true, shots && last));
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
