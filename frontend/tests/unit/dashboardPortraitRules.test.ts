import { afterEach, describe, expect, it, vi } from "vitest";
import { candidateAdded, candidateInput, dashboardKey, routeNotice, savedDashboard, upkeepDiscoveryMachine, upkeepSelectedDashboard, type Dashboard } from "../../src/dashboards/dashboardRules";
import { fnv1a, isPellionIdentity, motifTurn, portraitMotif, portraitStoreKey, runtimeMark } from "../../src/identity/portraitRules";
import { clearPortrait, readPortraits, storePortrait } from "../../src/identity/portraitStore";
import { stubWindow } from "./fakeWindow";

const candidate = { name: "Hermes UI", runtime: "Hermes", url: "http://10.0.0.5:8642/", routeMode: "direct", status: "candidate", evidence: ["port 8642 open", "title Hermes"] };
const dashboard = (overrides: Partial<Dashboard>): Dashboard => ({ id: "d", name: "D", url: "http://x", hostId: "", runtime: "Hermes", routeMode: "manual", status: "", source: "manual", ...overrides });

describe("dashboard rules", () => {
  it("slugs the dashboard key and keeps a candidate's id stable across saves", () => {
    expect(dashboardKey("Machine_1", "Agent Zero", "HTTP://Studio.local:50001/ui/")).toBe("dashboard-machine-1-agent-zero-http-studio-local-50001-ui");
    expect(dashboardKey("", "", "--")).toBe("dashboard-");
    const first = candidateInput("machine-1", candidate);
    expect(candidateInput("machine-1", candidate)).toEqual(first);
    expect(first).toEqual({
      id: "dashboard-machine-1-hermes-http-10-0-0-5-8642", name: "Hermes UI", runtime: "Hermes", hostId: "machine-1", url: "http://10.0.0.5:8642/",
      routeMode: "direct", source: "port 8642 open | title Hermes",
    });
    expect(candidateInput("m", { ...candidate, evidence: [] }).source).toBe("host dashboard discovery");
    expect(candidateAdded("machine-1", candidate, [dashboard({ hostId: "machine-1", url: "http://10.0.0.5:8642", runtime: "hermes" })])).toBe(true);
    expect(candidateAdded("machine-2", candidate, [dashboard({ hostId: "machine-1", url: "http://10.0.0.5:8642/" })])).toBe(false);
  });

  it("keeps the discovery machine on one a search can reach", () => {
    const box = (id: string, status: string, sshHost = "") => ({ id, name: id, status, sshHost });
    const cases: [string, ReturnType<typeof box>[], string][] = [
      ["m1", [], ""],
      ["m2", [box("m1", "needs host"), box("m2", "online")], "m2"],
      ["gone", [box("m1", "needs host"), box("m2", "needs host", "ada@studio")], "m2"],
      ["m1", [box("m1", "needs host"), box("m2", "online")], "m2"],
      ["", [box("m1", "needs host"), box("m2", "needs host")], "m1"],
      ["m1", [box("m1", "needs host", "ada@box")], "m1"],
    ];
    for (const [current, machines, expected] of cases) expect(upkeepDiscoveryMachine(current, machines), `${current} of ${machines.map((m) => m.id)}`).toBe(expected);
    expect(upkeepSelectedDashboard("d1", [])).toBeNull();
    expect(upkeepSelectedDashboard("d1", [dashboard({ id: "d2" })])).toBeNull();
    expect(upkeepSelectedDashboard("d2", [dashboard({ id: "d2" })])).toBe("d2");
  });

  it("finds the saved dashboard and words the route outcome", () => {
    const list = [dashboard({ id: "a", name: "Same", url: "http://1" }), dashboard({ id: "b", name: "Same", url: "http://2" })];
    expect(savedDashboard({ id: "b", name: "x", url: "y" }, list)?.id).toBe("b");
    expect(savedDashboard({ name: "Same", url: "http://2" }, list)?.id).toBe("b");
    expect(
      ["tailscale-setup-required", "tailscale-operator-required", "session-tunnel", "tailscale", ""].map((mode) => routeNotice(mode, "Hermes")),
    ).toEqual([
      "Tailscale setup is required before Hermes can use a durable route.",
      "Tailscale operator permission is required before Hermes can use a durable route.",
      "Temporary session tunnel opened for Hermes.",
      "Route resolved for Hermes.",
      "Route resolved for Hermes.",
    ]);
  });
});

describe("portrait rules", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("hashes UTF-16 code units with 32-bit FNV-1a", () => {
    // Reference values: the published FNV-1a vectors, and Python over the UTF-16 units for the rest.
    expect([fnv1a(""), fnv1a("a"), fnv1a("foobar"), fnv1a("agent.pellion"), fnv1a("é😀")]).toEqual([2166136261, 3826002220, 3214735720, 447501795, 1154239905]);
    expect([motifTurn(""), motifTurn("a"), motifTurn("foobar")]).toEqual([1, -8, 4]);
  });

  it("picks the motif by the first matching word, else by the hash", () => {
    const cases: [string, string | undefined, string][] = [
      ["seat.7", "Reviewer", "shield"],
      ["builder", "Reviewer", "forge"],
      ["quarn", undefined, "wave"],
      ["x", "Terminal operator", "layers"],
      ["x", "Research analyst", "lens"],
      ["x", "Team lead", "network"],
      ["x", "Memory keeper", "archive"],
      ["x", "Planner", "orbit"],
      ["foobar", "", "orbit"],
      ["a", "", "layers"],
    ];
    for (const [id, role, motif] of cases) expect(portraitMotif(id, role), `${id}/${role}`).toBe(motif);
    expect(["claude-code", "openai-codex", "grok-cli", "Hermes agent", "custom", undefined].map(runtimeMark)).toEqual(["claude-code", "codex", "grok-cli", "hermes", null, null]);
    expect([isPellionIdentity("Agent.Pellion", ""), isPellionIdentity("seat", "PELLION"), isPellionIdentity("pellion-2", "")]).toEqual([true, true, false]);
  });

  it("reads only image data URLs of a version 1 store and announces each change", () => {
    const page = stubWindow() as ReturnType<typeof stubWindow> & { dispatchEvent?: (event: Event) => boolean };
    const events: string[] = [];
    page.dispatchEvent = (event: Event) => {
      events.push((event as CustomEvent).detail.identityId);
      return true;
    };
    vi.stubGlobal("CustomEvent", class extends Event {
      detail: unknown;
      constructor(type: string, init: { detail: unknown }) {
        super(type);
        this.detail = init.detail;
      }
    });
    for (const raw of ["not json", JSON.stringify({ version: 2, images: { a: "data:image/png;base64,AA" } }), JSON.stringify({ version: 1 })]) {
      page.localStorage.setItem(portraitStoreKey, raw);
      expect(readPortraits()).toEqual({});
    }
    page.localStorage.setItem(portraitStoreKey, JSON.stringify({ version: 1, images: { a: "data:image/png;base64,AA", b: "https://x/y.png", c: 7 } }));
    expect(readPortraits()).toEqual({ a: "data:image/png;base64,AA" });
    storePortrait("b", "data:image/webp;base64,BB");
    expect(readPortraits()).toEqual({ a: "data:image/png;base64,AA", b: "data:image/webp;base64,BB" });
    expect(() => storePortrait("c", "javascript:alert(1)")).toThrow("That image could not be prepared as a portrait.");
    expect(() => storePortrait("c", `data:image/png;base64,${"A".repeat(480_000)}`)).toThrow("That image could not be prepared as a portrait.");
    clearPortrait("a");
    expect(JSON.parse(page.localStorage.getItem(portraitStoreKey)!)).toEqual({ version: 1, images: { b: "data:image/webp;base64,BB" } });
    expect(events).toEqual(["b", "a"]);
  });
});
