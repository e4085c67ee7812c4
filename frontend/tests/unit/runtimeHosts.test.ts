import { afterEach, describe, expect, it, vi } from "vitest";
import { stubWindow } from "./fakeWindow";
import {
  buildRuntimeHostList,
  discoverRuntimeHosts,
  readExtraRuntimeHosts,
  scanRuntimeHost,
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

  // The core as the page sees it: one call for every host, whose entries the test tells one at a
  // time, as the core's events do, before that call answers.
  function surveyCore(sessions: { sourceHost?: string }[] = []) {
    const heard = new Map<string, (host: RuntimeHostSurvey) => void>();
    const stopped: string[] = [];
    const order: string[] = [];
    let answer: (value: RuntimeHostSurvey[]) => void = () => undefined;
    let refuse: (error: Error) => void = () => undefined;
    const commands = {
      listSessions: vi.fn(async () => (order.push("listSessions"), sessions)),
      runtimeHosts: vi.fn((_machines: { id: string; label: string; sshHost: string }[], _force?: boolean, _surveyId?: string) => {
        order.push("runtimeHosts");
        return new Promise<RuntimeHostSurvey[]>((done, failed) => ((answer = done), (refuse = failed)));
      }),
      hostAnswers: vi.fn(async (surveyId: string, told: (host: RuntimeHostSurvey) => void) => {
        heard.set(surveyId, told);
        return () => void stopped.push(surveyId);
      }),
    };
    const surveyId = () => commands.runtimeHosts.mock.calls[0]?.[2] ?? "";
    return { commands, order, stopped, surveyId, tell: (host: RuntimeHostSurvey) => heard.get(surveyId())!(host), answer: (value: RuntimeHostSurvey[]) => answer(value), refuse: (error: Error) => refuse(error) };
  }

  it("a watched discovery lists the sessions, asks every host in one call and shows each entry as it is told, this computer first", async () => {
    stubWindow();
    const local = survey("local", "This computer", [], { local: true });
    const core = surveyCore([{ sourceHost: "ada@studio" }, { sourceHost: "ci-runner" }]);
    const asked: { asking: string[]; thisComputerAsking?: boolean }[] = [];
    const shown: { hosts: string[]; asking: string[]; thisComputerAsking?: boolean }[] = [];
    const finished = discoverRuntimeHosts(
      [machine("m1", "Studio", "ada@studio"), machine("m2", "Attic", "ada@attic")],
      false,
      core.commands as never,
      {
        onAsking: (progress: RuntimeHostProgress) => asked.push({ asking: progress.asking.map((host) => host.id), thisComputerAsking: progress.thisComputerAsking }),
        onHosts: (hosts: RuntimeHostSurvey[], progress: RuntimeHostProgress) =>
          shown.push({ hosts: hosts.map((host) => host.id), asking: progress.asking.map((host) => host.id), thisComputerAsking: progress.thisComputerAsking }),
      },
    );
    await vi.waitFor(() => expect(core.commands.runtimeHosts).toHaveBeenCalledTimes(1));
    expect(core.order).toEqual(["listSessions", "runtimeHosts"]);
    const [machines, force, surveyId] = core.commands.runtimeHosts.mock.calls[0];
    expect([machines.map((entry) => entry.id), force, typeof surveyId]).toEqual([["m1", "m2", "thread:ci-runner"], false, "string"]);
    // Every host reads as asked, this computer too, before any answer.
    expect(asked).toEqual([{ asking: ["m1", "m2", "thread:ci-runner"], thisComputerAsking: true }]);
    // A machine told before this computer waits for it; then each goes where it belongs, told out of
    // order, and an entry of no host asked, or a second one of this computer, changes nothing.
    core.tell(survey("m2", "Attic", [], { reachable: false, detail: "timed out" }));
    expect(shown).toEqual([]);
    core.tell(local);
    core.tell(survey("m9", "Elsewhere", []));
    core.tell(survey("local", "This computer", [{ runtime: "codex", label: "Codex", state: "ready", installed: true }], { local: true }));
    core.tell(survey("thread:ci-runner", "ci-runner", []));
    expect(shown).toEqual([
      { hosts: ["local", "m2"], asking: ["m1", "thread:ci-runner"], thisComputerAsking: false },
      { hosts: ["local", "m2", "thread:ci-runner"], asking: ["m1"], thisComputerAsking: false },
    ]);
    // The answer holds every entry and is the survey.
    const answer = [local, survey("m1", "Studio", []), survey("m2", "Attic", [], { reachable: false }), survey("thread:ci-runner", "ci-runner", [])];
    core.answer(answer);
    expect(await finished).toBe(answer);
    expect(shown.at(-1)).toEqual({ hosts: ["local", "m1", "m2", "thread:ci-runner"], asking: [], thisComputerAsking: false });
    expect(core.stopped).toEqual([core.surveyId()]);
  });

  it("a watched discovery whose call fails fails whole, whatever was told before it", async () => {
    stubWindow();
    const core = surveyCore();
    const finished = discoverRuntimeHosts([machine("m1", "Studio", "ada@studio"), machine("m2", "Attic", "ada@attic")], false, core.commands as never, {});
    await vi.waitFor(() => expect(core.commands.runtimeHosts).toHaveBeenCalledTimes(1));
    core.tell(survey("local", "This computer", [], { local: true }));
    core.tell(survey("m2", "Attic", []));
    core.refuse(new Error("ssh worker failed"));
    await expect(finished).rejects.toThrow("ssh worker failed");
    expect(core.stopped).toEqual([core.surveyId()]);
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
  ] as { name: string; hosts: ReturnType<typeof survey>[]; asking?: number; expected: object }[])("$name", ({ hosts, asking, expected }) => {
    expect(primaryRuntimeSummary(hosts, asking)).toEqual({ title: "ORVEL Core compute", ...expected });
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
