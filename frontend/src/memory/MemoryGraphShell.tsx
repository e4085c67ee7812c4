import { lazy, Suspense, useCallback, useEffect, useMemo, useReducer, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { Maximize2, Minimize2, RotateCcw, X, ZoomIn, ZoomOut } from "lucide-react";
import {
  accentColor,
  buildMemoryGraphLayout,
  canUseWebGl2,
  currentGraphPalette,
  defaultGraphCamera,
  graphCameraReducer,
  hitTestGraph,
  isLightTheme,
  projectGraphNode,
  subscribeGraphPalette,
  type GraphNode,
  type GraphPalette,
  type ProjectedNode,
} from "./graphModel";
import {
  contradictionLines,
  filterMemoryNodes,
  formatMemoryDate,
  freshnessLabel,
  redactForDisplay,
  sourceMessageRefs,
  type MemoryClass,
  type MemoryDomain,
  type MemoryGraphEdgeRecord,
  type MemoryGraphNodeRecord,
  type SourceMessageRef,
} from "./memoryDisplay";
import type { NebulaCanvasHandle } from "./NebulaCanvas";
import type { SceneStats } from "./nebulaModel";
import { plural } from "../shell/primitives/labels";
import { fromTheApp } from "../shell/bridge/ipc";

const NebulaCanvas = lazy(() => fromTheApp("memory/NebulaCanvas", () => import("./NebulaCanvas")).then((module) => ({ default: module.NebulaCanvas })));

export interface MemoryGraphShellProps {
  nodes: MemoryGraphNodeRecord[];
  edges: MemoryGraphEdgeRecord[];
  filter: MemoryClass;
  query: string;
  // Given when the nodes are already the core's matches: how many it matched in all, and per class.
  matchedTotal?: number;
  classTotals?: Partial<Record<MemoryDomain, number>>;
  onOpenList(node: GraphNode): void;
  onOpenMessage(ref: SourceMessageRef): void;
}

let markImage: HTMLImageElement | null = null;
function productMark(): HTMLImageElement | null {
  if (typeof Image === "undefined") return null;
  if (!markImage) {
    markImage = new Image();
    markImage.src = "/orvel-os-mark.png";
  }
  return markImage.complete && markImage.naturalWidth > 0 ? markImage : null;
}

// A theme colour in any CSS form, at the alpha given: the canvas reads an opaque colour back as #rrggbb.
function rgba(color: string, alpha: number, context: CanvasRenderingContext2D): string {
  context.fillStyle = "#000000";
  context.fillStyle = color;
  const value = String(context.fillStyle).replace("#", "");
  if (value.length !== 6) return color;
  const r = parseInt(value.slice(0, 2), 16);
  const g = parseInt(value.slice(2, 4), 16);
  const b = parseInt(value.slice(4, 6), 16);
  return `rgba(${r},${g},${b},${alpha})`;
}

export function MemoryGraphShell({ nodes, edges, filter, query, matchedTotal, classTotals, onOpenList, onOpenMessage }: MemoryGraphShellProps) {
  const shellRef = useRef<HTMLDivElement>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const nebulaRef = useRef<NebulaCanvasHandle>(null);
  const [camera, dispatch] = useReducer(graphCameraReducer, defaultGraphCamera);
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(new Set());
  const [selected, setSelected] = useState<GraphNode | null>(null);
  const [size, setSize] = useState({ width: 960, height: 620 });
  const [contextLost, setContextLost] = useState(false);
  const [ready3d, setReady3d] = useState(false);
  const [sceneStats, setSceneStats] = useState<SceneStats | null>(null);
  const [fullscreen, setFullscreen] = useState(false);
  const [palette, setPalette] = useState<GraphPalette>(() => currentGraphPalette());
  useEffect(() => subscribeGraphPalette(setPalette), []);
  const webgl = useMemo(() => canUseWebGl2(), []);
  const use3d = webgl && !contextLost;

  // Matches from the core are not filtered again: the core matched on more than a node carries.
  const matchedAlready = matchedTotal !== undefined;
  const layoutFilter: MemoryClass = matchedAlready ? "all" : filter;
  const layoutQuery = matchedAlready ? "" : query;
  const layout = useMemo(
    () => buildMemoryGraphLayout(nodes, edges, layoutFilter, layoutQuery, collapsed, matchedTotal),
    [nodes, edges, layoutFilter, layoutQuery, collapsed, matchedTotal],
  );
  const focusNodeId = useMemo(
    () => (query.trim() ? filterMemoryNodes(nodes, layoutFilter, layoutQuery)[0]?.nodeId ?? null : null),
    [nodes, layoutFilter, layoutQuery, query],
  );

  useEffect(() => {
    const element = shellRef.current;
    if (!element || typeof ResizeObserver !== "function") return;
    const observer = new ResizeObserver(([entry]) => {
      setSize({ width: Math.max(320, entry.contentRect.width), height: Math.max(480, entry.contentRect.height) });
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  // The 3D chunk is fetched only once the shell has been on screen and the browser is idle.
  useEffect(() => {
    if (!use3d || ready3d) return;
    const element = shellRef.current;
    let cancelled = false;
    let idleHandle: number | undefined;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const whenIdle = () => {
      if (cancelled) return;
      const ready = () => !cancelled && setReady3d(true);
      if (typeof window.requestIdleCallback === "function") idleHandle = window.requestIdleCallback(ready, { timeout: 2000 });
      else timer = setTimeout(ready, 400);
    };
    let observer: IntersectionObserver | null = null;
    if (element && typeof IntersectionObserver === "function") {
      observer = new IntersectionObserver((entries) => {
        if (entries.some((entry) => entry.isIntersecting)) {
          observer?.disconnect();
          whenIdle();
        }
      });
      observer.observe(element);
    } else whenIdle();
    return () => {
      cancelled = true;
      observer?.disconnect();
      if (idleHandle !== undefined) window.cancelIdleCallback?.(idleHandle);
      if (timer) clearTimeout(timer);
    };
  }, [use3d, ready3d]);

  useEffect(() => {
    const track = () => setFullscreen(document.fullscreenElement === shellRef.current);
    document.addEventListener("fullscreenchange", track);
    return () => document.removeEventListener("fullscreenchange", track);
  }, []);

  const projected = useMemo<ProjectedNode[]>(
    () => layout.nodes.map((node) => projectGraphNode(node, camera, size.width, size.height)),
    [layout, camera, size],
  );

  // 2D drawing, whenever the layout, camera or selection changes.
  useEffect(() => {
    if (use3d) return;
    const canvas = canvasRef.current;
    const context = canvas?.getContext("2d");
    if (!canvas || !context) return;
    const ratio = Math.min(2, window.devicePixelRatio || 1);
    const { width: W, height: H } = size;
    canvas.width = Math.round(W * ratio);
    canvas.height = Math.round(H * ratio);
    context.setTransform(ratio, 0, 0, ratio, 0, 0);
    context.clearRect(0, 0, W, H);
    // The theme's own colours: its page colour for the space, its accents for the nodes, its
    // card and text colours for the node bodies and labels.
    const light = isLightTheme();
    const background = context.createRadialGradient(0.5 * W, 0.43 * H, 20, 0.5 * W, 0.43 * H, 0.75 * W);
    background.addColorStop(0, light ? palette.panel : "#07130D");
    background.addColorStop(0.58, light ? palette.space : "#020403");
    background.addColorStop(1, light ? palette.space : "#000201");
    context.fillStyle = background;
    context.fillRect(0, 0, W, H);
    for (let n = 0; n < 86; n += 1) {
      context.fillStyle = rgba(palette.lime, (light ? 0.06 : 0.12) + ((17 * n) % 34) / 100, context);
      const side = n % 9 === 0 ? 1.6 : 0.8;
      context.fillRect((n * 83.71) % W, (n * 47.13) % H, side, side);
    }
    const byId = new Map(projected.map((entry) => [entry.node.id, entry]));
    const selectedId = camera.selectedId;
    for (const edge of layout.edges) {
      const from = byId.get(edge.from);
      const to = byId.get(edge.to);
      if (!from || !to) continue;
      const touches = edge.from === selectedId || edge.to === selectedId;
      context.strokeStyle = rgba(accentColor(edge.accent, palette), touches ? 0.72 : light ? 0.32 : 0.2, context);
      context.lineWidth = touches ? 1.8 : 0.8;
      context.beginPath();
      context.moveTo(from.x, from.y);
      context.lineTo(to.x, to.y);
      context.stroke();
    }
    const neighbours = new Set(layout.edges.flatMap((edge) => (edge.from === selectedId ? [edge.to] : edge.to === selectedId ? [edge.from] : [])));
    const brandFilter = getComputedStyle(document.documentElement).getPropertyValue("--brand-filter").trim();
    for (const entry of [...projected].sort((a, b) => a.node.depth - b.node.depth)) {
      const { node, x, y, r } = entry;
      const color = accentColor(node.accent, palette);
      const isSelected = node.id === selectedId;
      const halo = context.createRadialGradient(x, y, 0.2 * r, x, y, 1.65 * r);
      halo.addColorStop(0, rgba(color, isSelected ? 0.38 : 0.2, context));
      halo.addColorStop(1, rgba(color, 0, context));
      context.fillStyle = halo;
      context.beginPath();
      context.arc(x, y, 1.65 * r, 0, Math.PI * 2);
      context.fill();
      const body = context.createRadialGradient(x - 0.24 * r, y - 0.28 * r, 0.1 * r, x, y, r);
      body.addColorStop(0, rgba(color, 0.4, context));
      body.addColorStop(0.52, light ? palette.panel : "#0A1710");
      body.addColorStop(1, light ? palette.space : "#020503");
      context.fillStyle = body;
      context.beginPath();
      context.arc(x, y, r, 0, Math.PI * 2);
      context.fill();
      context.strokeStyle = rgba(color, isSelected ? 0.96 : 0.62, context);
      context.lineWidth = isSelected ? 2.4 : 1.2;
      context.stroke();
      if (isSelected) {
        context.strokeStyle = rgba(color, 0.34, context);
        context.lineWidth = 1;
        context.beginPath();
        context.arc(x, y, r + 7, 0, Math.PI * 2);
        context.stroke();
      }
      const mark = node.id === "orvel-node:core" ? productMark() : null;
      if (node.id === "orvel-node:core") {
        if (mark) {
          context.save();
          context.filter = brandFilter || "none";
          context.drawImage(mark, x - 0.575 * r, y - 0.575 * r, 1.15 * r, 1.15 * r);
          context.restore();
        }
      } else {
        context.fillStyle = color;
        context.beginPath();
        context.arc(x, y, Math.max(2.5, 0.11 * r), 0, Math.PI * 2);
        context.fill();
      }
      const labelled =
        isSelected || node.id === "orvel-node:core" || r >= 58 || (neighbours.has(node.id) && r >= 40) || (camera.zoom >= 3.1 && r >= 30);
      if (!labelled) continue;
      const text = redactForDisplay(node.label, 44);
      context.font = `${isSelected ? 700 : 600} ${Math.max(10, Math.min(14, 10 + 4 * node.depth))}px Inter, sans-serif`;
      const width = context.measureText(text).width + 16;
      const top = y + r + 8;
      context.fillStyle = light ? rgba(palette.panel, 0.9, context) : "rgba(2,4,3,0.82)";
      context.beginPath();
      context.roundRect(x - width / 2, top, width, 22, 8);
      context.fill();
      context.fillStyle = light ? palette.text : "#F4F7EE";
      context.textAlign = "center";
      context.textBaseline = "middle";
      context.fillText(text, x, top + 11);
    }
  }, [use3d, projected, layout, camera, size, palette]);

  const drag = useRef<{ x: number; y: number; moved: boolean } | null>(null);
  const pointerAt = (event: { clientX: number; clientY: number }) => {
    const bounds = canvasRef.current!.getBoundingClientRect();
    return { x: ((event.clientX - bounds.left) / bounds.width) * size.width, y: ((event.clientY - bounds.top) / bounds.height) * size.height };
  };
  const select = useCallback((node: GraphNode | null) => {
    setSelected(node);
    dispatch({ type: "select", id: node?.id ?? null });
  }, []);

  const onPointerDown = (event: ReactPointerEvent<HTMLCanvasElement>) => {
    event.currentTarget.setPointerCapture?.(event.pointerId);
    const point = pointerAt(event);
    drag.current = { ...point, moved: false };
  };
  const onPointerMove = (event: ReactPointerEvent<HTMLCanvasElement>) => {
    const point = pointerAt(event);
    if (drag.current) {
      const dx = point.x - drag.current.x;
      const dy = point.y - drag.current.y;
      if (Math.abs(dx) + Math.abs(dy) > 1) {
        drag.current = { ...point, moved: true };
        dispatch({ type: "pan", dx, dy });
      }
      return;
    }
    dispatch({ type: "orbit", x: (point.x / size.width - 0.5) * 2, y: (point.y / size.height - 0.5) * 2 });
  };
  const onPointerUp = (event: ReactPointerEvent<HTMLCanvasElement>) => {
    const current = drag.current;
    drag.current = null;
    if (!current || current.moved) return;
    const point = pointerAt(event);
    select(hitTestGraph(projected, point.x, point.y));
  };
  const onDoubleClick = (event: React.MouseEvent<HTMLCanvasElement>) => {
    const point = pointerAt(event);
    const node = hitTestGraph(projected, point.x, point.y);
    if (!node) return;
    select(node);
    if (node.id.startsWith("cluster:")) toggleCollapsed(node.id);
  };
  const toggleCollapsed = (id: string) =>
    setCollapsed((previous) => {
      const next = new Set(previous);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  useEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas || use3d) return;
    const onWheel = (event: WheelEvent) => {
      event.preventDefault();
      dispatch({ type: "zoom", zoom: camera.zoom * (event.deltaY > 0 ? 0.88 : 1.12) });
    };
    canvas.addEventListener("wheel", onWheel, { passive: false });
    return () => canvas.removeEventListener("wheel", onWheel);
  }, [use3d, camera.zoom]);

  const zoom = (factor: number) => {
    if (use3d) nebulaRef.current?.zoomBy(factor);
    else dispatch({ type: "zoom", zoom: camera.zoom * factor });
  };
  const reset = () => {
    if (use3d) nebulaRef.current?.resetCamera();
    else dispatch({ type: "reset" });
  };
  const toggleFullscreen = () => {
    if (document.fullscreenElement) void document.exitFullscreen?.();
    else void shellRef.current?.requestFullscreen?.();
  };

  const hudSearch = redactForDisplay(query.trim() ? `Search: ${query}` : "Local semantic universe", 100);
  const hudCount =
    use3d && sceneStats && sceneStats.aggregateCount > 0
      ? `${plural(sceneStats.aggregateCount, "node", "nodes")} clustered by domain`
      : !use3d && layout.overflow > 0
        ? `${plural(layout.overflow, "node", "nodes")} aggregated in 2D fallback`
        : null;

  const clusterToggle = (node: GraphNode) => {
    if (node.id.startsWith("cluster:")) toggleCollapsed(node.id);
    if (use3d) nebulaRef.current?.toggleCluster(node.id);
  };

  return (
    <div ref={shellRef} className={`memory-graph-shell${fullscreen ? " is-fullscreen" : ""}`} data-renderer={use3d ? "webgl" : "2d"}>
      {use3d ? (
        ready3d ? (
          <Suspense fallback={<canvas className="memory-graph-placeholder" aria-label="Loading 3D ORVEL Node memory nebula" />}>
            <NebulaCanvas
              ref={nebulaRef}
              nodes={nodes}
              edges={edges}
              filter={layoutFilter}
              query={layoutQuery}
              domainTotals={classTotals}
              selectedNodeId={selected?.id ?? null}
              focusNodeId={focusNodeId}
              onSelectNode={select}
              onContextLost={() => setContextLost(true)}
              onSceneStats={setSceneStats}
            />
          </Suspense>
        ) : (
          <canvas className="memory-graph-placeholder" aria-label="Preparing 3D ORVEL Node memory nebula" />
        )
      ) : (
        <canvas
          ref={canvasRef}
          className="memory-graph-canvas"
          aria-label="ORVEL Node memory graph"
          style={{ width: "100%", height: "100%" }}
          onPointerDown={onPointerDown}
          onPointerMove={onPointerMove}
          onPointerUp={onPointerUp}
          onPointerCancel={() => (drag.current = null)}
          onDoubleClick={onDoubleClick}
        />
      )}
      <div className="memory-graph-hud">
        <strong>{hudSearch}</strong>
        {hudCount ? <span>{hudCount}</span> : null}
      </div>
      <div className="memory-graph-controls" role="group" aria-label="Graph controls" data-floating-clear="">
        <button type="button" aria-label="Zoom in" title="Zoom in" onClick={() => zoom(1.2)}>
          <ZoomIn size={16} aria-hidden="true" />
        </button>
        <button type="button" aria-label="Zoom out" title="Zoom out" onClick={() => zoom(1 / 1.2)}>
          <ZoomOut size={16} aria-hidden="true" />
        </button>
        <button type="button" aria-label="Reset graph camera" title="Reset graph camera" onClick={reset}>
          <RotateCcw size={16} aria-hidden="true" />
        </button>
        <button type="button" aria-label={fullscreen ? "Exit fullscreen" : "Enter fullscreen"} title={fullscreen ? "Exit fullscreen" : "Enter fullscreen"} onClick={toggleFullscreen}>
          {fullscreen ? <Minimize2 size={16} aria-hidden="true" /> : <Maximize2 size={16} aria-hidden="true" />}
        </button>
      </div>
      <ul className="memory-graph-legend">
        <li className="legend-lime">Knowledge</li>
        <li className="legend-cyan">Context</li>
        <li className="legend-gold">Governance</li>
      </ul>
      {selected ? (
        <NodeDetailSheet
          node={selected}
          collapsed={collapsed.has(selected.id)}
          onClose={() => select(null)}
          onToggleCluster={() => clusterToggle(selected)}
          onOpenList={() => onOpenList(selected)}
          onOpenMessage={onOpenMessage}
        />
      ) : null}
    </div>
  );
}

interface NodeDetailSheetProps {
  node: GraphNode;
  collapsed: boolean;
  onClose(): void;
  onToggleCluster(): void;
  onOpenList(): void;
  onOpenMessage(ref: SourceMessageRef): void;
}

export function NodeDetailSheet({ node, collapsed, onClose, onToggleCluster, onOpenList, onOpenMessage }: NodeDetailSheetProps) {
  const record = node.source;
  const label = redactForDisplay(node.label, 140);
  const contradictions = record ? contradictionLines(record.advancedMetadata) : [];
  const refs = record ? sourceMessageRefs(record.advancedMetadata) : [];
  const isCluster = node.id.startsWith("cluster:") || node.id.startsWith("aggregate:");
  const expands = node.id.startsWith("aggregate:") || collapsed;
  return (
    <aside className="node-detail-sheet" aria-label={`${label} details`}>
      <button type="button" className="node-detail-backdrop" aria-label="Close node details" onClick={onClose} />
      <div className="node-detail-body">
        <header>
          <p className="eyebrow">{redactForDisplay(node.type, 80)}</p>
          <h3>{label}</h3>
          <button type="button" className="icon-button" aria-label="Close node details" onClick={onClose}>
            <X size={16} aria-hidden="true" />
          </button>
        </header>
        <p>{redactForDisplay(node.summary, 280)}</p>
        <dl className="node-detail-facts">
          <dt>Confidence</dt>
          <dd>{redactForDisplay(record?.confidence || "Structural", 40)}</dd>
          <dt>Freshness</dt>
          <dd>{record ? freshnessLabel(record.updatedAt) : "Current"}</dd>
          <dt>Connections</dt>
          <dd>{record?.connectedItems.length ?? 0}</dd>
          <dt>Updated</dt>
          <dd>{record ? formatMemoryDate(record.updatedAt) : "Built in"}</dd>
        </dl>
        <h4>Contradictions</h4>
        {contradictions.length > 0 ? (
          <ul>
            {contradictions.map((line, index) => (
              <li key={index}>{line}</li>
            ))}
          </ul>
        ) : (
          <p className="muted">None recorded</p>
        )}
        {refs.length > 0 ? (
          <section>
            <h4>Source messages</h4>
            {refs.map((ref) => (
              <button key={`${ref.conversationId}/${ref.messageId}`} type="button" className="ghost-button" onClick={() => onOpenMessage(ref)}>
                Open source {redactForDisplay(ref.messageId, 80)}
              </button>
            ))}
          </section>
        ) : null}
        <div className="hero-actions">
          {isCluster ? (
            <button type="button" className="ghost-button" onClick={onToggleCluster}>
              {expands ? "Expand cluster" : "Collapse cluster"}
            </button>
          ) : null}
          <button type="button" className="primary-button" onClick={onOpenList}>
            Open in List
          </button>
        </div>
      </div>
    </aside>
  );
}
