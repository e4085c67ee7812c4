import { describe, expect, it } from "vitest";
import {
  checkComputerAddress,
  computerChoices,
  displayPath,
  groupSessions,
  headroomShortfalls,
  knownProjects,
  parseExtraHosts,
  projectName,
  readyCount,
  relativeTime,
  showsConnectButton,
  surveyedMachines,
  truncateMiddle,
} from "../../src/coding/codingRules";
import { placeThreadMenu } from "../../src/coding/ThreadMenu";
import type { PellionSession } from "../../src/pellion/transport";

function session(id: string, projectPath: string, updatedAt: number, sourceHost?: string): PellionSession {
  return { id, title: id, projectPath, sourceHost, runtime: "codex", modelId: "m", modelPolicy: "fixed", status: "idle", createdAt: 0, updatedAt };
}

describe("project groups", () => {
  it("group by source host and display path, newest first at both levels", () => {
    const groups = groupSessions([
      session("a", "/src/app", 10),
      session("b", "/src/app/", 30),
      session("c", "/src/app", 20),
      session("r", "/src/app", 25, "ada@box"),
      session("w", "\\\\?\\C:\\work\\tool", 5),
      session("w2", "C:\\work\\tool", 6),
    ]);
    // A trailing separator is part of the path: "/src/app/" is its own group with the same name.
    expect(groups.map((group) => [group.name, group.location, group.sessions.map((entry) => entry.id)])).toEqual([
      ["app", "/src/app/", ["b"]],
      ["app", "ada@box · /src/app", ["r"]],
      ["app", "/src/app", ["c", "a"]],
      ["tool", "C:\\work\\tool", ["w2", "w"]],
    ]);
  });

  it("name a project by its last segment, else the host, else Project", () => {
    const cases: [string, string | undefined, string][] = [
      ["/home/ada/orvel///", undefined, "orvel"],
      ["C:\\work\\tool\\", undefined, "tool"],
      ["/", "ada@box", "ada@box"],
      ["", undefined, "Project"],
    ];
    for (const [path, host, name] of cases) expect(projectName({ projectPath: path, sourceHost: host })).toBe(name);
  });

  it("drop the Windows extended-length prefixes", () => {
    const cases: [string, string][] = [
      ["\\\\?\\UNC\\server\\share\\repo", "\\\\server\\share\\repo"],
      ["\\\\?\\C:\\repo", "C:\\repo"],
      ["/home/ada/repo", "/home/ada/repo"],
    ];
    for (const [raw, shown] of cases) expect(displayPath(raw)).toBe(shown);
  });
});

describe("texts", () => {
  it("cut the middle out of long texts", () => {
    const cases: [string, number, string][] = [
      ["short", 46, "short"],
      ["abcdefghij", 10, "abcdefghij"],
      ["abcdefghijk", 10, "abcde…hijk"],
      ["abcdefghijk", 9, "abcd…hijk"],
      ["abcdef", 2, "a…"],
    ];
    for (const [text, limit, cut] of cases) {
      expect(truncateMiddle(text, limit)).toBe(cut);
      expect(truncateMiddle(text, limit).length).toBeLessThanOrEqual(Math.max(limit, text.length));
    }
  });

  it("say how long ago, rounded", () => {
    const now = 1_000_000_000_000;
    const cases: [number, string][] = [
      [0, "just now"],
      [59_999, "just now"],
      [90_000, "2m ago"],
      [59 * 60_000, "59m ago"],
      [59.6 * 60_000, "60m ago"],
      [90 * 60_000, "2h ago"],
      [23.4 * 3_600_000, "23h ago"],
      [36 * 3_600_000, "2d ago"],
    ];
    for (const [age, text] of cases) expect(relativeTime(now - age, now)).toBe(text);
  });

  it("list headroom shortfalls", () => {
    expect(headroomShortfalls({ ok: false, strained: true, diskAvailableGib: 3, diskRequiredGib: 20, commitAvailableGib: 4, commitRequiredGib: 8 })).toBe(
      "Disk 3 GiB free · 20 GiB preferred · Memory 4 GiB available · 8 GiB preferred",
    );
    expect(headroomShortfalls({ ok: true, strained: true, diskAvailableGib: 30, diskRequiredGib: 20, commitAvailableGib: 4, commitRequiredGib: 8 })).toBe(
      "Memory 4 GiB available · 8 GiB preferred",
    );
  });
});

describe("computers", () => {
  it("survey saved machines, extra hosts and session hosts, each host once", () => {
    const machines = [
      { id: "m1", name: "Studio", status: "online", sshHost: " ada@studio " },
      { id: "m2", name: "Laptop", status: "online" },
      { id: "m3", name: "Studio again", status: "online", sshHost: "ada@studio" },
    ];
    const extras = [
      { id: "extra:ada@lab", label: "", sshHost: "ada@lab" },
      { id: "extra:ada@studio", label: "dup", sshHost: "ada@studio" },
    ];
    const sessions = [session("s1", "/x", 1, "ada@lab"), session("s2", "/x", 1, " ada@pi "), session("s3", "/x", 1)];
    expect(surveyedMachines(machines, extras, sessions)).toEqual([
      { id: "m1", label: "Studio", sshHost: "ada@studio" },
      { id: "extra:ada@lab", label: "ada@lab", sshHost: "ada@lab" },
      { id: "thread:ada@pi", label: "ada@pi", sshHost: "ada@pi" },
    ]);
  });

  it("read extra hosts leniently", () => {
    const cases: [string | null, string[]][] = [
      [null, []],
      ["not json", []],
      ['{"sshHost":"a"}', []],
      ['[{"id":"extra:a","label":"A","sshHost":"a"}, "b", null, [], {"sshHost":"  "}, {"sshHost":"c"}]', ["extra:a/A/a", "extra:c/c/c"]],
    ];
    for (const [raw, hosts] of cases) expect(parseExtraHosts(raw).map((host) => `${host.id}/${host.label}/${host.sshHost}`)).toEqual(hosts);
  });

  it("check a typed computer address", () => {
    const cases: [string, { host: string } | { error: string }][] = [
      ["  ssh ada@lab ", { host: "ada@lab" }],
      ["SSH   box", { host: "box" }],
      ["", { error: "Enter a computer, for example user@hostname." }],
      ["-oProxyCommand=sh", { error: "A computer address cannot begin with an SSH option." }],
      ["ssh -J jump box", { error: "A computer address cannot begin with an SSH option." }],
      ["ada@lab -p 2222", { error: "Use one host or user@host value. Keep ports and options in your SSH config." }],
    ];
    for (const [typed, result] of cases) expect(checkComputerAddress(typed)).toEqual(result);
  });

  it("offer this computer, saved machines and nearby SSH computers without repeats", () => {
    const machines = [
      { id: "m1", name: "Studio", status: "online", sshHost: "ada@Studio", role: "build box" },
      { id: "m2", name: "Same host", status: "online", sshHost: "ADA@studio" },
      { id: "m3", name: "Mac", status: "online", sshHost: "mac", os: "macOS" },
      { id: "m4", name: "Bare", status: "online", sshHost: "bare" },
      { id: "m5", name: "No host", status: "online" },
    ];
    const nearby = [
      { address: "10.0.0.2", hostname: "pi", openPorts: [22] },
      { address: "10.0.0.3", openPorts: [22, 3389] },
      { address: "10.0.0.4", openPorts: [80] },
      { address: "10.0.0.5", hostname: "MAC", openPorts: [22] },
    ];
    expect(computerChoices(machines, nearby).map((choice) => `${choice.label}|${choice.detail}|${choice.host}`)).toEqual([
      "This computer|Open a folder already on this device|",
      "Studio|ada@Studio · build box|ada@Studio",
      "Mac|mac · macOS|mac",
      "Bare|bare|bare",
      "pi|10.0.0.2|pi",
      "10.0.0.3|Nearby SSH computer|10.0.0.3",
    ]);
  });

  it("offer the workspace projects of the chosen computer and the discovered ones, each path once", () => {
    const projects = [
      { id: "p1", name: "", status: "active", sourceHost: "ADA@studio", remotePath: "/srv/orvel/" },
      { id: "p2", name: "Named", status: "active", sourceHost: "m1", sourcePath: "/srv/named" },
      { id: "p3", name: "By name", status: "active", sourceHost: "studio box", sourcePath: "/srv/by-name" },
      { id: "p4", name: "Elsewhere", status: "active", sourceHost: "other", sourcePath: "/srv/other" },
      { id: "p5", name: "Local", status: "active", sourcePath: "/srv/local" },
    ];
    const choice = { host: "ada@studio", machineId: "m1", label: "Studio box" };
    const discovered = [
      { name: "again", path: "/SRV/NAMED" },
      { name: "tools", path: "/srv/tools" },
    ];
    expect(knownProjects(projects, choice, discovered)).toEqual([
      { name: "orvel", path: "/srv/orvel/" },
      { name: "Named", path: "/srv/named" },
      { name: "By name", path: "/srv/by-name" },
      { name: "tools", path: "/srv/tools" },
    ]);
  });
});

describe("runtimes", () => {
  const connection = (runtime: string, state: string, fields: Record<string, unknown> = {}) => ({ runtime, label: runtime, state, ...fields });

  it("count ready connections over the survey, or over the status before one", () => {
    const status = [connection("codex", "ready", { ready: true }), connection("claude-code", "detected", { ready: false })];
    expect(readyCount(null, status)).toBe(1);
    const hosts = [
      { id: "local", label: "Here", sshHost: "", local: true, reachable: true, connections: [{ ...connection("codex", "ready"), installed: true }, { ...connection("grok-cli", "ready"), installed: true }] },
      { id: "m1", label: "Box", sshHost: "box", local: false, reachable: true, connections: [{ ...connection("codex", "ready"), installed: true }] },
    ];
    expect(readyCount(hosts, status)).toBe(3);
    expect(readyCount([], status)).toBe(0);
  });

  it("offer connect only for command-line runtimes that are not ready and may run", () => {
    const cases: [ReturnType<typeof connection>, boolean][] = [
      [connection("codex", "sign-in-required"), true],
      [connection("codex", "sign-in-required", { executionAvailable: true }), true],
      [connection("codex", "sign-in-required", { executionAvailable: false }), false],
      [connection("codex", "ready", { ready: true }), false],
      [connection("grok-cli", "ready"), false],
      [connection("hermes", "sign-in-required"), false],
      [connection("claude-code", "not-installed"), true],
    ];
    for (const [entry, shown] of cases) expect(showsConnectButton(entry), JSON.stringify(entry)).toBe(shown);
  });

  it("place the thread menu at the pointer, inside the window with a margin", () => {
    const viewport = { width: 1000, height: 700 };
    const cases: [number, number, { left: number; top: number }][] = [
      [100, 120, { left: 100, top: 120 }],
      [995, 690, { left: 1000 - 208 - 10, top: 700 - 196 - 10 }],
      [2, 3, { left: 10, top: 10 }],
    ];
    for (const [x, y, place] of cases) expect(placeThreadMenu(x, y, viewport)).toEqual(place);
  });
});
