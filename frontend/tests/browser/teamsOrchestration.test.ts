import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { createServer, type ViteDevServer } from "vite";
import { freePort } from "../e2e/core";
import { launchChromium, openPage, pageQuiet, screenshotPath, type FakeShell, type IpcAnswer } from "./harness";
import { patience } from "../patience";

// The panel is mounted alone on a test page of the development server, over the real command objects and
// conversation brain; the fake shell below answers the core's commands and plays Pellion's streamed replies.
const frontend = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
let browser: Browser;
let server: ViteDevServer;
let origin: string;

beforeAll(async () => {
  const port = await freePort();
  server = await createServer({
    root: frontend,
    configFile: join(frontend, "vite.config.ts"),
    logLevel: "warn",
    server: { host: "127.0.0.1", port, strictPort: true, hmr: false },
  });
  await server.listen();
  origin = `http://127.0.0.1:${port}`;
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

const now = Date.now();
const resetAt = Math.floor(now / 1000) + 3 * 3600;
const role = (roleId: string, title: string, mission: string) => ({ roleId, title, mission, allowedActions: ["inspect context"], requiredProof: ["written plan"] });
const forge = { agentId: "agent.forge", name: "Forge", role: role("builder", "Builder", "Implement the assigned change inside the approved boundary."), runtimeId: "local:codex", runtimeLabel: "Codex · This computer", modelId: "gpt-5.6-sol", modelLabel: "GPT-5.6 Sol" };
const proof = { agentId: "agent.proof", name: "Proof", role: role("reviewer", "Reviewer", "Challenge the result independently and verify the requested outcome."), runtimeId: "local:claude-code", runtimeLabel: "Claude Code · This computer", modelId: "claude-opus-5", modelLabel: "Opus 5" };
const scout = { agentId: "agent.scout", name: "Scout", role: role("planner", "Planner", "Turn the objective into bounded work with explicit dependencies."), runtimeId: "local:claude-code", runtimeLabel: "Claude Code · This computer", modelId: "claude-fable-5", modelLabel: "Fable 5" };

const setup = {
  workingDirectory: "/home/operator/src/importer",
  capabilities: [
    { runtimeId: "local:codex", runtimeKind: "codex", hostId: "local" },
    { runtimeId: "local:claude-code", runtimeKind: "claude-code", hostId: "local" },
  ],
  // Both runtimes measured empty minutes ago, each with a reset three hours ahead.
  readings: [
    { runtime: "codex", remainingPercent: 0, windowLabel: "5h window", resetsAt: resetAt, measuredAt: new Date(now - 120_000).toISOString() },
    { runtime: "claude-code", remainingPercent: 0, windowLabel: "5h window", resetsAt: resetAt, measuredAt: new Date(now - 120_000).toISOString() },
  ],
};

const idle = (agentId: string) => ({ taskId: `task.idle.${agentId}`, agentId, title: "", state: "idle", assignedAt: null, startedAt: null, finishedAt: null, blockedReason: null });

function team(overrides: Record<string, unknown> = {}) {
  return {
    teamId: "team.1",
    name: "Importer crew",
    packId: "focused-maker",
    orchestrator: { identityId: "pellion", runtimeId: "local:claude-code", modelId: "claude-fable-5" },
    agents: [forge, proof],
    delegations: [idle("agent.forge"), idle("agent.proof")],
    snapshots: [],
    execution: { connected: false, detail: "Choose a ready seat and run one bounded task." },
    rooms: [],
    synthesis: null,
    proposal: null,
    createdAt: "2026-12-16T09:00:00.000Z",
    updatedAt: "2026-12-16T09:00:00.000Z",
    ...overrides,
  };
}

function teamsState(teams: unknown[], entries: unknown[] = []) {
  return { schemaVersion: 1, activeTeamId: "team.1", intake: null, teams, outcomeLedger: { schemaVersion: 1, entries }, dispatchAuthorities: [], dispatchAcknowledgments: [] };
}

type Core = (command: string, args: Record<string, unknown> | null) => IpcAnswer | Promise<IpcAnswer> | undefined;

async function openPanel(state: unknown, core: Core, options: { theme?: string; judgmentOpen?: boolean; selection?: unknown } = {}) {
  const saved: Record<string, any>[] = [];
  let current = state;
  const opened = await openPage(browser, origin, {
    initScript: `window.__orchSetup = ${JSON.stringify({ ...setup, judgmentOpen: options.judgmentOpen ?? false, selection: options.selection })};`,
    ipc: async (command, args) => {
      const answer = await core(command, args);
      if (answer) return answer;
      switch (command) {
        case "event:listen":
        case "event:unlisten":
        case "pellion_native_turn":
          return { value: null };
        case "read_teams_state":
          return { value: current };
        case "save_teams_state": {
          // As the core does: acknowledgements already stored stay, and only new host keys are added.
          const incoming = args?.state as Record<string, any>;
          const stored: any[] = (current as Record<string, any>).dispatchAcknowledgments ?? [];
          const added = (incoming.dispatchAcknowledgments ?? []).filter((entry: any, index: number, all: any[]) =>
            !stored.some((held) => held.hostKey === entry.hostKey) && all.findIndex((other) => other.hostKey === entry.hostKey) === index);
          current = { ...incoming, dispatchAcknowledgments: [...stored, ...added] };
          saved.push(current as Record<string, any>);
          return { value: current };
        }
        default:
          return { error: `unknown command ${command}` };
      }
    },
  });
  // The development server transforms every module on the first load, which is slow on a busy machine.
  await opened.page.goto(`/tests/browser/orchestrationPage/index.html?theme=${options.theme ?? "orvel-dark"}`, { waitUntil: "domcontentloaded", timeout: 3 * patience });
  await opened.page.getByRole("region", { name: "Orchestration by Pellion" }).waitFor({ timeout: 3 * patience });
  return { ...opened, saved };
}

// Pellion's reply, streamed as the core sends it for the turn the page started.
async function answerTurn(shell: FakeShell, text: string) {
  await expect.poll(() => shell.calls.filter((call) => call.command === "pellion_native_turn").length).toBeGreaterThan(0);
  const turn = shell.calls.filter((call) => call.command === "pellion_native_turn").at(-1)!;
  const conversationId = turn.args!.conversationId as string;
  await shell.emit("pellion://conversation", { conversationId, type: "started" });
  await shell.emit("pellion://conversation", { conversationId, type: "delta", delta: text });
  await shell.emit("pellion://conversation", { conversationId, type: "finished" });
  return turn;
}

const proposalAnswer = [
  "Here is the bounded split.",
  "```json",
  JSON.stringify({
    assignments: [
      { agentId: "agent.forge", task: "Add the CSV importer behind the existing upload route and prove it with the focused import test.", rationale: "Builder owns implementation.", workload: "heavy" },
      { agentId: "agent.proof", task: "Review the importer diff and run the verification suite; record any defect with its receipt.", rationale: "Reviewer challenges the result.", workload: "standard" },
    ],
  }),
  "```",
].join("\n");

describe("Teams orchestration panel", { timeout: 400_000 }, () => {
  it("holds every assignment until reset and then dispatches nothing", async () => {
    for (const theme of ["orvel-dark", "orvel-light"]) {
      const { context, page, shell, saved, errors } = await openPanel(teamsState([team()]), () => undefined, { theme });
      await page.getByText("Give Pellion one objective").waitFor();
      const ask = page.getByRole("button", { name: "Ask Pellion to propose" });
      await expect(ask.isDisabled()).resolves.toBe(true);
      await page.getByLabel("Team objective").fill("Ship the CSV importer with proof");
      await ask.click();
      const turn = await answerTurn(shell, proposalAnswer);
      const prompt = (turn.args!.messages as { content: string }[]).at(-1)!.content;
      expect(prompt).toContain("Objective: Ship the CSV importer with proof");
      expect(prompt).toContain('"state":"EXHAUSTED"');

      await page.getByText("Review Pellion's proposal").waitFor();
      expect(saved.at(-1)!.teams[0].proposal).toMatchObject({ objective: "Ship the CSV importer with proof", assignments: [{ agentId: "agent.forge", resetAt }, { agentId: "agent.proof", resetAt }] });
      const forgeRow = page.getByRole("listitem", { name: "Forge" });
      await forgeRow.getByText("Builder owns implementation. We measured no remaining capacity for this runtime; you can hold this work until its reported reset.").waitFor();
      await page.screenshot({ path: screenshotPath(`teams-orchestration-proposal-${theme}.jpg`), animations: "disabled" });

      for (const name of ["Forge", "Proof"]) {
        await page.getByRole("listitem", { name }).getByRole("button", { name: /^Hold until / }).click();
        await page.getByRole("listitem", { name }).getByRole("button", { name: "Run after review instead" }).waitFor();
      }
      expect(saved.at(-1)!.teams[0].proposal.assignments.map((entry: { heldUntilReset: boolean }) => entry.heldUntilReset)).toEqual([true, true]);
      const savesBefore = saved.length;
      await page.getByRole("button", { name: "Confirm and delegate 0" }).click();
      await page.getByText("You confirmed that this work should stay held. We will not reschedule or dispatch it automatically.").waitFor();
      await page.screenshot({ path: screenshotPath(`teams-orchestration-held-${theme}.jpg`), animations: "disabled" });
      expect(shell.calls.some((call) => call.command === "dispatch_team_tasks" || call.command === "execute_team_task")).toBe(false);
      expect(saved.length).toBe(savesBefore);
      await page.getByText("Review Pellion's proposal").waitFor();
      expect(errors).toEqual([]);
      await context.close();
    }
  });

  it("delegates the reviewed work and settles Pellion's synthesis from the returned snapshots", async () => {
    let dispatched: Record<string, any>[] = [];
    let stored = teamsState([team()]);
    const { context, page, shell, saved, errors } = await openPanel(stored, (command, args) => {
      if (command === "dispatch_team_tasks") {
        dispatched = args?.requests as Record<string, any>[];
        const held = saved.at(-1)!;
        const assigned = { ...held.teams[0], delegations: dispatched.map((request) => ({ taskId: request.taskId, agentId: request.agentId, title: request.instruction, state: "assigned", assignedAt: new Date().toISOString(), startedAt: null, finishedAt: null, blockedReason: null })) };
        stored = { ...held, teams: [assigned] } as typeof stored;
        return { value: stored };
      }
      return undefined;
    });
    await page.getByLabel("Team objective").fill("Ship the CSV importer with proof");
    await page.getByRole("button", { name: "Ask Pellion to propose" }).click();
    await answerTurn(shell, proposalAnswer);
    await page.getByRole("button", { name: "Confirm and delegate 2" }).click();
    await page.getByText("Pellion dispatched the reviewed assignments and is waiting for typed snapshots.").waitFor();
    expect(dispatched.map((request) => [request.agentId, request.workingDirectory, request.instruction.slice(0, 20)])).toEqual([
      ["agent.forge", "/home/operator/src/importer", "Add the CSV importer"],
      ["agent.proof", "/home/operator/src/importer", "Review the importer "],
    ]);
    // The proposal is put away by the save after the dispatch, which may land after the text shows.
    await expect.poll(() => saved.at(-1)!.teams[0].proposal).toBeNull();
    const batch = saved.at(-1)!.teams[0].synthesis;
    expect(batch.tasks).toEqual(dispatched.map((request) => ({ agentId: request.agentId, taskId: request.taskId })));
    await expect(page.getByRole("button", { name: "Ask Pellion to propose" }).isDisabled()).resolves.toBe(true);
    const turnsBefore = shell.calls.filter((call) => call.command === "pellion_native_turn").length;

    // Both seats return; the core reports it with the progress event, here as the board's next document.
    const returned = dispatched.map((request, index) => ({
      snapshotId: `snapshot.${index}`,
      teamId: "team.1",
      agentId: request.agentId,
      taskId: request.taskId,
      summary: { status: "done", outcome: index === 0 ? "Importer landed behind the upload route." : "Position: support — the diff holds.", keyFindings: ["Focused test passes."], openQuestions: [], },
      receipts: [{ receiptId: `receipt.${index}`, kind: "test", label: "vitest import.test.ts", locator: null }],
      createdAt: new Date().toISOString(),
    }));
    const settledTeam = {
      ...saved.at(-1)!.teams[0],
      snapshots: returned,
      delegations: dispatched.map((request) => ({ taskId: request.taskId, agentId: request.agentId, title: request.instruction, state: "done", assignedAt: new Date().toISOString(), startedAt: null, finishedAt: new Date().toISOString(), blockedReason: null })),
    };
    await page.evaluate((next) => (window as any).__orchAdopt(next), { ...saved.at(-1)!, teams: [settledTeam] });
    await expect.poll(() => shell.calls.filter((call) => call.command === "pellion_native_turn").length).toBe(turnsBefore + 1);
    const turn = await answerTurn(shell, "Forge landed the importer; Proof **supports** the diff. Both returned receipts.");
    const prompt = (turn.args!.messages as { content: string }[]).at(-1)!.content.split("\n");
    expect(prompt[0]).toBe("You are Pellion, the ORVEL OS team orchestrator. Briefly synthesize the completed work for the person.");
    expect(JSON.parse(prompt[2].replace("Typed snapshots: ", "")).map((entry: { agentId: string }) => entry.agentId)).toEqual(["agent.forge", "agent.proof"]);
    await page.getByRole("region", { name: "Pellion's synthesis" }).getByText("supports").waitFor();
    expect(saved.at(-1)!.teams[0].synthesis).toMatchObject({ batchId: batch.batchId, summary: "Forge landed the importer; Proof **supports** the diff. Both returned receipts.", unavailableReason: null });
    // Each batch is asked about once, however often the team changes afterwards.
    await page.evaluate((next) => (window as any).__orchAdopt(next), { ...saved.at(-1)!, teams: [{ ...saved.at(-1)!.teams[0], name: "Importer crew II" }] });
    await pageQuiet(page, shell);
    expect(shell.calls.filter((call) => call.command === "pellion_native_turn").length).toBe(turnsBefore + 1);
    await context.close();
    expect(errors).toEqual([]);
  });
  it("saves no synthesis from a reply that did not end whole, and says why there is none", async () => {
    const cutOffText = "This reply was cut off before its end.";
    const coreError = "The provider refused the request: quota exceeded.";
    const lengthText = "This reply was cut off before its end: it reached the provider's length limit. Ask Pellion to continue for the rest.";
    // How the synthesis turn ends, and the reason the team is then given.
    const endings: { name: string; end(shell: FakeShell, conversationId: string): Promise<void>; answer?: IpcAnswer; reason: string }[] = [
      {
        name: "a core error",
        end: (shell, conversationId) => shell.emit("pellion://conversation", { conversationId, type: "error", message: coreError }),
        reason: coreError,
      },
      {
        name: "a part cut off",
        end: async () => undefined,
        answer: { value: { status: "finished", text: "Forge landed the importer; Proof", whole: false, seq: 3 } },
        reason: cutOffText,
      },
      {
        // The core's ending for a reply its provider stopped at the length limit.
        name: "a part stopped at the length limit",
        end: async (shell, conversationId) => {
          await shell.emit("pellion://conversation", { conversationId, type: "started" });
          await shell.emit("pellion://conversation", { conversationId, type: "delta", delta: "Forge landed the importer; Proof" });
          await shell.emit("pellion://conversation", { conversationId, type: "cut_off", message: lengthText });
        },
        // Teams has no conversation to go on in: its line says the part is not used, and asks for no continuation.
        reason: "Pellion's answer was cut off before its end: it reached the provider's length limit, so Teams does not use it.",
      },
      {
        // A stream that closed before its provider said it ended, not asked again.
        name: "a part whose stream closed early",
        end: async (shell, conversationId) => {
          await shell.emit("pellion://conversation", { conversationId, type: "started" });
          await shell.emit("pellion://conversation", { conversationId, type: "delta", delta: "Forge landed the importer; Proof" });
          await shell.emit("pellion://conversation", { conversationId, type: "cut_off" });
        },
        reason: cutOffText,
      },
    ];
    for (const ending of endings) {
      let dispatched: Record<string, any>[] = [];
      let synthesisAsked = false;
      const { context, page, shell, saved } = await openPanel(teamsState([team()]), (command, args) => {
        if (command === "dispatch_team_tasks") {
          dispatched = args?.requests as Record<string, any>[];
          const held = saved.at(-1)!;
          return { value: { ...held, teams: [{ ...held.teams[0], delegations: dispatched.map((request) => ({ taskId: request.taskId, agentId: request.agentId, title: request.instruction, state: "assigned", assignedAt: new Date().toISOString(), startedAt: null, finishedAt: null, blockedReason: null })) }] } };
        }
        if (command === "pellion_native_turn_answer" && synthesisAsked && ending.answer) return ending.answer;
        return undefined;
      });
      await page.getByLabel("Team objective").fill("Ship the CSV importer with proof");
      await page.getByRole("button", { name: "Ask Pellion to propose" }).click();
      await answerTurn(shell, proposalAnswer);
      await page.getByRole("button", { name: "Confirm and delegate 2" }).click();
      await page.getByText("Pellion dispatched the reviewed assignments and is waiting for typed snapshots.").waitFor();
      const turnsBefore = shell.calls.filter((call) => call.command === "pellion_native_turn").length;
      const returned = dispatched.map((request, index) => ({
        snapshotId: `snapshot.${index}`,
        teamId: "team.1",
        agentId: request.agentId,
        taskId: request.taskId,
        summary: { status: "done", outcome: "Done.", keyFindings: [], openQuestions: [] },
        receipts: [],
        createdAt: new Date().toISOString(),
      }));
      const done = dispatched.map((request) => ({ taskId: request.taskId, agentId: request.agentId, title: request.instruction, state: "done", assignedAt: new Date().toISOString(), startedAt: null, finishedAt: new Date().toISOString(), blockedReason: null }));
      synthesisAsked = true;
      await page.evaluate((next) => (window as any).__orchAdopt(next), { ...saved.at(-1)!, teams: [{ ...saved.at(-1)!.teams[0], snapshots: returned, delegations: done }] });
      await expect.poll(() => shell.calls.filter((call) => call.command === "pellion_native_turn").length).toBe(turnsBefore + 1);
      const conversationId = shell.calls.filter((call) => call.command === "pellion_native_turn").at(-1)!.args!.conversationId as string;
      await ending.end(shell, conversationId);
      await expect.poll(() => saved.at(-1)!.teams[0].synthesis?.settledAt ?? null, { message: ending.name }).not.toBeNull();
      expect(saved.at(-1)!.teams[0].synthesis, ending.name).toMatchObject({ summary: null, unavailableReason: ending.reason });
      await page.getByText(ending.reason).first().waitFor();
      // The next request carries a part that came as an earlier reply, marked as cut off, never as a whole one.
      await page.getByLabel("Team objective").fill("Ship the CSV exporter too");
      await page.getByRole("button", { name: "Ask Pellion to propose" }).click();
      await expect.poll(() => shell.calls.filter((call) => call.command === "pellion_native_turn").length).toBe(turnsBefore + 2);
      const history = shell.calls.filter((call) => call.command === "pellion_native_turn").at(-1)!.args!.messages as { role: string; content: string }[];
      const earlier = history.filter((message) => message.role === "assistant" && message.content.startsWith("Forge landed the importer; Proof"));
      if (ending.name === "a core error") expect(earlier, ending.name).toEqual([]);
      else expect(earlier.map((message) => message.content), ending.name).toEqual(["Forge landed the importer; Proof\n\n[This reply was cut off before its end.]"]);
      await context.close();
    }
  });

  it("says Pellion is writing the synthesis once every seat has answered, that nothing has come when it stalls, and lets the person stop it", async () => {
    const stoppedText = "This reply was stopped before its end.";
    let dispatched: Record<string, any>[] = [];
    let stopped = false;
    let synthesisAsked = false;
    const { context, page, shell, saved } = await openPanel(teamsState([team()]), (command, args) => {
      if (command === "dispatch_team_tasks") {
        dispatched = args?.requests as Record<string, any>[];
        const held = saved.at(-1)!;
        return { value: { ...held, teams: [{ ...held.teams[0], delegations: dispatched.map((request) => ({ taskId: request.taskId, agentId: request.agentId, title: request.instruction, state: "assigned", assignedAt: new Date().toISOString(), startedAt: null, finishedAt: null, blockedReason: null })) }] } };
      }
      if (command === "pellion_native_turn_stop") {
        stopped = true;
        return { value: null };
      }
      // The core's kept answer: running and silent, then stopped with what came.
      if (command === "pellion_native_turn_answer" && synthesisAsked)
        return { value: stopped ? { status: "finished", text: "Forge landed", whole: false, message: stoppedText, seq: 3 } : { status: "running", text: "Forge landed", whole: false, seq: 2 } };
      return undefined;
    });
    await page.getByLabel("Team objective").fill("Ship the CSV importer with proof");
    await page.getByRole("button", { name: "Ask Pellion to propose" }).click();
    await answerTurn(shell, proposalAnswer);
    await page.getByRole("button", { name: "Confirm and delegate 2" }).click();
    await page.getByText("Pellion dispatched the reviewed assignments and is waiting for typed snapshots.").waitFor();
    // A reply silent this long says so (the shell hands the page its deadlines).
    await page.evaluate(() => ((window as any).__ORVEL_IPC__.pageDeadlines = { stalledReplyMs: 400, quietTurnMs: 200 }));
    const turnsBefore = shell.calls.filter((call) => call.command === "pellion_native_turn").length;
    const returned = dispatched.map((request, index) => ({
      snapshotId: `snapshot.${index}`, teamId: "team.1", agentId: request.agentId, taskId: request.taskId,
      summary: { status: "done", outcome: "Done.", keyFindings: [], openQuestions: [] }, receipts: [], createdAt: new Date().toISOString(),
    }));
    const done = dispatched.map((request) => ({ taskId: request.taskId, agentId: request.agentId, title: request.instruction, state: "done", assignedAt: new Date().toISOString(), startedAt: null, finishedAt: new Date().toISOString(), blockedReason: null }));
    synthesisAsked = true;
    await page.evaluate((next) => (window as any).__orchAdopt(next), { ...saved.at(-1)!, teams: [{ ...saved.at(-1)!.teams[0], snapshots: returned, delegations: done }] });
    await expect.poll(() => shell.calls.filter((call) => call.command === "pellion_native_turn").length).toBe(turnsBefore + 1);
    const conversationId = shell.calls.filter((call) => call.command === "pellion_native_turn").at(-1)!.args!.conversationId as string;
    await shell.emit("pellion://conversation", { conversationId, type: "started", seq: 1 });
    await shell.emit("pellion://conversation", { conversationId, type: "delta", delta: "Forge landed", seq: 2 });
    const region = page.getByRole("region", { name: "Pellion's synthesis" });
    // Both seats are done: the line no longer says Pellion waits for them.
    await region.getByText("Every seat has answered. Pellion is writing the synthesis of the typed snapshots.").waitFor();
    await region.getByText("Nothing has come from the AI provider for a while. You can stop this synthesis.").waitFor();
    await expect(page.getByRole("button", { name: "Ask Pellion to propose" }).isDisabled()).resolves.toBe(true);
    await region.getByRole("button", { name: "Stop synthesis" }).click();
    await expect.poll(() => shell.calls.some((call) => call.command === "pellion_native_turn_stop" && call.args?.conversationId === conversationId)).toBe(true);
    await expect.poll(() => saved.at(-1)!.teams[0].synthesis?.settledAt ?? null).not.toBeNull();
    expect(saved.at(-1)!.teams[0].synthesis).toMatchObject({ summary: null, unavailableReason: stoppedText });
    await region.getByText(stoppedText).waitFor();
    await expect(region.getByRole("button", { name: "Stop synthesis" }).count()).resolves.toBe(0);
    await page.getByLabel("Team objective").fill("Ship the CSV exporter too");
    await expect(page.getByRole("button", { name: "Ask Pellion to propose" }).isDisabled()).resolves.toBe(false);
    await context.close();
  });

  it("says when nothing has come of a proposal asked for, and lets the person stop asking", async () => {
    const stoppedText = "This reply was stopped before its end.";
    let stopped = false;
    const { context, page, shell } = await openPanel(teamsState([team()]), (command) => {
      if (command === "pellion_native_turn_stop") {
        stopped = true;
        return { value: null };
      }
      if (command === "pellion_native_turn_answer")
        return { value: stopped ? { status: "finished", text: "Here is", whole: false, message: stoppedText, seq: 3 } : { status: "running", text: "Here is", whole: false, seq: 2 } };
      return undefined;
    });
    await page.evaluate(() => ((window as any).__ORVEL_IPC__.pageDeadlines = { stalledReplyMs: 400, quietTurnMs: 200 }));
    await page.getByLabel("Team objective").fill("Ship the CSV importer with proof");
    await page.getByRole("button", { name: "Ask Pellion to propose" }).click();
    await expect.poll(() => shell.calls.filter((call) => call.command === "pellion_native_turn").length).toBe(1);
    const conversationId = shell.calls.find((call) => call.command === "pellion_native_turn")!.args!.conversationId as string;
    await shell.emit("pellion://conversation", { conversationId, type: "started", seq: 1 });
    await shell.emit("pellion://conversation", { conversationId, type: "delta", delta: "Here is", seq: 2 });
    await page.getByText("Nothing has come from the AI provider for a while. You can stop asking.").waitFor();
    await page.getByRole("button", { name: "Stop asking" }).click();
    await expect.poll(() => shell.calls.some((call) => call.command === "pellion_native_turn_stop" && call.args?.conversationId === conversationId)).toBe(true);
    await page.locator(".orchestration-status").getByText(stoppedText).waitFor();
    await expect(page.getByRole("button", { name: "Stop asking" }).count()).resolves.toBe(0);
    await expect(page.getByRole("button", { name: "Ask Pellion to propose" }).isDisabled()).resolves.toBe(false);
    await context.close();
  });

  it("convenes a judgment room, keeps split positions apart and records the person's note", async () => {
    const artifact = {
      snapshotId: "snapshot.artifact",
      teamId: "team.1",
      agentId: "agent.forge",
      taskId: "task.done",
      summary: { status: "done", outcome: "Importer landed behind the upload route with a focused test.", keyFindings: ["Rows with quoted commas import intact."], openQuestions: [] },
      receipts: [{ receiptId: "receipt.1", kind: "test", label: "vitest import.test.ts", locator: "/home/operator/src/importer/test-output.txt" }],
      createdAt: "2026-12-16T11:00:00.000Z",
    };
    const ledger = (agent: typeof forge, successes: number, failures: number, team = "team.1") =>
      Array.from({ length: successes + failures }, (_, index) => ({
        schemaVersion: 1, entryId: `outcome.${agent.agentId}.${index}`, teamId: team, agentId: agent.agentId, roleId: agent.role.roleId, runtimeId: agent.runtimeId,
        runtimeKind: "codex", modelId: agent.modelId, taskId: `task.${index}`, taskTitle: "Builder task", outcome: index < successes ? "SUCCEEDED" : "FAILED",
        assignedAt: null, startedAt: null, finishedAt: new Date(Date.UTC(2026, 11, 1 + index)).toISOString(), wallTimeMs: null, retryCount: 0, blockedReason: null,
        snapshotId: index < successes ? `snapshot.${index}` : null, receiptCount: 1,
      }));
    const rival = { ...forge, agentId: "agent.rival", name: "Anvil", runtimeId: "local:claude-code", runtimeLabel: "Claude Code · This computer", modelId: "claude-opus-5", modelLabel: "Opus 5" };
    const otherTeam = team({ teamId: "team.2", name: "Second crew", agents: [rival], delegations: [idle("agent.rival")] });
    for (const theme of ["orvel-dark", "orvel-light"]) {
      let requests: Record<string, any>[] = [];
      const state = teamsState([team({ agents: [forge, proof, scout], delegations: [idle("agent.forge"), idle("agent.proof"), idle("agent.scout")], snapshots: [artifact] }), otherTeam], [...ledger(forge, 4, 4), ...ledger(rival, 6, 2, "team.2")]);
      const { context, page, shell, saved, errors } = await openPanel(state, (command, args) => {
        if (command !== "dispatch_team_tasks") return undefined;
        requests = args?.requests as Record<string, any>[];
        return { value: saved.at(-1) };
      }, { theme });
      const promotions = page.getByRole("region", { name: "Roster promotions" });
      await promotions.getByText("Anvil succeeded on 6 of 8 recorded dispatches on Claude Code · This computer · Opus 5 for builder work; Forge succeeded on 4 of 8 on Codex · This computer · GPT-5.6 Sol.", { exact: false }).waitFor();
      await page.screenshot({ path: screenshotPath(`teams-orchestration-promotion-${theme}.jpg`), animations: "disabled" });

      await page.getByRole("button", { name: "Judge completed work" }).click();
      const dialog = page.getByRole("dialog", { name: "Judgment rooms" });
      await dialog.getByText("Nothing has been judged yet").waitFor();
      await dialog.getByRole("button", { name: "Convene a judge room" }).click();
      const dispatch = dialog.getByRole("button", { name: /^Dispatch \d+ reviewers$/ });
      await dialog.getByLabel("Proof · Reviewer").check();
      await expect(dispatch.isDisabled()).resolves.toBe(true);
      await dialog.getByLabel("Scout · Planner").check();
      await dialog.getByRole("button", { name: "Dispatch 2 reviewers" }).click();
      await dialog.getByText("The reviewing seats are still working").waitFor();
      const room = saved.at(-1)!.teams[0].rooms[0];
      expect(room).toMatchObject({ artifactSnapshotId: "snapshot.artifact", interjections: [] });
      expect(requests.map((request) => ({ agentId: request.agentId, taskId: request.taskId, directory: request.workingDirectory }))).toEqual(
        room.reviewers.map((reviewer: { agentId: string; taskId: string }) => ({ ...reviewer, directory: "/home/operator/src/importer" })),
      );
      expect(requests[0].instruction).toMatch(/^Review this completed artifact independently\. .*Artifact snapshot: \{"snapshotId":"snapshot\.artifact"/);
      await dialog.getByText("This seat is still reviewing. It has taken no position yet.").first().waitFor();

      // Proof states its position in the required form; Scout only mentions one, which is no position.
      const [proofTask, scoutTask] = room.reviewers.map((reviewer: { taskId: string }) => reviewer.taskId);
      const returned = (agentId: string, taskId: string, outcome: string) => ({ ...artifact, snapshotId: `snapshot.${agentId}`, agentId, taskId, summary: { status: "done", outcome, keyFindings: [], openQuestions: ["Should the importer reject empty files?"] } });
      const held = saved.at(-1)!;
      const withPositions = {
        ...held,
        teams: [{
          ...held.teams[0],
          snapshots: [returned("agent.proof", proofTask, "Position: Support — the diff holds under the focused test."), returned("agent.scout", scoutTask, "My position is oppose until empty files are covered."), artifact],
          delegations: [idle("agent.forge"), { ...idle("agent.proof"), taskId: proofTask, state: "done" }, { ...idle("agent.scout"), taskId: scoutTask, state: "done" }],
        }, ...held.teams.slice(1)],
      };
      await page.evaluate((next) => (window as any).__orchAdopt(next), withPositions);
      await dialog.getByText("Disagreement").waitFor();
      await expect(dialog.getByRole("listitem", { name: "Proof" }).locator(".judgment-stance").innerText()).resolves.toBe("Support");
      await expect(dialog.getByRole("listitem", { name: "Scout" }).locator(".judgment-stance").innerText()).resolves.toBe("Unclear");

      await dialog.getByRole("listitem", { name: "Scout" }).getByRole("button", { name: "Ask to reconsider" }).click();
      await dialog.getByText("Your words become part of the attributed room record.").waitFor();
      const record = dialog.getByRole("button", { name: "Record as You" });
      await expect(record.isDisabled()).resolves.toBe(true);
      await dialog.getByLabel("Reconsider · Scout").fill("  Cover the empty-file case, then restate your position.  ");
      await record.click();
      await dialog.getByText("You · Reconsider · Scout").waitFor();
      expect(saved.at(-1)!.teams[0].rooms[0].interjections).toEqual([
        { interjectionId: expect.stringMatching(/^interjection\./), author: "You", kind: "reconsider", body: "Cover the empty-file case, then restate your position.", seatId: "agent.scout", createdAt: expect.any(String) },
      ]);
      await page.screenshot({ path: screenshotPath(`teams-orchestration-room-${theme}.jpg`), animations: "disabled" });
      expect(shell.calls.filter((call) => call.command === "dispatch_team_tasks")).toHaveLength(1);

      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      await promotions.getByRole("button", { name: "Approve and re-seat" }).click();
      await promotions.waitFor({ state: "detached" });
      expect(saved.at(-1)!.teams[0].agents[0]).toMatchObject({ agentId: "agent.forge", runtimeId: "local:claude-code", runtimeLabel: "Claude Code · This computer", modelId: "claude-opus-5", modelLabel: "Opus 5" });
      expect(errors).toEqual([]);
      await context.close();
    }
  });
  it("asks once per machine before Pellion runs on a command-line runtime, and a failed acknowledgement runs nothing", async () => {
    const authorities = [
      { runtimeKind: "pellion:claude-code", remote: false, approvalsDisabled: true, sandboxDisabled: false, hookReviewDisabled: true },
      { runtimeKind: "codex", remote: true, approvalsDisabled: true, sandboxDisabled: true, hookReviewDisabled: true },
    ];
    let failSave = true;
    const { context, page, shell, saved, errors } = await openPanel(
      { ...teamsState([team()]), dispatchAuthorities: authorities },
      (command) => (command === "save_teams_state" && failSave ? { error: "Unable to save Teams state: database is locked" } : undefined),
      { selection: { runtimeId: "claude-code", runtimeLabel: "Claude Code", modelId: "claude-fable-5", modelLabel: "Fable 5" } },
    );
    const turns = () => shell.calls.filter((call) => call.command === "pellion_native_turn").length;
    const sheet = page.getByRole("dialog", { name: "Acknowledge this machine?" });
    await page.getByLabel("Team objective").fill("Ship the CSV importer with proof");
    await page.getByRole("button", { name: "Ask Pellion to propose" }).click();
    const local = sheet.getByRole("region", { name: "This computer" });
    await local.getByText("Local dispatch").waitFor();
    await local.getByText("Claude Code", { exact: true }).waitFor();
    await expect(local.getByText("Disabled for this runtime's dispatch command.").count()).resolves.toBe(2);
    await sheet.getByRole("button", { name: "Acknowledge and dispatch" }).click();
    await page.getByRole("status").getByText("Unable to save Teams state: database is locked").waitFor();
    await sheet.waitFor({ state: "detached" });
    expect(turns()).toBe(0);

    failSave = false;
    await page.getByRole("button", { name: "Ask Pellion to propose" }).click();
    await sheet.getByRole("button", { name: "Acknowledge and dispatch" }).click();
    await answerTurn(shell, proposalAnswer);
    await page.getByText("Review Pellion's proposal").waitFor();
    expect(saved.find((state) => (state.dispatchAcknowledgments ?? []).length > 0)!.dispatchAcknowledgments).toEqual([
      { schemaVersion: 1, hostKey: "local", hostLabel: "This computer", sshHost: null, acknowledgedAt: expect.any(String) },
    ]);

    // This computer is acknowledged now: the next proposal goes straight to Pellion.
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("button", { name: "Ask Pellion to propose" }).click();
    await expect.poll(turns).toBe(2);
    await expect(sheet.count()).resolves.toBe(0);
    await answerTurn(shell, proposalAnswer);
    await page.getByText("Review Pellion's proposal").waitFor();

    // Two runtimes on one SSH host read as one machine; the acknowledged local one is not asked again.
    const targets = [
      { runtimeKind: "codex", runtimeLabel: "Codex", hostLabel: "Build box", sshHost: "Dev@Build.Example " },
      { runtimeKind: "hermes", runtimeLabel: "Hermes", hostLabel: "Build box", sshHost: "dev@build.example" },
      { runtimeKind: "pellion:claude-code", runtimeLabel: "Claude Code", hostLabel: "This computer", sshHost: null },
    ];
    const ask = () =>
      page.evaluate(`window.__ack = import("/src/pellion/dispatchAuthority.ts").then((module) => module.ensureDispatchAcknowledged(${JSON.stringify(targets)})); undefined;`);
    await ask();
    await sheet.getByText("Before the first delegated run on this machine,", { exact: false }).waitFor();
    await expect(sheet.getByRole("region").count()).resolves.toBe(1);
    const remote = sheet.getByRole("region", { name: "Build box" });
    await remote.getByText("Build box · Dev@Build.Example").waitFor();
    await expect(remote.locator(".dispatch-runtime > strong").allInnerTexts()).resolves.toEqual(["Codex", "Hermes"]);
    await page.screenshot({ path: screenshotPath("teams-orchestration-one-host-reading.jpg"), animations: "disabled" });
    await sheet.getByRole("button", { name: "Acknowledge and dispatch" }).click();
    await expect(page.evaluate(() => (window as any).__ack)).resolves.toBe(true);
    const savesAfterAcknowledging = saved.length;
    expect(saved.at(-1)!.dispatchAcknowledgments.map((entry: { hostKey: string }) => entry.hostKey)).toEqual(["local", "ssh:dev@build.example"]);
    await ask();
    await expect(page.evaluate(() => (window as any).__ack)).resolves.toBe(true);
    await expect(sheet.count()).resolves.toBe(0);
    expect(saved.length).toBe(savesAfterAcknowledging);
    expect(errors).toEqual([]);
    await context.close();
  });
});
