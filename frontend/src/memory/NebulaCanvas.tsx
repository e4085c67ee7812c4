import { forwardRef, useEffect, useImperativeHandle, useMemo, useRef, useState } from "react";
import * as THREE from "three";
import { OrbitControls } from "three/examples/jsm/controls/OrbitControls.js";
import { currentGraphPalette, isLightTheme, isSoftwareWebGl, subscribeGraphPalette, type GraphNode, type GraphPalette } from "./graphModel";
import type { MemoryClass, MemoryDomain, MemoryGraphEdgeRecord, MemoryGraphNodeRecord } from "./memoryDisplay";
import { buildSceneModel, fittedDistance, type NebulaMode, type SceneModel, type SceneNode, type SceneStats } from "./nebulaModel";
import { pageMotion, stirPageMotion } from "../shell/motion/pageMotion";
import "./nebulaCanvas.css";

export interface NebulaCanvasHandle {
  flyTo(nodeId: string): boolean;
  zoomBy(factor: number): void;
  resetCamera(): void;
  toggleCluster(id: string): void;
}

export interface NebulaCanvasProps {
  nodes: MemoryGraphNodeRecord[];
  edges: MemoryGraphEdgeRecord[];
  filter?: MemoryClass;
  query?: string;
  // The true number of matching records per domain, when the nodes are only the first of them.
  domainTotals?: Partial<Record<MemoryDomain, number>>;
  mode?: NebulaMode;
  selectedNodeId?: string | null;
  focusNodeId?: string | null;
  maxSourceNodes?: number;
  className?: string;
  onSelectNode?(node: GraphNode | null): void;
  onContextLost?(): void;
  onSceneStats?(stats: SceneStats): void;
}

const vertexShader = `
attribute float size;
attribute vec3 color;
varying vec3 vColor;
uniform float interactive;
void main() {
  vColor = color;
  vec4 view = modelViewMatrix * vec4(position, 1.0);
  float scale = interactive > 0.5 ? 120.0 / max(20.0, -view.z) : 1.0;
  gl_PointSize = size * scale;
  gl_Position = projectionMatrix * view;
}`;

const fragmentShader = `
varying vec3 vColor;
uniform float opacity;
uniform float falloff;
void main() {
  float d = length(gl_PointCoord - vec2(0.5));
  if (d > 0.5) discard;
  float alpha = pow(1.0 - 2.0 * d, falloff) * opacity;
  gl_FragColor = vec4(vColor, alpha);
}`;

function darkened(colorText: string): THREE.Color {
  const color = new THREE.Color();
  try {
    color.setStyle(colorText);
  } catch {
    return new THREE.Color("#010302");
  }
  const luminance = 0.2126 * color.r + 0.7152 * color.g + 0.0722 * color.b;
  if (!Number.isFinite(luminance)) return new THREE.Color("#010302");
  if (luminance > 0.045) color.multiplyScalar(0.045 / luminance);
  return color;
}

function themed(colorText: string, light: boolean): THREE.Color {
  const color = new THREE.Color(colorText);
  if (!light) return color;
  const hsl = { h: 0, s: 0, l: 0 };
  color.getHSL(hsl);
  return new THREE.Color().setHSL(hsl.h, Math.min(1, hsl.s * 1.08), Math.min(0.38, Math.max(0.14, hsl.l * 0.58)));
}

interface Scene3D {
  renderer: THREE.WebGLRenderer;
  scene: THREE.Scene;
  camera: THREE.PerspectiveCamera;
  controls: OrbitControls;
  group: THREE.Group;
  stars: THREE.Points;
  selectedRing: THREE.Mesh;
  hoverRing: THREE.Mesh;
  fitted: number;
  labels: SceneNode[];
  flight: { start: number; duration: number; fromPosition: THREE.Vector3; toPosition: THREE.Vector3; fromTarget: THREE.Vector3; toTarget: THREE.Vector3 } | null;
  // Asks for a frame: the loop draws only when something changed or moves.
  invalidate(): void;
}

// The fastest a drifting node moves, in scene units a second (amplitude × the quickest sway).
const driftSpeed = 0.72 * 0.23;
// A drift frame is drawn once the fastest node has moved this far on the screen: between two
// such frames nothing drawn would move by a whole pixel, so a frame each vsync drew the same picture.
const driftStepPixels = 5;

// How long the drift may go undrawn at the camera's distance, in milliseconds.
function driftInterval(camera: THREE.PerspectiveCamera, target: THREE.Vector3, heightPixels: number, nodeCount: number): number {
  const distance = Math.max(1, camera.position.distanceTo(target));
  const pixelsPerUnit = heightPixels / (2 * distance * Math.tan(((camera.fov / 2) * Math.PI) / 180));
  const interval = (1000 * driftStepPixels) / Math.max(1e-6, pixelsPerUnit * driftSpeed);
  // Large graphs update their drift half as often.
  return Math.min(2000, Math.max(16, interval)) * (nodeCount >= 4000 ? 2 : 1);
}

function pointsMaterial(opacity: number, falloff: number, interactive: boolean, depthTest: boolean, light: boolean): THREE.ShaderMaterial {
  return new THREE.ShaderMaterial({
    vertexShader,
    fragmentShader,
    uniforms: { opacity: { value: opacity }, falloff: { value: falloff }, interactive: { value: interactive ? 1 : 0 } },
    transparent: true,
    depthTest,
    depthWrite: false,
    blending: light ? THREE.NormalBlending : THREE.AdditiveBlending,
  });
}

export const NebulaCanvas = forwardRef<NebulaCanvasHandle, NebulaCanvasProps>(function NebulaCanvas(props, ref) {
  const { nodes, edges, filter = "all", query = "", domainTotals, mode = "interactive", selectedNodeId = null, focusNodeId = null, className } = props;
  const budget = Math.max(1, props.maxSourceNodes ?? (mode === "embed" ? 800 : 2400));
  const hostRef = useRef<HTMLDivElement>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const labelsRef = useRef<HTMLDivElement>(null);
  const sceneRef = useRef<Scene3D | null>(null);
  const modelRef = useRef<SceneModel | null>(null);
  const callbacks = useRef(props);
  callbacks.current = props;
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(new Set());
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(new Set());
  const [palette, setPalette] = useState<GraphPalette>(() => currentGraphPalette());
  const [light, setLight] = useState(() => isLightTheme());
  const [stats, setStats] = useState<SceneStats | null>(null);
  const hovered = useRef<SceneNode | null>(null);
  const selectedRef = useRef<string | null>(selectedNodeId);
  selectedRef.current = selectedNodeId;

  useEffect(
    () =>
      subscribeGraphPalette((next) => {
        setPalette(next);
        setLight(isLightTheme());
      }),
    [],
  );

  const model = useMemo(
    () => buildSceneModel({ nodes, edges, filter, query, domainTotals, mode, budget, expanded, collapsed, palette }),
    [nodes, edges, filter, query, domainTotals, mode, budget, expanded, collapsed, palette],
  );

  // Scene set-up, once per mode.
  useEffect(() => {
    const canvas = canvasRef.current;
    const host = hostRef.current;
    if (!canvas || !host) return;
    let renderer: THREE.WebGLRenderer;
    try {
      renderer = new THREE.WebGLRenderer({ canvas, antialias: mode === "interactive" && !isSoftwareWebGl(), alpha: true, premultipliedAlpha: true, powerPreference: "high-performance" });
    } catch {
      callbacks.current.onContextLost?.();
      return;
    }
    const lostContext = (event: Event) => {
      event.preventDefault();
      callbacks.current.onContextLost?.();
    };
    canvas.addEventListener("webglcontextlost", lostContext);
    renderer.outputColorSpace = THREE.SRGBColorSpace;
    renderer.toneMapping = THREE.ACESFilmicToneMapping;
    renderer.toneMappingExposure = 1.08;
    renderer.setPixelRatio(mode === "embed" ? 1.25 : Math.min(window.devicePixelRatio || 1, 1.65));
    const scene = new THREE.Scene();
    const camera = new THREE.PerspectiveCamera(48, 1, 0.1, 600);
    camera.position.set(0, 2, 118);
    camera.lookAt(0, 0, 0);
    const controls = new OrbitControls(camera, canvas);
    controls.enableDamping = true;
    controls.dampingFactor = 0.075;
    controls.minDistance = 14;
    controls.maxDistance = 320;
    controls.rotateSpeed = 0.42;
    controls.zoomSpeed = 0.7;
    controls.panSpeed = 0.6;
    const interactive = mode === "interactive";
    controls.enableRotate = interactive;
    controls.enableZoom = interactive;
    controls.enablePan = interactive;
    const group = new THREE.Group();
    scene.add(group);
    const ring = (color: string, opacity: number) => {
      const mesh = new THREE.Mesh(new THREE.IcosahedronGeometry(1, 1), new THREE.MeshBasicMaterial({ color, wireframe: true, transparent: true, opacity }));
      mesh.visible = false;
      scene.add(mesh);
      return mesh;
    };
    const starCount = interactive ? 520 : 240;
    const starPositions = new Float32Array(starCount * 3);
    for (let i = 0; i < starCount; i += 1) {
      const t = ((9301 * i + 49297) % 233280) / 233280;
      const u = ((233 * i + 97) % 997) / 997;
      const v = ((619 * i + 31) % 991) / 991;
      const radius = 100 + 150 * t;
      const azimuth = 2 * Math.PI * u;
      const polar = Math.acos(2 * v - 1);
      starPositions.set([radius * Math.sin(polar) * Math.cos(azimuth), radius * Math.cos(polar), radius * Math.sin(polar) * Math.sin(azimuth)], i * 3);
    }
    const starGeometry = new THREE.BufferGeometry();
    starGeometry.setAttribute("position", new THREE.BufferAttribute(starPositions, 3));
    // The compact view's stars keep one size on screen: one that lies near its fixed camera would
    // otherwise be drawn as a large square.
    const stars = new THREE.Points(starGeometry, new THREE.PointsMaterial({ size: interactive ? 0.48 : 1.2, sizeAttenuation: interactive, transparent: true, depthWrite: false }));
    scene.add(stars);
    const state: Scene3D = {
      renderer, scene, camera, controls, group, stars,
      selectedRing: ring("#9CFF1D", 0.92), hoverRing: ring("#4CC7FF", 0.58), fitted: 118, labels: [], flight: null,
      invalidate: () => {
        dirty = true;
        schedule();
      },
    };
    sceneRef.current = state;

    const resize = () => {
      const width = Math.max(1, host.clientWidth);
      const height = Math.max(1, host.clientHeight);
      renderer.setSize(width, height, false);
      camera.aspect = width / height;
      camera.updateProjectionMatrix();
      const next = fittedDistance(width / height);
      const distance = camera.position.distanceTo(controls.target);
      if (Math.abs(distance - state.fitted) <= 3 || distance < next) {
        const direction = camera.position.clone().sub(controls.target).normalize();
        camera.position.copy(controls.target).addScaledVector(direction, next);
      }
      state.fitted = next;
      state.invalidate();
    };
    const resizeObserver = typeof ResizeObserver === "function" ? new ResizeObserver(resize) : null;
    resizeObserver?.observe(host);

    // The loop runs only while the page is visible, the window focused and the canvas on screen,
    // and draws only when something moved: a flight, the controls' damping, a ring, the drift at
    // the pace it moves on the screen, or a change asked for through invalidate.
    let onScreen = true;
    let frame = 0;
    let handle = 0;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let lastDrift = -Infinity;
    const project = new THREE.Vector3();
    // The drift and a ring's pulse are decorative: they go on while the page's motion rule says
    // so, the drift's own clock stopped in between so that it goes on from where it rested.
    let driftAllowed = false;
    let pulsing = false;
    let pulseTime = 0;
    let driftBefore = 0;
    let driftSince = 0;
    const driftSeconds = (time: number) => (driftBefore + (driftAllowed ? time - driftSince : 0)) / 1000;
    const drifting = () => driftAllowed && (modelRef.current?.nodes.length ?? 0) > 0;
    const nextDrift = () => driftInterval(camera, controls.target, Math.max(1, host.clientHeight), modelRef.current?.nodes.length ?? 0);
    const tick = (time: number) => {
      handle = 0;
      let moving = false;
      if (state.flight) {
        const progress = Math.min(1, Math.max(0, (time - state.flight.start) / state.flight.duration));
        const eased = 1 - (1 - progress) ** 3;
        camera.position.lerpVectors(state.flight.fromPosition, state.flight.toPosition, eased);
        controls.target.lerpVectors(state.flight.fromTarget, state.flight.toTarget, eased);
        if (progress >= 1) state.flight = null;
        moving = true;
      }
      if (controls.update()) moving = true;
      const current = modelRef.current;
      currentSelection.set(state, selectedRef.current);
      currentHover.set(state, hovered.current);
      if (pulsing) pulseTime = time;
      const ringsShown = placeRings(state, current, pulseTime);
      const ringsMoving = ringsShown && pulsing;
      const driftDue = drifting() && time - lastDrift >= nextDrift();
      if (!dirty && !moving && !ringsMoving && !driftDue) {
        later();
        return;
      }
      dirty = false;
      frame += 1;
      if (current && drifting() && (driftDue || (moving && (current.nodes.length < 4000 || frame % 2 === 0)))) {
        applyDrift(state, current, driftSeconds(time));
        lastDrift = time;
      }
      // The label candidates are chosen again on the frame a movement ends, not only every 8th.
      if (current && labelsRef.current) placeLabels(labelsRef.current, state, current, interactive, moving || ringsMoving ? frame : 1, project, host);
      renderer.render(scene, camera);
      if (moving || ringsMoving) schedule();
      else later();
    };
    const running = () => !document.hidden && document.hasFocus() && onScreen;
    let dirty = true;
    // No frame before the shaders are compiled (below).
    let compiled = false;
    const schedule = () => {
      if (!compiled) return;
      if (timer !== undefined) {
        clearTimeout(timer);
        timer = undefined;
      }
      if (!handle && running()) handle = requestAnimationFrame(tick);
    };
    // The next drift frame, when the drift is due; nothing at all when nothing drifts.
    const later = () => {
      if (!drifting() || timer !== undefined || handle || !running()) return;
      const wait = Math.max(0, lastDrift + nextDrift() - performance.now());
      timer = setTimeout(() => {
        timer = undefined;
        schedule();
      }, wait);
    };
    const stop = () => {
      if (handle) cancelAnimationFrame(handle);
      handle = 0;
      if (timer !== undefined) clearTimeout(timer);
      timer = undefined;
    };
    const wake = () => (running() ? schedule() : stop());
    const motion = pageMotion();
    const stopDrift = motion?.decorative("graph drift", (allowed) => {
      const now = performance.now();
      if (allowed === driftAllowed) return;
      if (allowed) driftSince = now;
      else driftBefore += now - driftSince;
      driftAllowed = allowed;
      if (!allowed && timer !== undefined) {
        clearTimeout(timer);
        timer = undefined;
      }
      if (allowed) wake();
    });
    const stopPulse = motion?.decorative("graph ring pulse", (allowed) => {
      pulsing = allowed;
      if (allowed) wake();
    });
    const intersection = typeof IntersectionObserver === "function"
      ? new IntersectionObserver((entries) => {
          onScreen = entries.some((entry) => entry.isIntersecting);
          wake();
        })
      : null;
    intersection?.observe(host);
    document.addEventListener("visibilitychange", wake);
    window.addEventListener("focus", wake);
    window.addEventListener("blur", wake);
    controls.addEventListener("change", state.invalidate);
    // The shaders are compiled in a task of their own, after the set-up's and before the first
    // frame's: together the three made one task of several hundred milliseconds in software.
    let compiling: ReturnType<typeof setTimeout> | undefined = setTimeout(() => {
      compiling = undefined;
      renderer.compile(scene, camera);
      compiled = true;
      resize();
    }, 0);

    // Hover and click.
    const raycaster = new THREE.Raycaster();
    raycaster.params.Points = { threshold: 2.6 };
    const pointer = new THREE.Vector2();
    let pressed: { x: number; y: number } | null = null;
    const pick = (event: PointerEvent): SceneNode | null => {
      const bounds = canvas.getBoundingClientRect();
      pointer.set(((event.clientX - bounds.left) / bounds.width) * 2 - 1, -((event.clientY - bounds.top) / bounds.height) * 2 + 1);
      raycaster.setFromCamera(pointer, camera);
      const points = group.getObjectByName("nodes");
      const current = modelRef.current;
      if (!points || !current) return null;
      const hit = raycaster.intersectObject(points)[0];
      return hit?.index !== undefined ? current.nodes[hit.index] ?? null : null;
    };
    const onMove = (event: PointerEvent) => {
      if (!interactive || pressed) return;
      const next = pick(event);
      if (next !== hovered.current) state.invalidate();
      hovered.current = next;
      canvas.style.cursor = hovered.current ? "pointer" : "grab";
    };
    const onDown = (event: PointerEvent) => {
      pressed = { x: event.clientX, y: event.clientY };
      if (interactive) canvas.style.cursor = "grabbing";
    };
    const onUp = (event: PointerEvent) => {
      const start = pressed;
      pressed = null;
      if (!interactive || !start) return;
      canvas.style.cursor = "grab";
      if (Math.hypot(event.clientX - start.x, event.clientY - start.y) > 5) return;
      const node = pick(event);
      if (node?.aggregate) {
        toggleDomain(setExpanded, node.domain);
        return;
      }
      callbacks.current.onSelectNode?.(node ? node.graphNode : null);
    };
    const onLeave = () => {
      if (hovered.current) state.invalidate();
      hovered.current = null;
    };
    canvas.addEventListener("pointermove", onMove);
    canvas.addEventListener("pointerdown", onDown);
    canvas.addEventListener("pointerup", onUp);
    canvas.addEventListener("pointerleave", onLeave);

    return () => {
      stop();
      stopDrift?.();
      stopPulse?.();
      if (compiling !== undefined) clearTimeout(compiling);
      controls.removeEventListener("change", state.invalidate);
      resizeObserver?.disconnect();
      intersection?.disconnect();
      document.removeEventListener("visibilitychange", wake);
      window.removeEventListener("focus", wake);
      window.removeEventListener("blur", wake);
      canvas.removeEventListener("pointermove", onMove);
      canvas.removeEventListener("pointerdown", onDown);
      canvas.removeEventListener("pointerup", onUp);
      canvas.removeEventListener("pointerleave", onLeave);
      canvas.removeEventListener("webglcontextlost", lostContext);
      scene.traverse((object) => {
        const disposable = object as THREE.Mesh;
        disposable.geometry?.dispose();
        const material = disposable.material as THREE.Material | THREE.Material[] | undefined;
        if (Array.isArray(material)) material.forEach((entry) => entry.dispose());
        else material?.dispose();
      });
      controls.dispose();
      renderer.dispose();
      sceneRef.current = null;
    };
  }, [mode]);

  // Draws the model after every rebuild.
  useEffect(() => {
    const state = sceneRef.current;
    modelRef.current = model;
    callbacks.current.onSceneStats?.(model.stats);
    setStats(model.stats);
    if (!state) return;
    applyTheme(state, palette, light);
    drawModel(state, model, mode, light);
    // New records or a new filter are a change: the drift wakes with them.
    stirPageMotion();
    if (mode === "embed") aimAtPicture(state, model);
    state.invalidate();
  }, [model, mode, palette, light]);

  // A new selection is drawn with its ring.
  useEffect(() => sceneRef.current?.invalidate(), [selectedNodeId]);

  const flyTo = (nodeId: string): boolean => {
    const state = sceneRef.current;
    const node = modelRef.current?.nodes.find((candidate) => candidate.id === nodeId);
    if (!state || !node) return false;
    const target = new THREE.Vector3(...node.position);
    const direction = state.camera.position.clone().sub(state.controls.target);
    if (direction.lengthSq() < 1e-6) direction.set(0, 0, 1);
    direction.normalize();
    startFlight(state, target.clone().addScaledVector(direction, Math.max(20, 10 * node.radius)), target, 720);
    state.invalidate();
    return true;
  };

  useEffect(() => {
    if (focusNodeId) flyTo(focusNodeId);
    // A rebuild while a focus is set flies there again.
  }, [focusNodeId, model]);

  useImperativeHandle(ref, () => ({
    flyTo,
    zoomBy(factor: number) {
      const state = sceneRef.current;
      if (!state || !(factor > 0)) return;
      const direction = state.camera.position.clone().sub(state.controls.target);
      const distance = Math.min(320, Math.max(14, direction.length() / factor));
      state.camera.position.copy(state.controls.target).addScaledVector(direction.normalize(), distance);
      state.invalidate();
    },
    resetCamera() {
      const state = sceneRef.current;
      if (!state) return;
      const direction = new THREE.Vector3(0, 2, 118).normalize();
      startFlight(state, direction.multiplyScalar(state.fitted), new THREE.Vector3(0, 0, 0), 620);
      state.invalidate();
    },
    toggleCluster(id: string) {
      const match = /^(aggregate|cluster):(.+)$/.exec(id);
      if (!match) return;
      toggleDomain(match[1] === "aggregate" ? setExpanded : setCollapsed, match[2]);
    },
  }));

  return (
    <div ref={hostRef} className={`nebula-canvas nebula-${mode}${className ? ` ${className}` : ""}`} data-rendered-nodes={stats?.renderedSourceNodeCount ?? 0} data-scene-edges={model.edges.length}>
      <canvas ref={canvasRef} aria-label="ORVEL Node memory nebula" />
      <div ref={labelsRef} className="nebula-labels" aria-hidden="true" />
      {mode === "interactive" && stats && stats.aggregateCount > 0 ? (
        <p className="nebula-note">
          {stats.renderedSourceNodeCount} live · {stats.aggregateCount} clustered
        </p>
      ) : null}
    </div>
  );
});

function toggleDomain(set: (update: (previous: ReadonlySet<string>) => ReadonlySet<string>) => void, domain: string) {
  set((previous) => {
    const next = new Set(previous);
    if (next.has(domain)) next.delete(domain);
    else next.add(domain);
    return next;
  });
}

function startFlight(state: Scene3D, toPosition: THREE.Vector3, toTarget: THREE.Vector3, duration: number) {
  state.flight = {
    start: performance.now(),
    duration,
    fromPosition: state.camera.position.clone(),
    toPosition,
    fromTarget: state.controls.target.clone(),
    toTarget,
  };
}

function applyTheme(state: Scene3D, palette: GraphPalette, light: boolean) {
  const background = darkened(palette.space);
  if (light) {
    state.renderer.setClearColor(0x000000, 0);
    state.scene.background = null;
    state.scene.fog = null;
  } else {
    state.renderer.setClearColor(background, 1);
    state.scene.background = background;
    state.scene.fog = new THREE.FogExp2(background, 0.0065);
  }
  const blending = light ? THREE.NormalBlending : THREE.AdditiveBlending;
  const starMaterial = state.stars.material as THREE.PointsMaterial;
  starMaterial.color = themed(palette.lime, light);
  starMaterial.opacity = light ? 0.16 : 0.28;
  starMaterial.blending = blending;
  for (const [ring, color] of [[state.selectedRing, palette.lime], [state.hoverRing, palette.cyan]] as const) {
    const material = ring.material as THREE.MeshBasicMaterial;
    material.color = themed(color, light);
    material.blending = blending;
    material.needsUpdate = true;
  }
  starMaterial.needsUpdate = true;
}

// The compact layout draws its anchors to one side of the origin; the compact view has a square of
// its own and no controls, so it looks at the middle of what it draws.
function aimAtPicture(state: Scene3D, model: SceneModel) {
  if (model.nodes.length === 0) return;
  let left = Infinity;
  let right = -Infinity;
  let low = Infinity;
  let high = -Infinity;
  for (const node of model.nodes) {
    left = Math.min(left, node.position[0]);
    right = Math.max(right, node.position[0]);
    low = Math.min(low, node.position[1]);
    high = Math.max(high, node.position[1]);
  }
  const middle = new THREE.Vector3((left + right) / 2, (low + high) / 2, 0);
  const offset = state.camera.position.clone().sub(state.controls.target);
  state.controls.target.copy(middle);
  state.camera.position.copy(middle).add(offset);
  state.controls.update();
}

function drawModel(state: Scene3D, model: SceneModel, mode: NebulaMode, light: boolean) {
  for (const child of [...state.group.children]) {
    state.group.remove(child);
    const object = child as THREE.Points;
    object.geometry.dispose();
    (object.material as THREE.Material).dispose();
  }
  const interactive = mode === "interactive";
  const count = model.nodes.length;
  const positions = new Float32Array(count * 3);
  const colors = new Float32Array(count * 3);
  const sizes = new Float32Array(count);
  model.nodes.forEach((node, index) => {
    positions.set(node.position, index * 3);
    const color = themed(node.color, light);
    colors.set([color.r, color.g, color.b], index * 3);
    sizes[index] = node.radius * (interactive ? 7.2 : 3.4);
  });
  const nodeGeometry = new THREE.BufferGeometry();
  nodeGeometry.setAttribute("position", new THREE.BufferAttribute(positions, 3));
  nodeGeometry.setAttribute("color", new THREE.BufferAttribute(colors, 3));
  nodeGeometry.setAttribute("size", new THREE.BufferAttribute(sizes, 1));
  const nodePoints = new THREE.Points(nodeGeometry, pointsMaterial(light ? 0.9 : 0.96, light ? 0.55 : 1.15, interactive, interactive, light));
  nodePoints.name = "nodes";
  nodePoints.renderOrder = 3;

  const glowing = model.nodes.map((node, index) => [node, index] as const).filter(([node]) => node.structural || node.aggregate);
  const glowPositions = new Float32Array(glowing.length * 3);
  const glowColors = new Float32Array(glowing.length * 3);
  const glowSizes = new Float32Array(glowing.length);
  glowing.forEach(([node], index) => {
    glowPositions.set(node.position, index * 3);
    glowColors.set(colors.subarray(model.nodes.indexOf(node) * 3, model.nodes.indexOf(node) * 3 + 3), index * 3);
    glowSizes[index] = node.radius * (interactive ? 13 : 11);
  });
  const glowGeometry = new THREE.BufferGeometry();
  glowGeometry.setAttribute("position", new THREE.BufferAttribute(glowPositions, 3));
  glowGeometry.setAttribute("color", new THREE.BufferAttribute(glowColors, 3));
  glowGeometry.setAttribute("size", new THREE.BufferAttribute(glowSizes, 1));
  const glowPoints = new THREE.Points(glowGeometry, pointsMaterial(light ? 0.14 : interactive ? 0.52 : 0.68, 3.2, interactive, false, light));
  glowPoints.name = "glows";
  glowPoints.renderOrder = 1;
  glowPoints.userData.indices = glowing.map(([, index]) => index);

  const indexOf = new Map(model.nodes.map((node, index) => [node.id, index]));
  const edgePairs = model.edges.map((edge) => [indexOf.get(edge.from)!, indexOf.get(edge.to)!]);
  const edgePositions = new Float32Array(edgePairs.length * 6);
  const edgeColors = new Float32Array(edgePairs.length * 6);
  model.edges.forEach((edge, index) => {
    const [a, b] = edgePairs[index];
    edgePositions.set(model.nodes[a].position, index * 6);
    edgePositions.set(model.nodes[b].position, index * 6 + 3);
    const from = themed(edge.fromColor, light);
    const to = themed(edge.toColor, light);
    edgeColors.set([from.r, from.g, from.b, to.r, to.g, to.b], index * 6);
  });
  const edgeGeometry = new THREE.BufferGeometry();
  edgeGeometry.setAttribute("position", new THREE.BufferAttribute(edgePositions, 3));
  edgeGeometry.setAttribute("color", new THREE.BufferAttribute(edgeColors, 3));
  const edgeOpacity = light ? (interactive ? 0.32 : 0.38) : !interactive ? 0.11 : count > 1200 ? 0.12 : 0.28;
  const lines = new THREE.LineSegments(
    edgeGeometry,
    new THREE.LineBasicMaterial({ vertexColors: true, transparent: true, opacity: edgeOpacity, depthWrite: false, depthTest: interactive, blending: light ? THREE.NormalBlending : THREE.AdditiveBlending }),
  );
  lines.name = "edges";
  lines.renderOrder = 0;
  lines.userData.pairs = edgePairs;
  state.group.add(lines, glowPoints, nodePoints);
}

// Every node sways around its model position; glows and edge ends follow.
function applyDrift(state: Scene3D, model: SceneModel, seconds: number) {
  const nodePoints = state.group.getObjectByName("nodes") as THREE.Points | undefined;
  const glowPoints = state.group.getObjectByName("glows") as THREE.Points | undefined;
  const lines = state.group.getObjectByName("edges") as THREE.LineSegments | undefined;
  if (!nodePoints || !glowPoints || !lines) return;
  const positions = nodePoints.geometry.getAttribute("position") as THREE.BufferAttribute;
  if (positions.count !== model.nodes.length) return;
  const array = positions.array as Float32Array;
  model.nodes.forEach((node, index) => {
    const phase = (1.618 * index + 0.37 * node.id.length) % (2 * Math.PI);
    const amplitude = node.structural ? 0.22 : 0.72;
    array[index * 3] = node.position[0] + Math.sin(0.23 * seconds + phase) * amplitude;
    array[index * 3 + 1] = node.position[1] + Math.cos(0.19 * seconds + 1.3 * phase) * amplitude;
    array[index * 3 + 2] = node.position[2] + Math.sin(0.17 * seconds + 0.7 * phase) * amplitude;
  });
  positions.needsUpdate = true;
  const glowArray = glowPoints.geometry.getAttribute("position").array as Float32Array;
  (glowPoints.userData.indices as number[]).forEach((source, index) => glowArray.set(array.subarray(source * 3, source * 3 + 3), index * 3));
  glowPoints.geometry.getAttribute("position").needsUpdate = true;
  const edgeArray = lines.geometry.getAttribute("position").array as Float32Array;
  (lines.userData.pairs as number[][]).forEach(([a, b], index) => {
    edgeArray.set(array.subarray(a * 3, a * 3 + 3), index * 6);
    edgeArray.set(array.subarray(b * 3, b * 3 + 3), index * 6 + 3);
  });
  lines.geometry.getAttribute("position").needsUpdate = true;
}

// Whether a ring is shown: a shown ring pulses and turns, so it moves every frame.
function placeRings(state: Scene3D, model: SceneModel | null, time: number): boolean {
  const pulse = 1 + 0.04 * Math.sin(0.003 * time);
  const place = (ring: THREE.Mesh, node: SceneNode | null | undefined, factor: number) => {
    ring.visible = Boolean(node);
    if (!node) return;
    ring.position.set(...node.position);
    ring.scale.setScalar(node.radius * factor * pulse);
    ring.rotation.set(0.00017 * time, 0.00025 * time, 0);
  };
  const selected = model?.nodes.find((node) => node.id === currentSelection.get(state));
  place(state.selectedRing, selected, 1.45);
  const hover = currentHover.get(state);
  place(state.hoverRing, hover && hover.id !== selected?.id ? hover : null, 1.28);
  return state.selectedRing.visible || state.hoverRing.visible;
}

const currentSelection = new WeakMap<Scene3D, string | null>();
const currentHover = new WeakMap<Scene3D, SceneNode | null>();


const labelMargin = 6;

function placeLabels(layer: HTMLDivElement, state: Scene3D, model: SceneModel, interactive: boolean, frame: number, project: THREE.Vector3, host: HTMLElement) {
  const width = host.clientWidth;
  const height = host.clientHeight;
  const toScreen = (node: SceneNode) => {
    project.set(...node.position).project(state.camera);
    return { x: (project.x * 0.5 + 0.5) * width, y: (-project.y * 0.5 + 0.5) * height, behind: project.z > 1 };
  };
  let labelCandidates = state.labels;
  if (!interactive) labelCandidates = model.nodes.filter((node) => node.structural);
  else if (frame % 8 === 1 || labelCandidates.length === 0) {
    const cameraPosition = state.camera.position;
    const eligible = model.nodes
      .map((node) => ({ node, screen: toScreen(node), distance: cameraPosition.distanceTo(new THREE.Vector3(...node.position)) }))
      .filter(({ node, screen, distance }) => (node.structural || distance <= 78) && screen.x > 58 && screen.x < width - 58 && screen.y > 28 && screen.y < height - 28)
      .sort((a, b) => {
        const rank = (entry: { node: SceneNode }) => (entry.node.id === "orvel-node:core" ? 0 : entry.node.structural ? 1 : 2);
        return rank(a) - rank(b) || a.distance - b.distance;
      });
    const accepted: { node: SceneNode; screen: { x: number; y: number } }[] = [];
    for (const entry of eligible) {
      if (accepted.length >= 12) break;
      if (accepted.some((other) => Math.abs(other.screen.x - entry.screen.x) < 104 && Math.abs(other.screen.y - entry.screen.y) < 28)) continue;
      accepted.push(entry);
    }
    labelCandidates = accepted.map((entry) => entry.node);
    const selected = model.nodes.find((node) => node.id === currentSelection.get(state));
    const hover = currentHover.get(state);
    for (const extra of [selected, hover]) if (extra && !labelCandidates.includes(extra)) labelCandidates.push(extra);
  }
  state.labels = labelCandidates;
  while (layer.children.length < labelCandidates.length) {
    const label = document.createElement("span");
    label.className = "nebula-label";
    layer.appendChild(label);
  }
  const placed: { x: number; y: number }[] = [];
  Array.from(layer.children).forEach((child, index) => {
    const element = child as HTMLSpanElement;
    const node = labelCandidates[index];
    if (!node) {
      element.style.display = "none";
      return;
    }
    const screen = toScreen(node);
    const y = screen.y - node.radius * 4.5;
    let visible = !screen.behind && screen.x > width * 0.03 && screen.x < width * 0.97 && y > height * 0.03 && y < height * 0.97;
    if (visible && !interactive) {
      if (placed.some((other) => Math.abs(other.x - screen.x) < 112 && Math.abs(other.y - y) < 28)) visible = false;
    }
    element.style.display = visible ? "" : "none";
    if (!visible) return;
    placed.push({ x: screen.x, y });
    // The size is read only when the text changes, so the loop does not lay the page out each frame.
    if (element.textContent !== node.label) {
      element.textContent = node.label;
      element.dataset.width = String(element.offsetWidth);
      element.dataset.height = String(element.offsetHeight);
    }
    // A label near the edge is pulled in so all of it stays inside the picture.
    const half = Number(element.dataset.width) / 2;
    const tall = Number(element.dataset.height);
    const x = Math.max(half + labelMargin, Math.min(width - half - labelMargin, screen.x));
    const bottom = Math.max(tall + labelMargin, Math.min(height - labelMargin, y));
    element.style.transform = `translate(${x}px, ${bottom}px) translate(-50%, -100%)`;
  });
}
