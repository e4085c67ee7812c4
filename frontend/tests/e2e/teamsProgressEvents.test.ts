import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { screenshotPath } from "../browser/harness";
import { binary, coreRequest, ipc, required, type RunningCore } from "./core";
import { openSignedInPage, signedInSuiteMissing, useSignedInServices } from "./signedIn";
import { describeRunInNetworkNamespace, insideNetworkNamespace } from "./pellion";

// Delegation progress pushed by the real core to the Teams board through the browser shell's
// bridge: a large event goes to the page as its text and is read in the page's worker, a small
// one comes parsed, and a page whose worker cannot load reads the texts itself.

const event = "teams://delegation-progress";
const crews = 24;
const kept = 12;
const at = (minute: number) => new Date(Date.UTC(2026, 11, 16, 10, minute)).toISOString();

function snapshot(crew: number, run: number) {
  return {
    snapshotId: `snap.${crew}.${run}`, teamId: `team.${crew}`, agentId: "agent.scout", taskId: `task.${crew}.${run}`,
    summary: {
      status: "done",
      outcome: `Run ${run} of crew ${crew} mapped the parser's error paths against the recorded fixtures.`,
      keyFindings: ["Unterminated strings are reported a line late", "Nested comments close at the first end marker"],
      openQuestions: ["Should warnings stop the build?"],
    },
    receipts: [{ receiptId: `r.${crew}.${run}`, kind: "file", label: "Plan", locator: `/home/ada/work/crew-${crew}/plan-${run}.md` }],
    createdAt: at(run % 60),
  };
}

// A crew's newest run and name; the others keep run `kept - 1` and their own name.
interface Crew {
  name?: string;
  newest?: number;
  updatedAt?: string;
}

function team(index: number, { name = `Crew ${index}`, newest = kept - 1, updatedAt = at(0) }: Crew = {}) {
  return {
    teamId: `team.${index}`, name, packId: "focused-maker",
    orchestrator: { identityId: "pellion", runtimeId: "local:claude-code", modelId: "claude-fable-5" },
    agents: [
      {
        agentId: "agent.scout", name: "Scout",
        role: { roleId: "planner", title: "Planner", mission: "Plan the change.", allowedActions: ["read source"], requiredProof: ["plan receipt"] },
        runtimeId: "local:claude-code", runtimeLabel: "Claude Code · This computer", modelId: "claude-fable-5", modelLabel: "Fable 5",
      },
    ],
    delegations: [{ taskId: `task.${index}`, agentId: "agent.scout", title: `Map the parser for crew ${index}`, state: "done", assignedAt: at(0), startedAt: at(0), finishedAt: at(0), blockedReason: null }],
    snapshots: Array.from({ length: kept }, (_, offset) => snapshot(index, newest - offset)),
    execution: { connected: true, detail: "The delegated batch returned typed snapshots with runtime-supplied receipts." },
    proposal: null, synthesis: null, rooms: [], createdAt: at(0), updatedAt,
  };
}

function teamsState(count: number, changed: Record<number, Crew> = {}) {
  return {
    schemaVersion: 1, activeTeamId: "team.0", intake: null,
    teams: Array.from({ length: count }, (_, index) => team(index, changed[index])),
    outcomeLedger: { schemaVersion: 1, entries: [] }, dispatchAcknowledgments: [],
  };
}

const crewNames = (count: number, renamed: Record<number, string> = {}) => Array.from({ length: count }, (_, index) => renamed[index] ?? `Crew ${index}`);

// The event as the core sends it to the page, for its size.
const sentText = (payload: unknown) => JSON.stringify({ event, payload });

async function push(core: RunningCore, state: unknown, ledgerError: string | null = null) {
  const payload = { teamsState: state, ledgerError };
  await expect(coreRequest(core, "/__orvel/emit", { event, payload })).resolves.toEqual({ status: 200, body: { ok: true, value: true } });
  return sentText(payload).length;
}

const outcomes = (page: Page) => page.getByRole("region", { name: "Typed context returns" }).locator(".teams-snapshot p").allInnerTexts();
const teamOptions = (page: Page) => page.getByLabel("Active team").locator("option").allInnerTexts();
const runsOf = (crew: number, newest: number) => Array.from({ length: 8 }, (_, offset) => snapshot(crew, newest - offset).summary.outcome);

// Run in the page before its own scripts: what its thread's event streams bring (a worker has
// its own EventSource), the longest event text and the events whose number alone came.
function watchPageStreams() {
  const Native = window.EventSource;
  const seen = { longest: 0, taken: 0 };
  Object.assign(window, { __pageStreams: seen });
  window.EventSource = class extends Native {
    constructor(url: string | URL, init?: EventSourceInit) {
      super(url, init);
      this.addEventListener("message", (message) => (seen.longest = Math.max(seen.longest, String(message.data).length)));
      this.addEventListener("taken", () => (seen.taken += 1));
    }
  };
}

const pageStreams = (page: Page) => page.evaluate(() => (window as unknown as { __pageStreams: { longest: number; taken: number } }).__pageStreams);

// What the reader says when it cannot read an event or its worker.
function readerComplaints(page: Page) {
  const said: string[] = [];
  page.on("console", (message) => {
    if (message.type() === "error" && /ORVEL OS (event unreadable|progress worker)/.test(message.text())) said.push(message.text());
  });
  return said;
}

if (!insideNetworkNamespace) {
  describeRunInNetworkNamespace("Teams progress events through the browser shell", "tests/e2e/teamsProgressEvents.test.ts", signedInSuiteMissing, required, {
    ORVEL_E2E_BINARY: binary,
  });
} else {
  describe("Teams progress events through the browser shell", () => {
    const services = useSignedInServices("teams-progress-e2e@example.test");

    // Seeds the board's state, opens Teams on it and pushes the first large event until the
    // board shows it (a push before the screen listens reaches nobody). The worker's own stream,
    // when held, reaches the app only once `workerStream` settles.
    async function openBoard(workerBlocked: boolean, workerStream?: Promise<void>) {
      await ipc(services.core, "sign_out_account", {}).catch(() => undefined);
      let blocked = 0;
      const { context, page, pageErrors, nav } = await openSignedInPage(services, {
        prepare: (context) =>
          Promise.all([
            context.addInitScript(watchPageStreams),
            workerBlocked
              ? context.route(/\/assets\/progressWorker[^/]*\.js$/, (route) => {
                  blocked += 1;
                  return route.fulfill({ status: 404, contentType: "text/plain", body: "not here" });
                })
              : undefined,
            workerStream
              ? context.route(/\/__orvel\/events\?[^#]*&only=/, async (route) => {
                  await workerStream;
                  await route.continue();
                })
              : undefined,
          ]),
      });
      const workers: string[] = [];
      page.on("worker", (worker) => workers.push(worker.url()));
      const complaints = readerComplaints(page);
      await ipc(services.core, "save_teams_state", { state: teamsState(crews) });
      await nav("Teams").click();
      await expect.poll(() => page.getByRole("textbox", { name: "Team name" }).inputValue()).toBe("Crew 0");
      expect(await outcomes(page)).toEqual(runsOf(0, kept - 1));

      const first = teamsState(crews, { 0: { newest: kept, updatedAt: at(1) } });
      expect(sentText({ teamsState: first, ledgerError: null }).length).toBeGreaterThan(128 * 1024);
      await expect
        .poll(
          async () => {
            const shown = await outcomes(page);
            if (shown[0] !== runsOf(0, kept)[0]) await push(services.core, first);
            return shown;
          },
          { interval: 500 },
        )
        .toEqual(runsOf(0, kept));
      return { context, page, pageErrors, workers, complaints, blocked: () => blocked };
    }

    it("shows large events read in the page's worker, a changed team among kept ones, and a small event", async () => {
      // The worker's stream comes late, as on a busy machine: the first event shown came through
      // the page's thread, which handed its text to the worker.
      let letWorkerStreamGo = () => {};
      const workerStream = new Promise<void>((go) => (letWorkerStreamGo = go));
      const { context, page, pageErrors, workers, complaints } = await openBoard(false, workerStream);
      try {
        expect(workers.filter((url) => /\/assets\/progressWorker[^/]*\.js$/.test(url))).toHaveLength(1);
        expect(await teamOptions(page)).toEqual(crewNames(crews));
        expect((await pageStreams(page)).taken).toBe(0);
        // Once the worker's own stream is open, which the app shows by sending the page's thread
        // a large event's number alone, that thread gets no large event's text.
        letWorkerStreamGo();
        const first = teamsState(crews, { 0: { newest: kept, updatedAt: at(1) } });
        await expect
          .poll(
            async () => {
              const { taken } = await pageStreams(page);
              if (taken === 0) await push(services.core, first);
              return taken;
            },
            { interval: 500 },
          )
          .toBeGreaterThan(0);
        expect(await outcomes(page)).toEqual(runsOf(0, kept));
        await page.evaluate(() => Object.assign((window as unknown as { __pageStreams: object }).__pageStreams, { longest: 0, taken: 0 }));

        // One team changed: its new run shows, and every other team is as it was.
        const second = teamsState(crews, { 0: { newest: kept, updatedAt: at(1) }, 5: { name: "Crew 5 renamed", newest: kept + 3, updatedAt: at(2) } });
        expect(await push(services.core, second)).toBeGreaterThan(128 * 1024);
        await expect.poll(() => teamOptions(page)).toEqual(crewNames(crews, { 5: "Crew 5 renamed" }));
        expect(await outcomes(page)).toEqual(runsOf(0, kept));
        expect(await page.getByRole("textbox", { name: "Team name" }).inputValue()).toBe("Crew 0");

        // A small event comes parsed, and is adopted as well.
        const small = teamsState(2, { 0: { name: "Crew 0 alone", newest: kept + 4, updatedAt: at(3) } });
        expect(await push(services.core, small, "ledger write failed: disk full")).toBeLessThan(48 * 1024);
        await expect.poll(() => teamOptions(page)).toEqual(["Crew 0 alone", "Crew 1"]);
        expect(await outcomes(page)).toEqual(runsOf(0, kept + 4));
        expect(await page.locator(".teams-message details").textContent()).toContain("ledger write failed: disk full");

        // A large one after it: the worker's teams are those of the large event before the small one.
        const third = teamsState(crews, { 0: { newest: kept + 5, updatedAt: at(4) }, 5: { name: "Crew 5 renamed", newest: kept + 3, updatedAt: at(2) } });
        await push(services.core, third);
        await expect.poll(() => outcomes(page)).toEqual(runsOf(0, kept + 5));
        expect(await teamOptions(page)).toEqual(crewNames(crews, { 5: "Crew 5 renamed" }));
        expect(await page.getByRole("textbox", { name: "Team name" }).inputValue()).toBe("Crew 0");

        // The kept teams hold what they came with: the renamed one and one never changed.
        await page.getByLabel("Active team").selectOption({ label: "Crew 5 renamed" });
        await expect.poll(() => outcomes(page)).toEqual(runsOf(5, kept + 3));
        await page.getByLabel("Active team").selectOption({ label: "Crew 17" });
        try {
          await expect.poll(() => outcomes(page)).toEqual(runsOf(17, kept - 1));
        } catch (error) {
          // What the board held instead: the team it shows, the teams it offers, the runs it lists.
          const chosen = await page.getByLabel("Active team").inputValue();
          throw new Error(`${String(error)}\nchosen: ${chosen}\nteams: ${JSON.stringify(await teamOptions(page))}\nruns: ${JSON.stringify(await outcomes(page))}`);
        }
        expect(await page.getByRole("row", { name: "Delegation of Scout" }).innerText()).toContain("Map the parser for crew 17");

        // Two large events and a small one came; only their numbers reached the page's thread.
        const streams = await pageStreams(page);
        expect(streams.taken).toBeGreaterThanOrEqual(3);
        expect(streams.longest).toBeLessThan(48 * 1024);

        await page.screenshot({ path: screenshotPath("e2e-teams-progress-events.jpg") });
        expect(complaints).toEqual([]);
        expect(pageErrors).toEqual([]);
      } finally {
        await context.close();
      }
    });

    it("reads every event on the page when its worker cannot load", async () => {
      const { context, page, pageErrors, complaints, blocked } = await openBoard(true);
      try {
        expect(blocked()).toBe(1);
        expect(complaints).toHaveLength(1);
        expect(complaints[0]).toContain("ORVEL OS progress worker failed; events are read on the page");

        const second = teamsState(crews, { 0: { newest: kept + 1, updatedAt: at(2) }, 9: { name: "Crew 9 renamed", updatedAt: at(2) } });
        await push(services.core, second);
        await expect.poll(() => outcomes(page)).toEqual(runsOf(0, kept + 1));
        expect(await teamOptions(page)).toEqual(crewNames(crews, { 9: "Crew 9 renamed" }));

        const small = teamsState(3, { 2: { name: "Crew 2 small", updatedAt: at(3) } });
        await push(services.core, small);
        await expect.poll(() => teamOptions(page)).toEqual(["Crew 0", "Crew 1", "Crew 2 small"]);

        const third = teamsState(crews, { 0: { newest: kept + 2, updatedAt: at(4) } });
        await push(services.core, third);
        await expect.poll(() => outcomes(page)).toEqual(runsOf(0, kept + 2));
        expect(await teamOptions(page)).toEqual(crewNames(crews));

        // The worker is asked for once, not again at each event.
        expect(blocked()).toBe(1);
        expect(complaints).toHaveLength(1);
        expect(pageErrors).toEqual([]);
      } finally {
        await context.close();
      }
    });
  });
}
