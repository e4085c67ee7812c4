import { useId } from "react";
import { ModelPicker, type ModelPickerProps } from "./ModelPicker";
import "./presence.css";

export interface PellionCodingReactorProps extends ModelPickerProps {
  // The state word ("listening", "working", …) shown while online.
  hud: string;
  online: boolean;
}

// Angles run clockwise from twelve o'clock around the centre of the 200 × 200 drawing.
function point(radius: number, degrees: number): [number, number] {
  const radians = (degrees * Math.PI) / 180;
  return [100 + radius * Math.sin(radians), 100 - radius * Math.cos(radians)];
}

export function arcPath(radius: number, from: number, to: number): string {
  const span = (((to - from) % 360) + 360) % 360;
  const [x1, y1] = point(radius, from);
  const [x2, y2] = point(radius, to);
  return `M ${x1.toFixed(2)} ${y1.toFixed(2)} A ${radius} ${radius} 0 ${span > 180 ? 1 : 0} 1 ${x2.toFixed(2)} ${y2.toFixed(2)}`;
}

const cyanArcs: readonly [number, number][] = [
  [350, 55],
  [80, 120],
  [140, 205],
  [235, 300],
];
const markerAngles = [22, 48, 75, 106, 138];

function Ticks({ count, longEvery }: { count: number; longEvery: number }) {
  return (
    <g className="reactor-ticks">
      {Array.from({ length: count }, (_, index) => {
        const angle = (360 / count) * index;
        const long = index % longEvery === 0;
        const [x1, y1] = point(97, angle);
        const [x2, y2] = point(long ? 89 : 93, angle);
        return <line key={index} x1={x1} y1={y1} x2={x2} y2={y2} className={long ? "long" : undefined} />;
      })}
    </g>
  );
}

interface ReactorDrawingProps {
  size: number;
  named?: boolean;
  busy?: boolean;
  label?: string;
  className?: string;
}

function ReactorDrawing({ size, named = false, busy = false, label, className }: ReactorDrawingProps) {
  const id = useId().replace(/:/g, "");
  return (
    <svg
      className={`pellion-reactor${busy ? " busy" : ""}${className ? ` ${className}` : ""}`}
      viewBox="0 0 200 200"
      width={size}
      height={size}
      role={label ? "img" : undefined}
      aria-label={label}
      aria-hidden={label ? undefined : true}
    >
      <defs>
        <radialGradient id={`${id}-core`}>
          <stop offset="0%" stopColor="#c9fff6" stopOpacity="0.95" />
          <stop offset="45%" stopColor="#3fe0c8" stopOpacity="0.7" />
          <stop offset="100%" stopColor="#3fe0c8" stopOpacity="0" />
        </radialGradient>
        <filter id={`${id}-halo`} x="-20%" y="-20%" width="140%" height="140%">
          <feGaussianBlur stdDeviation="3" />
        </filter>
      </defs>
      {named ? <Ticks count={72} longEvery={8} /> : <Ticks count={60} longEvery={6} />}
      <g className="reactor-spin">
        <g filter={`url(#${id}-halo)`} className="reactor-halo">
          {cyanArcs.map(([from, to]) => (
            <path key={from} d={arcPath(82, from, to)} />
          ))}
        </g>
        <g className="reactor-arcs">
          {cyanArcs.map(([from, to]) => (
            <path key={from} d={arcPath(82, from, to)} />
          ))}
        </g>
      </g>
      <g className="reactor-counter">
        <circle cx="100" cy="100" r="63" className="reactor-dots" />
        <circle cx="100" cy="100" r="52" className="reactor-dots" />
        {markerAngles.map((angle) => {
          const [x, y] = point(70, angle);
          return <circle key={angle} cx={x} cy={y} r="2.6" className="reactor-marker" />;
        })}
      </g>
      <path d={arcPath(73, 150, 265)} className="reactor-orange" />
      <circle cx="100" cy="100" r="44" fill={`url(#${id}-core)`} className="reactor-core" />
      <circle cx="100" cy="100" r="30" className="reactor-disc" />
      {named ? (
        <text x="100" y="100" className="reactor-name" textAnchor="middle" dominantBaseline="central">
          P.E.L.L.I.O.N.
        </text>
      ) : null}
    </svg>
  );
}

// The floating head's reactor; it never draws below 96 units.
export function PellionAnimatedReactor({ size = 96, busy = false }: { size?: number; busy?: boolean }) {
  return <ReactorDrawing size={Math.max(96, size)} busy={busy} label="Pellion animated reactor" />;
}

// The named reactor ring of an empty transcript.
export function PellionReactorRing({ size = 200 }: { size?: number }) {
  return <ReactorDrawing size={size} named className="pellion-reactor-ring" />;
}

const busyStates = new Set(["working", "thinking", "switching", "speaking"]);

export function reactorState(hud: string, online: boolean): { state: string; busy: boolean } {
  const state = online ? hud : "offline";
  return { state, busy: busyStates.has(state) };
}

// The coding screen's presence head with its model picker.
export function PellionCodingReactor({ hud, online, ...picker }: PellionCodingReactorProps) {
  const { state, busy } = reactorState(hud, online);
  return (
    <div className="pellion-coding-reactor" data-state={state}>
      <ReactorDrawing size={64} busy={busy} label={`Pellion reactor — ${state}`} />
      <div className="pellion-coding-reactor-side">
        <span className="pellion-coding-reactor-status">{state.toUpperCase()}</span>
        <ModelPicker {...picker} />
      </div>
    </div>
  );
}
