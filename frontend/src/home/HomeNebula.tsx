import { Component, createElement, useEffect, useRef, useState, type ComponentType, type ReactNode } from "react";
import type { MemoryPicture } from "./homeRules";
import { fromTheApp } from "../shell/bridge/ipc";
import { prefersReducedMotion } from "../shell/motion/pageMotion";

type CanvasComponent = ComponentType<{ nodes: MemoryPicture["nodes"]; edges: MemoryPicture["edges"]; mode: "embed"; className?: string }>;

function StaticPicture() {
  return (
    <svg className="home-static-picture" viewBox="0 0 240 240" role="img" aria-label="Memory picture" data-home-picture="static">
      <ellipse cx="120" cy="120" rx="104" ry="38" transform="rotate(-18 120 120)" />
      <ellipse cx="120" cy="120" rx="84" ry="30" transform="rotate(32 120 120)" />
      <ellipse cx="120" cy="120" rx="62" ry="22" transform="rotate(78 120 120)" />
      <circle cx="120" cy="120" r="18" className="home-static-core" />
    </svg>
  );
}

// A canvas that throws while drawing falls back to the static picture.
class CanvasBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  render() {
    return this.state.failed ? <StaticPicture /> : this.props.children;
  }
}

// The memory canvas is fetched only when motion is welcome and the surface is seen, once the browser is idle.
export function HomeNebula({ picture }: { picture: MemoryPicture }) {
  const host = useRef<HTMLDivElement>(null);
  const [canvas, setCanvas] = useState<CanvasComponent | null>(null);
  const [reduced] = useState(prefersReducedMotion);

  useEffect(() => {
    if (reduced) return;
    let cancelled = false;
    let idleHandle: number | null = null;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let observer: IntersectionObserver | null = null;
    const load = () => {
      fromTheApp("memory/NebulaCanvas", () => import("../memory/NebulaCanvas"))
        .then((module) => {
          const loaded = ((module as Record<string, unknown>).NebulaCanvas ?? (module as Record<string, unknown>).default) as CanvasComponent | undefined;
          if (!cancelled && loaded) setCanvas(() => loaded);
        })
        .catch(() => undefined);
    };
    const schedule = () => {
      if (typeof window.requestIdleCallback === "function") idleHandle = window.requestIdleCallback(load, { timeout: 2000 });
      else timer = setTimeout(load, 400);
    };
    if (typeof IntersectionObserver === "function" && host.current) {
      observer = new IntersectionObserver((entries) => {
        if (entries.some((entry) => entry.isIntersecting)) {
          observer?.disconnect();
          observer = null;
          schedule();
        }
      });
      observer.observe(host.current);
    } else {
      schedule();
    }
    return () => {
      cancelled = true;
      observer?.disconnect();
      if (idleHandle !== null && typeof window.cancelIdleCallback === "function") window.cancelIdleCallback(idleHandle);
      if (timer) clearTimeout(timer);
    };
  }, [reduced]);

  return (
    <div ref={host} className="home-nebula" data-home-picture={canvas ? "canvas" : "static"} data-node-count={picture.nodes.length} data-edge-count={picture.edges.length}>
      {canvas ? <CanvasBoundary>{createElement(canvas, { nodes: picture.nodes, edges: picture.edges, mode: "embed", className: "home-nebula-canvas" })}</CanvasBoundary> : <StaticPicture />}
    </div>
  );
}
