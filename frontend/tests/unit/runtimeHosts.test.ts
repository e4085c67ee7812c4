import { afterEach, describe, expect, it, vi } from "vitest";
import { stubWindow } from "./fakeWindow";
import {
  buildRuntimeHostList,
  discoverRuntimeHosts,
  readExtraRuntimeHosts,
  scanRuntimeHost,
  surveyRuntimeHostsProgressively,
  validateRuntimeHostAddress,
  writeExtraRuntimeHosts,
  type RuntimeHostProgress,
  type RuntimeHostSurvey,
} from "../../src/runtimes/runtimeHosts";
import { primaryRuntimeSummary, registryEntries, unreachableAdvice, unreachableMachineText, unreachableMachines } from "../../src/runtimes/runtimeRules";

afterEach(() => vi.unstubAllGlobals());

const machine = (id: string, name: string, sshHost?: string) => ({ id, name, status: "configured", ...(sshHost === undefined ? {} : { sshHost }) });

function survey(id: string, label: string, connections: RuntimeHostSurvey["connections"], overrides: Partial<RuntimeHostSurvey> = {}): RuntimeHostSurvey {
  return { id, label, sshHost: "", local: false, reachable: true, connections, ...overrides };
}

describe("runtime host addresses", () => {
  it.each([
    ["ssh ada@studio", null],
    ["  SSH   ada@studio  ", null],
    ["studio-alias", null],
    ["", "Enter a computer, for example user@hostname."],
    ["ssh   ", "Enter a computer, for example user@hostname."],
    ["-oProxyCommand=evil", "A computer address cannot begin with an SSH option."],
    ["ssh -p 22 box", "A computer address cannot begin with an SSH option."],
    ["ada@studio -p 2222", "Use one host or user@host value. Keep ports and options in your SSH config."],
  ])("%j → %s", (text, message) => {
    expect(validateRuntimeHostAddress(text)).toBe(message);
  });
});

describe("the runtime host list", () => {
  it("keeps one entry per trimmed host: machines, then extra hosts, then session hosts", () => {
    const hosts = buildRuntimeHostList(
      [machine("m1", "Studio", " ada@studio "), machine("m2", "Studio again", "ada@studio"), machine("m3", "Local"), machine("m4", "Attic", "attic")],
      [
        { id: "x1", label: "", sshHost: "gpu-box" },
        { id: "x2", label: "Dup", sshHost: "attic" },
      ],
      [{ sourceHost: "ada@studio" }, { sourceHost: "ci-runner" }, {}],
    );
    expect(hosts).toEqual([
      { id: "m1", label: "Studio", sshHost: "ada@studio" },
      { id: "m4", label: "Attic", sshHost: "attic" },
      { id: "x1", label: "gpu-box", sshHost: "gpu-box" },
      { id: "thread:ci-runner", label: "ci-runner", sshHost: "ci-runner" },
    ]);
  });

  it("reads stored extra hosts leniently and survives a refused write", () => {
    const page = stubWindow();
    expect(readExtraRuntimeHosts()).toEqual([]);
    page.localStorage.setItem("orvel_pellion_extra_runtime_hosts", "{not json");
    expect(readExtraRuntimeHosts()).toEqual([]);
    page.localStorage.setItem("orvel_pellion_extra_runtime_hosts", JSON.stringify([{ id: "x1", label: "GPU", sshHost: "gpu" }, { id: "x2", sshHost: "  " }, "text", null]));
    expect(readExtraRuntimeHosts()).toEqual([{ id: "x1", label: "GPU", sshHost: "gpu" }]);
    page.localStorage.setItem = () => {
      throw new Error("QuotaExceededError");
    };
    expect(() => writeExtraRuntimeHosts([{ id: "x3", label: "Other", sshHost: "other" }])).not.toThrow();
  });

  it("discovery surveys the machines, stored hosts and session hosts, and goes on when sessions fail", async () => {
    const page = stubWindow();
    page.localStorage.setItem("orvel_pellion_extra_runtime_hosts", JSON.stringify([{ id: "x1", label: "GPU", sshHost: "gpu" }]));
    const asked: unknown[] = [];
    const answer = [survey("local", "This computer", [], { local: true })];
    const commands = {
      listSessions: vi.fn(async () => {
        throw new Error("runtime unavailable");
      }),
      runtimeHosts: vi.fn(async (machines: unknown, force?: boolean) => {
        asked.push([machines, force]);
        return answer;
      }),
    };
    expect(await discoverRuntimeHosts([machine("m1", "Studio", "ada@studio")], false, commands as never)).toBe(answer);
    await discoverRuntimeHosts([], true, commands as never);
    expect(asked).toEqual([
      [
        [
          { id: "m1", label: "Studio", sshHost: "ada@studio" },
          { id: "x1", label: "GPU", sshHost: "gpu" },
        ],
        false,
      ],
      [[{ id: "x1", label: "GPU", sshHost: "gpu" }], true],
    ]);
  });

  // The core as the page sees it: this computer's survey, and one call for the machines whose entries
  // the test tells one at a time, as the core's events do, before that call answers.
  function machinesCore(local: RuntimeHostSurvey) {
    const heard = new Map<string, (host: RuntimeHostSurvey) => void>();
    const stopped: string[] = [];
    let answer: (value: RuntimeHostSurvey[]) => void = () => undefined;
    let refuse: (error: Error) => void = () => undefined;
    const commands = {
      listSessions: vi.fn(async () => []),
      runtimeHosts: vi.fn((machines: { id: string; label: string }[], _force?: boolean, _surveyId?: string) => {
        if (!machines.length) return Promise.resolve([local]);
        return new Promise<RuntimeHostSurvey[]>((done, failed) => ((answer = done), (refuse = failed)));
      }),
      hostAnswers: vi.fn(async (surveyId: string, told: (host: RuntimeHostSurvey) => void) => {
        heard.set(surveyId, told);
        return () => void stopped.push(surveyId);
      }),
    };
    const surveyId = () => commands.runtimeHosts.mock.calls.find(([machines]) => machines.length)?.[2] ?? "";
    return { commands, tell: (host: RuntimeHostSurvey) => heard.get(surveyId())!(host), answer: (value: RuntimeHostSurvey[]) => answer(value), refuse: (error: Error) => refuse(error), stopped, surveyId };
  }

  it("a progressive survey asks every machine in one call and shows each in request order as it is told", async () => {
    stubWindow();
    const local = survey("local", "This computer", [], { local: true });
    const core = machinesCore(local);
    const shown: string[][] = [];
    const finished = surveyRuntimeHostsProgressively(
      [machine("m1", "Studio", "ada@studio"), machine("m2", "Attic", "ada@attic"), machine("m3", "Gone", "ada@gone")],
      (hosts) => shown.push(hosts.map((host) => host.id)),
      false,
      core.commands as never,
    );
    await vi.waitFor(() => expect(core.commands.runtimeHosts).toHaveBeenCalledTimes(2));
    expect(core.commands.runtimeHosts.mock.calls.map(([machines, force, surveyId]) => [machines.map((entry) => entry.id), force, typeof surveyId])).toEqual([
      [[], false, "undefined"],
      [["m1", "m2", "m3"], false, "string"],
    ]);
    await vi.waitFor(() => expect(shown).toEqual([["local"]]));
    // Told out of order, and an entry of another survey or this computer's: each goes where it belongs.
    core.tell(survey("m2", "Attic", [], { reachable: false, detail: "timed out" }));
    core.tell(survey("m9", "Elsewhere", []));
    core.tell(survey("local", "This computer", [{ runtime: "codex", label: "Codex", state: "ready", installed: true }], { local: true }));
    core.tell(survey("m1", "Studio", []));
    expect(shown).toEqual([["local"], ["local", "m2"], ["local", "m1", "m2"]]);
    // The answer holds them all but one, which the core did not return.
    core.answer([local, survey("m1", "Studio", []), survey("m2", "Attic", [], { reachable: false })]);
    expect((await finished).map((host) => host.id)).toEqual(["local", "m1", "m2"]);
    // The entry told first stands; the answer's copy does not replace it.
    expect(shown.at(-1)).toEqual(["local", "m1", "m2"]);
    expect(core.stopped).toEqual([core.surveyId()]);

    core.commands.runtimeHosts.mockImplementation(() => Promise.reject(new Error("pellion runtime is not running")));
    await expect(surveyRuntimeHostsProgressively([], () => undefined, false, core.commands as never)).rejects.toThrow("pellion runtime is not running");
  });

  it("a progressive survey says which machines are still asked and which failed, with the failure", async () => {
    stubWindow();
    const local = survey("local", "This computer", [], { local: true });
    const seen: { asking: string[]; failed: string[] }[] = [];
    const watch = (_hosts: RuntimeHostSurvey[], progress: RuntimeHostProgress) =>
      seen.push({ asking: progress.asking.map((host) => host.id), failed: progress.failed.map((entry) => `${entry.host.id}: ${entry.error}`) });
    const machines = [machine("m1", "Studio", "ada@studio"), machine("m2", "Attic", "ada@attic"), machine("m3", "Gone", "ada@gone")];

    // Missing from the answer.
    const answered = machinesCore(local);
    const first = surveyRuntimeHostsProgressively(machines, watch, false, answered.commands as never);
    await vi.waitFor(() => expect(answered.commands.runtimeHosts).toHaveBeenCalledTimes(2));
    await vi.waitFor(() => expect(seen.at(-1)).toEqual({ asking: ["m1", "m2", "m3"], failed: [] }));
    answered.tell(survey("m1", "Studio", [], { reachable: false, detail: "timed out" }));
    expect(seen.at(-1)).toEqual({ asking: ["m2", "m3"], failed: [] });
    answered.answer([local, survey("m1", "Studio", [], { reachable: false, detail: "timed out" }), survey("m3", "Gone", [])]);
    await first;
    expect(seen.at(-1)).toEqual({ asking: [], failed: ["m2: ORVEL Core did not return a runtime survey for Attic."] });

    // A call that fails fails every machine not told yet, with its reason.
    const refused = machinesCore(local);
    const second = surveyRuntimeHostsProgressively(machines, watch, false, refused.commands as never);
    await vi.waitFor(() => expect(refused.commands.runtimeHosts).toHaveBeenCalledTimes(2));
    refused.tell(survey("m2", "Attic", []));
    refused.refuse(new Error("ssh worker failed"));
    expect((await second).map((host) => host.id)).toEqual(["local", "m2"]);
    expect(seen.at(-1)).toEqual({ asking: [], failed: ["m1: ssh worker failed", "m3: ssh worker failed"] });
  });

  it("a progressive survey names every host it asks before any answers, this computer among them", async () => {
    stubWindow();
    const local = survey("local", "This computer", [], { local: true });
    let answerLocal: (value: RuntimeHostSurvey[]) => void = () => undefined;
    const commands = {
      listSessions: vi.fn(async () => []),
      runtimeHosts: vi.fn((machines: { id: string }[]) =>
        machines.length ? Promise.resolve([local, survey(machines[0].id, "Studio", [])]) : new Promise<RuntimeHostSurvey[]>((done) => (answerLocal = done)),
      ),
    };
    const asked: { asking: string[]; thisComputerAsking?: boolean }[] = [];
    const seen: (boolean | undefined)[] = [];
    const finished = surveyRuntimeHostsProgressively(
      [machine("m1", "Studio", "ada@studio")],
      (_hosts, progress) => seen.push(progress.thisComputerAsking),
      false,
      commands as never,
      (progress) => asked.push({ asking: progress.asking.map((host) => host.id), thisComputerAsking: progress.thisComputerAsking }),
    );
    await vi.waitFor(() => expect(commands.runtimeHosts).toHaveBeenCalledTimes(2));
    expect(asked).toEqual([{ asking: ["m1"], thisComputerAsking: true }]);
    answerLocal([local]);
    await finished;
    expect(seen.every((asking) => asking === false)).toBe(true);
  });

  it.each([
    ["before this computer answers", false],
    ["after this computer answered", true],
  ])("a progressive survey asks the saved machines without waiting for the sessions, whose hosts join %s", async (_when, localFirst) => {
    stubWindow();
    const local = survey("local", "This computer", [], { local: true });
    let listSessions: (sessions: { sourceHost?: string }[]) => void = () => undefined;
    let answerLocal: (value: RuntimeHostSurvey[]) => void = () => undefined;
    const commands = {
      listSessions: vi.fn(() => new Promise<{ sourceHost?: string }[]>((done) => (listSessions = done))),
      runtimeHosts: vi.fn((machines: { id: string; label: string }[]) =>
        machines.length ? Promise.resolve([local, survey(machines[0].id, machines[0].label, [], { reachable: false })]) : new Promise<RuntimeHostSurvey[]>((done) => (answerLocal = done)),
      ),
    };
    const asked: string[][] = [];
    const shown: { hosts: string[]; asking: string[] }[] = [];
    const finished = surveyRuntimeHostsProgressively(
      [machine("m1", "Studio", "ada@studio")],
      (hosts, progress) => shown.push({ hosts: hosts.map((host) => host.id), asking: progress.asking.map((host) => host.id) }),
      false,
      commands as never,
      (progress) => asked.push(progress.asking.map((host) => host.id)),
    );
    // This computer and the saved machine are asked while the sessions are still being listed.
    await vi.waitFor(() => expect(commands.runtimeHosts).toHaveBeenCalledTimes(2));
    expect(commands.runtimeHosts.mock.calls.map(([machines]) => machines.map((entry) => entry.id))).toEqual([[], ["m1"]]);
    if (localFirst) {
      answerLocal([local]);
      await vi.waitFor(() => expect(shown.at(-1)?.hosts).toEqual(["local", "m1"]));
    }
    listSessions([{ sourceHost: "ada@studio" }, { sourceHost: "ci-runner" }]);
    await vi.waitFor(() => expect(commands.runtimeHosts).toHaveBeenCalledTimes(3));
    expect(commands.runtimeHosts.mock.calls[2][0]).toEqual([{ id: "thread:ci-runner", label: "ci-runner", sshHost: "ci-runner" }]);
    if (!localFirst) answerLocal([local]);
    expect((await finished).map((host) => host.id)).toEqual(["local", "m1", "thread:ci-runner"]);
    // Each host reads as asked until its answer is shown.
    expect(asked).toEqual(localFirst ? [["m1"]] : [["m1"], ["m1", "thread:ci-runner"]]);
    if (localFirst) expect(shown).toContainEqual({ hosts: ["local", "m1"], asking: ["thread:ci-runner"] });
    expect(shown.at(-1)).toEqual({ hosts: ["local", "m1", "thread:ci-runner"], asking: [] });
  });

  it("a single scan asks for only that host, or for none when it is local, and fails when its survey is missing", async () => {
    const asked: unknown[] = [];
    const commands = {
      runtimeHosts: vi.fn(async (machines: { id: string }[]) => {
        asked.push(machines);
        return [survey("local", "This computer", [], { local: true }), survey("m1", "Studio", [], { sshHost: "ada@studio" })];
      }),
    };
    expect((await scanRuntimeHost({ id: "m1", label: "Studio", sshHost: " ada@studio " }, commands as never)).id).toBe("m1");
    expect((await scanRuntimeHost({ id: "local", label: "This computer", sshHost: "ada@here", local: true }, commands as never)).id).toBe("local");
    await expect(scanRuntimeHost({ id: "m9", label: "Attic", sshHost: "" }, commands as never)).rejects.toThrow("ORVEL Core did not return a runtime survey for Attic.");
    expect(asked).toEqual([[{ id: "m1", label: "Studio", sshHost: "ada@studio" }], [], []]);
  });
});

describe("the primary runtime summary", () => {
  const codexSignIn = { runtime: "codex", label: "Codex", detail: "Run codex login.", state: "sign-in-required", installed: true, terminalCommand: "codex login" };
  const claudeReady = { runtime: "claude-code", label: "Claude Code", state: "ready", installed: true };
  const grokMissing = { runtime: "grok-cli", label: "Grok CLI", state: "not-installed", installed: false };

  it.each([
    {
      name: "a ready connection anywhere wins over an earlier installed one",
      hosts: [survey("local", "This computer", [codexSignIn]), survey("m1", "Studio", [grokMissing, claudeReady])],
      expected: {
        runtime: "claude-code",
        heading: "No primary runtime attached",
        detail: "Claude Code is ready on Studio. ORVEL Core can select it when permissioned work starts.",
        architecture: "Available: Claude Code · Studio",
        status: "Ready · not attached",
      },
    },
    {
      name: "an installed connection that is not ready",
      hosts: [survey("local", "This computer", [grokMissing, codexSignIn])],
      expected: {
        runtime: "codex",
        heading: "No primary runtime attached",
        detail: "Codex is installed on This computer, but it is not ready yet. Run codex login.",
        architecture: "Discovered: Codex · This computer",
        status: "Needs sign-in · not attached",
      },
    },
    {
      name: "hosts surveyed without any runtime",
      hosts: [survey("local", "This computer", [grokMissing])],
      expected: { runtime: null, heading: "No runtime available", detail: "ORVEL Core surveyed the known machines, but no coding runtime is installed.", architecture: "None discovered", status: "Not attached" },
    },
    {
      // Only what was reached is said to have no runtime; the rest are counted as not reached.
      name: "machines that could not be reached, beside this computer without any runtime",
      hosts: [
        survey("local", "This computer", [grokMissing], { local: true }),
        survey("m1", "Silent box 1", [], { sshHost: "user@127.0.0.2", reachable: false, detail: "ssh to user@127.0.0.2 did not finish in time." }),
        survey("m2", "Silent box 2", [], { sshHost: "user@127.0.0.3", reachable: false, detail: "ssh to user@127.0.0.3 did not finish in time." }),
      ],
      expected: {
        runtime: null,
        heading: "No runtime available",
        detail: "No coding runtime is installed on the machines ORVEL Core reached. 2 known machines could not be reached.",
        architecture: "None discovered",
        status: "Not attached",
      },
    },
    {
      name: "one machine whose check failed outright",
      hosts: [survey("local", "This computer", [grokMissing], { local: true })],
      failed: 1,
      expected: {
        runtime: null,
        heading: "No runtime available",
        detail: "No coding runtime is installed on the machines ORVEL Core reached. One known machine could not be reached.",
        architecture: "None discovered",
        status: "Not attached",
      },
    },
    {
      name: "nothing surveyed yet",
      hosts: [],
      expected: { runtime: null, heading: "Runtime survey pending", detail: "Scan a known machine to check the compute available to ORVEL Core.", architecture: "None discovered", status: "Not attached" },
    },
    {
      // No summary speaks for machines not heard from yet.
      name: "this computer without any runtime while machines are still asked",
      hosts: [survey("local", "This computer", [grokMissing])],
      asking: 20,
      expected: { runtime: null, heading: "Runtime survey pending", detail: "ORVEL Core is still checking 20 known machines.", architecture: "None discovered yet", status: "Not attached" },
    },
    {
      name: "a machine still asked does not hide a ready runtime",
      hosts: [survey("local", "This computer", [claudeReady])],
      asking: 1,
      expected: {
        runtime: "claude-code",
        heading: "No primary runtime attached",
        detail: "Claude Code is ready on This computer. ORVEL Core can select it when permissioned work starts.",
        architecture: "Available: Claude Code · This computer",
        status: "Ready · not attached",
      },
    },
  ] as { name: string; hosts: ReturnType<typeof survey>[]; asking?: number; failed?: number; expected: object }[])("$name", ({ hosts, asking, failed, expected }) => {
    expect(primaryRuntimeSummary(hosts, asking, failed)).toEqual({ title: "ORVEL Core compute", ...expected });
  });

  it("lists each machine not reached with the reason the core gave", () => {
    const hosts = [
      survey("local", "This computer", [grokMissing], { local: true }),
      survey("m1", "Silent box 1", [], { sshHost: "user@127.0.0.2", reachable: false, detail: " ssh to user@127.0.0.2 did not finish in time. " }),
      survey("m2", "Studio", [claudeReady], { sshHost: "ada@studio" }),
      survey("m3", "Attic", [], { reachable: false, detail: "Connection refused" }),
      survey("m4", "Shed", [], { sshHost: "shed", reachable: false }),
    ];
    expect(unreachableMachines(hosts).map(({ host, reason }) => unreachableMachineText(host, reason))).toEqual([
      "Silent box 1 · user@127.0.0.2 is unreachable. ssh to user@127.0.0.2 did not finish in time.",
      "Attic is unreachable. Connection refused.",
      "Shed · shed is unreachable.",
    ]);
  });

  it("keys the registry by host and runtime", () => {
    const keys = registryEntries([survey("local", "This computer", [codexSignIn, claudeReady]), survey("m1", "Studio", [codexSignIn])]).map((entry) => entry.key);
    expect(keys).toEqual(["local:codex", "local:claude-code", "m1:codex"]);
  });

  it("tells how to check an unreachable host by hand", () => {
    expect(unreachableAdvice({ detail: "Connection timed out.", sshHost: "ada@studio" })).toEqual({ detail: "Connection timed out.", command: "ssh ada@studio" });
    expect(unreachableAdvice({ sshHost: "" }).command).toBe("Reopen ORVEL OS and scan again.");
  });
});
