// What the page benchmarks of the live views share: a watch installed in every page (a long-task
// observer, the longest animation frames and a 50 ms timer's lateness, from start() on), the
// clicks made while something streams, the core's CPU, and the Coding measure: a 600-piece answer
// streamed from the loopback model server through the real Claude Code into a new thread or into
// one of 200 or 1,000 finished turns read back to its first turn.
import { spawnSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { join } from "node:path";
import type { Browser, BrowserContext, ElementHandle, Page } from "playwright-core";
import { screenshotPath } from "../browser/harness";
import { ipc, startCore, stopCore, type RunningCore } from "../e2e/core";

export const sizes: [number, number][] = [
  [1920, 1080],
  [1440, 900],
  [1280, 800],
  [1024, 700],
];

// The answer: 4 KB of Markdown in 600 pieces of about 7 characters.
export const pieces = Array.from({ length: 600 }, (_, index) => `w${String(index).padStart(3, "0")}.${index % 60 === 59 ? "\n\n" : " "}`);
export const answer = pieces.join("");
export const lastWords = answer.trim().split(/\s+/).slice(-2).join(" ");
export const pieceMs = 10;

export interface Pauses {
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
export function coreCpu(core: RunningCore): number {
  const pid = readFileSync(core.pidFile, "utf8").trim();
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  // utime and stime, the 14th and 15th fields, in clock ticks of 10 ms.
  return (Number(fields[11]) + Number(fields[12])) * 10;
}

// Installed in every page: the long tasks, the longest frames and the 50 ms timer's lateness,
// from start() on.
export function watchPage() {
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

export async function startMeasuring(page: Page) {
  await page.evaluate(() => (window as any).__bench.start());
}

export async function stopMeasuring(page: Page, clicks: number, core: RunningCore, cpuBefore: number): Promise<Pauses> {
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
// An element found before the measure is clicked as it is: found by a selector at each click, Playwright's
// own engine walks the whole page in its thread, which a long transcript makes the most of the pause measured.
export async function clickWhile(page: Page, done: Promise<unknown>, where: string | ElementHandle): Promise<number> {
  let finished = false;
  void done.finally(() => (finished = true));
  let clicks = 0;
  const target = typeof where === "string" ? page.locator(where).first() : where;
  while (!finished) {
    await target.click({ position: { x: 4, y: 4 }, timeout: 60_000, noWaitAfter: true }).catch(() => undefined);
    clicks += 1;
    await new Promise((wait) => setTimeout(wait, 300));
  }
  return clicks;
}

export const nav = (page: Page, label: string) => page.getByRole("navigation", { name: "Primary navigation" }).getByRole("button", { name: label, exact: true });

export async function openPage(browser: Browser, core: RunningCore, size: [number, number] = [1440, 900], initScripts: string[] = []): Promise<{ context: BrowserContext; page: Page }> {
  const context = await browser.newContext({ viewport: { width: size[0], height: size[1] } });
  await context.addInitScript(watchPage);
  for (const script of initScripts) await context.addInitScript(script);
  const page = await context.newPage();
  await page.goto(core.url);
  return { context, page };
}

// Finished turns of a coding thread as the core stores them: the question, a thinking line,
// a command with its result, the answer and the turn's end.
export function codingHistory(sessionId: string, turns: number) {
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

// The seeded threads: their titles and how many finished turns each holds.
export const codingThreads = { "New thread": 0, "Long thread": 200, "Thousand-turn thread": 1000 } as const;
export type CodingThread = keyof typeof codingThreads;

export async function codingRun(browser: Browser, core: RunningCore, title: CodingThread, screenshots: boolean): Promise<Pauses> {
  const turns = codingThreads[title];
  const { context, page } = await openPage(browser, core);
  try {
    await nav(page, "Coding").click();
    await page.locator(".coding-host").waitFor();
    await page.waitForTimeout(1500);
    await page.locator(".coding-card-main", { hasText: title }).first().click();
    const composer = page.getByPlaceholder("say hi");
    await composer.waitFor();
    if (turns) {
      // Read back to the first turn, a chapter at a time.
      const transcript = page.locator(".coding-host .conv-transcript");
      await page.getByText(`Turn ${turns - 1}: tidy the retry logic`).first().waitFor({ timeout: 60_000 });
      const firstTurnShown = () => transcript.evaluate((element) => Boolean(element.querySelector('[data-seq="1"]')));
      for (let round = 0; round < turns / 5 && !(await firstTurnShown()); round += 1) {
        await transcript.evaluate((element) => (element.scrollTop = 0));
        await page.waitForTimeout(500);
      }
      if (!(await firstTurnShown())) throw new Error("the thread was not read back to its first turn");
      await transcript.evaluate((element) => (element.scrollTop = element.scrollHeight));
    }
    await page.waitForTimeout(1000);
    // Counted with the page's own query, a few times a second: a locator's walks the whole page in its thread.
    const turnsDone = () => page.evaluate(() => document.querySelectorAll(".coding-host .conv-row-turn_done").length);
    const doneBefore = await turnsDone();
    await composer.fill("say hi");
    const send = (await page.getByRole("button", { name: "Send to Pellion" }).elementHandle())!;
    const header = (await page.locator(".coding-header-title").first().elementHandle())!;
    await startMeasuring(page);
    const cpuBefore = coreCpu(core);
    await send.click();
    // A long answer shows its head until asked for all of it: the turn's end marks the answer landed. The
    // consent this computer may ask for first is looked for the same way.
    const shown = (async () => {
      for (let round = 0; round < 1800 && (await turnsDone()) <= doneBefore; round += 1) {
        await page.evaluate(() => [...document.querySelectorAll("button")].find((button) => button.textContent?.trim() === "Acknowledge and dispatch")?.click());
        await page.waitForTimeout(100);
      }
    })();
    const clicks = await clickWhile(page, shown, header);
    await shown;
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
        await page.screenshot({ path: screenshotPath(`bench-pellion-coding-streaming-${width}x${height}.jpg`) });
      }
    }
    return pauses;
  } finally {
    await context.close();
  }
}

export function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

// The seeded threads on a fresh project; the turns of those that have any go into the stored
// state while the core is down. The core started again on the same folder.
export async function seedCodingThreads(core: RunningCore, coreEnv: NodeJS.ProcessEnv, folder: string): Promise<RunningCore> {
  const project = join(folder, "project");
  mkdirSync(project, { recursive: true });
  spawnSync("git", ["init", "-q", project], { stdio: "ignore" });
  const created: [string, number][] = [];
  for (const [title, turns] of Object.entries(codingThreads)) created.push([(await ipc(core, "pellion_create_session", { projectPath: project, title })).id, turns]);
  await stopCore(core);
  const stateFile = join(core.workspace, "coding", "pellion", "state.json");
  const state = JSON.parse(readFileSync(stateFile, "utf8"));
  for (const [id, turns] of created) {
    if (!turns) continue;
    const seeded = codingHistory(id, turns);
    state.sessions[id].events = seeded.events;
    state.sessions[id].nextSeq = seeded.nextSeq;
  }
  writeFileSync(stateFile, JSON.stringify(state));
  return startCore(coreEnv, { folder: core.folder });
}

// The functions that held the page's thread longest in a CDP profile, on stderr.
export function printProfile(profile: { nodes: { id: number; callFrame: { functionName: string; url: string; lineNumber: number; columnNumber: number } }[]; samples?: number[]; timeDeltas?: number[] }) {
  const self = new Map<number, number>();
  (profile.samples ?? []).forEach((id, index) => self.set(id, (self.get(id) ?? 0) + (profile.timeDeltas?.[index] ?? 0)));
  const byFrame = new Map<string, number>();
  for (const node of profile.nodes) {
    const frame = node.callFrame;
    const name = `${frame.functionName || "(anonymous)"} ${frame.url.split("/").pop()}:${frame.lineNumber + 1}:${frame.columnNumber + 1}`;
    byFrame.set(name, (byFrame.get(name) ?? 0) + (self.get(node.id) ?? 0));
  }
  for (const [name, micros] of [...byFrame].sort((a, b) => b[1] - a[1]).slice(0, 25)) console.error(`${(micros / 1000).toFixed(1).padStart(8)} ms  ${name}`);
}

// What the stand-in answers a chat completion with, and how far apart its pieces stream.
export interface StandInAnswer {
  pieces: string[];
  pieceMs: number;
  // How long the first piece waits.
  firstPieceMs?: number;
  // What the pieces after the first wait for besides their pace: a test holds the answer
  // running, begun, while it acts.
  until?: Promise<unknown>;
}

// An OpenAI-style API on loopback: the model list the provider check reads, and every chat
// completion streamed as the answer's pieces (by default the shared answer; `answerNow` is asked
// at each request, given its body). What it does not serve it refuses as the real one does.
export async function startModelStandIn(answerNow: (body: Record<string, unknown>) => StandInAnswer = () => ({ pieces, pieceMs }), models: string[] = ["gpt-5.1"]): Promise<{ url: string; answersEnded(): number; close(): Promise<void> }> {
  // Streamed answers sent to their end.
  let ended = 0;
  const server: Server = createServer((request, response) => {
    const chunks: Buffer[] = [];
    request.on("data", (chunk: Buffer) => chunks.push(chunk));
    request.on("end", () => {
      const path = new URL(request.url ?? "/", "http://127.0.0.1").pathname;
      if (request.method === "GET" && path === "/v1/models") {
        response.writeHead(200, { "content-type": "application/json" });
        response.end(JSON.stringify({ object: "list", data: models.map((id) => ({ id, object: "model", created: 1, owned_by: "bench" })) }));
        return;
      }
      if (request.method !== "POST" || path !== "/v1/chat/completions") {
        response.writeHead(404, { "content-type": "application/json" });
        response.end(JSON.stringify({ error: { message: `no ${request.method} ${path} here`, type: "invalid_request_error" } }));
        return;
      }
      let body: { model?: string; stream?: boolean; [field: string]: unknown };
      try {
        body = JSON.parse(Buffer.concat(chunks).toString("utf8") || "{}");
      } catch {
        response.writeHead(400, { "content-type": "application/json" });
        response.end(JSON.stringify({ error: { message: "We could not parse the JSON body of your request.", type: "invalid_request_error" } }));
        return;
      }
      // Asked for chat completions only, so an answer given for a turn goes to a turn.
      const { pieces, pieceMs, firstPieceMs = 0, until } = answerNow(body);
      const base = { id: "chatcmpl-bench", object: "chat.completion.chunk", created: 1, model: body.model ?? "gpt-5.1" };
      if (!body.stream) {
        response.writeHead(200, { "content-type": "application/json" });
        response.end(JSON.stringify({ ...base, object: "chat.completion", choices: [{ index: 0, message: { role: "assistant", content: pieces.join("") }, finish_reason: "stop" }] }));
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
          ended += 1;
          return;
        }
        send({ ...base, choices: [{ index: 0, delta: { content: pieces[index++] }, finish_reason: null }] });
        if (index === 1 && until) void until.then(() => setTimeout(next, pieceMs));
        else setTimeout(next, pieceMs);
      };
      setTimeout(next, firstPieceMs);
    });
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const address = server.address();
  const port = typeof address === "object" && address ? address.port : 0;
  return {
    url: `http://127.0.0.1:${port}`,
    answersEnded: () => ended,
    close: () =>
      new Promise<void>((done) => {
        server.closeAllConnections();
        server.close(() => done());
      }),
  };
}

// The fake account service with the seeded account: the workspace's stored session is the
// previous service's, so the page may ask to sign in again, as the same account.
