// The Teams board adopting four progress events that each carry the whole state: 32 teams of 200
// snapshots (about 3.3 MB of JSON per event), each event one new snapshot on one team. Prints the
// page's longest task and longest pause (the longest gap between frames) while the four arrive,
// and, as the baseline of the same run, the longest parse of one of the same four texts (the
// least any page must do with them). Values in seconds, one "name<TAB>number" a line.
// Run from frontend/ after the page tests' build (test-output/dist):
//   npx vite-node --config tests/browser/bench/vite.config.ts tests/browser/bench/teamsProgressBench.ts [rounds, default 3]
import { launchChromium, openPage, signedInShellAnswer, startStaticServer } from "../harness";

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

// Event n: team n % 32 gained snapshot 200 + n at its front and keeps its newest 200.
function state(events: number) {
  const teams = Array.from({ length: 32 }, (_, index) => {
    const fresh = Array.from({ length: events }, (_, event) => event).filter((event) => event % 32 === index).map((event) => 200 + event);
    const snapshots = [...fresh.reverse(), ...Array.from({ length: 200 }, (_, at) => 199 - at)].slice(0, 200).map((number) => snapshot(index, number));
    return team(index, snapshots, events ? at(10 + events) : at(10));
  });
  return { schemaVersion: 1, activeTeamId: "team.0", intake: null, teams, outcomeLedger: { schemaVersion: 1, entries: [] }, dispatchAcknowledgments: [] };
}

const texts = [1, 2, 3, 4].map((events) => JSON.stringify({ event: "teams://delegation-progress", id: events, payload: { teamsState: state(events), ledgerError: null } }));
const initial = state(0);

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const server = await startStaticServer();
const browser = await launchChromium();
const tasks: number[] = [];
const pauses: number[] = [];
const parses: number[] = [];
try {
  for (let round = 0; round < rounds; round += 1) {
    const { context, page, shell } = await openPage(browser, server.origin, {
      ipc: (command) => {
        const answer = signedInShellAnswer(command);
        if (answer) return answer;
        if (command === "read_teams_state") return { value: initial };
        if (command === "pellion_runtime_hosts") return { value: [{ id: "local", label: "This computer", sshHost: "", local: true, reachable: true, connections: [{ runtime: "claude-code", label: "Claude Code", state: "ready", installed: true, ready: true, executionAvailable: true, authenticated: true, detail: "", terminalCommand: "claude auth login" }] }] };
        if (command === "pellion_list_sessions" || command === "pellion_models" || command === "pellion_usage") return { value: [] };
        return { value: null };
      },
      storage: { orvel_last_view: "Teams" },
    });
    // A laptop's core rather than this machine's: Chromium runs the page four times slower.
    const cdp = await context.newCDPSession(page);
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: 4 });
    await page.goto("/");
    await page.getByText("Delegation board").waitFor();
    let listener = [...shell.listeners.values()].find((entry) => entry.event === "teams://delegation-progress");
    for (let wait = 0; !listener && wait < 100; wait += 1) {
      await page.waitForTimeout(50);
      listener = [...shell.listeners.values()].find((entry) => entry.event === "teams://delegation-progress");
    }
    if (!listener) throw new Error("Teams never listened for progress");
    await page.evaluate((all) => ((window as any).__benchTexts = all), texts);
    if (process.env.BENCH_DEBUG) {
      await page.evaluate(() => ((window as any).__benchDebug = true));
      page.on("console", (message) => console.error(message.text()));
    }
    // The four arrive as four tasks, parsed once each as the bridge does; `deliver` false parses only.
    const measure = (deliver: boolean) =>
      page.evaluate(
        ([handler, deliver]) =>
          new Promise<{ task: number; pause: number; parse: number }>((done) => {
            let task = 0;
            let parse = 0;
            const observer = new PerformanceObserver((list) => {
              for (const entry of list.getEntries()) {
                task = Math.max(task, entry.duration);
                if ((window as any).__benchDebug) console.log("longtask", entry.startTime.toFixed(0), entry.duration.toFixed(0));
              }
            });
            observer.observe({ type: "longtask" });
            let pause = 0;
            let last = performance.now();
            let frames = 0;
            let delivered = 0;
            const frame = (now: number) => {
              pause = Math.max(pause, now - last);
              last = now;
              frames += 1;
              if (delivered < 4 || frames < 20) requestAnimationFrame(frame);
              else
                setTimeout(() => {
                  observer.disconnect();
                  done({ task, pause, parse });
                }, 100);
            };
            requestAnimationFrame(frame);
            (window as any).__benchTexts.forEach((text: string, index: number) =>
              setTimeout(() => {
                const started = performance.now();
                const message = JSON.parse(text);
                parse = Math.max(parse, performance.now() - started);
                if (deliver) (window as any).__orvelDeliver(handler, message);
                delivered += 1;
              }, 30 * (index + 1)),
            );
          }),
        [listener.handler, deliver] as const,
      );
    parses.push((await measure(false)).parse);
    const adopted = await measure(true);
    await page.getByText("Run 200 of team 0 mapped").waitFor();
    tasks.push(adopted.task);
    pauses.push(adopted.pause);
    await context.close();
  }
  console.log(`teams_progress_longest_task\t${median(tasks) / 1000}`);
  console.log(`teams_progress_longest_pause\t${median(pauses) / 1000}`);
  console.log(`teams_progress_longest_parse\t${median(parses) / 1000}`);
} finally {
  await browser.close();
  await server.close();
}
