import { themeChangedEvent } from "../shell/themes/themes";
import { classifyMemoryNode, filterMemoryNodes, type MemoryClass, type MemoryGraphEdgeRecord, type MemoryGraphNodeRecord } from "./memoryDisplay";

export type GraphAccent = "lime" | "cyan" | "gold";

export interface GraphNode {
  id: string;
  label: string;
  type: string;
  summary: string;
  x: number;
  y: number;
  depth: number;
  radius: number;
  accent: GraphAccent;
  structural: boolean;
  parentId?: string;
  source?: MemoryGraphNodeRecord;
  aggregateCount?: number;
}

export interface GraphEdge {
  id: string;
  from: string;
  to: string;
  accent: GraphAccent;
}

export const staticPalette = {
  universe: "#020403",
  emerald: "#07130D",
  glass: "#D90A1D13",
  lime: "#9CFF1D",
  cyan: "#4CC7FF",
  teal: "#39D6B2",
  gold: "#F4AA34",
} as const;

const structuralSummaries: Record<string, string> = {
  "orvel-node:core": "Local, account-bound semantic memory for ORVEL OS.",
  "cluster:projects": "Projects, repositories, and builds.",
  "cluster:agents": "Agents, runtimes, and tool activity.",
  "cluster:docs": "Documents, files, references, and proof.",
  "cluster:tasks": "Tasks, work orders, goals, and blockers.",
  "cluster:pulse": "Current operational pulse and task flow.",
  "cluster:decisions": "Durable decisions and their supporting context.",
  "cluster:preferences": "Profile facts and user preferences.",
  "cluster:events": "Recent local Node events.",
  "cluster:bridge": "Cross-device continuity and portable backup.",
  "cluster:voice": "Voice and conversation memory context.",
  "app:orvel-os": "The ORVEL OS desktop Node surface.",
  "app:ombrel": "The Ombrel mobile peer.",
  "brand:vaskerune": "Vaskerune product memory.",
  "agent:quarn": "Quarn, the native ORVEL AI identity.",
  "agent:kesh": "Kesh agent context.",
  "preference:builder-profile": "Builder preferences and workflow defaults.",
};

type Row = [string, string, string, number, number, number, number, GraphAccent, string?];
const structuralRows: Row[] = [
  ["orvel-node:core", "ORVEL Node", "core", 0, 0, 0.78, 64, "lime"],
  ["cluster:projects", "Projects", "projects", -128, -76, 0.56, 48, "lime"],
  ["cluster:agents", "Agents", "agents", 118, -102, 0.65, 48, "cyan"],
  ["cluster:docs", "Docs", "docs", -96, 78, 0.42, 44, "cyan"],
  ["cluster:tasks", "Tasks", "tasks", -12, 142, 0.52, 46, "gold"],
  ["cluster:pulse", "Pulse", "tasks", 158, 120, 0.62, 42, "gold"],
  ["cluster:decisions", "Decisions", "decisions", 36, 214, 0.38, 42, "lime"],
  ["cluster:preferences", "Preferences", "preferences", -176, 36, 0.58, 42, "gold"],
  ["cluster:events", "Events", "events", 52, -226, 0.36, 40, "cyan"],
  ["cluster:bridge", "Continuity", "bridge", -24, -166, 0.48, 40, "lime"],
  ["cluster:voice", "Voice", "voice", 184, -42, 0.44, 38, "cyan"],
  ["app:orvel-os", "ORVEL OS", "app", -48, 258, 0.58, 42, "lime"],
  ["app:ombrel", "Ombrel", "app", 96, 278, 0.5, 40, "cyan"],
  ["brand:vaskerune", "Vaskerune", "brand", 190, -178, 0.72, 44, "gold"],
  ["agent:quarn", "Quarn", "agents", 252, -92, 0.88, 34, "lime", "cluster:agents"],
  ["agent:kesh", "Kesh", "agents", 216, -156, 0.8, 30, "cyan", "cluster:agents"],
  ["preference:builder-profile", "Builder profile", "preferences", -282, 68, 0.7, 30, "gold", "cluster:preferences"],
];

export const structuralNodes: readonly GraphNode[] = structuralRows.map(([id, label, type, x, y, depth, radius, accent, parentId]) => ({
  id,
  label,
  type,
  summary: structuralSummaries[id] ?? "ORVEL Node structural memory cluster.",
  x,
  y,
  depth,
  radius,
  accent,
  structural: true,
  ...(parentId ? { parentId } : {}),
}));

const accentCycle: GraphAccent[] = ["lime", "cyan", "gold"];
const spokeTargets = [
  "cluster:projects", "cluster:agents", "cluster:docs", "cluster:tasks", "cluster:pulse", "cluster:decisions",
  "cluster:preferences", "cluster:events", "cluster:bridge", "cluster:voice", "app:orvel-os", "brand:vaskerune",
];
const crossLinks: [string, string, GraphAccent][] = [
  ["cluster:projects", "cluster:docs", "cyan"],
  ["cluster:projects", "cluster:tasks", "gold"],
  ["cluster:projects", "cluster:decisions", "lime"],
  ["cluster:projects", "cluster:preferences", "gold"],
  ["cluster:agents", "cluster:tasks", "cyan"],
  ["cluster:agents", "cluster:pulse", "gold"],
  ["cluster:agents", "cluster:bridge", "lime"],
  ["cluster:agents", "cluster:voice", "cyan"],
  ["cluster:docs", "cluster:decisions", "cyan"],
  ["cluster:docs", "cluster:preferences", "gold"],
  ["cluster:tasks", "cluster:pulse", "gold"],
  ["cluster:tasks", "cluster:decisions", "lime"],
  ["cluster:events", "cluster:bridge", "cyan"],
  ["cluster:events", "cluster:agents", "cyan"],
  ["cluster:bridge", "app:ombrel", "cyan"],
  ["cluster:bridge", "app:orvel-os", "lime"],
  ["cluster:voice", "app:ombrel", "cyan"],
  ["app:orvel-os", "app:ombrel", "lime"],
  ["brand:vaskerune", "app:orvel-os", "gold"],
];
const parentLinks: [string, string, GraphAccent][] = [
  ["cluster:agents", "agent:quarn", "lime"],
  ["cluster:agents", "agent:kesh", "cyan"],
  ["cluster:preferences", "preference:builder-profile", "gold"],
];

export const structuralEdges: readonly GraphEdge[] = [
  ...spokeTargets.map((to, index) => ({ id: `core:${to}`, from: "orvel-node:core", to, accent: accentCycle[index % 3] })),
  ...[...crossLinks, ...parentLinks].map(([from, to, accent]) => ({ id: `${from}:${to}`, from, to, accent })),
];

const structuralById = new Map(structuralNodes.map((node) => [node.id, node]));

export function accentForClass(memoryClass: string): GraphAccent {
  if (memoryClass === "agents" || memoryClass === "docs" || memoryClass === "events") return "cyan";
  if (memoryClass === "tasks" || memoryClass === "preferences") return "gold";
  return "lime";
}

const graphRoom = 40 - structuralRows.length;

export interface MemoryGraphLayout {
  nodes: GraphNode[];
  edges: GraphEdge[];
  overflow: number;
}

export function buildMemoryGraphLayout(
  source: readonly MemoryGraphNodeRecord[],
  sourceEdges: readonly MemoryGraphEdgeRecord[],
  filter: MemoryClass,
  query: string,
  collapsed: ReadonlySet<string> = new Set(),
  total?: number,
): MemoryGraphLayout {
  const matched = filterMemoryNodes(source, filter, query);
  const room = Math.max(1, graphRoom);
  const shown = matched.length > room ? matched.slice(0, room - 1) : matched.slice(0, room);
  const byClass = new Map<string, number>();
  for (const node of shown) {
    const memoryClass = classifyMemoryNode(node.nodeType);
    byClass.set(memoryClass, (byClass.get(memoryClass) ?? 0) + 1);
  }
  const seen = new Map<string, number>();
  const placed: GraphNode[] = shown.map((node, index) => {
    const memoryClass = classifyMemoryNode(node.nodeType);
    const parentId = `cluster:${memoryClass}`;
    const parent = structuralById.get(parentId)!;
    const k = (seen.get(memoryClass) ?? 0) + 1;
    seen.set(memoryClass, k);
    const n = byClass.get(memoryClass) ?? 1;
    const angle = (k / (n + 1)) * 1.72 * Math.PI - 0.86 * Math.PI;
    const connected = Array.isArray(node.connectedItems) ? node.connectedItems.length : 0;
    return {
      id: node.nodeId,
      label: node.label,
      type: node.nodeType,
      summary: node.summary,
      x: parent.x + 178 * Math.cos(angle),
      y: parent.y + 178 * Math.sin(angle),
      depth: Math.min(0.86, Math.max(0.5, 0.5 + ((index * 17) % 37) / 100)),
      radius: 24 + Math.min(12, 2 * connected),
      accent: accentForClass(memoryClass),
      structural: false,
      parentId,
      source: node,
    };
  });
  const overflow = Math.max(matched.length, total ?? 0) - shown.length;
  const nodes: GraphNode[] = [...structuralNodes, ...placed];
  if (overflow > 0) {
    nodes.push({
      id: "aggregate:overflow",
      label: `+${overflow} more`,
      type: "aggregate",
      summary: `${overflow} additional matching memory nodes are grouped here.`,
      x: 302,
      y: 198,
      depth: 0.34,
      radius: 34,
      accent: "gold",
      structural: false,
      parentId: "orvel-node:core",
      aggregateCount: overflow,
    });
  }
  const present = new Set(nodes.map((node) => node.id));
  const edges: GraphEdge[] = [
    ...structuralEdges,
    ...placed.map((node) => ({ id: `detail:${node.parentId}:${node.id}`, from: node.parentId!, to: node.id, accent: node.accent })),
    ...sourceEdges
      .filter((edge) => present.has(edge.fromNodeId) && present.has(edge.toNodeId))
      .map((edge) => ({ id: edge.edgeId, from: edge.fromNodeId, to: edge.toNodeId, accent: "cyan" as const })),
  ];
  const hidden = new Set(nodes.filter((node) => node.parentId && collapsed.has(node.parentId)).map((node) => node.id));
  return {
    nodes: nodes.filter((node) => !hidden.has(node.id)),
    edges: edges.filter((edge) => !hidden.has(edge.from) && !hidden.has(edge.to)),
    overflow,
  };
}

export interface GraphCamera {
  zoom: number;
  panX: number;
  panY: number;
  orbitX: number;
  orbitY: number;
  selectedId: string | null;
}

export const defaultGraphCamera: GraphCamera = { zoom: 1.86, panX: 0, panY: 0, orbitX: 0, orbitY: 0, selectedId: null };

export type GraphCameraAction =
  | { type: "zoom"; zoom: number }
  | { type: "pan"; dx: number; dy: number }
  | { type: "orbit"; x: number; y: number }
  | { type: "select"; id: string | null }
  | { type: "reset" };

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

export function graphCameraReducer(camera: GraphCamera, action: GraphCameraAction): GraphCamera {
  switch (action.type) {
    case "zoom":
      return { ...camera, zoom: clamp(action.zoom, 0.36, 7.25) };
    case "pan":
      return { ...camera, panX: clamp(camera.panX + action.dx / camera.zoom, -760, 760), panY: clamp(camera.panY + action.dy / camera.zoom, -760, 760) };
    case "orbit":
      return { ...camera, orbitX: clamp(action.x, -1, 1), orbitY: clamp(action.y, -1, 1) };
    case "select":
      return { ...camera, selectedId: action.id };
    case "reset":
      return defaultGraphCamera;
  }
}

export interface ProjectedNode {
  node: GraphNode;
  x: number;
  y: number;
  r: number;
}

export function projectGraphNode(node: GraphNode, camera: GraphCamera, width: number, height: number): ProjectedNode {
  const scale = 0.82 + 0.52 * node.depth;
  const r = Math.min(Math.min(142, 0.26 * Math.min(width, height)), node.radius * camera.zoom * scale);
  return {
    node,
    x: 0.5 * width + (node.x + camera.panX) * camera.zoom * scale + camera.orbitX * node.depth * 42,
    y: 0.43 * height + (node.y + camera.panY) * camera.zoom * scale + camera.orbitY * node.depth * 26,
    r,
  };
}

export function hitTestGraph(projected: readonly ProjectedNode[], px: number, py: number): GraphNode | null {
  let best: ProjectedNode | null = null;
  for (const entry of projected) {
    if (Math.hypot(entry.x - px, entry.y - py) > 1.12 * entry.r) continue;
    if (!best || entry.node.depth > best.node.depth) best = entry;
  }
  return best?.node ?? null;
}

export function accentColor(accent: GraphAccent, palette: Pick<GraphPalette, "lime" | "cyan" | "gold"> = staticPalette): string {
  return accent === "cyan" ? palette.cyan : accent === "gold" ? palette.gold : palette.lime;
}

export interface GraphPalette {
  lime: string;
  cyan: string;
  teal: string;
  gold: string;
  space: string;
  // The theme's solid card colour and its text: the flat graph's node bodies and labels.
  panel: string;
  text: string;
}

// The palette read last, with the theme it was read under: a graph opened after the
// theme changed while no graph was on screen reads the new colours, not the old.
let cachedPalette: { palette: GraphPalette; theme: string } | null = null;

function themeSignature(): string {
  if (typeof document === "undefined") return "";
  const root = document.documentElement;
  return `${root.getAttribute("data-theme") ?? ""}|${root.className}`;
}

export function readGraphPalette(): GraphPalette {
  const style = typeof document !== "undefined" ? getComputedStyle(document.documentElement) : null;
  const read = (name: string, fallback: string) => style?.getPropertyValue(name).trim() || fallback;
  const palette = {
    lime: read("--green", staticPalette.lime),
    cyan: read("--cyan", staticPalette.cyan),
    teal: read("--teal", staticPalette.teal),
    gold: read("--node-gold", staticPalette.gold),
    space: read("--bg", staticPalette.universe),
    panel: read("--panel-solid", staticPalette.emerald),
    text: read("--text", "#F4F7EE"),
  };
  cachedPalette = { palette, theme: themeSignature() };
  return palette;
}

export function currentGraphPalette(): GraphPalette {
  return cachedPalette && cachedPalette.theme === themeSignature() ? cachedPalette.palette : readGraphPalette();
}

export function isLightTheme(): boolean {
  const root = document.documentElement;
  return root.classList.contains("theme-light") || root.getAttribute("data-theme") === "light";
}

export function subscribeGraphPalette(callback: (palette: GraphPalette) => void): () => void {
  const root = document.documentElement;
  const signature = themeSignature;
  let last = signature();
  const onEvent = () => {
    last = signature();
    callback(readGraphPalette());
  };
  window.addEventListener(themeChangedEvent, onEvent);
  const observer = typeof MutationObserver === "function"
    ? new MutationObserver(() => {
        const next = signature();
        if (next === last) return;
        last = next;
        callback(readGraphPalette());
      })
    : null;
  observer?.observe(root, { attributes: true, attributeFilter: ["data-theme", "class", "style"] });
  return () => {
    window.removeEventListener(themeChangedEvent, onEvent);
    observer?.disconnect();
  };
}

let webglProbe: { available: boolean; software: boolean } | null = null;

function probeWebGl2(): { available: boolean; software: boolean } {
  if (webglProbe) return webglProbe;
  try {
    const canvas = document.createElement("canvas");
    const context = canvas.getContext("webgl2", { alpha: true, antialias: false, depth: false, stencil: false });
    let renderer = "";
    const info = context?.getExtension("WEBGL_debug_renderer_info");
    if (context && info) renderer = String(context.getParameter(info.UNMASKED_RENDERER_WEBGL) ?? "");
    webglProbe = { available: Boolean(context), software: /swiftshader|llvmpipe|softpipe/i.test(renderer) };
    context?.getExtension("WEBGL_lose_context")?.loseContext();
  } catch {
    webglProbe = { available: false, software: false };
  }
  return webglProbe;
}

// Probes WebGL 2 once and releases the probe context at once.
export function canUseWebGl2(): boolean {
  return probeWebGl2().available;
}

// A software rasteriser pays for every multisample, so the nebula draws without them there.
export function isSoftwareWebGl(): boolean {
  return probeWebGl2().software;
}
