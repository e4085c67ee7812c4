import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { openPage, pageCaughtUp, pageQuiet, screenshotPath, signedInShellAnswer, signedInSnapshot, type FakeShell, type IpcAnswer } from "./harness";
import { staticPageSuite } from "./suite";

const suite = staticPageSuite();

const themes = [
  ["orvel-dark", {}],
  ["orvel-light", { orvel_theme: "orvel-light" }],
] as const;

const nowIso = () => new Date().toISOString();
const minutesAgo = (minutes: number) => new Date(Date.now() - minutes * 60_000).toISOString();

type Connection = { runtime: string; label: string; state: string };
const claude = { runtime: "claude-code", label: "Claude Code", state: "ready" };
const codex = { runtime: "codex", label: "Codex", state: "ready" };

function connection({ runtime, label, state }: Connection) {
  const ready = state === "ready";
  return {
    runtime, label, state, installed: state !== "not-installed", authenticated: ready, executionAvailable: ready, ready,
    detail: `${label} ${ready ? "is signed in" : "needs sign-in"}.`, connectLabel: `Connect ${label}`, terminalCommand: `${runtime} login`, verifyCommand: `${runtime} --version`,
  };
}

function hosts(local: Connection[], remote: Connection[] = []) {
  const list = [{ id: "local", label: "This computer", sshHost: "", local: true, reachable: true, detail: "Runtimes installed on the computer running ORVEL OS.", connections: local.map(connection) }];
  if (remote.length) list.push({ id: "machine-2", label: "Lab box", sshHost: "ada@lab", local: false, reachable: true, detail: "", connections: remote.map(connection) });
  return list;
}

const models = [
  { id: "claude-fable-5", label: "Fable 5", runtime: "claude-code" },
  { id: "claude-opus-5", label: "Opus 5", runtime: "claude-code" },
  { id: "gpt-5.6-sol", label: "GPT-5.6 Sol", runtime: "codex" },
  { id: "gpt-5.6-luna", label: "GPT-5.6 Luna", runtime: "codex" },
];

const role = (roleId: string, title: string, requiredProof: string[]) => ({ roleId, title, mission: `${title} mission`, allowedActions: ["inspect context"], requiredProof });

function seat(agentId: string, name: string, roleId: string, title: string, runtimeId: string, runtimeLabel: string, modelId: string, modelLabel: string) {
  return { agentId, name, role: role(roleId, title, ["written plan", "dependency list"]), runtimeId, runtimeLabel, modelId, modelLabel };
}

const idle = (agentId: string, taskId: string) => ({ taskId, agentId, title: "", state: "idle", assignedAt: null, startedAt: null, finishedAt: null, blockedReason: null });

function team(overrides: Record<string, unknown> = {}) {
  return {
    teamId: "team.one",
    name: "Parser crew",
    packId: "dual-runtime-build",
    orchestrator: { identityId: "pellion", runtimeId: "local:claude-code", modelId: "claude-fable-5" },
    agents: [
      seat("agent.scout", "Scout", "planner", "Planner", "local:claude-code", "Claude Code · This computer", "claude-fable-5", "Fable 5"),
      seat("agent.forge", "Forge", "builder", "Builder", "local:codex", "Codex · This computer", "gpt-5.6-sol", "GPT-5.6 Sol"),
    ],
    delegations: [idle("agent.scout", "task.s0"), idle("agent.forge", "task.f0")],
    snapshots: [],
    execution: { connected: false, detail: "Choose a ready seat and run one bounded task. ORVEL will accept only a typed snapshot with receipts." },
    proposal: null,
    synthesis: null,
    rooms: [],
    createdAt: "2026-12-16T08:00:00.000Z",
    updatedAt: "2026-12-16T08:00:00.000Z",
    ...overrides,
  };
}

const localAck = { schemaVersion: 1, hostKey: "local", hostLabel: "This computer", sshHost: null, acknowledgedAt: "2026-12-16T07:00:00.000Z" };
const authorities = [
  { runtimeKind: "codex", remote: true, approvalsDisabled: true, sandboxDisabled: true, hookReviewDisabled: false },
  { runtimeKind: "claude-code", remote: false, approvalsDisabled: true, sandboxDisabled: false, hookReviewDisabled: false },
];

function intake(runtimeIds: string[], capacityMeasurements: unknown[] = []) {
  return {
    schemaVersion: 1,
    runtimes: runtimeIds.map((runtimeId) => ({ runtimeId, label: runtimeId.endsWith("claude-code") ? "Claude Code · This computer" : "Codex · This computer", included: true, planName: runtimeId.endsWith("codex") ? "Pro" : "", notes: "" })),
    workTypes: ["build", "review"],
    workNotes: "",
    completedAt: "2026-12-15T08:00:00.000Z",
    capacityMeasurements,
  };
}

function teamsState(overrides: Record<string, unknown> = {}) {
  return { schemaVersion: 1, activeTeamId: null, intake: null, teams: [], outcomeLedger: { schemaVersion: 1, entries: [] }, dispatchAuthorities: authorities, dispatchAcknowledgments: [localAck], ...overrides };
}

function fullState() {
  const started = minutesAgo(3);
  const outcome = (n: number, result: string, wallTimeMs: number | null) => ({
    schemaVersion: 1, entryId: `outcome.${n}`, teamId: "team.one", agentId: "agent.scout", roleId: "planner", runtimeId: "local:claude-code", runtimeKind: "claude-code", modelId: "claude-fable-5",
    taskId: `task.${n}`, taskTitle: "Planner task", outcome: result, assignedAt: null, startedAt: null, finishedAt: null, wallTimeMs, retryCount: 0, blockedReason: null, snapshotId: null, receiptCount: 0,
  });
  return teamsState({
    activeTeamId: "team.one",
    intake: intake(["local:claude-code", "local:codex"]),
    teams: [
      team({
        delegations: [
          { taskId: "task.s1", agentId: "agent.scout", title: "Map the parser's error paths", state: "running", assignedAt: started, startedAt: started, finishedAt: null, blockedReason: null },
          { taskId: "task.f1", agentId: "agent.forge", title: "Fix the tokenizer", state: "blocked", assignedAt: minutesAgo(30), startedAt: minutesAgo(30), finishedAt: minutesAgo(28), blockedReason: "codex exited with status 2" },
        ],
        snapshots: [
          {
            snapshotId: "snap.1", teamId: "team.one", agentId: "agent.scout", taskId: "task.s0",
            summary: { status: "done", outcome: "The plan covers three error paths.", keyFindings: ["Unterminated strings are not reported"], openQuestions: ["Should warnings stop the build?"] },
            receipts: [
              { receiptId: "r1", kind: "file", label: "Plan", locator: "/home/ada/work/plan.md" },
              { receiptId: "r2", kind: "url", label: "Issue", locator: "https://tracker.example/7" },
              { receiptId: "r3", kind: "note", label: "Summary", locator: null },
            ],
            createdAt: minutesAgo(40),
          },
        ],
        execution: { connected: true, detail: "The delegated batch returned typed snapshots with runtime-supplied receipts." },
      }),
      team({ teamId: "team.two", name: "Docs crew", updatedAt: "2026-12-15T08:00:00.000Z" }),
    ],
    outcomeLedger: { schemaVersion: 1, entries: [outcome(1, "SUCCEEDED", 800), outcome(2, "FAILED", 2400), outcome(3, "SUCCEEDED", 1300), outcome(4, "UNKNOWN", null)] },
  });
}

type Handler = (args: Record<string, unknown>) => IpcAnswer | Promise<IpcAnswer>;

interface FakeTeams {
  state: Record<string, unknown>;
  hosts: ReturnType<typeof hosts>;
  usage: unknown[] | { error: string };
}

// The core as the Teams screen sees it: the stored document is saved whole and answered back.
function core(fake: FakeTeams, overrides: Record<string, Handler> = {}, snapshot: () => unknown = signedInSnapshot) {
  return (command: string, args: Record<string, unknown> | null): IpcAnswer | Promise<IpcAnswer> => {
    const shell = signedInShellAnswer(command, snapshot);
    if (shell) return shell;
    if (overrides[command]) return overrides[command](args ?? {});
    switch (command) {
      case "read_teams_state":
        return { value: fake.state };
      case "save_teams_state":
        fake.state = args?.state as Record<string, unknown>;
        return { value: fake.state };
      case "pellion_list_sessions":
        return { value: [] };
      case "pellion_runtime_hosts":
        return { value: fake.hosts };
      case "pellion_models":
        return { value: models };
      case "pellion_usage":
        return "error" in fake.usage ? { error: fake.usage.error } : { value: fake.usage };
      default:
        return { error: `unknown command ${command}` };
    }
  };
}

async function openTeams(ipc: ReturnType<typeof core>, storage: Record<string, string> = {}) {
  const opened = await openPage(suite.browser, suite.server.origin, { ipc, storage: { orvel_last_view: "Teams", ...storage } });
  await opened.context.grantPermissions(["clipboard-read", "clipboard-write"]);
  await opened.page.goto("/");
  return opened;
}

const teamsText = (page: Page) => page.locator(".teams-domain").innerText();
const calls = (shell: FakeShell, command: string) => shell.calls.filter((call) => call.command === command).map((call) => call.args ?? {});

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((done) => (resolve = done));
  return { promise, resolve };
}

// Delivers a progress event and clicks Delegate in the same task, before the page redraws.
async function progressThenDelegate(page: Page, shell: FakeShell, teamsState: unknown) {
  const listener = [...shell.listeners.values()].find((entry) => entry.event === "teams://delegation-progress");
  expect(listener).toBeDefined();
  await page.evaluate(
    ([handler, message]) => {
      (window as any).__orvelDeliver(handler, message);
      const button = [...document.querySelectorAll("button")].find((element) => /^Delegate \d+$/.test(element.textContent ?? "")) as HTMLButtonElement;
      button.click();
    },
    [listener!.handler, { event: "teams://delegation-progress", id: 1, payload: { teamsState, ledgerError: null } }] as const,
  );
}

describe("Teams screen", () => {
  it("goes through loading, error, empty, packs and full in both themes", async () => {
    for (const [theme, storage] of themes) {
      const gate = deferred<void>();
      let reads = 0;
      const fake: FakeTeams = { state: teamsState(), hosts: hosts([claude, codex]), usage: [{ runtime: "claude-code", remainingPercent: 64, windowLabel: "5-hour window", resetsAtLabel: "at 17:00" }] };
      const { page, shell, context, errors } = await openTeams(
        core(fake, {
          read_teams_state: async () => {
            reads += 1;
            if (reads === 1) {
              await gate.promise;
              return { error: "teams state store is unavailable: disk I/O error" };
            }
            return { value: fake.state };
          },
        }),
        storage,
      );
      await expect.poll(() => teamsText(page)).toContain("Loading Teams…");
      await page.screenshot({ path: screenshotPath(`teams-loading-${theme}.jpg`), animations: "disabled" });
      gate.resolve();
      await expect.poll(() => teamsText(page)).toContain("We could not load Teams. Try again.");
      expect(await page.locator(".teams-domain details").textContent()).toContain("teams state store is unavailable: disk I/O error");
      await page.screenshot({ path: screenshotPath(`teams-error-${theme}.jpg`), animations: "disabled" });

      await page.getByRole("button", { name: "Try again" }).click();
      await expect.poll(() => teamsText(page)).toContain("Start with what you already own");
      const welcome = await teamsText(page);
      for (const shown of ["Your capacity audit", "64% remaining", "5-hour window. Resets at 17:00.", "Measured just now.", "Usage unknown", "Claude Code · This computer is the only runtime with a current reading"]) {
        expect(welcome).toContain(shown);
      }
      await page.screenshot({ path: screenshotPath(`teams-empty-${theme}.jpg`), animations: "disabled", fullPage: true });

      // The four steps of the setup, then the packs it recommends.
      await page.getByRole("button", { name: "Audit your capacity" }).click();
      const setup = page.getByRole("dialog", { name: "Capability setup" });
      await expect.poll(() => setup.innerText()).toContain("Detection comes from the same runtime survey used by Coding.");
      await setup.getByRole("button", { name: "Continue" }).click();
      await expect.poll(() => setup.innerText()).toContain("Adapter ready");
      await setup.getByRole("button", { name: "Continue" }).click();
      await setup.getByLabel("Codex · This computer · Plan tier (optional)").fill("Pro");
      await setup.getByRole("button", { name: "Continue" }).click();
      await setup.getByRole("button", { name: /Research/ }).click();
      await setup.getByLabel("Anything Pellion should account for?").fill("  Keep the parser stable  ");
      await setup.getByRole("button", { name: "Recommend teams" }).click();
      await expect.poll(() => teamsText(page)).toContain("Recommended team packs");
      const savedIntake = (calls(shell, "save_teams_state").at(-1)!.state as any).intake;
      expect(savedIntake).toMatchObject({ schemaVersion: 1, workTypes: ["build", "review", "research"], workNotes: "Keep the parser stable" });
      expect(savedIntake.runtimes.map((plan: any) => [plan.runtimeId, plan.included, plan.planName])).toEqual([["local:claude-code", true, ""], ["local:codex", true, "Pro"], ["provider:openai", true, ""]]);
      expect(savedIntake.capacityMeasurements).toEqual([expect.objectContaining({ runtime: "claude-code", remainingPercent: 64, measuredAt: expect.any(String) })]);
      const packNames = await page.locator(".teams-pack h4").allInnerTexts();
      expect(packNames).toEqual(["Dual-runtime build", "Focused maker", "Research & proof"]);
      await page.screenshot({ path: screenshotPath(`teams-packs-${theme}.jpg`), animations: "disabled", fullPage: true });

      await page.getByRole("button", { name: "Use Dual-runtime build" }).click();
      await expect.poll(() => teamsText(page)).toContain("Delegation board");
      const created = (fake.state.teams as any[])[0];
      expect(fake.state.activeTeamId).toBe(created.teamId);
      expect(created.agents.map((agent: any) => `${agent.name} ${agent.runtimeId} ${agent.modelId}`)).toEqual([
        "Scout local:claude-code claude-fable-5",
        "Forge local:codex gpt-5.6-sol",
        "Proof local:claude-code claude-opus-5",
      ]);
      expect(await teamsText(page)).toContain("Current roster matches");

      // The full board, from a document with a running, a blocked and a returned seat.
      fake.state = fullState();
      await page.reload();
      await expect.poll(() => teamsText(page)).toContain("Map the parser's error paths");
      // The seats' runtimes come with the survey's answer, after the state.
      await expect.poll(() => teamsText(page)).toContain("Claude Code · Fable 5");
      // Read as text content: eyebrows are upper-cased by style only.
      const full = (await page.locator(".teams-domain").textContent()) ?? "";
      for (const shown of [
        "Execution adapter connected", "2 delegated agents", "Pellion", "Claude Code · Fable 5", "Current roster matches", "Inputs: Planner → Claude Code · This computer · Fable 5; Builder → Codex · This computer · GPT-5.6 Sol; Reviewer → Claude Code · This computer · Opus 5",
        "Running", "Blocked: codex exited with status 2", "written plan · dependency list", "Live state", "02:00",
        "The plan covers three error paths.", "Unterminated strings are not reported", "Should warnings stop the build?", "The runtime returned no locator.", "Local authority",
      ]) {
        expect(full).toContain(shown);
      }
      expect(full).toMatch(/0[3-4]:\d\d/);
      expect(await page.getByRole("textbox", { name: "Instruction for Scout" }).getAttribute("placeholder")).toBe("Running — wait for this seat");
      expect(await page.getByRole("textbox", { name: "Instruction for Scout" }).isDisabled()).toBe(true);
      expect(await page.getByRole("button", { name: "Open path" }).count()).toBe(1);
      expect(await page.getByRole("button", { name: "Copy locator" }).count()).toBe(2);
      await page.screenshot({ path: screenshotPath(`teams-full-${theme}.jpg`), animations: "disabled", fullPage: true });

      // Pellion's part of the board sits on it, and the board's button opens its judgment rooms.
      expect(full).toContain("Give Pellion one objective");
      await page.getByRole("button", { name: "Judge completed work" }).click();
      const rooms = page.getByRole("dialog", { name: "Judgment rooms" });
      await rooms.waitFor();
      await rooms.getByRole("button", { name: "Close Judgment rooms" }).click();
      await rooms.waitFor({ state: "detached" });

      await page.getByRole("button", { name: "Performance record of Scout" }).click();
      const record = page.getByRole("dialog", { name: "Scout performance record" });
      const recordText = await record.innerText();
      for (const shown of ["Delegations run", "66.6%", "3 recorded outcomes", "1.5 s", "1 unknown outcome is excluded from the dispatch success rate."]) expect(recordText).toContain(shown);
      await record.getByRole("button", { name: "Close Scout performance record" }).click();
      await page.getByRole("button", { name: "Performance record of Forge" }).click();
      await expect.poll(() => page.getByRole("dialog", { name: "Forge performance record" }).innerText()).toContain("No record yet");
      expect(errors).toEqual([]);
      await context.close();
    }
  });

  it("sends nothing when a seat turned busy, and shows why", async () => {
    const fake: FakeTeams = { state: teamsState({ activeTeamId: "team.one", teams: [team()] }), hosts: hosts([claude, codex]), usage: [] };
    const { page, shell, context } = await openTeams(core(fake));
    await page.getByRole("textbox", { name: "Instruction for Scout" }).fill("Plan the parser fix");
    await page.getByRole("textbox", { name: "Instruction for Forge" }).fill("Fix the tokenizer");
    await expect.poll(() => page.getByRole("button", { name: "Delegate 2" }).isEnabled()).toBe(true);
    const savesBefore = calls(shell, "save_teams_state").length;
    const busy = team({ updatedAt: "2026-12-16T09:00:00.000Z", delegations: [idle("agent.scout", "task.s0"), { ...idle("agent.forge", "task.f9"), title: "Other work", state: "running", startedAt: nowIso() }] });
    await progressThenDelegate(page, shell, teamsState({ activeTeamId: "team.one", teams: [busy] }));
    await expect.poll(() => teamsText(page)).toContain("One or more Teams seats are busy or not connected to a proven execution adapter. Recheck the rows and try again.");
    expect(calls(shell, "dispatch_team_tasks")).toEqual([]);
    expect(calls(shell, "save_teams_state")).toHaveLength(savesBefore);
    expect(await page.getByRole("dialog", { name: "Acknowledge this machine?" }).count()).toBe(0);
    // The instructions stay, and the busy seat says so once the board has drawn the event.
    await expect.poll(() => page.getByRole("textbox", { name: "Instruction for Forge" }).getAttribute("placeholder")).toBe("Running — wait for this seat");
    expect(await page.getByRole("textbox", { name: "Instruction for Scout" }).inputValue()).toBe("Plan the parser fix");
    await expect.poll(() => page.getByRole("button", { name: "Delegate 1" }).isEnabled()).toBe(true);
    await context.close();
  });

  it("ignores an older progress event and adopts an equal one", async () => {
    const fake: FakeTeams = { state: teamsState({ activeTeamId: "team.one", teams: [team({ updatedAt: "2026-12-16T10:00:00.000Z" })] }), hosts: hosts([claude, codex]), usage: [] };
    const { page, shell, context } = await openTeams(core(fake));
    await expect.poll(() => teamsText(page)).toContain("Delegation board");
    await expect.poll(() => [...shell.listeners.values()].some((entry) => entry.event === "teams://delegation-progress")).toBe(true);
    const pushed = (name: string, updatedAt: string, ledgerError: string | null = null) => ({ teamsState: teamsState({ activeTeamId: "team.one", teams: [team({ name, updatedAt })] }), ledgerError });
    await shell.emit("teams://delegation-progress", pushed("Older crew", "2026-12-16T09:59:59.999Z"));
    // An adopted event shows at once, so once the page has caught up with it nothing more comes.
    await pageCaughtUp(page);
    expect(await page.getByRole("textbox", { name: "Team name" }).inputValue()).toBe("Parser crew");
    await shell.emit("teams://delegation-progress", pushed("Same-time crew", "2026-12-16T10:00:00.000Z", "ledger write failed: disk full"));
    await expect.poll(() => page.getByRole("textbox", { name: "Team name" }).inputValue()).toBe("Same-time crew");
    expect(await teamsText(page)).toContain("The outcome ledger could not be updated for that run.");
    expect(await page.locator(".teams-message details").textContent()).toContain("ledger write failed: disk full");
    await context.close();
  });

  it("shows the board while a saved machine stays silent, and merges its seats when it answers", async () => {
    const remoteTeam = team({
      agents: [
        seat("agent.scout", "Scout", "planner", "Planner", "local:claude-code", "Claude Code · This computer", "claude-fable-5", "Fable 5"),
        seat("agent.forge", "Forge", "builder", "Builder", "machine-2:codex", "Codex · Lab box", "gpt-5.6-sol", "GPT-5.6 Sol"),
      ],
    });
    const fake: FakeTeams = { state: teamsState({ activeTeamId: "team.one", teams: [remoteTeam] }), hosts: hosts([claude], [codex]), usage: [] };
    const snapshot = () => signedInSnapshot({ machines: [{ id: "machine-2", name: "Lab box", status: "online", sshHost: "ada@lab" }] });
    const lab = deferred<void>();
    const { page, shell, context } = await openTeams(
      core(
        fake,
        {
          pellion_runtime_hosts: async (args) => {
            if ((args.machines as unknown[]).length) await lab.promise;
            return { value: fake.hosts };
          },
        },
        snapshot,
      ),
    );
    await expect.poll(() => teamsText(page)).toContain("Delegation board");
    expect(await teamsText(page)).not.toContain("Loading Teams…");
    // The seat on it says its machine is being asked, and where it runs.
    await expect.poll(() => page.getByRole("group", { name: "Dispatch to Forge" }).innerText()).toContain("Lab box · checking…");
    expect(await page.getByRole("button", { name: "Remote authority · Lab box" }).count()).toBe(1);
    // Every host in one call; this computer's entry comes on the survey's event while the machine is silent.
    expect(calls(shell, "pellion_runtime_hosts")).toEqual([{ machines: [{ id: "machine-2", label: "Lab box", sshHost: "ada@lab" }], surveyId: expect.any(String) }]);
    await shell.emit("pellion-runtime-host-answered", { surveyId: calls(shell, "pellion_runtime_hosts")[0]!.surveyId, host: fake.hosts[0] });
    await expect.poll(() => page.getByRole("textbox", { name: "Instruction for Scout" }).isEnabled()).toBe(true);
    expect(await page.getByRole("group", { name: "Dispatch to Forge" }).innerText()).toContain("Lab box · checking…");
    await page.screenshot({ path: screenshotPath("teams-machine-pending-orvel-dark.jpg"), animations: "disabled", fullPage: true });

    lab.resolve();
    await expect.poll(() => page.getByRole("textbox", { name: "Instruction for Forge" }).isEnabled()).toBe(true);
    expect(await page.getByRole("group", { name: "Dispatch to Forge" }).innerText()).not.toContain("checking…");
    await page.getByRole("button", { name: "Remote authority · Lab box" }).waitFor();
    expect(await page.getByRole("textbox", { name: "Team name" }).inputValue()).toBe("Parser crew");
    await context.close();
  });

  it("shows the board before this computer answers, says checking for its seats, and asks a machine saved since the page opened", async () => {
    const remoteTeam = team({
      agents: [
        seat("agent.scout", "Scout", "planner", "Planner", "local:claude-code", "Claude Code · This computer", "claude-fable-5", "Fable 5"),
        seat("agent.forge", "Forge", "builder", "Builder", "machine-2:codex", "Codex · Lab box", "gpt-5.6-sol", "GPT-5.6 Sol"),
      ],
    });
    const fake: FakeTeams = { state: teamsState({ activeTeamId: "team.one", teams: [remoteTeam] }), hosts: hosts([claude], [codex]), usage: [] };
    // The page opened before the machine was saved (from another tab): its first snapshot has none.
    let bootstraps = 0;
    const snapshot = () => signedInSnapshot({ machines: (bootstraps += 1) === 1 ? [] : [{ id: "machine-2", name: "Lab box", status: "online", sshHost: "ada@lab" }] });
    const here = deferred<void>();
    const { page, shell, context } = await openTeams(
      core(
        fake,
        {
          // Every survey answers this computer too, so each waits until its checking line was seen.
          pellion_runtime_hosts: async () => {
            await here.promise;
            return { value: fake.hosts };
          },
        },
        snapshot,
      ),
    );
    await expect.poll(() => teamsText(page)).toContain("Delegation board");
    await expect.poll(() => page.getByRole("group", { name: "Dispatch to Scout" }).innerText()).toContain("This computer · checking…");
    // Entering Teams read the machines again, so the machine saved since is asked about.
    await expect.poll(() => calls(shell, "pellion_runtime_hosts").some((args) => JSON.stringify(args.machines) === JSON.stringify([{ id: "machine-2", label: "Lab box", sshHost: "ada@lab" }]))).toBe(true);
    here.resolve();
    await expect.poll(() => page.getByRole("textbox", { name: "Instruction for Scout" }).isEnabled()).toBe(true);
    await expect.poll(() => page.getByRole("textbox", { name: "Instruction for Forge" }).isEnabled()).toBe(true);
    expect(await teamsText(page)).not.toContain("checking…");
    expect(await teamsText(page)).not.toContain("The saved runtime is no longer detected.");
    await context.close();
  });

  it("says a seat's runtime is not installed where the survey says so, not how to sign in to it", async () => {
    const remoteTeam = team({
      agents: [
        seat("agent.scout", "Scout", "planner", "Planner", "local:claude-code", "Claude Code · This computer", "claude-fable-5", "Fable 5"),
        seat("agent.forge", "Forge", "builder", "Builder", "machine-2:claude-code", "Claude Code · Lab box", "claude-fable-5", "Fable 5"),
      ],
    });
    const surveyed = hosts([claude], [{ runtime: "claude-code", label: "Claude Code", state: "not-installed" }]);
    const missing = surveyed[1].connections[0];
    Object.assign(missing, { detail: "Claude Code is not installed on ada@lab.", terminalCommand: "ssh ada@lab -t claude auth login" });
    const fake: FakeTeams = { state: teamsState({ activeTeamId: "team.one", teams: [remoteTeam] }), hosts: surveyed, usage: [] };
    const snapshot = () => signedInSnapshot({ machines: [{ id: "machine-2", name: "Lab box", status: "online", sshHost: "ada@lab" }] });
    const { page, context } = await openTeams(core(fake, {}, snapshot));
    const forge = page.getByRole("group", { name: "Dispatch to Forge" });
    await expect.poll(() => forge.innerText()).toContain("This seat is not executable yet. Claude Code is not installed on ada@lab. Install it, then recheck capabilities.");
    expect(await forge.innerText()).not.toContain("claude auth login");
    await context.close();
  });

  it("asks about the second host alone, saves its acknowledgement and dispatches both seats", async () => {
    const remoteTeam = team({
      agents: [
        seat("agent.scout", "Scout", "planner", "Planner", "local:claude-code", "Claude Code · This computer", "claude-fable-5", "Fable 5"),
        seat("agent.forge", "Forge", "builder", "Builder", "machine-2:codex", "Codex · Lab box", "gpt-5.6-sol", "GPT-5.6 Sol"),
      ],
    });
    const fake: FakeTeams = { state: teamsState({ activeTeamId: "team.one", teams: [remoteTeam] }), hosts: hosts([claude], [codex]), usage: [] };
    const snapshot = () => signedInSnapshot({ machines: [{ id: "machine-2", name: "Lab box", status: "online", sshHost: "ada@lab" }] });
    const { page, shell, context } = await openTeams(
      core(
        fake,
        {
          dispatch_team_tasks: (args) => {
            const requests = args.requests as any[];
            const current = (fake.state.teams as any[])[0];
            const delegations = current.delegations.map((delegation: any) => {
              const request = requests.find((entry) => entry.agentId === delegation.agentId);
              return request ? { ...delegation, taskId: request.taskId, title: request.instruction, state: "running", assignedAt: nowIso(), startedAt: nowIso() } : delegation;
            });
            fake.state = { ...fake.state, teams: [{ ...current, delegations, updatedAt: nowIso() }] };
            return { value: fake.state };
          },
        },
        snapshot,
      ),
    );
    await page.getByRole("button", { name: "Remote authority · Lab box" }).waitFor();
    await page.getByRole("textbox", { name: "Instruction for Scout" }).fill(" Plan the parser fix ");
    await page.getByRole("textbox", { name: "Instruction for Forge" }).fill("Fix the tokenizer");
    await page.getByRole("textbox", { name: "Working directory" }).fill(" /home/ada/parser ");
    await page.getByRole("button", { name: "Delegate 2" }).click();
    const sheet = page.getByRole("dialog", { name: "Acknowledge this machine?" });
    await expect.poll(() => sheet.innerText()).toContain("Remote dispatch");
    const asked = await sheet.innerText();
    expect(asked).toContain("Lab box · ada@lab");
    expect(asked).not.toContain("Local dispatch");
    expect(calls(shell, "dispatch_team_tasks")).toEqual([]);
    await page.screenshot({ path: screenshotPath("teams-acknowledgement-orvel-dark.jpg"), animations: "disabled" });
    await sheet.getByRole("button", { name: "Acknowledge and dispatch" }).click();
    await expect.poll(() => calls(shell, "dispatch_team_tasks").length).toBe(1);
    expect((fake.state.dispatchAcknowledgments as any[]).map((entry) => entry.hostKey)).toEqual(["local", "ssh:ada@lab"]);
    const requests = calls(shell, "dispatch_team_tasks")[0].requests as any[];
    expect(requests.map((request) => [request.agentId, request.runtimeKind, request.instruction, request.workingDirectory, request.sshHost, request.taskTitle])).toEqual([
      ["agent.scout", "claude-code", "Plan the parser fix", "/home/ada/parser", null, "Planner task"],
      ["agent.forge", "codex", "Fix the tokenizer", "/home/ada/parser", "ada@lab", "Builder task"],
    ]);
    await expect.poll(() => page.getByRole("row", { name: "Delegation of Forge" }).innerText()).toContain("Running");
    // The sent instructions are cleared; the next batch asks nothing, as both hosts are known.
    expect(await page.getByRole("textbox", { name: "Instruction for Scout" }).inputValue()).toBe("");
    await context.close();
  });

  it("shows a refused dispatch as what to do, with the core's text behind Technical details", async () => {
    const fake: FakeTeams = { state: teamsState({ activeTeamId: "team.one", teams: [team()] }), hosts: hosts([claude, codex]), usage: [] };
    const { page, shell, context } = await openTeams(core(fake, { dispatch_team_tasks: () => ({ error: "team_task_dispatch: working directory /nope does not exist" }) }));
    await page.getByRole("textbox", { name: "Instruction for Forge" }).fill("Fix the tokenizer");
    await page.getByRole("button", { name: "Delegate 1" }).click();
    await expect.poll(() => teamsText(page)).toContain("The working directory could not be used. Check the path, then try again.");
    expect(await page.locator(".teams-message details").textContent()).toContain("team_task_dispatch: working directory /nope does not exist");
    expect(calls(shell, "dispatch_team_tasks")).toHaveLength(1);
    // Nothing was sent, so the instruction stays for another try.
    expect(await page.getByRole("textbox", { name: "Instruction for Forge" }).inputValue()).toBe("Fix the tokenizer");
    await context.close();
  });

  it("says so beside a seat's name when a pasted name is cut to what it holds", async () => {
    const fake: FakeTeams = { state: fullState(), hosts: hosts([claude, codex]), usage: [] };
    const { page, shell, context } = await openTeams(core(fake));
    const saved = () => calls(shell, "save_teams_state").map((call) => call.state as any);
    const seatName = page.getByRole("textbox", { name: "Name of Scout" });
    const seat = page.getByRole("article", { name: "Seat Scout" });
    const cutNote = "Cut to the 120 bytes a name holds (an emoji takes 4).";
    await seatName.click();
    await seatName.selectText();
    // What a paste puts in at once.
    await page.keyboard.insertText("Scout ".repeat(25));
    expect(await seatName.inputValue()).toBe("Scout ".repeat(20));
    await seat.getByRole("status").filter({ hasText: cutNote }).waitFor();
    // Inside the seat's card, under its name.
    const [note, field, card] = [(await seat.getByRole("status").boundingBox())!, (await seatName.boundingBox())!, (await seat.boundingBox())!];
    expect(note.y).toBeGreaterThanOrEqual(field.y + field.height - 1);
    expect(note.x + note.width).toBeLessThanOrEqual(card.x + card.width + 0.5);
    await seatName.blur();
    await expect.poll(() => saved().length).toBe(1);
    expect(saved()[0].teams[0].agents[0].name).toBe("Scout ".repeat(20).trim());
    // A name that fits says nothing.
    await page.getByRole("textbox", { name: `Name of ${"Scout ".repeat(20).trim()}` }).fill("Scout");
    expect(await page.getByText(cutNote).count()).toBe(0);
    // The team's name says so beside its field, which keeps its room.
    const teamName = page.getByRole("textbox", { name: "Team name" });
    await teamName.selectText();
    await page.keyboard.insertText("Parser strike team ".repeat(8));
    const commands = page.getByRole("region", { name: "Team commands" });
    await commands.getByRole("status").filter({ hasText: cutNote }).waitFor();
    const [teamNote, teamField, bar] = [(await commands.getByRole("status").boundingBox())!, (await teamName.boundingBox())!, (await commands.boundingBox())!];
    expect(teamField.width).toBeGreaterThan(140);
    expect(teamNote.x + teamNote.width).toBeLessThanOrEqual(bar.x + bar.width + 0.5);
    await page.screenshot({ path: screenshotPath("teams-name-cut.jpg") });
    await context.close();
  });

  it("saves names on leaving the field, re-seats from the pack, switches teams and handles locators", async () => {
    const fake: FakeTeams = { state: fullState(), hosts: hosts([claude, codex]), usage: [] };
    // The pack would put the builder on Codex's deep model; this seat drifted to Luna.
    const first = (fake.state.teams as any[])[0];
    first.agents[1] = { ...first.agents[1], modelId: "gpt-5.6-luna", modelLabel: "GPT-5.6 Luna" };
    const { page, shell, context } = await openTeams(core(fake, { open_local_path: (args) => (args.path === "/home/ada/work/plan.md" ? { value: null } : { error: "no such path" }) }));
    const saved = () => calls(shell, "save_teams_state").map((call) => call.state as any);

    const name = page.getByRole("textbox", { name: "Team name" });
    await name.fill("  Parser strike team  ");
    expect(saved()).toHaveLength(0);
    await name.blur();
    await expect.poll(() => saved().length).toBe(1);
    expect(saved()[0].teams[0].name).toBe("Parser strike team");
    expect(saved()[0].teams[0].updatedAt > "2026-12-16T08:00:00.000Z").toBe(true);
    // Held to the 120 UTF-8 bytes the Teams store takes: 130 four-byte emoji keep 30, each whole, and
    // save as typed; 120 of them would be refused.
    await name.fill("🚀".repeat(130));
    expect(await name.inputValue()).toBe("🚀".repeat(30));
    await name.blur();
    await expect.poll(() => saved().length).toBe(2);
    expect(saved()[1].teams[0].name).toBe("🚀".repeat(30));

    await page.getByRole("textbox", { name: "Name of Forge" }).fill("Anvil");
    await page.getByRole("textbox", { name: "Name of Forge" }).blur();
    await expect.poll(() => saved().length).toBe(3);
    expect(saved()[2].teams[0].agents.map((agent: any) => agent.name)).toEqual(["Scout", "Anvil"]);
    const seatName = page.getByRole("textbox", { name: "Name of Scout" });
    await seatName.fill(`${"a".repeat(116)}😀😀`);
    expect(await seatName.inputValue()).toBe(`${"a".repeat(116)}😀`);
    await seatName.fill(`${"é".repeat(70)}`);
    expect(await seatName.inputValue()).toBe("é".repeat(60));
    await seatName.fill("Scout");

    await page.getByRole("button", { name: "Use this roster" }).click();
    await expect.poll(() => saved().length).toBe(4);
    expect(saved()[3].teams[0].agents.map((agent: any) => [agent.name, agent.runtimeId, agent.modelId, agent.role.roleId])).toEqual([
      ["Scout", "local:claude-code", "claude-fable-5", "planner"],
      ["Anvil", "local:codex", "gpt-5.6-sol", "builder"],
    ]);
    await expect.poll(() => teamsText(page)).toContain("Current roster matches");

    await page.getByRole("button", { name: "Local authority" }).first().click();
    const authority = page.getByRole("dialog", { name: "Scout authority" });
    const authorityText = await authority.innerText();
    expect(authorityText).toContain("Local dispatch This computer");
    expect(authorityText).toContain("This seat runs autonomous work on this computer.");
    expect(authorityText).toContain("Approvals Disabled for this runtime's dispatch command.");
    expect(authorityText).not.toContain("Sandbox");
    await authority.getByRole("button", { name: "Close Scout authority" }).click();

    await page.getByRole("button", { name: "Copy locator" }).first().click();
    await expect.poll(() => teamsText(page)).toContain("Locator copied.");
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("/home/ada/work/plan.md");
    await page.getByRole("button", { name: "Open path" }).click();
    await expect.poll(() => teamsText(page)).toContain("Locator opened.");
    expect(calls(shell, "open_local_path")).toEqual([{ path: "/home/ada/work/plan.md" }]);

    await page.getByRole("combobox", { name: "Active team" }).selectOption("team.two");
    await expect.poll(() => name.inputValue()).toBe("Docs crew");
    expect(saved().at(-1).activeTeamId).toBe("team.two");
    await context.close();
  });

  it("keeps a measure the user asked for when the screen's first usage read answers after it", async () => {
    const stale = { runtime: "claude-code", remainingPercent: 12, windowLabel: "Weekly window", resetsAt: 1_800_000_000, measuredAt: new Date(Date.now() - 86_400_000 - 60_000).toISOString() };
    const fake: FakeTeams = { state: teamsState({ intake: intake(["local:claude-code", "local:codex"], [stale]) }), hosts: hosts([claude, codex]), usage: [] };
    const first = deferred<IpcAnswer>();
    // Every read asked before the click waits: the corner's model picker reads usage too, and
    // which of the two asks first is not fixed.
    let clicked = false;
    const reading = (remainingPercent: number) => ({ value: [{ runtime: "claude-code", remainingPercent, windowLabel: "5-hour window", resetsAtLabel: "at 17:00" }] });
    const { page, shell, context } = await openTeams(core(fake, { pellion_usage: () => (clicked ? reading(30) : first.promise) }));
    await expect.poll(() => teamsText(page)).toContain("Recommended team packs");
    // The runtimes' readings are drawn once the survey answers, after the state.
    await expect.poll(() => teamsText(page)).toContain("12% remaining");
    clicked = true;
    await page.getByRole("button", { name: "Measure again" }).click();
    await expect.poll(() => teamsText(page)).toContain("30% remaining");
    first.resolve(reading(64));
    await pageQuiet(page, shell);
    const text = await teamsText(page);
    expect(text).toContain("30% remaining");
    expect(text).not.toContain("64% remaining");
    await context.close();
  });

  it("keeps the intake's dated readings when usage cannot be read, and marks a day-old one stale", async () => {
    const stale = { runtime: "claude-code", remainingPercent: 12, windowLabel: "Weekly window", resetsAt: 1_800_000_000, measuredAt: new Date(Date.now() - 86_400_000 - 60_000).toISOString() };
    const fake: FakeTeams = {
      state: teamsState({ intake: intake(["local:claude-code", "local:codex"], [stale]) }),
      hosts: hosts([claude, { ...codex, state: "sign-in-required" }]),
      usage: { error: "usage probe failed" },
    };
    const connectAnswers: IpcAnswer[] = [];
    const { page, shell, context } = await openTeams(core(fake, { pellion_connect_runtime: () => connectAnswers.shift() ?? { error: "unexpected connect" } }));
    await expect.poll(() => teamsText(page)).toContain("Recommended team packs");
    // The runtimes' readings are drawn once the survey answers, after the state.
    await expect.poll(() => teamsText(page)).toContain("Stale — measured 24 hours ago. Do not treat this as current capacity.");
    const text = await teamsText(page);
    expect(text).toContain("We cannot judge what will run out first yet because none of your runtimes has a current readable usage measurement.");
    expect(text).toContain("Pro");
    // Codex needs sign-in, so only the Claude Code packs are offered.
    expect(await page.locator(".teams-pack h4").allInnerTexts()).toEqual(["Focused maker", "Research & proof"]);
    await page.getByRole("button", { name: "Measure again" }).click();
    await expect.poll(() => teamsText(page)).toContain("We could not read current runtime usage. Existing readings remain dated.");
    expect(await teamsText(page)).toContain("12% remaining");

    // Connecting signs the runtime kind in on this computer, then surveys again.
    await page.getByRole("button", { name: "Change capabilities" }).click();
    const setup = page.getByRole("dialog", { name: "Capability setup" });
    await setup.getByRole("button", { name: "Continue" }).click();
    connectAnswers.push({ error: "x-terminal-emulator: not found" });
    await setup.getByRole("button", { name: "Connect Codex" }).click();
    await expect.poll(() => setup.innerText()).toContain("That runtime could not connect. Recheck and try again.");
    fake.hosts = hosts([claude, codex]);
    connectAnswers.push({ value: null });
    await setup.getByRole("button", { name: "Connect Codex" }).click();
    // Claude Code, the configured provider and now Codex.
    await expect.poll(() => setup.getByRole("button", { name: "Connect Codex" }).count()).toBe(0);
    expect(await setup.getByText("Adapter ready").count()).toBe(3);
    expect(calls(shell, "pellion_connect_runtime")).toEqual([{ runtimeId: "codex" }, { runtimeId: "codex" }]);
    await context.close();
  });

  it("says a machine still asked is checking, offers no roster that would move its seat, then names it and its reason", async () => {
    const remoteTeam = team({
      packId: "focused-maker",
      agents: [
        seat("agent.scout", "Scout", "planner", "Planner", "local:claude-code", "Claude Code · This computer", "claude-fable-5", "Fable 5"),
        seat("agent.forge", "Forge", "builder", "Builder", "machine-2:codex", "Codex · Lab box", "gpt-5.6-sol", "GPT-5.6 Sol"),
      ],
    });
    const unreachable = { id: "machine-2", label: "Lab box", sshHost: "ada@lab", local: false, reachable: false, detail: "ssh: connect to host lab port 22: Connection timed out", connections: [] };
    const fake: FakeTeams = {
      state: teamsState({ activeTeamId: "team.one", intake: intake(["local:claude-code", "machine-2:codex"]), teams: [remoteTeam] }),
      hosts: [...hosts([claude]), unreachable],
      usage: [],
    };
    const snapshot = () => signedInSnapshot({ machines: [{ id: "machine-2", name: "Lab box", status: "online", sshHost: "ada@lab" }] });
    const lab = deferred<void>();
    const { page, shell, context, errors } = await openTeams(
      core(
        fake,
        {
          pellion_runtime_hosts: async (args) => {
            if ((args.machines as unknown[]).length) await lab.promise;
            return { value: fake.hosts };
          },
        },
        snapshot,
      ),
    );
    const forge = page.getByRole("group", { name: "Dispatch to Forge" });
    const recommendation = page.getByRole("region", { name: "Live roster recommendation" });
    // This computer answers on the survey's event; the machine stays silent.
    await expect.poll(() => calls(shell, "pellion_runtime_hosts").length).toBe(1);
    await shell.emit("pellion-runtime-host-answered", { surveyId: calls(shell, "pellion_runtime_hosts")[0]!.surveyId, host: fake.hosts[0] });
    await expect.poll(() => forge.innerText()).toContain("Lab box · checking…");
    expect(await forge.innerText()).not.toContain("The saved runtime is no longer detected.");
    // Made without Lab box, the recommendation would put Forge on this computer: it waits instead.
    expect(await recommendation.innerText()).toContain("Lab box · checking…");
    expect(await recommendation.getByRole("button", { name: "Use this roster" }).count()).toBe(0);
    expect(await page.getByRole("row", { name: "Delegation of Forge" }).innerText()).toContain("Checking…");
    await page.screenshot({ path: screenshotPath("teams-machine-checking-orvel-dark.jpg"), animations: "disabled", fullPage: true });

    lab.resolve();
    await expect.poll(() => forge.innerText()).toContain("Lab box is unreachable. ssh: connect to host lab port 22: Connection timed out. Recheck capabilities once it is back.");
    await recommendation.getByRole("button", { name: "Use this roster" }).waitFor();
    expect(await recommendation.innerText()).not.toContain("checking…");
    await page.screenshot({ path: screenshotPath("teams-machine-unreachable-orvel-dark.jpg"), animations: "disabled", fullPage: true });
    expect(errors).toEqual([]);
    await context.close();
  });

  it("acknowledges this computer with no team, from its own control, and shows it acknowledged", async () => {
    const fake: FakeTeams = { state: teamsState({ dispatchAcknowledgments: [] }), hosts: hosts([claude, { runtime: "codex", label: "Codex", state: "not-installed" }]), usage: [] };
    const { page, context, errors } = await openTeams(core(fake));
    const panel = page.getByRole("region", { name: "This computer" });
    await expect.poll(() => panel.innerText()).toContain("Not acknowledged yet.");
    await expect.poll(() => teamsText(page)).toContain("Start with what you already own");
    for (const [width, height] of [[1920, 1080], [1440, 900], [1280, 800], [1024, 700]]) {
      await page.setViewportSize({ width, height });
      await page.screenshot({ path: screenshotPath(`teams-this-computer-unacknowledged-${width}x${height}.jpg`), animations: "disabled" });
    }
    const sheet = page.getByRole("dialog", { name: "Acknowledge this machine?" });
    await panel.getByRole("button", { name: "Read and acknowledge" }).click();
    await sheet.getByText("Local dispatch").waitFor();
    // The runtimes installed here, with what their dispatch command turns off.
    expect(await sheet.locator(".dispatch-runtime strong").allInnerTexts()).toEqual(["Claude Code"]);
    expect(await sheet.innerText()).toContain("Approvals Disabled for this runtime's dispatch command.");
    await page.screenshot({ path: screenshotPath("teams-this-computer-sheet-1024x700.jpg"), animations: "disabled" });
    await sheet.getByRole("button", { name: "Not now" }).click();
    await sheet.waitFor({ state: "detached" });
    expect(fake.state.dispatchAcknowledgments).toEqual([]);

    await panel.getByRole("button", { name: "Read and acknowledge" }).click();
    await sheet.getByRole("button", { name: "Acknowledge this computer" }).click();
    await expect.poll(() => panel.innerText()).toContain("Acknowledged");
    expect(fake.state.dispatchAcknowledgments).toEqual([
      { schemaVersion: 1, hostKey: "local", hostLabel: "This computer", sshHost: null, acknowledgedAt: expect.stringMatching(/^\d{4}-\d\d-\d\dT.*Z$/) },
    ]);
    expect(await panel.getByRole("button", { name: "Read and acknowledge" }).count()).toBe(0);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("keeps each seat's name field inside its card at every window size", async () => {
    const crew = team({
      agents: [
        seat("agent.scout", "Scout", "planner", "Planner", "local:claude-code", "Claude Code · This computer", "claude-fable-5", "Fable 5"),
        seat("agent.forge", "Forge", "builder", "Builder", "local:codex", "Codex · This computer", "gpt-5.6-sol", "GPT-5.6 Sol"),
        seat("agent.proof", "Proof", "reviewer", "Reviewer", "local:claude-code", "Claude Code · This computer", "claude-opus-5", "Opus 5"),
      ],
      delegations: [idle("agent.scout", "task.s0"), idle("agent.forge", "task.f0"), idle("agent.proof", "task.p0")],
    });
    const fake: FakeTeams = { state: teamsState({ activeTeamId: "team.one", intake: intake(["local:claude-code", "local:codex"]), teams: [crew] }), hosts: hosts([claude, codex]), usage: [] };
    const { page, context } = await openTeams(core(fake));
    const roster = page.getByRole("region", { name: "Team roster" });
    await roster.getByText("3 delegated agents").waitFor();
    for (const [width, height] of [[1920, 1080], [1440, 900], [1280, 800], [1024, 700]]) {
      await page.setViewportSize({ width, height });
      await pageCaughtUp(page);
      const overflow = await roster.locator(".teams-seat:not(.orchestrator)").evaluateAll((cards) =>
        cards.map((card) => {
          // Measured against the card's content box: a field running into its padding has left it.
          const field = card.querySelector("input")!.getBoundingClientRect();
          const box = card.getBoundingClientRect();
          const style = getComputedStyle(card);
          const right = box.right - parseFloat(style.paddingRight) - parseFloat(style.borderRightWidth);
          const left = box.left + parseFloat(style.paddingLeft) + parseFloat(style.borderLeftWidth);
          return Math.max(0, Math.ceil(field.right - right - 0.5), Math.ceil(left - field.left - 0.5));
        }),
      );
      expect(overflow, `${width}x${height}`).toEqual([0, 0, 0]);
    }
    await page.setViewportSize({ width: 1920, height: 1080 });
    await roster.screenshot({ path: screenshotPath("teams-roster-1920x1080.jpg"), animations: "disabled" });
    await context.close();
  });
});
