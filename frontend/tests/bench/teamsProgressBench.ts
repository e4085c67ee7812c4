// The Teams board adopting four progress events that each carry the whole state: 32 teams of 200
// snapshots (about 3.3 MB of JSON per event), each event one new snapshot on one team, beside a
// board of one team with one snapshot in the same run. Per board, the medians over the rounds of:
// the longest pause (a 50 ms timer's lateness), the longest gap between frames, the longest task
// and the long tasks' total while the four arrive; and, as the long board's other baseline, the
// longest parse of one of its four texts (the least a page that parses them must do). The run
// fails when the active team's newest snapshot is not shown once. Seconds, "name<TAB>number" a line.
// The events come as the bridge hands them to the page (as their text to a listener that asked
// for it, else parsed), as in the desktop window; and on the "stream_" boards as the browser shell
// gives them, on the worker's own event stream, so the page's thread never holds their text; the
// "bare_stream_" boards are those again in a Chromium that no test driver tracks (bareChromium.ts).
// Run from frontend/ after the page tests' build (test-output/dist):
//   npx vite-node --config tests/browser/bench/vite.config.ts tests/bench/teamsProgressBench.ts [rounds, default 3] [name prefix]
import { createServer, type ServerResponse } from "node:http";
import { launchChromium, openPage, signedInShellAnswer, startStaticServer, type IpcAnswer } from "../browser/harness";
import { openBarePage } from "./bareChromium";
import { printProfile } from "./livePage";

const rounds = Number(process.argv[2] ?? 3);
const at = (minute: number) => new Date(Date.UTC(2026, 11, 16, 10, minute)).toISOString();

function snapshot(team: number, index: number) {
  return {
    snapshotId: `snap.${team}.${index}`, teamId: `team.${team}`, agentId: "agent.scout", taskId: `task.${team}.${index}`,
    summary: {
      status: "done",
      outcome: `Run ${index} of team ${team} mapped the parser's error paths and checked each against the recorded fixtures.`,
      keyFindings: ["Unterminated strings are not reported at the right line", "Nested comments close at the first end marker", "Tabs count as one column"],
      openQuestions: ["Should warnings stop the build?"],
    },
    receipts: [
      { receiptId: `r.${index}.1`, kind: "file", label: "Plan", locator: `/home/ada/work/team-${team}/plan-${index}.md` },
      { receiptId: `r.${index}.2`, kind: "url", label: "Issue", locator: `https://tracker.example/${team}/${index}` },
    ],
    createdAt: at(index % 60),
  };
}

function team(index: number, snapshots: unknown[], updatedAt: string) {
  return {
    teamId: `team.${index}`, name: `Crew ${index}`, packId: "focused-maker",
    orchestrator: { identityId: "pellion", runtimeId: "local:claude-code", modelId: "claude-fable-5" },
    agents: [
      {
        agentId: "agent.scout", name: "Scout",
        role: { roleId: "planner", title: "Planner", mission: "Plan the change.", allowedActions: ["read source"], requiredProof: ["plan receipt"] },
        runtimeId: "local:claude-code", runtimeLabel: "Claude Code · This computer", modelId: "claude-fable-5", modelLabel: "Fable 5",
      },
    ],
    delegations: [{ taskId: `task.${index}`, agentId: "agent.scout", title: "Map the parser", state: "running", assignedAt: at(0), startedAt: at(0), finishedAt: null, blockedReason: null }],
    snapshots, execution: { connected: true, detail: "The delegated batch returned typed snapshots with runtime-supplied receipts." },
    proposal: null, synthesis: null, rooms: [], createdAt: at(0), updatedAt,
  };
}

interface Board {
  name: string;
  teams: number;
  snapshots: number;
  // The events come on the worker's own stream (the browser shell's way), not through the page.
  stream?: boolean;
}
const boards: Board[] = [
  { name: "empty", teams: 1, snapshots: 1 },
  { name: "long", teams: 32, snapshots: 200 },
  { name: "stream_empty", teams: 1, snapshots: 1, stream: true },
  { name: "stream_long", teams: 32, snapshots: 200, stream: true },
];
// Printed before each name: a second run pinned to one core says "one_core_".
const prefix = process.argv[3] ?? "";

// The worker's own event stream, as the browser shell serves one: the test writes each event to it.
async function startProgressStream(): Promise<{ url: string; opened(): Promise<ServerResponse>; close(): Promise<void> }> {
  let open: (response: ServerResponse) => void = () => undefined;
  const server = createServer((request, response) => {
    response.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-store", "access-control-allow-origin": "*" });
    response.write(": open\n\n");
    open(response);
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const address = server.address();
  const port = typeof address === "object" && address ? address.port : 0;
  return {
    url: `http://127.0.0.1:${port}/progress`,
    // The next stream opened.
    opened: () => new Promise<ServerResponse>((resolve) => (open = resolve)),
    close: () => {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

// Event n: team n % teams gained snapshot 200 + n at its front and keeps its newest `snapshots`.
function state(board: Board, events: number) {
  const teams = Array.from({ length: board.teams }, (_, index) => {
    const fresh = Array.from({ length: events }, (_, event) => event).filter((event) => event % board.teams === index).map((event) => 200 + event);
    const snapshots = [...fresh.reverse(), ...Array.from({ length: 200 }, (_, at) => 199 - at)].slice(0, board.snapshots).map((number) => snapshot(index, number));
    return team(index, snapshots, events ? at(10 + events) : at(10));
  });
  return { schemaVersion: 1, activeTeamId: "team.0", intake: null, teams, outcomeLedger: { schemaVersion: 1, entries: [] }, dispatchAcknowledgments: [] };
}

const eventTexts = (board: Board) => [1, 2, 3, 4].map((events) => JSON.stringify({ event: "teams://delegation-progress", payload: { teamsState: state(board, events), ledgerError: null } }));

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

interface Measured {
  task: number;
  tasks: number;
  lateness: number;
  pause: number;
  parse: number;
}

// What the shell answers the Teams screen: the board's first state, this computer's runtime.
function shellAnswer(board: Board, initial: unknown, command: string): IpcAnswer {
  const answer = signedInShellAnswer(command);
  if (answer) return answer;
  if (command === "read_teams_state") return { value: initial };
  if (command === "pellion_runtime_hosts") return { value: [{ id: "local", label: "This computer", sshHost: "", local: true, reachable: true, connections: [{ runtime: "claude-code", label: "Claude Code", state: "ready", installed: true, ready: true, executionAvailable: true, authenticated: true, detail: "", terminalCommand: "claude auth login" }] }] };
  if (command === "pellion_list_sessions" || command === "pellion_models" || command === "pellion_usage") return { value: [] };
  if (command === "event:stream") return { value: board.stream ? progressStream.url : null };
  return { value: null };
}

// The page's side of one measurement, run in the page: the four events arrive as four tasks, 30 ms
// apart (`deliver` false parses only); streamed, the page does nothing itself and each frame looks
// whether the board shows the last (asking from the driver would run its own script in the page
// while it is measured).
function measureInPage([handler, eventId, asText, deliver, streamed, newest]: readonly [number, number, boolean, boolean, boolean, string]) {
  return (
    new Promise<Measured>((done) => {
      let task = 0;
      let tasks = 0;
      let parse = 0;
      const observer = new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) {
          task = Math.max(task, entry.duration);
          tasks += entry.duration;
          if ((window as any).__benchDebug) console.log("longtask", entry.startTime.toFixed(0), entry.duration.toFixed(0));
        }
      });
      observer.observe({ type: "longtask" });
      let lateness = 0;
      let tick = performance.now();
      const timer = setInterval(() => {
        const now = performance.now();
        lateness = Math.max(lateness, now - tick - 50);
        tick = now;
      }, 50);
      let pause = 0;
      let last = performance.now();
      let frames = 0;
      let delivered = 0;
      const frame = (now: number) => {
        pause = Math.max(pause, now - last);
        last = now;
        frames += 1;
        // The first outcome shown is the active team's newest; textContent lays nothing out.
        const arrived = streamed ? document.querySelector(".teams-snapshot p")?.textContent === newest : delivered >= 4;
        if (!arrived || frames < 20) requestAnimationFrame(frame);
        else
          setTimeout(() => {
            observer.disconnect();
            clearInterval(timer);
            done({ task, tasks, lateness, pause, parse });
          }, 100);
      };
      requestAnimationFrame(frame);
      if (!streamed)
        (window as any).__benchTexts.forEach((text: string, index: number) =>
          setTimeout(() => {
            if (deliver && asText) (window as any).__orvelDeliver(handler, { event: "teams://delegation-progress", id: eventId, text });
            else {
              const started = performance.now();
              const message = JSON.parse(text);
              parse = Math.max(parse, performance.now() - started);
              if (deliver) (window as any).__orvelDeliver(handler, { event: message.event, id: eventId, payload: message.payload });
            }
            delivered += 1;
          }, 30 * (index + 1)),
        );
    })
  );
}

// The Teams screen in a Chromium no driver tracks (bareChromium.ts): the shell is the page's own
// script, asking this process over HTTP; one script run in the page measures, as above.
let bareBoard: { board: Board; initial: unknown; listening: boolean } | null = null;
const bareShell = `<script>
(() => {
  sessionStorage.setItem("__orvel_seeded", "1");
  localStorage.setItem("orvel_update_auto_enabled", "false");
  localStorage.setItem("orvel_last_view", "Teams");
  const callbacks = new Map();
  let next = 1;
  window.__ORVEL_IPC__ = {
    invoke(command, args, options) {
      return fetch("/__bench/ipc", { method: "POST", body: JSON.stringify({ command, args: args === undefined ? null : args }) })
        .then((response) => response.json())
        .then((answer) => "error" in answer ? Promise.reject(answer.error)
          : options && options.text === true ? { text: JSON.stringify(answer.value === undefined ? null : answer.value) }
          : answer.value);
    },
    registerCallback(callback) {
      const id = next++;
      callbacks.set(id, callback);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
  };
})();
</script>`;
const bareServer = await startStaticServer({
  page: (html) => html.replace("<head>", `<head>${bareShell}`),
  handle: (request, response) => {
    if (request.url !== "/__bench/ipc" || request.method !== "POST") return false;
    let body = "";
    request.on("data", (chunk) => (body += chunk));
    request.on("end", () => {
      const { command, args } = JSON.parse(body) as { command: string; args: Record<string, unknown> | null };
      let answer: IpcAnswer = { value: null };
      if (bareBoard && command === "event:listen") {
        if (args?.event === "teams://delegation-progress") bareBoard.listening = true;
        answer = { value: 100 };
      } else if (bareBoard) {
        answer = shellAnswer(bareBoard.board, bareBoard.initial, command);
      }
      response.writeHead(200, { "content-type": "application/json", "cache-control": "no-store" });
      response.end(JSON.stringify(answer));
    });
    return true;
  },
});

async function measureBare(board: Board): Promise<Measured> {
  const texts = eventTexts(board);
  bareBoard = { board, initial: state(board, 0), listening: false };
  const streamOpened = progressStream.opened();
  const page = await openBarePage(`${bareServer.origin}/`, { cpuSlowdown: 4 });
  try {
    const stream = await Promise.race([streamOpened, new Promise<never>((_, failed) => setTimeout(() => failed(new Error("the worker never opened its stream")), 60_000))]);
    await page.evaluate(`new Promise((shown) => { const look = () => (document.body.innerText.includes("Delegation board") ? shown(true) : setTimeout(look, 50)); look(); })`);
    for (let wait = 0; !bareBoard.listening && wait < 100; wait += 1) await new Promise((resolve) => setTimeout(resolve, 50));
    if (!bareBoard.listening) throw new Error("Teams never listened for progress");
    const newest = (state(board, 4).teams[0].snapshots[0] as ReturnType<typeof snapshot>).summary.outcome;
    const profiling = process.env.BENCH_PROFILE === `bare_${board.name}`;
    if (profiling) {
      await page.send("Profiler.enable");
      await page.send("Profiler.setSamplingInterval", { interval: 200 });
      await page.send("Profiler.start");
    }
    const measuring = page.evaluate<Measured>(`(${measureInPage.toString()})(${JSON.stringify([0, 0, true, true, true, newest])})`);
    for (const text of texts) {
      await new Promise((resolve) => setTimeout(resolve, 30));
      stream.write(`data: ${text}\n\n`);
    }
    let giveUp: ReturnType<typeof setTimeout> | undefined;
    const adopted = await Promise.race([measuring, new Promise<never>((_, failed) => (giveUp = setTimeout(() => failed(new Error(`the bare ${board.name} board never showed its newest snapshot`)), 60_000)))]);
    clearTimeout(giveUp);
    if (profiling) printProfile((await page.send("Profiler.stop")).profile);
    const count = await page.evaluate<number>(`Array.from(document.querySelectorAll(".teams-snapshot p")).filter((p) => p.textContent === ${JSON.stringify(newest)}).length`);
    if (count !== 1) throw new Error(`the bare ${board.name} board shows its newest snapshot ${count} times`);
    return adopted;
  } finally {
    await page.close();
  }
}

const server = await startStaticServer();
const progressStream = await startProgressStream();
const browser = await launchChromium();
const results = new Map<string, Measured[]>(boards.map((board) => [board.name, []]));
try {
  for (let round = 0; round < rounds; round += 1) {
    for (const board of boards) {
      const texts = eventTexts(board);
      const initial = state(board, 0);
      const { context, page, shell } = await openPage(browser, server.origin, {
        ipc: (command) => shellAnswer(board, initial, command),
        storage: { orvel_last_view: "Teams" },
      });
      // A laptop's core rather than this machine's: Chromium runs the page four times slower.
      const cdp = await context.newCDPSession(page);
      await cdp.send("Emulation.setCPUThrottlingRate", { rate: 4 });
      const streamOpened = board.stream ? progressStream.opened() : null;
      await page.goto("/");
      await page.getByText("Delegation board").waitFor();
      const stream = streamOpened
        ? await Promise.race([streamOpened, new Promise<never>((_, failed) => setTimeout(() => failed(new Error("the worker never opened its stream")), 60_000))])
        : null;
      const listening = () => [...shell.listeners.entries()].find(([, entry]) => entry.event === "teams://delegation-progress");
      let listener = listening();
      for (let wait = 0; !listener && wait < 100; wait += 1) {
        await page.waitForTimeout(50);
        listener = listening();
      }
      if (!listener) throw new Error("Teams never listened for progress");
      const [eventId, { handler }] = listener;
      // As the bridge does: a listener that asked for the text gets it unread.
      const asText = shell.calls.some((call) => call.command === "event:listen" && call.args?.handler === handler && call.args?.text === true);
      await page.evaluate((all) => ((window as any).__benchTexts = all), texts);
      if (process.env.BENCH_DEBUG) {
        await page.evaluate(() => ((window as any).__benchDebug = true));
        page.on("console", (message) => console.error(message.text()));
      }
      const newestOutcome = (state(board, 4).teams[0].snapshots[0] as ReturnType<typeof snapshot>).summary.outcome;
      const measure = (deliver: boolean, streamed = false) => page.evaluate(measureInPage, [handler, eventId, asText, deliver, streamed, newestOutcome] as const);
      const parse = (await measure(false)).parse;
      const profiling = process.env.BENCH_PROFILE === board.name;
      if (profiling) {
        await cdp.send("Profiler.enable");
        await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
        await cdp.send("Profiler.start");
      }
      let adopted: Measured;
      if (stream) {
        const measuring = measure(true, true);
        for (const text of texts) {
          await new Promise((resolve) => setTimeout(resolve, 30));
          stream.write(`data: ${text}\n\n`);
        }
        let giveUp: ReturnType<typeof setTimeout> | undefined;
        adopted = await Promise.race([measuring, new Promise<never>((_, failed) => (giveUp = setTimeout(() => failed(new Error(`the ${board.name} board never showed its newest snapshot`)), 60_000)))]);
        clearTimeout(giveUp);
      } else {
        adopted = await measure(true);
      }
      if (profiling) printProfile((await cdp.send("Profiler.stop")).profile);
      // The active team's newest snapshot, once.
      const shown = page.getByText(newestOutcome, { exact: true });
      await shown.first().waitFor();
      const count = await shown.count();
      if (count !== 1) throw new Error(`the ${board.name} board shows its newest snapshot ${count} times`);
      results.get(board.name)!.push({ ...adopted, parse });
      process.stderr.write(`${prefix}${board.name}: pause ${adopted.lateness.toFixed(0)} ms, task ${adopted.task.toFixed(0)} ms\n`);
      await context.close();
    }
    // The streamed boards again in a Chromium that no driver tracks.
    for (const board of boards.filter((board) => board.stream)) {
      const name = `bare_${board.name}`;
      const adopted = await measureBare(board);
      results.set(name, [...(results.get(name) ?? []), adopted]);
      process.stderr.write(`${prefix}${name}: pause ${adopted.lateness.toFixed(0)} ms, task ${adopted.task.toFixed(0)} ms\n`);
    }
  }
  const pick = (name: string, key: keyof Measured) => median(results.get(name)!.map((result) => result[key])) / 1000;
  for (const board of [...boards, ...boards.filter((board) => board.stream).map((board) => ({ ...board, name: `bare_${board.name}` }))]) {
    console.log(`${prefix}teams_${board.name}_longest_pause\t${pick(board.name, "lateness")}`);
    console.log(`${prefix}teams_${board.name}_longest_task\t${pick(board.name, "task")}`);
    console.log(`${prefix}teams_${board.name}_long_tasks\t${pick(board.name, "tasks")}`);
  }
  console.log(`${prefix}teams_progress_longest_task\t${pick("long", "task")}`);
  console.log(`${prefix}teams_progress_longest_pause\t${pick("long", "pause")}`);
  console.log(`${prefix}teams_progress_longest_parse\t${pick("long", "parse")}`);
} finally {
  await browser.close();
  await progressStream.close();
  await server.close();
  await bareServer.close();
}
