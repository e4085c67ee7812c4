import { useEffect, useId, useRef, type ReactNode, type RefObject } from "react";
import { ModelPicker, type ModelPickerProps } from "./ModelPicker";
import { pageMotion } from "../../shell/motion/pageMotion";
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

// A reactor at rest turns its rings in steps, once a second, both in the same frame: the outer
// ring 15° (once round in 24 s), the inner one 10° back (once in 36 s). One timer for every
// reactor on the page sets each ring's turn, so between steps the page draws nothing: a turn
// animated every frame kept a core busy on a computer without a GPU. The steps are decorative
// motion: they rest with the page's quiet spell, the rings keeping the turn they had.
const restingRings = new Set<{ spin: SVGSVGElement; counter: SVGSVGElement }>();
let restingTimer: ReturnType<typeof setTimeout> | undefined;
let stopWatching: (() => void) | undefined;
const restingStepMs = 1000;

function stepRestingRings() {
  restingTimer = undefined;
  if (restingRings.size === 0) return;
  const now = performance.now();
  const step = Math.floor(now / restingStepMs);
  const spinTurn = `rotate(${(step * 15) % 360}deg)`;
  const counterTurn = `rotate(${-((step * 10) % 360)}deg)`;
  for (const rings of restingRings) {
    if (rings.spin.style.transform !== spinTurn) rings.spin.style.transform = spinTurn;
    if (rings.counter.style.transform !== counterTurn) rings.counter.style.transform = counterTurn;
  }
  restingTimer = setTimeout(stepRestingRings, Math.ceil(restingStepMs - (now % restingStepMs)) + 1);
}

function stepWhile(running: boolean) {
  if (restingTimer !== undefined) clearTimeout(restingTimer);
  restingTimer = undefined;
  if (running) stepRestingRings();
}

function useRestingTurn(spin: RefObject<SVGSVGElement>, counter: RefObject<SVGSVGElement>, busy: boolean) {
  useEffect(() => {
    const rings = spin.current && counter.current ? { spin: spin.current, counter: counter.current } : null;
    const motion = pageMotion();
    if (!rings || busy || !motion) return;
    // A reactor shown or back at rest from a busy phase is a change the page shows.
    motion.stir();
    restingRings.add(rings);
    if (stopWatching) stepWhile(motion.state() === "moving");
    else stopWatching = motion.decorative("reactor at rest", stepWhile);
    return () => {
      restingRings.delete(rings);
      rings.spin.style.transform = "";
      rings.counter.style.transform = "";
      if (restingRings.size === 0) {
        stopWatching?.();
        stopWatching = undefined;
        stepWhile(false);
      }
    };
  }, [spin, counter, busy]);
}

// The turning rings are drawings of their own laid over the still one, each turned as a whole
// box: the browser turns such a box on its compositor without painting it again, where a turn
// of a group inside one drawing repainted the whole reactor every frame.
function ReactorDrawing({ size, named = false, busy = false, label, className }: ReactorDrawingProps) {
  const id = useId().replace(/:/g, "");
  const spinRef = useRef<SVGSVGElement>(null);
  const counterRef = useRef<SVGSVGElement>(null);
  useRestingTurn(spinRef, counterRef, busy);
  const layer = (name: string, children: ReactNode, defs?: ReactNode) => (
    <svg
      ref={name === "reactor-spin" ? spinRef : name === "reactor-counter" ? counterRef : undefined}
      className={`reactor-layer ${name}`}
      viewBox="0 0 200 200"
      width={size}
      height={size}
      aria-hidden="true"
      focusable="false"
    >
      {defs ? <defs>{defs}</defs> : null}
      {children}
    </svg>
  );
  return (
    <span className={`pellion-reactor-stack${busy ? " busy" : ""}${className ? ` ${className}-stack` : ""}`}>
      <svg
        className={`pellion-reactor${busy ? " busy" : ""}${className ? ` ${className}` : ""}`}
        viewBox="0 0 200 200"
        width={size}
        height={size}
        role={label ? "img" : undefined}
        aria-label={label}
        aria-hidden={label ? undefined : true}
      >
        {named ? <Ticks count={72} longEvery={8} /> : <Ticks count={60} longEvery={6} />}
      </svg>
      {layer(
        "reactor-spin",
        <>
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
        </>,
        <filter id={`${id}-halo`} x="-20%" y="-20%" width="140%" height="140%">
          <feGaussianBlur stdDeviation="3" />
        </filter>,
      )}
      {layer(
        "reactor-counter",
        <>
          <circle cx="100" cy="100" r="63" className="reactor-dots" />
          <circle cx="100" cy="100" r="52" className="reactor-dots" />
          {markerAngles.map((angle) => {
            const [x, y] = point(70, angle);
            return <circle key={angle} cx={x} cy={y} r="2.6" className="reactor-marker" />;
          })}
        </>,
      )}
      {layer(
        "reactor-top",
        <>
          <path d={arcPath(73, 150, 265)} className="reactor-orange" />
          <circle cx="100" cy="100" r="44" fill={`url(#${id}-core)`} className="reactor-core" />
          <circle cx="100" cy="100" r="30" className="reactor-disc" />
          {named ? (
            <text x="100" y="100" className="reactor-name" textAnchor="middle" dominantBaseline="central">
              P.E.L.L.I.O.N.
            </text>
          ) : null}
        </>,
        <radialGradient id={`${id}-core`}>
          <stop offset="0%" stopColor="#c9fff6" stopOpacity="0.95" />
          <stop offset="45%" stopColor="#3fe0c8" stopOpacity="0.7" />
          <stop offset="100%" stopColor="#3fe0c8" stopOpacity="0" />
        </radialGradient>,
      )}
    </span>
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
