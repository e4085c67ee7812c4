import { describe, expect, it } from "vitest";
import { buildMemoryGraphLayout, defaultGraphCamera, graphCameraReducer, hitTestGraph, projectGraphNode, structuralEdges, structuralNodes } from "../../src/memory/graphModel";
import { buildSceneModel, directionFor, fittedDistance, fnv1a } from "../../src/memory/nebulaModel";
import type { MemoryGraphNodeRecord } from "../../src/memory/memoryDisplay";

function memoryNode(id: string, nodeType = "task", extra: Partial<MemoryGraphNodeRecord> = {}): MemoryGraphNodeRecord {
  return { nodeId: id, label: id, nodeType, summary: "", provenance: "", confidence: "0.9", updatedAt: "2026-12-01T00:00:00Z", suppressed: false, connectedItems: [], advancedMetadata: null, ...extra };
}

const palette = { lime: "#9CFF1D", cyan: "#4CC7FF", teal: "#39D6B2", gold: "#F4AA34", space: "#020403", panel: "#07130D", text: "#F4F7EE" };

describe("2D memory graph", () => {
  it("has the structural skeleton", () => {
    expect(structuralNodes).toHaveLength(17);
    expect(structuralEdges).toHaveLength(34);
  });

  it("places 23 matches without an aggregate and 24 as 22 plus +2 more", () => {
    const make = (count: number) => Array.from({ length: count }, (_, index) => memoryNode(`n${index}`));
    const exact = buildMemoryGraphLayout(make(23), [], "all", "");
    expect(exact.nodes.length).toBe(40);
    expect(exact.overflow).toBe(0);
    const over = buildMemoryGraphLayout(make(24), [], "all", "");
    expect(over.nodes.filter((node) => !node.structural && !node.aggregateCount)).toHaveLength(22);
    expect(over.nodes.find((node) => node.id === "aggregate:overflow")?.label).toBe("+2 more");
  });

  it("hides a collapsed cluster's children and their edges, and draws only edges between shown nodes", () => {
    const nodes = [memoryNode("agent-1", "agent"), memoryNode("task-1")];
    const edges = [
      { edgeId: "e1", fromNodeId: "agent-1", toNodeId: "task-1" },
      { edgeId: "e2", fromNodeId: "agent-1", toNodeId: "missing" },
    ];
    const open = buildMemoryGraphLayout(nodes, edges, "all", "");
    expect(open.edges.map((edge) => edge.id)).toContain("e1");
    expect(open.edges.map((edge) => edge.id)).not.toContain("e2");
    const collapsed = buildMemoryGraphLayout(nodes, edges, "all", "", new Set(["cluster:agents"]));
    const ids = collapsed.nodes.map((node) => node.id);
    expect(ids).toContain("cluster:agents");
    for (const hidden of ["agent-1", "agent:quarn", "agent:kesh"]) expect(ids).not.toContain(hidden);
    expect(collapsed.edges.some((edge) => ["agent-1", "agent:quarn", "agent:kesh"].includes(edge.from) || ["agent-1", "agent:quarn", "agent:kesh"].includes(edge.to))).toBe(false);
  });

  it("clamps the camera and pans by the pointer distance over the zoom", () => {
    expect(graphCameraReducer(defaultGraphCamera, { type: "zoom", zoom: 0.1 }).zoom).toBe(0.36);
    expect(graphCameraReducer(defaultGraphCamera, { type: "zoom", zoom: 99 }).zoom).toBe(7.25);
    const zoomed = graphCameraReducer(defaultGraphCamera, { type: "zoom", zoom: 2 });
    const panned = graphCameraReducer(zoomed, { type: "pan", dx: 10, dy: -6 });
    expect([panned.panX, panned.panY]).toEqual([5, -3]);
    expect(graphCameraReducer(zoomed, { type: "orbit", x: 3, y: -3 })).toMatchObject({ orbitX: 1, orbitY: -1 });
    expect(graphCameraReducer(panned, { type: "reset" })).toEqual(defaultGraphCamera);
  });

  it("projects and hit-tests the nearest node", () => {
    const core = structuralNodes[0];
    const projected = projectGraphNode(core, defaultGraphCamera, 1000, 600);
    expect(projected.x).toBe(500);
    expect(projected.y).toBeCloseTo(258);
    expect(projected.r).toBe(Math.min(142, 0.26 * 600, 64 * 1.86 * (0.82 + 0.52 * 0.78)));
    expect(hitTestGraph([projected], 500, 258)?.id).toBe(core.id);
    expect(hitTestGraph([projected], 0, 0)).toBeNull();
  });
});

describe("3D nebula model", () => {
  const input = (nodes: MemoryGraphNodeRecord[], extra: Record<string, unknown> = {}) => ({
    nodes, edges: [], filter: "all" as const, query: "", mode: "interactive" as const, budget: 10,
    expanded: new Set<string>(), collapsed: new Set<string>(), palette, ...extra,
  });
  const domains = [...Array.from({ length: 10 }, (_, index) => memoryNode(`p${index}`, "project")), memoryNode("a0", "agent")];

  it("shares the budget domain by domain and aggregates the rest", () => {
    const model = buildSceneModel(input(domains));
    const drawn = model.nodes.filter((node) => !node.structural && !node.aggregate);
    expect(drawn.map((node) => node.id)).toContain("a0");
    expect(drawn.filter((node) => node.domain === "projects")).toHaveLength(9);
    expect(model.nodes.find((node) => node.id === "aggregate:projects")?.label).toBe("+1 more");
    expect(model.stats).toEqual({ sourceNodeCount: 11, renderedSourceNodeCount: 10, aggregateCount: 1 });
  });

  it("draws an expanded domain whole and drops a collapsed one but its cluster", () => {
    const expanded = buildSceneModel(input(domains, { expanded: new Set(["projects"]) }));
    expect(expanded.nodes.some((node) => node.aggregate)).toBe(false);
    expect(expanded.nodes.filter((node) => node.domain === "projects" && !node.structural)).toHaveLength(10);
    const collapsed = buildSceneModel(input(domains, { collapsed: new Set(["projects"]) }));
    expect(collapsed.nodes.some((node) => node.domain === "projects" && !node.structural)).toBe(false);
    expect(collapsed.nodes.some((node) => node.id === "cluster:projects")).toBe(true);
    expect(collapsed.edges.some((edge) => edge.id.startsWith("nebula:domain:cluster:projects"))).toBe(false);
  });

  it("fits narrow canvases farther away and hashes directions deterministically", () => {
    expect(fittedDistance(0.62)).toBeCloseTo(236);
    expect(fittedDistance(1.6)).toBe(118);
    expect(fittedDistance(0.01)).toBe(300);
    expect(fnv1a("")).toBe(0x811c9dc5);
    expect(fnv1a("a")).toBe(0xe40c292c);
    expect(directionFor("n1", 2, 5)).toEqual(directionFor("n1", 2, 5));
    const [x, y, z] = directionFor("n1", 2, 5);
    expect(Math.hypot(x, y, z)).toBeCloseTo(1);
  });

  it("caps source edges and keeps 500 nodes drawn", () => {
    const nodes = Array.from({ length: 500 }, (_, index) => memoryNode(`m${index}`, ["task", "project", "agent", "document", "decision", "fact", "event"][index % 7]));
    const edges = Array.from({ length: 500 }, (_, index) => ({ edgeId: `e${index}`, fromNodeId: `m${index}`, toNodeId: `m${(index * 7 + 3) % 500}` }));
    const model = buildSceneModel({ ...input(nodes), edges, budget: 2400 });
    expect(model.stats.renderedSourceNodeCount).toBe(500);
    expect(model.edges.filter((edge) => edge.id.startsWith("nebula:source:")).length).toBeGreaterThan(400);
    expect(model.nodes.every((node) => node.position.every(Number.isFinite))).toBe(true);
  });
});
