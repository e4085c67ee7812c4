import { structuralEdges, structuralNodes, type GraphNode, type GraphPalette } from "./graphModel";
import {
  classifyMemoryNode,
  filterMemoryNodes,
  memoryDomains,
  redactForDisplay,
  type MemoryClass,
  type MemoryDomain,
  type MemoryGraphEdgeRecord,
  type MemoryGraphNodeRecord,
} from "./memoryDisplay";

// The three-dimensional scene of the memory graph, as plain data: built here, drawn by the canvas.

export type NebulaMode = "interactive" | "embed";
type Vec3 = [number, number, number];

export const nebulaAnchors: Record<string, Vec3> = {
  core: [0, 0, 0],
  projects: [-32, 12, -10],
  agents: [28, 20, 5],
  docs: [-26, -19, 10],
  tasks: [3, -31, -3],
  decisions: [23, -21, -14],
  preferences: [-38, -8, 12],
  events: [4, 34, -15],
  bridge: [-4, 25, 10],
  voice: [38, 5, 13],
  apps: [11, -39, 15],
  brand: [38, 27, -8],
};

export interface SceneNode {
  id: string;
  domain: string;
  label: string;
  summary: string;
  color: string;
  radius: number;
  position: Vec3;
  structural: boolean;
  aggregate: boolean;
  graphNode: GraphNode;
}

export interface SceneEdge {
  id: string;
  from: string;
  to: string;
  fromColor: string;
  toColor: string;
}

export interface SceneStats {
  sourceNodeCount: number;
  renderedSourceNodeCount: number;
  aggregateCount: number;
}

export interface SceneModel {
  nodes: SceneNode[];
  edges: SceneEdge[];
  stats: SceneStats;
}

export interface SceneInput {
  nodes: readonly MemoryGraphNodeRecord[];
  edges: readonly MemoryGraphEdgeRecord[];
  filter: MemoryClass;
  query: string;
  domainTotals?: Partial<Record<MemoryDomain, number>>;
  mode: NebulaMode;
  budget: number;
  expanded: ReadonlySet<string>;
  collapsed: ReadonlySet<string>;
  palette: GraphPalette;
}

export function fnv1a(text: string): number {
  let hash = 0x811c9dc5;
  for (let index = 0; index < text.length; index += 1) {
    hash ^= text.charCodeAt(index);
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return hash >>> 0;
}

export function directionFor(id: string, index: number, count: number): Vec3 {
  const jitter = (fnv1a(id) % 10000) / 10000;
  const y = 1 - (2 * (index + 0.5)) / Math.max(1, count);
  const r = Math.sqrt(Math.max(0, 1 - y * y));
  const angle = Math.PI * (3 - Math.sqrt(5)) * (index + 7 * jitter);
  return [r * Math.cos(angle), y, r * Math.sin(angle)];
}

export function fittedDistance(aspect: number): number {
  return aspect >= 1.24 ? 118 : Math.min(300, (1.24 / Math.max(0.2, aspect)) * 118);
}

const squash = (x: number) => 43 + 29 * Math.tanh((x - 43) / 29);

function anchorFor(name: string, mode: NebulaMode): Vec3 {
  const [x, y, z] = nebulaAnchors[name] ?? nebulaAnchors.core;
  return mode === "embed" ? [34 + 0.48 * x, 0.92 * y, z] : [x, y, z];
}

function domainAccent(domain: string, palette: GraphPalette): string {
  if (["agents", "docs", "events", "bridge", "voice", "apps"].includes(domain)) return palette.cyan;
  if (["tasks", "preferences", "brand"].includes(domain)) return palette.gold;
  return palette.lime;
}

function accentColor(accent: string, palette: GraphPalette): string {
  return accent === "cyan" ? palette.cyan : accent === "gold" ? palette.gold : palette.lime;
}

function structuralDomain(node: GraphNode): string {
  if (node.id === "orvel-node:core") return "core";
  if (node.id.startsWith("app:")) return "apps";
  if (node.id.startsWith("brand:")) return "brand";
  if (node.id === "cluster:bridge") return "bridge";
  if (node.id === "cluster:voice") return "voice";
  const match = /^(?:aggregate|cluster):(.+)$/.exec(node.id);
  if (match && nebulaAnchors[match[1]]) return match[1];
  if (node.type === "agents") return "agents";
  if (node.type === "preferences") return "preferences";
  return "core";
}

const add = (a: Vec3, b: Vec3, scale = 1): Vec3 => [a[0] + b[0] * scale, a[1] + b[1] * scale, a[2] + b[2] * scale];

export function buildSceneModel(input: SceneInput): SceneModel {
  const { mode, palette } = input;
  const source = filterMemoryNodes(input.nodes, input.filter, input.query);
  const byDomain = new Map<MemoryDomain, MemoryGraphNodeRecord[]>();
  for (const domain of memoryDomains) byDomain.set(domain, []);
  for (const node of source) byDomain.get(classifyMemoryNode(node.nodeType))!.push(node);

  // Expanded domains draw everything; the others share the budget round by round.
  const selected = new Map<MemoryDomain, MemoryGraphNodeRecord[]>();
  for (const domain of memoryDomains) selected.set(domain, input.expanded.has(domain) ? [...byDomain.get(domain)!] : []);
  let budget = Math.max(1, input.budget);
  for (let round = 0; budget > 0; round += 1) {
    let took = false;
    for (const domain of memoryDomains) {
      if (budget <= 0) break;
      if (input.expanded.has(domain)) continue;
      const list = byDomain.get(domain)!;
      if (round >= list.length) continue;
      selected.get(domain)!.push(list[round]);
      budget -= 1;
      took = true;
    }
    if (!took) break;
  }

  const nodes: SceneNode[] = [];
  for (const graphNode of structuralNodes) {
    const domain = structuralDomain(graphNode);
    const anchor = anchorFor(domain, mode);
    let position: Vec3;
    if (graphNode.id === "orvel-node:core") position = anchorFor("core", mode);
    else if ((memoryDomains as readonly string[]).includes(domain) && graphNode.id === `cluster:${domain}`) position = anchor;
    else position = add(anchor, directionFor(graphNode.id, 1, 3), 8);
    nodes.push({
      id: graphNode.id,
      domain,
      label: redactForDisplay(graphNode.label, 72),
      summary: redactForDisplay(graphNode.summary, 240),
      color: accentColor(graphNode.accent, palette),
      radius: graphNode.id === "orvel-node:core" ? 4.8 : Math.max(2.2, graphNode.radius / 14),
      position,
      structural: true,
      aggregate: false,
      graphNode,
    });
  }

  let aggregateCount = 0;
  let rendered = 0;
  const memoryNodes: SceneNode[] = [];
  for (const domain of memoryDomains) {
    if (input.collapsed.has(domain)) continue;
    const chosen = selected.get(domain)!;
    const total = Math.max(byDomain.get(domain)!.length, input.domainTotals?.[domain] ?? 0);
    const anchor = anchorFor(domain, mode);
    const n = chosen.length;
    const distance = 8 + Math.min(18, 1.2 * Math.sqrt(Math.max(1, n)));
    const color = domainAccent(domain, palette);
    chosen.forEach((record, index) => {
      const position = add(anchor, directionFor(record.nodeId, index, n), distance);
      const connected = record.connectedItems.length;
      const label = redactForDisplay(record.label, 72);
      const summary = redactForDisplay(record.summary, 240);
      const sceneNode: SceneNode = {
        id: record.nodeId,
        domain,
        label,
        summary,
        color,
        radius: 1.1 + Math.min(1.25, 0.08 * connected),
        position,
        structural: false,
        aggregate: false,
        graphNode: {
          id: record.nodeId,
          label,
          type: redactForDisplay(record.nodeType, 60),
          summary,
          x: position[0],
          y: position[1],
          depth: Math.min(0.95, Math.max(0.2, 0.58 + position[2] / 120)),
          radius: 24 + Math.min(10, 1.5 * connected),
          accent: domain === "agents" || domain === "docs" || domain === "events" ? "cyan" : domain === "tasks" || domain === "preferences" ? "gold" : "lime",
          structural: false,
          parentId: `cluster:${domain}`,
          source: record,
        },
      };
      nodes.push(sceneNode);
      memoryNodes.push(sceneNode);
    });
    rendered += n;
    const hidden = total - n;
    if (hidden > 0) {
      aggregateCount += hidden;
      const id = `aggregate:${domain}`;
      const position = add(anchor, directionFor(id, n, n + 1), 15);
      const label = `+${hidden} more`;
      const summary = `${hidden} additional ${domain} memory nodes. Select to expand this domain.`;
      nodes.push({
        id,
        domain,
        label,
        summary,
        color,
        radius: 2.2,
        position,
        structural: false,
        aggregate: true,
        graphNode: {
          id, label, type: "aggregate", summary, x: position[0], y: position[1], depth: 0.5, radius: 34,
          accent: "gold", structural: false, parentId: `cluster:${domain}`, aggregateCount: hidden,
        },
      });
    }
  }

  relax(memoryNodes, input.edges, mode);

  const byId = new Map(nodes.map((node) => [node.id, node]));
  const edges: SceneEdge[] = [];
  const seenPairs = new Set<string>();
  const push = (id: string, from: string, to: string) => {
    const pair = from < to ? `${from}\u0000${to}` : `${to}\u0000${from}`;
    if (seenPairs.has(pair)) return;
    seenPairs.add(pair);
    edges.push({ id, from, to, fromColor: palette.lime, toColor: palette.cyan });
  };
  for (const edge of structuralEdges) if (byId.has(edge.from) && byId.has(edge.to)) push(edge.id, edge.from, edge.to);
  const step = rendered > 1600 ? 8 : rendered > 800 ? 4 : rendered > 300 ? 2 : 1;
  let spokeIndex = 0;
  for (const node of memoryNodes) {
    if (spokeIndex++ % step !== 0) continue;
    const clusterId = byId.has(`cluster:${node.domain}`) ? `cluster:${node.domain}` : "orvel-node:core";
    push(`nebula:domain:${clusterId}:${node.id}`, clusterId, node.id);
  }
  const drawnMemory = new Set(memoryNodes.map((node) => node.id));
  const edgeCap = Math.max(1, 2 * rendered);
  let sourceEdges = 0;
  for (const edge of input.edges) {
    if (sourceEdges >= edgeCap) break;
    if (!drawnMemory.has(edge.fromNodeId) || !drawnMemory.has(edge.toNodeId)) continue;
    sourceEdges += 1;
    push(`nebula:source:${redactForDisplay(edge.edgeId, 160)}`, edge.fromNodeId, edge.toNodeId);
  }

  return { nodes, edges, stats: { sourceNodeCount: source.length, renderedSourceNodeCount: rendered, aggregateCount } };
}

const cellSpan = 1 << 15;
// A cell's key: one number while every coordinate is within the span (always, for a scene's
// positions), else the coordinates as text, so two cells never share a key.
function cellKey(cx: number, cy: number, cz: number): number | string {
  const inSpan = (c: number) => Number.isInteger(c) && c > -cellSpan && c < cellSpan;
  if (inSpan(cx) && inSpan(cy) && inSpan(cz)) return ((cx + cellSpan) * 2 * cellSpan + (cy + cellSpan)) * 2 * cellSpan + (cz + cellSpan);
  return `${cx},${cy},${cz}`;
}

// Ten rounds pull each node toward its anchor, push crowded neighbours apart and draw linked nodes together.
function relax(nodes: SceneNode[], edges: readonly MemoryGraphEdgeRecord[], mode: NebulaMode): void {
  if (nodes.length === 0) return;
  const cell = Math.sqrt(72);
  const index = new Map(nodes.map((node, position) => [node.id, position]));
  const links = edges.map((edge) => [index.get(edge.fromNodeId), index.get(edge.toNodeId)]).filter((pair): pair is [number, number] => pair[0] !== undefined && pair[1] !== undefined);
  const anchors = nodes.map((node) => anchorFor(node.domain, mode));
  for (let round = 0; round < 10; round += 1) {
    const moves = nodes.map(() => [0, 0, 0] as Vec3);
    // One grid per domain, keyed by a number for the cell: a round looks up 27 cells for every node.
    const grids = new Map<string, Map<number | string, number[]>>();
    const cells = nodes.map((node) => [Math.floor(node.position[0] / cell), Math.floor(node.position[1] / cell), Math.floor(node.position[2] / cell)]);
    nodes.forEach((node, position) => {
      let grid = grids.get(node.domain);
      if (!grid) grids.set(node.domain, (grid = new Map()));
      const [cx, cy, cz] = cells[position];
      const key = cellKey(cx, cy, cz);
      const bucket = grid.get(key);
      if (bucket) bucket.push(position);
      else grid.set(key, [position]);
    });
    nodes.forEach((node, position) => {
      const anchor = anchors[position];
      const move = moves[position];
      for (let axis = 0; axis < 3; axis += 1) move[axis] += (anchor[axis] - node.position[axis]) * 0.018;
      if (mode === "embed") move[0] += (squash(node.position[0]) - node.position[0]) * 0.08;
      const grid = grids.get(node.domain)!;
      const here = node.position;
      const [cx, cy, cz] = cells[position];
      for (let dx = -1; dx <= 1; dx += 1)
        for (let dy = -1; dy <= 1; dy += 1)
          for (let dz = -1; dz <= 1; dz += 1) {
            const bucket = grid.get(cellKey(cx + dx, cy + dy, cz + dz));
            if (!bucket) continue;
            for (const other of bucket) {
              if (other === position) continue;
              const there = nodes[other].position;
              const ox = here[0] - there[0];
              const oy = here[1] - there[1];
              const oz = here[2] - there[2];
              const squared = ox ** 2 + oy ** 2 + oz ** 2;
              if (squared > 72) continue;
              const d2 = Math.max(0.8, squared);
              move[0] += (ox * 0.16) / d2;
              move[1] += (oy * 0.16) / d2;
              move[2] += (oz * 0.16) / d2;
            }
          }
    });
    for (const [a, b] of links) {
      for (let axis = 0; axis < 3; axis += 1) {
        const offset = nodes[b].position[axis] - nodes[a].position[axis];
        moves[a][axis] += offset * 0.003;
        moves[b][axis] -= offset * 0.003;
      }
    }
    nodes.forEach((node, position) => {
      node.position = add(node.position, moves[position]);
    });
  }
  for (const node of nodes) {
    node.graphNode.x = node.position[0];
    node.graphNode.y = node.position[1];
    node.graphNode.depth = Math.min(0.95, Math.max(0.2, 0.58 + node.position[2] / 120));
  }
}
