// Twenty saved machines that take the SSH connection and never answer, beside no saved machine,
// in the same run, through the browser shell of the real core: the time from the click on Teams
// to its board with every seat drawn (a seat on a silent machine saying it is being asked), from
// the click on Runtimes to this computer's runtimes shown (and each silent machine listed as being
// asked), and from the click on Vault, while every check still waits, to its first answer drawn.
// A team of twenty seats is on the board in both: on the silent machines, or on this computer.
// Then, once, two hundred silent machines beside none: the time until Runtimes lists every machine
// with its answer, a small call's longest and p99 time meanwhile, and the most machines ever shown
// neither as being asked nor answered (--without-many leaves it out).
// Prints "name<TAB>seconds" lines (medians over the rounds) for scripts/bench, a table on stderr.
// Run inside a network namespace of its own with loopback up (it listens on port 22 of every
// loopback address): bench/silent_machines_page.sh does.
//   npx vite-node --config tests/e2e/outsideVitest.config.ts tests/bench/silentMachinesBench.ts -- [rounds]
import { createServer, type Server, type Socket } from "node:net";
import { rmSync } from "node:fs";
import type { Browser, Page } from "playwright-core";
import { launchChromium } from "../browser/harness";
import { ipc, signInThroughPage, startAccountService, startCore, stopAccountService, stopCore } from "../e2e/core";

const rounds = Number(process.argv.slice(2).find((word) => /^\d+$/.test(word)) ?? 3);
const machineCount = 20;
// A screen not settled by then is measured at the limit, and misses its goal.
const settleLimitMs = 40_000;
const user = "silent-bench@example.test";
const password = "silent bench password";

function team(seats: { runtimeId: string; label: string }[]) {
  const at = new Date().toISOString();
  const agents = seats.map((seat, index) => ({
    agentId: `agent.seat${index + 1}`,
    name: `Seat ${index + 1}`,
    role: { roleId: "builder", title: "Builder", mission: "Implement the assigned change.", allowedActions: ["edit approved source"], requiredProof: ["change receipt"] },
    runtimeId: seat.runtimeId,
    runtimeLabel: `Codex · ${seat.label}`,
    modelId: "gpt-5.6-sol",
    modelLabel: "GPT-5.6 Sol",
  }));
  return {
    schemaVersion: 1,
    activeTeamId: "team.bench",
    intake: null,
    teams: [
      {
        teamId: "team.bench", name: "Bench crew", packId: "focused-maker",
        orchestrator: { identityId: "pellion", runtimeId: "unavailable", modelId: "unavailable" },
        agents,
        delegations: agents.map(({ agentId }) => ({ taskId: `task.${agentId}`, agentId, title: "", state: "idle", assignedAt: null, startedAt: null, finishedAt: null, blockedReason: null })),
        snapshots: [],
        execution: { connected: false, detail: "Choose a ready seat and run one bounded task." },
        proposal: null, synthesis: null, rooms: [], createdAt: at, updatedAt: at,
      },
    ],
    outcomeLedger: { schemaVersion: 1, entries: [] },
    dispatchAcknowledgments: [],
  };
}

// Port 22 of every loopback address: takes the connection, gives a version line, then is silent.
async function silentMachines(): Promise<{ server: Server; held: Socket[]; closed: () => number }> {
  const held: Socket[] = [];
  let closed = 0;
  const server = createServer((socket) => {
    held.push(socket);
    socket.write("SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n");
    socket.resume();
    socket.on("close", () => (closed += 1));
  });
  await new Promise<void>((done, failed) => server.once("error", failed).listen(22, "0.0.0.0", done));
  return { server, held, closed: () => closed };
}

// Milliseconds from the click to `settled` holding in the page.
async function clickUntil(page: Page, label: string, settled: (count: number) => boolean, count: number): Promise<number> {
  const button = page.getByRole("navigation", { name: "Primary navigation" }).getByRole("button", { name: label, exact: true });
  const started = Date.now();
  await button.click();
  await page.waitForFunction(settled, count, { timeout: settleLimitMs, polling: "raf" }).catch(() => undefined);
  return Math.min(Date.now() - started, settleLimitMs);
}

// Run in the page. Teams: every seat drawn, this computer answered, and with silent machines each
// seat's machine shown as being asked.
function teamsSettled(silent: number): boolean {
  const rows = Array.from(document.querySelectorAll(".teams-dispatch .teams-dispatch-row"));
  if (rows.length !== 20 || document.body.innerText.includes("Loading Teams…")) return false;
  if (rows.some((row) => (row as HTMLElement).innerText.includes("This computer · checking…"))) return false;
  return silent === 0 || rows.every((row) => (row as HTMLElement).innerText.includes("· checking…"));
}

// Runtimes: this computer's runtimes drawn, and each silent machine listed as being asked.
function runtimesSettled(silent: number): boolean {
  const discover = document.querySelector('[aria-label="Discover ORVEL Core Runtimes"]');
  if (!discover || !discover.querySelector(".runtimes-connection")) return false;
  const asking = discover.querySelectorAll('[aria-label="Known machines being checked"] li').length;
  return asking === silent;
}

function vaultAnswered(): boolean {
  const vault = document.querySelector(".vault-domain") as HTMLElement | null;
  return Boolean(vault && /Vault locked|Your Vault is ready|Retry/.test(vault.innerText));
}

interface Round {
  teams: number;
  runtimes: number;
  vault: number;
}

async function measure(browser: Browser, silent: boolean): Promise<Round> {
  const accounts = await startAccountService(user, password);
  const core = await startCore({ ORVEL_ACCOUNT_SERVICE_URL: accounts.url });
  const machines = silent ? await silentMachines() : null;
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  try {
    const page = await context.newPage();
    await page.goto(core.url);
    await signInThroughPage(page, user, password);
    const seats: { runtimeId: string; label: string }[] = [];
    for (let index = 0; index < machineCount; index += 1) {
      if (!silent) {
        seats.push({ runtimeId: "local:codex", label: "This computer" });
        continue;
      }
      const label = `Rack ${String(index + 1).padStart(2, "0")}`;
      const saved = await ipc(core, "save_machine", { input: { name: label, role: "Build", os: "", connectionMode: "ssh", sshHost: `nobody@127.0.0.${index + 2}`, accessPassword: "", tags: [] } });
      seats.push({ runtimeId: `${saved.machines.find((entry: { name: string }) => entry.name === label).id}:codex`, label });
    }
    await ipc(core, "save_teams_state", { state: team(seats) });
    await page.reload();
    await page.getByRole("navigation", { name: "Primary navigation" }).waitFor();
    const asking = silent ? machineCount : 0;
    const teams = await clickUntil(page, "Teams", teamsSettled, asking);
    const runtimes = await clickUntil(page, "Runtimes", runtimesSettled, asking);
    let vault = await clickUntil(page, "Vault", vaultAnswered, 0);
    // An answer that came only once the core gave up on the machines (its own deadline) waited on them.
    if (machines && machines.closed() > 0) {
      process.stderr.write(`${machines.closed()} silent machines were given up before Vault answered: measured at the limit\n`);
      vault = settleLimitMs;
    }
    return { teams, runtimes, vault };
  } finally {
    await context.close();
    if (machines) {
      for (const socket of machines.held) socket.destroy();
      await new Promise((done) => machines.server.close(done));
    }
    await stopCore(core);
    rmSync(core.folder, { recursive: true, force: true });
    await stopAccountService(accounts);
  }
}

// Two hundred silent machines beside none, once: from the click on Runtimes until every machine is
// listed with its answer, a small call of the page made every 50 ms from the screen's first draw
// (its longest and its p99), and the most machines the screen showed neither as being asked nor as
// answered at a look (every 250 ms). With none, the same calls for twenty seconds.
const manyMachines = 200;
const manyLimitMs = 400_000;
interface Many {
  lastAnswer: number;
  callLongest: number;
  callP99: number;
  unshown: number;
}

async function measureMany(browser: Browser, count: number): Promise<Many> {
  const accounts = await startAccountService(user, password);
  const core = await startCore({ ORVEL_ACCOUNT_SERVICE_URL: accounts.url });
  const machines = count ? await silentMachines() : null;
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  try {
    const page = await context.newPage();
    await page.goto(core.url);
    await signInThroughPage(page, user, password);
    for (let index = 0; index < count; index += 1) {
      const address = `127.0.${Math.floor((index + 2) / 256)}.${(index + 2) % 256}`;
      await ipc(core, "save_machine", { input: { name: `Host ${String(index + 1).padStart(3, "0")}`, role: "Build", os: "", connectionMode: "ssh", sshHost: `nobody@${address}`, accessPassword: "", tags: [] } });
    }
    await page.reload();
    await page.getByRole("navigation", { name: "Primary navigation" }).waitFor();
    const started = Date.now();
    await page.getByRole("navigation", { name: "Primary navigation" }).getByRole("button", { name: "Runtimes", exact: true }).click();
    // The calls start once the screen shows this computer: before that the page is loading the
    // screen itself, with or without machines.
    await page.waitForFunction(() => Boolean(document.querySelector('[aria-label="Discover ORVEL Core Runtimes"] .runtimes-connection')), undefined, { timeout: settleLimitMs, polling: "raf" });
    await page.evaluate(() => {
      const watch = { times: [] as number[], at: [] as number[], first: performance.now(), stop: false, long: [] as [number, number][], events: [] as number[] };
      (window as any).__orvelCalls = watch;
      // What a slow call may have waited behind in the page: its long tasks and the machines' events.
      new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) watch.long.push([entry.startTime, entry.duration]);
      }).observe({ type: "longtask" });
      const bridge = (window as any).__ORVEL_IPC__;
      const handler = bridge.registerCallback(() => watch.events.push(performance.now()), false);
      void bridge.invoke("event:listen", { event: "pellion-runtime-host-answered", handler });
      void (async () => {
        const bridge = (window as any).__ORVEL_IPC__;
        while (!watch.stop) {
          const at = performance.now();
          await bridge.invoke("read_workspace_repair_status", {});
          watch.times.push(performance.now() - at);
          watch.at.push(at);
          await new Promise((done) => setTimeout(done, 50));
        }
      })();
    });
    let lastAnswer = 0;
    let unshown = 0;
    // ORVEL_BENCH_PROFILE=1: the browser's timeline over the first machines' answers (its busiest threads and
    // slowest events), then stop: where a slow call's time went in the page.
    const profiling = count > 0 && process.env.ORVEL_BENCH_PROFILE === "1";
    const cdp = profiling ? await context.newCDPSession(page) : null;
    let profileStarted = false;
    while (Date.now() - started < (count ? manyLimitMs : 20_000)) {
      await new Promise((done) => setTimeout(done, 250));
      if (cdp && !profileStarted && Date.now() - started > 28_000) {
        await cdp.send("Tracing.start", { categories: "devtools.timeline,disabled-by-default-devtools.timeline", transferMode: "ReturnAsStream" });
        profileStarted = true;
      }
      if (cdp && profileStarted && Date.now() - started > 34_000) {
        const done = new Promise<string>((resolve) => cdp.once("Tracing.tracingComplete", (event: { stream?: string }) => resolve(event.stream ?? "")));
        await cdp.send("Tracing.end");
        const stream = await done;
        let text = "";
        for (;;) {
          const chunk = (await cdp.send("IO.read", { handle: stream })) as { data: string; eof: boolean };
          text += chunk.data;
          if (chunk.eof) break;
        }
        await cdp.send("IO.close", { handle: stream });
        const events: { name: string; ph: string; dur?: number; tid: number; ts: number; args?: unknown }[] = JSON.parse(text).traceEvents ?? JSON.parse(text);
        // The thread of the page's main work: the one with the most RunTask time in the timeline.
        const byThread = new Map<number, number>();
        for (const event of events) if (event.ph === "X" && event.name === "RunTask") byThread.set(event.tid, (byThread.get(event.tid) ?? 0) + (event.dur ?? 0));
        const totals = new Map<string, number>();
        for (const event of events) if (event.ph === "X" && event.dur) totals.set(`${event.tid} ${event.name}`, (totals.get(`${event.tid} ${event.name}`) ?? 0) + event.dur);
        const slowest = events.filter((event) => event.ph === "X" && event.name !== "RunTask" && (event.dur ?? 0) > 10_000).sort((a, b) => (b.dur ?? 0) - (a.dur ?? 0)).slice(0, 12);
        for (const event of slowest) process.stderr.write(`  slowest ${((event.dur ?? 0) / 1000).toFixed(1)} ms ${event.tid} ${event.name} ${JSON.stringify(event.args).slice(0, 300)}\n`);
        const busiest = [...byThread.entries()].sort((a, b) => b[1] - a[1]).slice(0, 3);
        for (const [tid, micros] of busiest) {
          process.stderr.write(`  thread ${tid}: RunTask ${(micros / 1000).toFixed(1)} ms\n`);
          const top = [...totals.entries()].filter(([key]) => key.startsWith(`${tid} `)).sort((a, b) => b[1] - a[1]).slice(0, 14);
          for (const [key, time] of top) process.stderr.write(`    ${(time / 1000).toFixed(1)} ms  ${key.slice(key.indexOf(" ") + 1)}\n`);
          const longest = events.filter((event) => event.tid === tid && event.ph === "X" && event.name !== "RunTask" && (event.dur ?? 0) > 10_000).sort((a, b) => (b.dur ?? 0) - (a.dur ?? 0)).slice(0, 8);
          for (const event of longest) process.stderr.write(`    longest ${((event.dur ?? 0) / 1000).toFixed(1)} ms ${event.name} ${JSON.stringify(event.args).slice(0, 300)}\n`);
        }
        break;
      }
      if (!count) continue;
      const { asking, answered, drawn } = await page.evaluate(() => {
        const discover = document.querySelector('[aria-label="Discover ORVEL Core Runtimes"]');
        return {
          drawn: Boolean(discover?.querySelector(".runtimes-connection")),
          asking: discover?.querySelectorAll('[aria-label="Known machines being checked"] li').length ?? 0,
          answered: Array.from(discover?.querySelectorAll('[aria-label="Unreachable known hosts"] li') ?? []).filter((item) => item.textContent?.startsWith("Host ")).length,
        };
      });
      if (drawn) unshown = Math.max(unshown, count - asking - answered);
      if (answered === count && asking === 0) {
        lastAnswer = Date.now() - started;
        break;
      }
    }
    if (count && !lastAnswer) lastAnswer = manyLimitMs;
    const { times, at, first, long, events }: { times: number[]; at: number[]; first: number; long: [number, number][]; events: number[] } = await page.evaluate(() => {
      const watch = (window as any).__orvelCalls;
      watch.stop = true;
      return watch;
    });
    // The slow ones, and when they were made: what a slow call waited behind is seen from its time.
    const slow = times.flatMap((time, index) => (time > 50 ? [`${Math.round(time)} ms at ${((at[index] - first) / 1000).toFixed(1)} s`] : []));
    if (slow.length) process.stderr.write(`${count} machines: calls over 50 ms: ${slow.join(", ")}\n`);
    // Beside each slow call: the page's long tasks and the machines' events that fell within it.
    times.forEach((time, index) => {
      if (time <= 50) return;
      const from = at[index];
      const to = from + time;
      const tasks = long.filter(([start, length]) => start < to && start + length > from).map(([start, length]) => `${Math.round(length)} ms at +${Math.round(start - from)}`);
      const heardWithin = events.filter((moment) => moment >= from && moment <= to).length;
      process.stderr.write(`  ${Math.round(time)} ms call: long tasks [${tasks.join(", ")}], machine events ${heardWithin}\n`);
    });
    const longest = [...long].sort((a, b) => b[1] - a[1]).slice(0, 8).map(([start, length]) => `${Math.round(length)} ms at ${((start - first) / 1000).toFixed(1)} s`);
    if (long.length) process.stderr.write(`${count} machines: longest tasks ${longest.join(", ")}\n`);
    process.stderr.write(`${count} machines: ${long.length} long tasks, longest ${Math.round(Math.max(0, ...long.map(([, length]) => length)))} ms; ${events.length} machine events\n`);
    const sorted = [...times].sort((a, b) => a - b);
    return { lastAnswer, callLongest: sorted.at(-1) ?? 0, callP99: sorted[Math.max(0, Math.ceil(sorted.length * 0.99) - 1)] ?? 0, unshown };
  } finally {
    await context.close();
    if (machines) {
      for (const socket of machines.held) socket.destroy();
      await new Promise((done) => machines.server.close(done));
    }
    await stopCore(core);
    rmSync(core.folder, { recursive: true, force: true });
    await stopAccountService(accounts);
  }
}

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const browser = await launchChromium();
const measured: Record<"none" | "silent", Round[]> = { none: [], silent: [] };
const many: Record<"none" | "many", Many | null> = { none: null, many: null };
try {
  for (let round = 0; round < rounds; round += 1) {
    measured.none.push(await measure(browser, false));
    measured.silent.push(await measure(browser, true));
  }
  if (!process.argv.includes("--without-many")) {
    many.none = await measureMany(browser, 0);
    many.many = await measureMany(browser, manyMachines);
  }
} finally {
  await browser.close();
}
for (const which of ["none", "many"] as const) {
  const result = many[which];
  if (!result) continue;
  const lines: [string, number][] = [
    [`silent_machines_${which}_call_longest`, result.callLongest / 1000],
    [`silent_machines_${which}_call_p99`, result.callP99 / 1000],
  ];
  if (which === "many") lines.push([`silent_machines_many_last_answer`, result.lastAnswer / 1000], [`silent_machines_many_unshown`, result.unshown]);
  for (const [name, value] of lines) {
    process.stdout.write(`${name}\t${value}\n`);
    process.stderr.write(`${name.padEnd(36)} ${value}\n`);
  }
}
for (const which of rounds > 0 ? (["none", "silent"] as const) : []) {
  for (const key of ["teams", "runtimes", "vault"] as const) {
    const value = median(measured[which].map((round) => round[key])) / 1000;
    process.stdout.write(`silent_machines_${which}_${key}_settled\t${value}\n`);
    process.stderr.write(`${which.padEnd(7)} ${key.padEnd(9)} ${(value * 1000).toFixed(0)} ms  (${measured[which].map((round) => round[key]).join(", ")})\n`);
  }
}
