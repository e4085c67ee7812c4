import { describe, expect, it } from "vitest";
import { homeStatus, memoryPicture } from "../../src/home/homeRules";
import { proofRows, receiptDrawer, receiptTime } from "../../src/proof/proofRules";
import { emptyProjectForm, projectFormFor, projectInput } from "../../src/projects/projectRules";
import { activityItems } from "../../src/timeline/timelineRules";
import type { WorkspaceSnapshot } from "../../src/shell/workspace";

const snapshot = (overrides: Partial<WorkspaceSnapshot>): WorkspaceSnapshot => ({
  rootPath: "/w",
  folders: [],
  account: { signedIn: true, accountId: 4 },
  provider: {},
  machines: [],
  agents: [],
  projects: [],
  receipts: [],
  ...overrides,
});

describe("proof text", () => {
  it("keeps lines with a key and a value around the first '=', first key wins", () => {
    const proof = ["  hostname = studio ", "=orphan", "empty=", "no equals here", "url=https://x/?a=b", "hostname=other", "", "exit_code=0"].join("\n");
    expect(proofRows(proof)).toEqual([
      { key: "hostname", value: "studio" },
      { key: "url", value: "https://x/?a=b" },
      { key: "exit_code", value: "0" },
    ]);
    expect(proofRows(null)).toEqual([]);
  });

  it("formats receipt times and says so when a time is missing", () => {
    const now = new Date(2026, 11, 19, 12, 0);
    expect(receiptTime(new Date(2026, 2, 4, 9, 5).toISOString(), now)).toBe("Mar 4, 9:05");
    expect(receiptTime(new Date(2025, 10, 30, 23, 41).toISOString(), now)).toBe("Nov 30, 2025, 23:41");
    for (const bad of ["", "yesterday", undefined, null]) expect(receiptTime(bad, now)).toBe("Time unavailable");
  });

  it("fills the drawer with every proof row, or the raw text when none parse", () => {
    const proof = Array.from({ length: 6 }, (_, index) => `key_${index}=value ${index}`).join("\n");
    const drawer = receiptDrawer({ id: "r", action: "machine_status_check", result: "online", timestamp: "bad", target: "Studio", proof, receiptKind: "status_check" });
    expect(drawer).toMatchObject({ eyebrow: "Action proof", title: "Machine status check", subtitle: "Online" });
    expect(drawer.rows.slice(0, 3)).toEqual([
      { label: "Target", value: "Studio" },
      { label: "Captured", value: "Time unavailable" },
      { label: "Kind", value: "Status check" },
    ]);
    expect(drawer.rows.slice(3).map((row) => row.label)).toEqual(["Key 0", "Key 1", "Key 2", "Key 3", "Key 4", "Key 5"]);
    expect(drawer.body).toBeUndefined();

    const plain = receiptDrawer({ id: "r", action: "a", result: "ok", timestamp: "", target: "t", proof: "signed by the core" });
    expect(plain.rows.find((row) => row.label === "Kind")?.value).toBe("Action");
    expect(plain).toMatchObject({ bodyLabel: "Proof", body: "signed by the core" });
  });
});

describe("timeline", () => {
  it("keeps the newest twenty of every kind, with unreadable times last", () => {
    const at = (hour: number) => new Date(Date.UTC(2026, 0, 1, hour)).toISOString();
    const receipts = Array.from({ length: 22 }, (_, index) => ({ id: `r${index}`, action: `act_${index}`, result: "ok", timestamp: at(index), target: "t", proof: "" }));
    const items = activityItems(
      snapshot({
        receipts,
        machines: [{ id: "m1", name: "Box", status: "online", updatedAt: at(30) }],
        agents: [{ id: "a1", name: "Quarn", status: "ready", updatedAt: "never" }],
        projects: [{ id: "p1", name: "Site", status: "active", updatedAt: at(25) }],
      }),
    );
    expect(items).toHaveLength(20);
    expect(items.slice(0, 3).map((item) => item.id)).toEqual(["machine:m1", "project:p1", "receipt:r21"]);
    expect(items.map((item) => item.kind)).not.toContain("Runtime");
    expect(items[2]).toMatchObject({ kind: "Proof", name: "act_21", status: "ok" });
  });
});

describe("home", () => {
  it("turns the sync summary's memory details into graph records joined both ways", () => {
    const picture = memoryPicture(
      snapshot({
        ombrelSync: {
          state: {
            updatedAt: "2026-12-18T10:00:00Z",
            memoryDetails: {
              nodes: [
                { id: "n1", kind: "person", label: "Ada", summary: "Operator", source: "phone", confidence: 0.9, updatedAt: "2026-12-01T00:00:00Z" },
                { id: "n2", kind: "project", label: "ORVEL", summary: "", source: "desktop" },
                { id: "n3", kind: "topic", label: "Alone" },
              ],
              edges: [{ id: "e1", from: "n2", to: "n1", relation: "owned_by", evidence: "note", source: "phone" }],
            },
          },
        },
      }),
    );
    expect(picture.nodes.map((node) => [node.nodeId, node.connectedItems])).toEqual([["n1", ["n2"]], ["n2", ["n1"]], ["n3", []]]);
    // Kinds outside the known ones read as memory.
    expect(picture.nodes[0]).toMatchObject({ nodeType: "memory", provenance: "phone", advancedMetadata: { source: "phone" }, suppressed: false });
    expect(picture.edges[0]).toMatchObject({ edgeId: "e1", edgeType: "owned_by", fromNodeId: "n2", toNodeId: "n1", payload: { evidence: "note", source: "phone" }, createdAt: "2026-12-18T10:00:00Z", schemaVersion: 1 });
    expect(memoryPicture(snapshot({}))).toEqual({ nodes: [], edges: [] });
  });

  it("reads the live status from the pairing and the provider", () => {
    expect(homeStatus(snapshot({ provider: { assistantAvailable: true, provider: "open_router" } }))).toEqual({
      ombrel: "Ombrel Ready to pair", ombrelReady: false, core: "ORVEL Core ready · Open router", coreReady: true,
    });
    const paired = homeStatus(snapshot({ ombrelSync: { pairedDeviceName: "Pixel 9", syncMode: "two_way" } }));
    expect(paired).toMatchObject({ ombrel: "Ombrel Pixel 9", ombrelReady: true, core: "ORVEL Core provider required", coreReady: false });
    // ORVEL Core is ready only when each consumer would run.
    const connected = snapshot({ provider: { assistantAvailable: true, provider: "Anthropic" } });
    const all = { pellion: true, quarn: true, node: true, overwatch: true, quarnProvider: "OpenAI", quarnFromSettings: true };
    const cases: [Parameters<typeof homeStatus>[1], string, boolean][] = [
      [all, "ORVEL Core ready · Anthropic", true],
      [{ ...all, quarn: false, node: false, overwatch: false }, "ORVEL Core ready for Pellion", false],
      [null, "Checking ORVEL Core…", false],
    ];
    for (const [coverage, core, coreReady] of cases) expect(homeStatus(connected, coverage)).toMatchObject({ core, coreReady });
    expect(homeStatus(snapshot({}), { ...all, pellion: false, quarn: false, node: false, overwatch: false })).toMatchObject({ core: "ORVEL Core provider required", coreReady: false });
  });
});

describe("project form", () => {
  it("starts empty, takes a project for editing and sends the id only when editing", () => {
    expect(projectInput(emptyProjectForm())).toEqual({ name: "", kind: "Product", sourcePath: "", sourceHost: "", remotePath: "", url: "", goalMd: "", logoRef: "", status: "registered" });
    const form = projectFormFor({ id: "project-1", name: "Site", status: "active", kind: "Website", url: "https://x", goalMd: null as unknown as string });
    expect(form).toMatchObject({ id: "project-1", name: "Site", kind: "Website", url: "https://x", goalMd: "", sourcePath: "", status: "active" });
    expect(projectInput(form).id).toBe("project-1");
  });
});
