import { describe, expect, it } from "vitest";
import type { ChatMessage } from "../../src/pellion/planning/chatMessage";
import { providerNeededText } from "../../src/pellion/planning/conversationBrain";
import type { TeamAgentSnapshot } from "../../src/shell/commands/teamsCommands";
import { askPellion, teamsCutOffLengthText, type OrchestrationBrain } from "../../src/teams/orchestration/askPellion";
import { roomNotices, roomPositions, stanceOf } from "../../src/teams/orchestration/judgment";
import { promotionProposals } from "../../src/teams/orchestration/promotion";
import {
  heavyOnExhaustedText,
  onePerSeatText,
  parseProposalAnswer,
  proposalPrompt,
  unverifiableText,
  verifyProposal,
} from "../../src/teams/orchestration/proposal";
import { seatCapacity, type SeatCapacity } from "../../src/teams/orchestration/seatCapacity";
import { noSynthesisReason, reassignedText, settleSynthesis, synthesisStep, taskProgress } from "../../src/teams/orchestration/taskProgress";
import type { CapacityReading, DelegationOutcomeEntry, DelegationState, TeamAgent, TeamDelegation, TeamRecord } from "../../src/teams/teamsModel";

function seat(agentId: string, overrides: Partial<TeamAgent> = {}): TeamAgent {
  return {
    agentId,
    name: agentId.replace("agent.", ""),
    role: { roleId: "builder", title: "Builder", mission: "Implement the assigned change inside the approved boundary.", allowedActions: ["edit approved source"], requiredProof: ["change receipt"] },
    runtimeId: "local:codex",
    runtimeLabel: "Codex · This computer",
    modelId: "gpt-5.6-sol",
    modelLabel: "GPT-5.6 Sol",
    ...overrides,
  };
}

const forge = seat("agent.forge");
const proof = seat("agent.proof", { runtimeId: "local:claude-code", runtimeLabel: "Claude Code · This computer", modelId: "claude-opus-5", modelLabel: "Opus 5" });

function capacity(agentId: string, state: SeatCapacity["state"], extra: Partial<SeatCapacity> = {}): SeatCapacity {
  return { agentId, runtimeId: "local:codex", state, remainingPercent: state === "HEADROOM" ? 40 : state === "EXHAUSTED" ? 0 : null, measuredAt: null, resetsAt: null, ...extra };
}

const assignment = (agentId: string, workload?: unknown) => ({ agentId, task: ` Do the ${agentId} part `, rationale: " Fits its role. ", ...(workload === undefined ? {} : { workload }) });

describe("proposal answer", () => {
  it("reads the first fenced block, with or without the json word, else the whole answer", () => {
    const body = { assignments: [assignment("agent.forge")] };
    const cases: [string, unknown][] = [
      ["Here it is:\n```json\n" + JSON.stringify(body) + "\n```\nAnything else?", body],
      ["```\n" + JSON.stringify(body) + "\n```", body],
      ["```JSON " + JSON.stringify(body) + "```", body],
      ["  " + JSON.stringify(body) + "  ", body],
      ["```json\n{\"assignments\": []}\n```\n```json\n{\"other\": 1}\n```", { assignments: [] }],
      ["I could not decide.", undefined],
    ];
    for (const [answer, parsed] of cases) expect(parseProposalAnswer(answer), answer).toEqual(parsed);
  });

  it("names the seats, their contracts and the measured capacity in the prompt", () => {
    const prompt = proposalPrompt("  Ship the importer  ", [forge], [capacity("agent.forge", "UNKNOWN")]).split("\n");
    expect(prompt[0]).toBe("You are Pellion, the ORVEL OS team orchestrator. Propose bounded work; do not claim it has run.");
    expect(prompt[5]).toBe("Objective: Ship the importer");
    expect(JSON.parse(prompt[6].replace("Measured capacity: ", ""))).toEqual([capacity("agent.forge", "UNKNOWN")]);
    expect(JSON.parse(prompt[7].replace("Seats: ", ""))).toEqual([
      {
        agentId: "agent.forge",
        roleTitle: "Builder",
        mission: forge.role.mission,
        allowedActions: forge.role.allowedActions,
        requiredProof: forge.role.requiredProof,
        runtime: "Codex · This computer",
        runtimeId: "local:codex",
        model: "GPT-5.6 Sol",
        modelId: "gpt-5.6-sol",
      },
    ]);
  });
});

describe("proposal verification", () => {
  const seats = [forge, proof];
  const unknown = [capacity("agent.forge", "UNKNOWN"), capacity("agent.proof", "UNKNOWN")];
  const split = [capacity("agent.forge", "EXHAUSTED", { resetsAt: 1_900_000_000 }), capacity("agent.proof", "HEADROOM", { remainingPercent: 62 })];

  it("keeps one trimmed task per seat and adds the capacity explanation to the rationale", () => {
    const verdict = verifyProposal({ assignments: [assignment("agent.forge", "heavy"), assignment("agent.proof", "medium")] }, seats, unknown);
    expect(verdict).toEqual({
      ok: true,
      assignments: [
        {
          agentId: "agent.forge",
          task: "Do the agent.forge part",
          rationale: "Fits its role. We made this choice without capacity information for this runtime.",
          workload: "heavy",
          capacityExplanation: "We made this choice without capacity information for this runtime.",
          resetAt: null,
          heldUntilReset: false,
        },
        expect.objectContaining({ agentId: "agent.proof", workload: "standard" }),
      ],
    });
  });

  it("fails without an assignments list, and when any seat lacks exactly one verifiable task", () => {
    const cases: [unknown, string][] = [
      [undefined, unverifiableText],
      [[assignment("agent.forge")], unverifiableText],
      [{ assignments: "none" }, unverifiableText],
      [{ assignments: [assignment("agent.forge")] }, onePerSeatText],
      [{ assignments: [assignment("agent.forge"), assignment("agent.forge")] }, onePerSeatText],
      [{ assignments: [assignment("agent.forge"), assignment("agent.stranger")] }, onePerSeatText],
      [{ assignments: [assignment("agent.forge"), { ...assignment("agent.proof"), task: "   " }] }, onePerSeatText],
      [{ assignments: [assignment("agent.forge"), { ...assignment("agent.proof"), rationale: "" }] }, onePerSeatText],
      [{ assignments: [assignment("agent.forge"), { ...assignment("agent.proof"), task: "x".repeat(4001) }] }, onePerSeatText],
    ];
    for (const [parsed, error] of cases) expect(verifyProposal(parsed, seats, unknown), JSON.stringify(parsed)?.slice(0, 120)).toEqual({ ok: false, error });
  });

  it("is strict about workloads only when one seat is exhausted and another has headroom", () => {
    const withoutWorkload = { assignments: [assignment("agent.forge", "light"), assignment("agent.proof")] };
    expect(verifyProposal(withoutWorkload, seats, split)).toEqual({ ok: false, error: onePerSeatText });
    expect(verifyProposal({ assignments: [assignment("agent.forge", "light"), assignment("agent.proof", "Heavy")] }, seats, split)).toEqual({ ok: false, error: onePerSeatText });
    expect(verifyProposal(withoutWorkload, seats, unknown).ok).toBe(true);
    const exhaustedBoth = [capacity("agent.forge", "EXHAUSTED"), capacity("agent.proof", "EXHAUSTED")];
    expect(verifyProposal(withoutWorkload, seats, exhaustedBoth).ok).toBe(true);

    const verdict = verifyProposal({ assignments: [assignment("agent.forge", "light"), assignment("agent.proof", "heavy")] }, seats, split);
    expect(verdict.ok && verdict.assignments).toEqual([
      expect.objectContaining({
        workload: "light",
        resetAt: 1_900_000_000,
        capacityExplanation: "We measured no remaining capacity for this runtime; you can hold this work until its reported reset.",
      }),
      expect.objectContaining({ workload: "heavy", resetAt: null, capacityExplanation: "We measured 62% remaining for this runtime and used that headroom in this choice." }),
    ]);
  });

  it("refuses the heaviest work on an exhausted seat while another seat has headroom", () => {
    const heavyOnForge = { assignments: [assignment("agent.forge", "heavy"), assignment("agent.proof", "light")] };
    expect(verifyProposal(heavyOnForge, seats, split)).toEqual({ ok: false, error: heavyOnExhaustedText });
    const noReset = [capacity("agent.forge", "EXHAUSTED"), capacity("agent.proof", "EXHAUSTED")];
    const verdict = verifyProposal(heavyOnForge, seats, noReset);
    expect(verdict.ok && verdict.assignments[0].capacityExplanation).toBe("We measured no remaining capacity for this runtime.");
  });
});

describe("seat capacity", () => {
  const now = Date.parse("2026-12-16T12:00:00Z");
  const local = { runtimeId: "local:codex", runtimeKind: "codex", hostId: "local" };
  const reading = (extra: Partial<CapacityReading>): CapacityReading => ({ runtime: "codex", remainingPercent: 50, windowLabel: "5h window", measuredAt: new Date(now - 60_000).toISOString(), ...extra });

  it("prefers the seat's model, else readings without a model, and takes the lowest current one", () => {
    const cases: [string, CapacityReading[], Partial<SeatCapacity>][] = [
      ["model readings win", [reading({ modelId: "gpt-5.6-sol", remainingPercent: 30 }), reading({ remainingPercent: 5 }), reading({ modelId: "gpt-5.6-sol", remainingPercent: 20 })], { state: "HEADROOM", remainingPercent: 20 }],
      ["modelless fallback", [reading({ modelId: "gpt-5.6-luna", remainingPercent: 1 }), reading({ remainingPercent: 70 })], { state: "HEADROOM", remainingPercent: 70 }],
      ["other models only", [reading({ modelId: "gpt-5.6-luna" })], { state: "UNKNOWN", remainingPercent: null }],
      ["exhausted at zero", [reading({ remainingPercent: 0, resetsAt: now / 1000 + 3600 })], { state: "EXHAUSTED", resetsAt: now / 1000 + 3600 }],
      ["past reset dropped", [reading({ remainingPercent: -3, resetsAt: now / 1000 - 1 })], { state: "EXHAUSTED", resetsAt: null }],
      ["older than a day", [reading({ measuredAt: new Date(now - 86_400_001).toISOString() })], { state: "UNKNOWN", remainingPercent: null, measuredAt: null }],
      ["exactly a day", [reading({ measuredAt: new Date(now - 86_400_000).toISOString() })], { state: "HEADROOM", measuredAt: new Date(now - 86_400_000).toISOString() }],
      ["other kind", [reading({ runtime: "claude-code" })], { state: "UNKNOWN" }],
    ];
    for (const [name, readings, expected] of cases) expect(seatCapacity(forge, local, readings, now), name).toMatchObject(expected);
  });

  it("has no reading for a seat on another host or without a capability", () => {
    const readings = [reading({ remainingPercent: 80 })];
    expect(seatCapacity(forge, { ...local, hostId: "machine-2" }, readings, now).state).toBe("UNKNOWN");
    expect(seatCapacity(forge, undefined, readings, now).state).toBe("UNKNOWN");
  });
});

function snapshot(agentId: string, taskId: string, outcome: string, extra: Partial<TeamAgentSnapshot["summary"]> = {}): TeamAgentSnapshot {
  return {
    snapshotId: `snapshot.${agentId}.${taskId}`,
    teamId: "team.1",
    agentId,
    taskId,
    summary: { status: "done", outcome, keyFindings: [], openQuestions: [], ...extra },
    receipts: [],
    createdAt: "2026-12-16T12:05:00Z",
  };
}

function delegation(agentId: string, taskId: string, state: DelegationState, extra: Partial<TeamDelegation> = {}): TeamDelegation {
  return { taskId, agentId, title: "", state, assignedAt: "2026-12-16T12:00:00Z", startedAt: null, finishedAt: null, blockedReason: null, ...extra };
}

function team(overrides: Partial<TeamRecord> = {}): TeamRecord {
  return {
    teamId: "team.1",
    name: "Crew",
    packId: "focused-maker",
    orchestrator: { identityId: "pellion", runtimeId: "local:claude-code", modelId: "claude-fable-5" },
    agents: [forge, proof, seat("agent.scout", { name: "Scout" })],
    delegations: [],
    snapshots: [],
    execution: { connected: false, detail: "Waiting." },
    createdAt: "2026-12-16T10:00:00Z",
    updatedAt: "2026-12-16T10:00:00Z",
    ...overrides,
  };
}

describe("task progress, synthesis and rooms", () => {
  const start = "2026-12-16T12:00:00Z";

  it("reads each referenced task as returned, waiting or lost", () => {
    const held = team({
      snapshots: [snapshot("agent.forge", "task.a", "Done.")],
      delegations: [
        delegation("agent.forge", "task.a", "done"),
        delegation("agent.proof", "task.b", "running"),
        delegation("agent.scout", "task.later", "assigned", { assignedAt: "2026-12-16T12:30:00Z" }),
      ],
    });
    const cases: [string, string, unknown][] = [
      ["agent.forge", "task.a", { status: "returned" }],
      ["agent.proof", "task.b", { status: "waiting" }],
      ["agent.scout", "task.c", { status: "lost", reason: reassignedText }],
      ["agent.forge", "task.z", { status: "waiting" }],
    ];
    for (const [agentId, taskId, expected] of cases) expect(taskProgress(held, { agentId, taskId }, start), `${agentId} ${taskId}`).toMatchObject(expected as object);
    const blocked = team({ delegations: [delegation("agent.proof", "task.b", "blocked", { blockedReason: "  Codex refused.  " }), delegation("agent.forge", "task.a", "done")] });
    expect(taskProgress(blocked, { agentId: "agent.proof", taskId: "task.b" }, start)).toEqual({ status: "lost", reason: "Codex refused." });
    expect(taskProgress(blocked, { agentId: "agent.forge", taskId: "task.a" }, start)).toEqual({ status: "lost", reason: "This seat returned no typed snapshot." });
  });

  it("waits for every task, then settles without a snapshot or asks with the returned ones", () => {
    const batch = { batchId: "batch.1", tasks: [{ agentId: "agent.forge", taskId: "task.a" }, { agentId: "agent.proof", taskId: "task.b" }], requestedAt: start, summary: null, unavailableReason: null, settledAt: null };
    expect(synthesisStep(team({ delegations: [delegation("agent.forge", "task.a", "done"), delegation("agent.proof", "task.b", "running")], snapshots: [snapshot("agent.forge", "task.a", "Done.")] }), batch)).toEqual({ kind: "wait" });
    expect(synthesisStep(team({ delegations: [delegation("agent.forge", "task.a", "blocked"), delegation("agent.proof", "task.b", "blocked")] }), batch)).toEqual({ kind: "unavailable", reason: noSynthesisReason });
    const returned = snapshot("agent.forge", "task.a", "Done.");
    expect(synthesisStep(team({ delegations: [delegation("agent.forge", "task.a", "done"), delegation("agent.proof", "task.b", "blocked")], snapshots: [returned] }), batch)).toEqual({ kind: "ask", snapshots: [returned] });

    const settled = settleSynthesis(team({ synthesis: batch }), "batch.1", { summary: "é".repeat(5000) }, new Date("2026-12-16T13:00:00Z"));
    expect(new TextEncoder().encode(settled.synthesis!.summary!).length).toBe(8000);
    expect(settled).toMatchObject({ synthesis: { unavailableReason: null, settledAt: "2026-12-16T13:00:00.000Z" }, updatedAt: "2026-12-16T13:00:00.000Z" });
    const replaced = team({ synthesis: { ...batch, batchId: "batch.2" } });
    expect(settleSynthesis(replaced, "batch.1", { reason: "late" }, new Date())).toBe(replaced);
    expect(settleSynthesis(team({ synthesis: batch }), "batch.1", { reason: "a😀b".repeat(1000) }, new Date()).synthesis!.unavailableReason).toBe(`${"a😀b".repeat(333)}a`);
  });

  it("reads a stance only from a line that opens with the position form", () => {
    const cases: [string, Partial<TeamAgentSnapshot["summary"]>, string][] = [
      ["Position: Support", {}, "support"],
      ["My position is support", {}, "unclear"],
      ["  position:oppose — the change drops rows", {}, "oppose"],
      ["Reviewed.\nPOSITION: MIXED", {}, "mixed"],
      ["Reviewed.", { keyFindings: ["Evidence holds.", "Position: oppose"] }, "oppose"],
      ["Reviewed.", { openQuestions: ["Position: support"] }, "support"],
      ["Position: undecided", { keyFindings: ["Position: mixed"] }, "mixed"],
      ["Positions: support", {}, "unclear"],
      ["Reviewed.", { keyFindings: ["  POSITION : Oppose"] }, "oppose"],
      ["Position: supportive", {}, "unclear"],
      ["Position:\tmixed, on balance", {}, "mixed"],
      ["Position: supporté", { keyFindings: ["Position: oppose"] }, "oppose"],
      ["Position: support_only", {}, "unclear"],
    ];
    for (const [outcome, extra, stance] of cases) expect(stanceOf(snapshot("agent.forge", "task.a", outcome, extra)), outcome).toBe(stance);
  });

  it("shows the split, the waiting and the empty room", () => {
    const reviewers = [{ agentId: "agent.forge", taskId: "task.r1" }, { agentId: "agent.proof", taskId: "task.r2" }];
    const room = { roomId: "room.1", artifactSnapshotId: "snapshot.x", reviewers, interjections: [], convenedAt: start };
    const split = team({
      delegations: [delegation("agent.forge", "task.r1", "done"), delegation("agent.proof", "task.r2", "done")],
      snapshots: [snapshot("agent.forge", "task.r1", "Position: support"), snapshot("agent.proof", "task.r2", "Position: oppose")],
    });
    expect(roomPositions(split, room).map((position) => position.stance)).toEqual(["support", "oppose"]);
    expect(roomNotices(roomPositions(split, room)).map((notice) => notice.title)).toEqual(["Disagreement"]);
    const waiting = team({ delegations: [delegation("agent.forge", "task.r1", "running"), delegation("agent.proof", "task.r2", "blocked", { blockedReason: "   " })] });
    const positions = roomPositions(waiting, room);
    expect(positions.map(({ status, stance, unavailableReason }) => ({ status, stance, unavailableReason }))).toEqual([
      { status: "waiting", stance: null, unavailableReason: null },
      { status: "unavailable", stance: null, unavailableReason: "This seat returned no typed snapshot." },
    ]);
    expect(roomNotices(positions).map((notice) => notice.title)).toEqual(["The reviewing seats are still working"]);
    const lost = team({ delegations: [delegation("agent.forge", "task.r1", "blocked"), delegation("agent.proof", "task.r2", "blocked")] });
    expect(roomNotices(roomPositions(lost, room)).map((notice) => notice.title)).toEqual(["No room could be convened"]);
  });
});

describe("promotion proposals", () => {
  let serial = 0;
  function entries(agent: TeamAgent, successes: number, failures: number, unknown = 0): DelegationOutcomeEntry[] {
    const outcomes = [...Array(successes).fill("SUCCEEDED"), ...Array(failures).fill("FAILED"), ...Array(unknown).fill("UNKNOWN")];
    return outcomes.map((outcome) => {
      serial += 1;
      return {
        schemaVersion: 1,
        entryId: `outcome.${serial}`,
        teamId: "team.1",
        agentId: agent.agentId,
        roleId: agent.role.roleId,
        runtimeId: agent.runtimeId,
        runtimeKind: "codex",
        modelId: agent.modelId,
        taskId: `task.${serial}`,
        taskTitle: "Builder task",
        outcome,
        assignedAt: null,
        startedAt: null,
        finishedAt: new Date(Date.UTC(2026, 11, 1, 0, serial)).toISOString(),
        wallTimeMs: null,
        retryCount: 0,
        blockedReason: null,
        snapshotId: outcome === "SUCCEEDED" ? `snapshot.${serial}` : null,
        receiptCount: 0,
      };
    });
  }
  const current = seat("agent.forge", { name: "Forge" });
  const rival = seat("agent.rival", { name: "Rival", runtimeId: "local:claude-code", runtimeLabel: "Claude Code · This computer", modelId: "claude-opus-5", modelLabel: "Opus 5" });
  const own = team({ agents: [current] });
  const other = team({ teamId: "team.2", agents: [rival] });

  it("proposes a candidate at least a fifth better over eight known outcomes each", () => {
    const cases: [string, DelegationOutcomeEntry[], boolean][] = [
      ["4/8 against 6/8", [...entries(current, 4, 4), ...entries(rival, 6, 2)], true],
      ["4/8 against 5/8", [...entries(current, 4, 4), ...entries(rival, 5, 3)], false],
      ["4/8 against 7/7", [...entries(current, 4, 4), ...entries(rival, 7, 0)], false],
      ["3/7 against 8/8", [...entries(current, 3, 4), ...entries(rival, 8, 0)], false],
      ["5/10 against 7/10 (exactly a fifth)", [...entries(current, 5, 5), ...entries(rival, 7, 3)], true],
    ];
    for (const [name, ledger, expected] of cases) expect(promotionProposals(own, [own, other], ledger).length, name).toBe(expected ? 1 : 0);
  });

  it("explains the compared records and leaves unknown outcomes out of the rates", () => {
    const ledger = [...entries(current, 4, 4, 1), ...entries(rival, 6, 2, 2)];
    const [proposal] = promotionProposals(own, [own, other], ledger);
    expect(proposal.proposalId).toBe("agent.forge:agent.rival:builder");
    expect(proposal.explanation).toBe(
      "Rival succeeded on 6 of 8 recorded dispatches on Claude Code · This computer · Opus 5 for builder work; Forge succeeded on 4 of 8 on Codex · This computer · GPT-5.6 Sol. Seat Claude Code · This computer · Opus 5 here instead? 3 unknown outcomes were excluded.",
    );
    expect(proposal.window).toEqual({ start: ledger[0].finishedAt, end: ledger[ledger.length - 1].finishedAt });
    expect(proposal.windowText).toMatch(/^Compared .+ through .+\. Minimum: 8 known outcomes per seat\.$/);
  });

  it("ignores candidates on the same runtime and model or in another role, and picks the best", () => {
    const twin = seat("agent.twin", { name: "Twin" });
    const reviewer = seat("agent.reviewer", { name: "Checker", role: { ...rival.role, roleId: "reviewer", title: "Reviewer" }, runtimeId: "local:claude-code", modelId: "claude-opus-5" });
    const steady = seat("agent.steady", { name: "Steady", runtimeId: "local:grok-cli", runtimeLabel: "Grok CLI", modelId: "grok-4.6", modelLabel: "Grok 4.6" });
    const teams = [own, team({ teamId: "team.3", agents: [twin, reviewer, rival, steady] })];
    const ledger = [...entries(current, 2, 6), ...entries(twin, 8, 0), ...entries(reviewer, 8, 0), ...entries(rival, 7, 1), ...entries(steady, 9, 3)];
    const [proposal] = promotionProposals(own, teams, ledger);
    expect(proposal.candidate.agentId).toBe("agent.rival");
    const tied = [...entries(current, 2, 6), ...entries(rival, 6, 2), ...entries(steady, 9, 3)];
    expect(promotionProposals(own, teams, tied)[0].candidate.agentId).toBe("agent.steady");
  });
});

describe("asking Pellion", () => {
  class ScriptedBrain implements OrchestrationBrain {
    messages: ChatMessage[] = [{ id: "old", role: "assistant", text: "Earlier answer", createdAt: 0, pending: false }];
    private listeners = new Set<(messages: ChatMessage[]) => void>();
    constructor(private readonly reply: (brain: ScriptedBrain) => Promise<void>) {}
    snapshot() {
      return this.messages.map((message) => ({ ...message }));
    }
    subscribe(listener: (messages: ChatMessage[]) => void) {
      this.listeners.add(listener);
      listener(this.snapshot());
      return () => void this.listeners.delete(listener);
    }
    publish(messages: ChatMessage[]) {
      this.messages = messages;
      for (const listener of this.listeners) listener(this.snapshot());
    }
    send() {
      return this.reply(this);
    }
    get listenerCount() {
      return this.listeners.size;
    }
  }
  const answering = (text: string) => async (brain: ScriptedBrain) => {
    brain.publish([...brain.messages, { id: "u", role: "user", text: "prompt", createdAt: 1, pending: false }, { id: "a", role: "assistant", text: "", createdAt: 1, pending: true }]);
    await Promise.resolve();
    brain.publish(brain.messages.map((message) => (message.id === "a" ? { ...message, text, pending: false } : message)));
  };

  it("takes the first new finished reply, trimmed, and fails on an empty or provider-needed one", async () => {
    const cases: [ScriptedBrain, unknown][] = [
      [new ScriptedBrain(answering("  The summary.  ")), { ok: true, text: "The summary." }],
      [new ScriptedBrain(answering("   ")), { ok: false, error: providerNeededText }],
      [new ScriptedBrain(answering(providerNeededText)), { ok: false, error: providerNeededText }],
      [new ScriptedBrain(async () => Promise.reject(new Error("offline"))), { ok: false, error: providerNeededText }],
      [new ScriptedBrain(async () => undefined), { ok: false, error: providerNeededText }],
      // A part stopped at the length limit: Teams has no conversation to continue it in, and says so.
      [
        new ScriptedBrain(async (brain) => {
          brain.publish([...brain.messages, { id: "a", role: "assistant", text: "", createdAt: 1, pending: true }]);
          await Promise.resolve();
          brain.publish(brain.messages.map((message) => (message.id === "a" ? { ...message, text: "Half of it", pending: false, cutOff: true, cutOffWhy: "length" as const } : message)));
        }),
        { ok: false, error: teamsCutOffLengthText },
      ],
    ];
    for (const [brain, expected] of cases) {
      await expect(askPellion(brain, "prompt")).resolves.toEqual(expected);
      expect(brain.listenerCount).toBe(0);
    }
  });
});
