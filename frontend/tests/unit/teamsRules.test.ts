import { describe, expect, it } from "vitest";
import type { PellionRuntimeHostSurvey } from "../../src/shell/commands/pellionCommands";
import { pellionModelCatalogue } from "../../src/pellion/modelCatalogue";
import { buildCapabilities, type Capability } from "../../src/skills/teamRuntimeRows";
import { auditCards, measuredAgeText, pickModel, rankCapabilities, recommendPacks, runsOutFirstVerdict } from "../../src/teams/capabilities";
import {
  adoptsDispatchResult,
  adoptsProgress,
  buildRequests,
  busyOrNotConnectedText,
  dispatchFailureText,
  elapsedText,
  isOpenableLocator,
  markFinished,
  markRunning,
  outcomeEntries,
  performanceRecord,
  rateText,
  teamFromPack,
  unknownExcludedText,
  wallTimeText,
} from "../../src/teams/delegationRules";
import { hostIdOf, machineAnswers, machineAnswerText, rosterWaitsOn, seatMachine } from "../../src/teams/machineAnswers";
import { thisComputerTargets } from "../../src/teams/thisComputer";
import { dispatchReadings } from "../../src/pellion/dispatchAuthority";
import { normalizeTeamsState, shareDrawnParts, shareUnchanged, type CapabilityIntake, type CapacityReading, type DelegationOutcomeEntry, type Outcome, type TeamsDocument } from "../../src/teams/teamsModel";

const now = Date.parse("2026-12-16T12:00:00.000Z");
const hoursAgo = (hours: number, extraMs = 0) => new Date(now - hours * 3_600_000 - extraMs).toISOString();

type Connection = { runtime: string; label: string; state: string; installed?: boolean; ready?: boolean };

function survey(connections: Connection[], remote: { id: string; label: string; sshHost: string; connections: Connection[] }[] = []): PellionRuntimeHostSurvey[] {
  const host = (id: string, label: string, sshHost: string, local: boolean, list: Connection[]): PellionRuntimeHostSurvey => ({
    id, label, sshHost, local, reachable: true,
    connections: list.map((connection) => ({
      detail: `${connection.label} detail`, terminalCommand: `${connection.runtime} login`, installed: connection.state !== "not-installed",
      ready: connection.state === "ready", executionAvailable: connection.state === "ready", authenticated: connection.state === "ready", ...connection,
    })) as PellionRuntimeHostSurvey["connections"],
  });
  return [host("local", "This computer", "", true, connections), ...remote.map((entry) => host(entry.id, entry.label, entry.sshHost, false, entry.connections))];
}

const claude: Connection = { runtime: "claude-code", label: "Claude Code", state: "ready" };
const codex: Connection = { runtime: "codex", label: "Codex", state: "ready" };
const grok: Connection = { runtime: "grok-cli", label: "Grok CLI", state: "ready" };

function capabilitiesOf(connections: Connection[]): Capability[] {
  return buildCapabilities(survey(connections), [...pellionModelCatalogue], null);
}

function intakeFor(capabilities: Capability[], workTypes = ["build", "review"], readings: CapacityReading[] = []): CapabilityIntake {
  return {
    schemaVersion: 1,
    runtimes: capabilities.map((capability) => ({ runtimeId: capability.runtimeId, label: `${capability.label} · ${capability.hostLabel}`, included: true, planName: "", notes: "" })),
    workTypes, workNotes: "", completedAt: hoursAgo(1), capacityMeasurements: readings,
  };
}

const reading = (runtime: string, remainingPercent: number, measuredAt: string): CapacityReading => ({ runtime, remainingPercent, windowLabel: "5-hour window", measuredAt });

describe("capabilities and capacity", () => {
  it("builds one capability per host and runtime, and one for a configured provider", () => {
    const hosts = survey([claude, { ...claude, state: "sign-in-required" }], [{ id: "machine-2", label: "Lab box", sshHost: "ada@lab", connections: [codex] }]);
    const list = buildCapabilities(hosts, [...pellionModelCatalogue], { configured: true, provider: "OpenAI", assistantAvailable: false });
    expect(list.map((capability) => [capability.runtimeId, capability.state, capability.hostSshHost, capability.connectLabel === null])).toEqual([
      ["local:claude-code", "ready", null, true],
      ["machine-2:codex", "ready", "ada@lab", true],
      ["provider:openai", "unavailable", null, true],
    ]);
    expect(list[0].modelOptions.map((option) => option.id)).toEqual(["claude-fable-5", "claude-opus-5", "claude-sonnet-5", "claude-haiku-4-5"]);
    expect(list[2]).toMatchObject({ label: "OpenAI provider", ready: false, detail: "OpenAI is configured but is not currently available. Check Settings.", modelOptions: [{ id: "provider-default", label: "Provider default" }] });
  });

  it("counts a reading as current for 24 hours and no longer", () => {
    const capabilities = capabilitiesOf([claude, codex]);
    const readings = [reading("claude-code", 80, hoursAgo(24)), reading("codex", 40, hoursAgo(24, 1))];
    const cards = auditCards(capabilities, intakeFor(capabilities), readings, now);
    expect(cards.map((card) => [card.label, card.stale])).toEqual([["Claude Code · This computer", false], ["Codex · This computer", true]]);
    // The stale Codex reading is lower, yet only Claude Code counts as current.
    expect(runsOutFirstVerdict(cards)).toBe("Claude Code · This computer is the only runtime with a current reading, so we cannot compare where you will run out first yet.");
    // Nor does it rank: Codex at a stale 95% stays behind Claude Code's current 10%.
    const ranked = rankCapabilities(capabilities, intakeFor(capabilities), [reading("claude-code", 10, hoursAgo(1)), reading("codex", 95, hoursAgo(25))], now);
    expect(ranked.map((capability) => capability.runtimeKind)).toEqual(["claude-code", "codex"]);
  });

  it("names the runtime that runs out first, the first of equals, from the lowest of its kind's entries", () => {
    const capabilities = capabilitiesOf([claude, codex, grok]);
    const readings = [reading("claude-code", 30, hoursAgo(1)), reading("claude-code", 20, hoursAgo(1)), reading("codex", 20, hoursAgo(2)), reading("grok-cli", 70, hoursAgo(1))];
    expect(runsOutFirstVerdict(auditCards(capabilities, intakeFor(capabilities), readings, now))).toBe("Claude Code · This computer will run out first if your current readings continue: 20% remains.");
    expect(runsOutFirstVerdict(auditCards(capabilities, intakeFor(capabilities), [], now))).toBe(
      "We cannot judge what will run out first yet because none of your runtimes has a current readable usage measurement.",
    );
  });

  it("says how long ago a reading was taken", () => {
    const cases: [number, string][] = [
      [59_999, "just now"], [60_000, "1 minute ago"], [59 * 60_000, "59 minutes ago"], [3_600_000, "1 hour ago"],
      [47 * 3_600_000 + 3_599_999, "47 hours ago"], [48 * 3_600_000, "2 days ago"], [86_400_000 * 9, "9 days ago"],
    ];
    for (const [age, text] of cases) expect(measuredAgeText(new Date(now - age).toISOString(), now), String(age)).toBe(text);
  });
});

describe("team packs", () => {
  const packsFor = (connections: Connection[], readings: CapacityReading[] = [], workTypes?: string[]) => {
    const capabilities = capabilitiesOf(connections);
    return recommendPacks(capabilities, intakeFor(capabilities, workTypes), readings, now);
  };
  const seats = (pack: ReturnType<typeof packsFor>[number]) => pack.seats.map((seat) => `${seat.role.roleId}@${seat.runtimeId}:${seat.modelId}`);

  it("recommends from the ready, executable, included runtimes", () => {
    const cases: { name: string; connections: Connection[]; packs: string[] }[] = [
      { name: "Grok CLI alone", connections: [grok], packs: ["focused-maker", "research-proof"] },
      { name: "Claude Code and Codex", connections: [claude, codex], packs: ["dual-runtime-build", "focused-maker", "research-proof"] },
      { name: "Claude Code detected but not signed in", connections: [{ ...claude, state: "sign-in-required" }], packs: [] },
      { name: "Codex only detected", connections: [{ ...codex, state: "detected" }], packs: [] },
    ];
    for (const { name, connections, packs } of cases) expect(packsFor(connections).map((pack) => pack.packId), name).toEqual(packs);
  });

  it("puts every seat on the one runtime there is", () => {
    for (const pack of packsFor([grok])) for (const seat of pack.seats) expect(seat.runtimeId).toBe("local:grok-cli");
    const [focused, research] = packsFor([grok]);
    expect(seats(focused)).toEqual(["planner@local:grok-cli:grok-4.6", "builder@local:grok-cli:grok-4.6", "reviewer@local:grok-cli:grok-4.6"]);
    expect(research.rationale).toBe(
      "This pack keeps source-backed findings separate from the independent check. No current readable capacity exists for Grok CLI; we ranked it from proven execution readiness and did not treat unknown capacity as headroom.",
    );
  });

  it("seats the dual pack by role and tier and ranks the runtime with more headroom first", () => {
    const [dual, focused, research] = packsFor([claude, codex], [reading("claude-code", 30, hoursAgo(1)), reading("codex", 70, hoursAgo(1))], ["research"]);
    expect(seats(dual)).toEqual(["planner@local:claude-code:claude-fable-5", "builder@local:codex:gpt-5.6-sol", "reviewer@local:claude-code:claude-opus-5"]);
    expect(dual.rationale).toBe(
      "Both proven coding runtimes were found, so the pack separates judgment, implementation, and review. Codex has 70% measured headroom in the current reading, so it ranks ahead of included runtimes with less or unknown headroom.",
    );
    // Codex leads; researcher falls back to top, operator to the other runtime.
    expect(seats(focused)).toEqual(["planner@local:codex:gpt-5.6-luna", "builder@local:codex:gpt-5.6-sol", "reviewer@local:codex:gpt-5.6-terra"]);
    expect(seats(research)).toEqual(["researcher@local:codex:gpt-5.6-luna", "operator@local:claude-code:claude-sonnet-5", "reviewer@local:codex:gpt-5.6-sol"]);
    expect(research.rationale.startsWith("The selected work includes research or analysis, so source gathering stays isolated from the final verdict. ")).toBe(true);
  });

  it("picks a model by tier keywords in id and label, else the first option, else the runtime default", () => {
    const options = (...pairs: [string, string][]) => pairs.map(([id, label]) => ({ id, label }));
    const cases: { options: ReturnType<typeof options>; tier: "deep" | "fast" | "research"; id: string }[] = [
      { options: options(["a", "Plain"], ["b", "Big OPUS"]), tier: "deep", id: "b" },
      { options: options(["x-1", "One"], ["gpt-5.6-luna", "Luna"]), tier: "deep", id: "gpt-5.6-luna" },
      { options: options(["m1", "Terra class"]), tier: "fast", id: "m1" },
      { options: options(["q", "Quick"], ["claude-haiku", "Haiku"]), tier: "research", id: "claude-haiku" },
      { options: options(["first", "First"], ["second", "Second"]), tier: "research", id: "first" },
    ];
    for (const { options: list, tier, id } of cases) expect(pickModel({ runtimeKind: "codex", modelOptions: list }, tier).id, `${tier} ${id}`).toBe(id);
    expect(pickModel({ runtimeKind: "hermes", modelOptions: [] }, "deep")).toEqual({ id: "hermes-default", label: "Runtime default" });
  });

  it("creates a team from a pack with idle seats and Pellion on Claude Code", () => {
    const capabilities = capabilitiesOf([codex, claude]);
    const [dual] = recommendPacks(capabilities, intakeFor(capabilities), [], now);
    const team = teamFromPack(dual, capabilities, intakeFor(capabilities), new Date(now));
    expect(team.teamId).toMatch(/^team\.[0-9a-f-]{36}$/);
    expect(team.agents.map((agent) => [agent.name, agent.role.roleId])).toEqual([["Scout", "planner"], ["Forge", "builder"], ["Proof", "reviewer"]]);
    expect(team.agents[0].role).not.toHaveProperty("name");
    expect(team.delegations.every((delegation) => delegation.state === "idle" && delegation.title === "" && /^task\./.test(delegation.taskId))).toBe(true);
    expect(team.orchestrator).toEqual({ identityId: "pellion", runtimeId: "local:claude-code", modelId: "claude-fable-5" });
  });
});

describe("delegation", () => {
  const capabilities = buildCapabilities(
    survey([claude], [{ id: "machine-2", label: "Lab box", sshHost: "ada@lab", connections: [codex] }]),
    [...pellionModelCatalogue],
    null,
  );
  const intake = intakeFor(capabilities);
  const [dual] = recommendPacks(capabilities, intake, [], now);
  const team = teamFromPack(dual, capabilities, intake, new Date(now));

  it("builds one request per task and takes the SSH host of the saved machine", () => {
    const machines = [{ id: "machine-2", name: "Lab box", status: "online", sshHost: " Ada@Lab " }];
    const built = buildRequests(team, [{ agentId: team.agents[1].agentId, instruction: "  Fix the parser  " }], capabilities, machines, " /src/app ");
    expect("requests" in built && built.requests[0]).toMatchObject({
      teamId: team.teamId, taskTitle: "Builder task", runtimeKind: "codex", runtimeLabel: "Codex · Lab box", instruction: "Fix the parser", workingDirectory: "/src/app", sshHost: "Ada@Lab",
    });
    expect("requests" in built && built.requests[0].taskId).toMatch(/^task\./);
    // A host surveyed from the extra hosts is no saved machine, yet its seat still runs there.
    const unsaved = buildRequests(team, [{ agentId: team.agents[1].agentId, instruction: "x" }], capabilities, [], "");
    expect("requests" in unsaved && unsaved.requests[0].sshHost).toBe("ada@lab");
    const local = buildRequests(team, [{ agentId: team.agents[0].agentId, instruction: "x" }], capabilities, machines, "");
    expect("requests" in local && local.requests[0].sshHost).toBeNull();
  });

  it("fails the whole batch when one seat is busy, missing or not executable", () => {
    const busy = { ...team, delegations: team.delegations.map((delegation, index) => (index === 2 ? { ...delegation, state: "running" as const } : delegation)) };
    const tasks = team.agents.map((agent) => ({ agentId: agent.agentId, instruction: "work" }));
    expect(buildRequests(busy, tasks, capabilities, [], "")).toEqual({ error: busyOrNotConnectedText });
    expect(buildRequests(team, [{ agentId: "agent.gone", instruction: "work" }], capabilities, [], "")).toEqual({ error: busyOrNotConnectedText });
    const signedOut = capabilities.map((capability) => (capability.runtimeKind === "codex" ? { ...capability, ready: false } : capability));
    expect(buildRequests(team, tasks, signedOut, [], "")).toEqual({ error: busyOrNotConnectedText });
  });

  it("maps the core's failure text to what the user can do", () => {
    const cases: [string, string][] = [
      ["Seat agent.1 is BUSY with task.9", "One of the selected seats is already working. Wait for it to finish, then try again."],
      ["no execution adapter for hermes", "A selected runtime could not start this task. Recheck its connection, then try again."],
      ["The Runtime exited with 3", "A selected runtime could not start this task. Recheck its connection, then try again."],
      ["codex CLI not found", "A selected runtime could not start this task. Recheck its connection, then try again."],
      ["working Directory does not exist", "The working directory could not be used. Check the path, then try again."],
      ["no such FOLDER", "The working directory could not be used. Check the path, then try again."],
      ["busy runtime in a missing directory", "One of the selected seats is already working. Wait for it to finish, then try again."],
      ["permission denied", "We could not delegate this task. Review the technical details, then try again."],
    ];
    for (const [raw, text] of cases) expect(dispatchFailureText(raw), raw).toBe(text);
  });

  it("starts from the empty teams state when nothing is stored", () => {
    expect(normalizeTeamsState(null)).toEqual({ schemaVersion: 1, activeTeamId: null, intake: null, teams: [], outcomeLedger: { schemaVersion: 1, entries: [] } });
  });

  it("adopts a pushed document at least as new, and a dispatch answer only when newer", () => {
    const at = (updatedAt: string): TeamsDocument => ({ ...normalizeTeamsState(null), teams: [{ ...team, updatedAt }, { ...team, teamId: "team.b", updatedAt: "2026-12-16T10:00:00.000Z" }] });
    const held = at("2026-12-16T11:00:00.000Z");
    expect(adoptsProgress(held, at("2026-12-16T10:59:59.999Z"))).toBe(false);
    expect(adoptsProgress(held, at("2026-12-16T11:00:00.000Z"))).toBe(true);
    expect(adoptsProgress(held, at("2026-12-16T11:00:00.001Z"))).toBe(true);
    expect(adoptsDispatchResult(held, at("2026-12-16T11:00:00.000Z"))).toBe(false);
    expect(adoptsDispatchResult(held, at("2026-12-16T11:00:00.001Z"))).toBe(true);
  });

  it("offers Open path only for absolute locators", () => {
    const cases: [string, boolean][] = [
      ["/home/ada/report.md", true], ["C:\\work\\out.txt", true], ["d:/out", true], ["\\\\server\\share", true],
      ["relative/path", false], ["https://example.org/run/1", false], ["C:out", false], ["receipt:42", false],
    ];
    for (const [locator, openable] of cases) expect(isOpenableLocator(locator), locator).toBe(openable);
  });

  it("shows elapsed time as mm:ss from the start to the finish or now", () => {
    const delegation = (startedAt: string | null, finishedAt: string | null) => ({ ...team.delegations[0], startedAt, finishedAt });
    expect(elapsedText(undefined, now)).toBe("00:00");
    expect(elapsedText(delegation(null, null), now)).toBe("00:00");
    expect(elapsedText(delegation(new Date(now - 65_900).toISOString(), null), now)).toBe("01:05");
    expect(elapsedText(delegation("2026-12-16T11:00:00.000Z", "2026-12-16T11:10:09.000Z"), now)).toBe("10:09");
  });

  it("runs a preview batch to done and blocked and records one outcome per request", () => {
    const built = buildRequests(team, team.agents.slice(0, 2).map((agent) => ({ agentId: agent.agentId, instruction: `do ${agent.name}` })), capabilities, [], "/w");
    if (!("requests" in built)) throw new Error(built.error);
    const running = markRunning(team, built.requests, new Date(now));
    expect(running.delegations.map((delegation) => delegation.state)).toEqual(["running", "running", "idle"]);
    expect(running.execution.detail).toBe("2 delegated tasks are running. A typed snapshot will verify the result.");
    const snapshot = { snapshotId: "snap.1", teamId: team.teamId, agentId: team.agents[0].agentId, taskId: built.requests[0].taskId, summary: { status: "done" as const, outcome: "ok", keyFindings: [], openQuestions: [] }, receipts: [{ receiptId: "r", kind: "file", label: "Plan", locator: "/p" }], createdAt: "x" };
    const finished = markFinished(running, [{ request: built.requests[0], snapshot }, { request: built.requests[1], failure: "codex exited" }], new Date(now + 4_500));
    expect(finished.delegations.map((delegation) => [delegation.state, delegation.blockedReason])).toEqual([["done", null], ["blocked", "codex exited"], ["idle", null]]);
    expect(finished.execution).toEqual({ connected: true, detail: "Some delegated work stopped without a verified snapshot. Review the blocked tasks before retrying." });
    const previous = { ...outcomeEntries([], finished, [{ request: built.requests[0], snapshot }])[0] };
    const entries = outcomeEntries([previous], finished, [{ request: built.requests[0], snapshot }, { request: built.requests[1], failure: "codex exited" }]);
    expect(entries.map((entry) => [entry.outcome, entry.wallTimeMs, entry.retryCount, entry.receiptCount, entry.roleId])).toEqual([
      ["SUCCEEDED", 4_500, 1, 1, "planner"],
      ["FAILED", 4_500, 0, 0, "builder"],
    ]);
  });
});

describe("agent performance record", () => {
  const entry = (outcome: Outcome, wallTimeMs: number | null = null, agentId = "agent.a"): DelegationOutcomeEntry => ({
    schemaVersion: 1, entryId: `outcome.${Math.random()}`, teamId: "t", agentId, roleId: "builder", runtimeId: "local:codex", runtimeKind: "codex", modelId: "m",
    taskId: "task", taskTitle: "Builder task", outcome, assignedAt: null, startedAt: null, finishedAt: null, wallTimeMs, retryCount: 0, blockedReason: null, snapshotId: null, receiptCount: 0,
  });

  it("floors the success rate to a tenth of a percent and shows a decimal only when not whole", () => {
    const cases: [number, number, string][] = [[2, 3, "66.6%"], [1, 3, "33.3%"], [57, 100, "57%"], [1, 1, "100%"], [0, 4, "0%"], [1, 7, "14.2%"], [999, 1000, "99.9%"], [9999, 10000, "99.9%"]];
    for (const [successes, known, text] of cases) expect(rateText(successes, known), `${successes}/${known}`).toBe(text);
  });

  it("shows wall time in ms below a second and floored tenths of seconds above", () => {
    const cases: [number, string][] = [[0, "0 ms"], [999.9, "999 ms"], [1000, "1 s"], [1099, "1 s"], [1150, "1.1 s"], [65_432, "65.4 s"]];
    for (const [ms, text] of cases) expect(wallTimeText(ms), String(ms)).toBe(text);
  });

  it("counts runs, known outcomes, the streak at the end and the unknown ones", () => {
    const entries = [entry("SUCCEEDED", 1000), entry("FAILED", 2000), entry("UNKNOWN"), entry("SUCCEEDED", 400, "agent.other"), entry("SUCCEEDED", 1500), entry("SUCCEEDED")];
    expect(performanceRecord(entries, "agent.a")).toEqual({ runs: 5, known: 4, successRate: "75%", averageWallTime: "1.5 s", streak: 2, unknown: 1 });
    expect(performanceRecord([entry("UNKNOWN"), entry("UNKNOWN")], "agent.a")).toEqual({ runs: 2, known: 0, successRate: null, averageWallTime: null, streak: 0, unknown: 2 });
    expect(performanceRecord(entries, "agent.none")).toBeNull();
    expect(unknownExcludedText(1)).toBe("1 unknown outcome is excluded from the dispatch success rate.");
    expect(unknownExcludedText(3)).toBe("3 unknown outcomes are excluded from the dispatch success rate.");
  });
});

describe("machines still being asked or unreachable", () => {
  const request = (id: string, label: string) => ({ id, label, sshHost: `ada@${id}` });
  const hosts: PellionRuntimeHostSurvey[] = [
    ...survey([claude]),
    { id: "attic", label: "Attic", sshHost: "ada@attic", local: false, reachable: false, detail: "ssh: connect to host attic port 22: Connection timed out", connections: [] },
    { id: "studio", label: "Studio", sshHost: "ada@studio", local: false, reachable: true, connections: [] },
    { id: "gone", label: "Gone", sshHost: "ada@gone", local: false, reachable: false, detail: "ssh worker failed", connections: [] },
  ];
  const answers = machineAnswers(hosts, { asking: [request("lab", "Lab box")] });

  it("lists the machines asked and unreachable, not this computer or one that answered", () => {
    expect(answers.map((answer) => [answer.hostId, answer.state, answer.detail])).toEqual([
      ["lab", "asking", ""],
      ["attic", "unreachable", "ssh: connect to host attic port 22: Connection timed out"],
      ["gone", "unreachable", "ssh worker failed"],
    ]);
  });

  it("gives a seat its machine's word: checking while asked, the machine and its reason once unreachable", () => {
    const cases: [string, string | null][] = [
      ["lab:claude-code", "Lab box · checking…"],
      ["attic:codex", "Attic is unreachable. ssh: connect to host attic port 22: Connection timed out. Recheck capabilities once it is back."],
      ["gone:codex", "Gone is unreachable. ssh worker failed. Recheck capabilities once it is back."],
      ["studio:codex", null],
      ["local:claude-code", null],
      ["provider:openai", null],
      ["unavailable", null],
    ];
    for (const [runtimeId, text] of cases) {
      const machine = seatMachine({ runtimeId }, answers);
      expect(machine ? machineAnswerText(machine) : null, runtimeId).toBe(text);
    }
    expect(hostIdOf("machine.7f3a:grok-cli")).toBe("machine.7f3a");
    expect(machineAnswerText({ hostId: "x", label: "Quiet", sshHost: "ada@quiet", state: "unreachable", detail: "" })).toBe("Quiet is unreachable. Recheck capabilities once it is back.");
  });

  it("holds back a recommendation that would move a seat of a machine still asked, and only that", () => {
    const seat = (runtimeId: string, modelId = "m") => ({ runtimeId, modelId });
    // The recommendation, made without Lab box, puts its seat on this computer.
    expect(rosterWaitsOn([seat("lab:claude-code"), seat("local:codex")], [seat("local:claude-code"), seat("local:codex")], answers).map((answer) => answer.label)).toEqual(["Lab box"]);
    // A seat there that it leaves as it is, or one on an unreachable machine, holds nothing back.
    expect(rosterWaitsOn([seat("lab:claude-code"), seat("local:codex")], [seat("lab:claude-code"), seat("local:claude-code")], answers)).toEqual([]);
    expect(rosterWaitsOn([seat("attic:codex")], [seat("local:codex")], answers)).toEqual([]);
    // Two seats on the machine name it once; a seat past the pack's length is left alone.
    expect(rosterWaitsOn([seat("lab:claude-code"), seat("lab:codex"), seat("lab:hermes")], [seat("local:codex"), seat("local:codex")], answers)).toHaveLength(1);
  });
});

describe("this computer before its answer", () => {
  it("says checking for this computer's seats until it answers, and then nothing", () => {
    const before = machineAnswers([], { asking: [{ id: "lab", label: "Lab box", sshHost: "ada@lab" }], thisComputerAsking: true });
    expect(before.map((answer) => machineAnswerText(answer))).toEqual(["This computer · checking…", "Lab box · checking…"]);
    expect(machineAnswerText(seatMachine({ runtimeId: "local:codex" }, before)!)).toBe("This computer · checking…");
    const after = machineAnswers(survey([claude]), { asking: [], thisComputerAsking: false });
    expect(seatMachine({ runtimeId: "local:codex" }, after)).toBeNull();
  });
});

describe("adopting a progress event", () => {
  const snapshot = (id: string) => ({ snapshotId: id, agentId: "a", summary: { outcome: id, keyFindings: [id], openQuestions: [] }, receipts: [{ receiptId: `${id}.r`, label: "log", kind: "file", locator: `/tmp/${id}` }] });
  const team = (id: string, snapshots: unknown[], updatedAt = "2026-12-16T12:00:00.000Z") => ({ teamId: id, name: id, updatedAt, agents: [{ agentId: "a" }], snapshots });
  const held = { teams: [team("t1", [snapshot("s2"), snapshot("s1")]), team("t2", [snapshot("x1")])], activeTeamId: "t1" };
  const copy = <T,>(value: T): T => JSON.parse(JSON.stringify(value)) as T;

  it("keeps every held object the new state equals, and the held state itself when nothing changed", () => {
    expect(shareUnchanged(held, copy(held))).toBe(held);

    // A new snapshot at the front of one team: the other team, and the snapshots that were there, stay.
    const next = copy(held);
    next.teams[0] = team("t1", [snapshot("s3"), snapshot("s2"), snapshot("s1")], "2026-12-16T12:00:01.000Z");
    const shared = shareUnchanged(held, next);
    expect(shared).not.toBe(held);
    expect(shared).toEqual(next);
    expect(shared.teams[1]).toBe(held.teams[1]);
    expect(shared.teams[0].agents).toBe(held.teams[0].agents);
    expect(shared.teams[0].snapshots[1]).toBe(held.teams[0].snapshots[0]);
    expect(shared.teams[0].snapshots[2]).toBe(held.teams[0].snapshots[1]);

    // A list that lost its last entry at the cap, and a changed field deep inside.
    const capped = copy(held);
    capped.teams[0].snapshots = [snapshot("s3"), snapshot("s2")];
    (capped.teams[1].snapshots[0] as { summary: { outcome: string } }).summary.outcome = "changed";
    const sharedCapped = shareUnchanged(held, capped);
    expect(sharedCapped).toEqual(capped);
    expect(sharedCapped.teams[0].snapshots[1]).toBe(held.teams[0].snapshots[0]);
    expect(sharedCapped.teams[1].snapshots[0]).not.toBe(held.teams[1].snapshots[0]);
    expect((sharedCapped.teams[1].snapshots[0] as { receipts: unknown }).receipts).toBe((held.teams[1].snapshots[0] as { receipts: unknown }).receipts);
  });

  it("keeps the drawn parts of the board, the active team and the small members, and takes the other teams as they come", () => {
    const document = { ...normalizeTeamsState(null), ...copy(held), outcomeLedger: { schemaVersion: 1, entries: [] } } as unknown as TeamsDocument;
    const next = copy(document);
    next.teams[1] = { ...next.teams[1], name: "Renamed" };
    const shared = shareDrawnParts(document, next);
    expect(shared).toEqual(next);
    expect(shared.teams[0]).toBe(document.teams[0]);
    expect(shared.teams[1]).toBe(next.teams[1]);
    expect(shared.outcomeLedger).toBe(document.outcomeLedger);
  });
});

describe("acknowledging this computer on its own", () => {
  it("reads out the runtimes installed here, else every runtime surveyed here, else the coding CLIs", () => {
    const installedOnly = buildCapabilities(survey([claude, { runtime: "codex", label: "Codex", state: "not-installed" }], [{ id: "lab", label: "Lab box", sshHost: "ada@lab", connections: [grok] }]), [], {
      configured: true,
      provider: "OpenAI",
      assistantAvailable: true,
    });
    expect(thisComputerTargets(installedOnly)).toEqual([{ runtimeKind: "claude-code", runtimeLabel: "Claude Code", hostLabel: "This computer", sshHost: null }]);
    const noneInstalled = capabilitiesOf([{ runtime: "codex", label: "Codex", state: "not-installed" }]);
    expect(thisComputerTargets(noneInstalled).map((target) => target.runtimeKind)).toEqual(["codex"]);
    expect(thisComputerTargets([]).map((target) => target.runtimeKind)).toEqual(["pellion:claude-code", "pellion:codex", "pellion:grok-cli", "pellion:hermes"]);
    expect(dispatchReadings(thisComputerTargets([]), []).map((reading) => reading.hostKey)).toEqual(["local"]);
  });
});
