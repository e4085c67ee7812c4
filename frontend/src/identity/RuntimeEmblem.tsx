import type { CSSProperties } from "react";
import { runtimeEmblemImages } from "./portraitRules";
import "./identity.css";

// The small emblem of a coding runtime; its picture travels as a CSS variable so themes can tint the frame.
export function RuntimeEmblem({ runtime, size = 16, className }: { runtime: string; size?: number; className?: string }) {
  const image = runtimeEmblemImages[runtime] ?? "/runtime-art/custom-runtime.png";
  const style = { width: size, height: size, "--coding-emblem-image": `url("${image}")` } as CSSProperties;
  return <span className={`coding-runtime-emblem${className ? ` ${className}` : ""}`} data-runtime={runtime} style={style} aria-hidden="true" />;
}
