// Every loop of the page that moves or draws again by itself is a row of pageLoops, and the
// decorative ones run through one rule: they move only while the page is seen, motion is
// welcome and something happened lately. A quiet spell with no input and no change of state
// rests them, and input or a change wakes them at once. A loop that shows a state (a busy
// reactor, a spinner, a clock counting down) runs while its state holds: it says something.

export type LoopKind = "decorative" | "state";

export interface PageLoop {
  kind: LoopKind;
  // The keyframes of an endless CSS animation, for a loop the style sheet runs.
  keyframes?: readonly string[];
  // The module under src/ whose script runs the loop (a timer or frame callbacks).
  script?: string;
}

export const pageLoops = {
  "reactor at rest": { kind: "decorative", script: "pellion/presence/PellionReactor.tsx" },
  "graph drift": { kind: "decorative", script: "memory/NebulaCanvas.tsx" },
  "graph ring pulse": { kind: "decorative", script: "memory/NebulaCanvas.tsx" },
  "reactor busy": { kind: "state", keyframes: ["pellion-reactor-turn", "pellion-reactor-pulse"] },
  "voice orb": { kind: "state", keyframes: ["voice-breathe", "voice-spin"] },
  "start-up sweep": { kind: "state", keyframes: ["startup-sweep"] },
  "sync spinner": { kind: "state", keyframes: ["rail-sync-spin"] },
  "overview spinner": { kind: "state", keyframes: ["home-spin"] },
  "skills spinner": { kind: "state", keyframes: ["skills-spin"] },
  "teams spinner": { kind: "state", keyframes: ["teams-spin"] },
  "conversation spinner": { kind: "state", keyframes: ["conv-spin"] },
  "reply cursor": { kind: "state", keyframes: ["conv-blink"] },
  "message pending": { kind: "state", keyframes: ["messages-pulse"] },
  "running delegation clock": { kind: "state", script: "teams/TeamsBoard.tsx" },
  "pairing code clock": { kind: "state", script: "sync/SyncView.tsx" },
  "planning ages": { kind: "state", script: "pellion/planning/PlanningWorkspace.tsx" },
  "update progress": { kind: "state", script: "settings/useUpdateControl.ts" },
  "barge-in listening": { kind: "state", script: "voice/bargeInMonitor.ts" },
} as const satisfies Record<string, PageLoop>;

export type LoopName = keyof typeof pageLoops;
export type DecorativeLoop = { [Name in LoopName]: (typeof pageLoops)[Name]["kind"] extends "decorative" ? Name : never }[LoopName];

// How long decorative motion goes on after the last input or change of state.
export const quietSpellMs = 4000;

// What the rule reads of the page, and how it hears of its changes.
export interface MotionHost {
  now(): number;
  setTimer(run: () => void, ms: number): unknown;
  clearTimer(timer: unknown): void;
  isHidden(): boolean;
  prefersReducedMotion(): boolean;
  // Calls stir on every input and wake on a change of visibility or of the motion preference.
  listen(stir: () => void, wake: () => void): void;
}

// "still": reduced motion asked, when decorative motion never runs.
export type MotionState = "moving" | "resting" | "still";

export class PageMotion {
  private readonly loops = new Map<(running: boolean) => void, DecorativeLoop>();
  private listening = false;
  private lastStir: number;
  private timer: unknown = null;
  private running = false;

  constructor(private readonly host: MotionHost) {
    this.lastStir = host.now();
  }

  // A decorative loop runs while onChange was last told true; it is told at once, and again on each change.
  decorative(name: DecorativeLoop, onChange: (running: boolean) => void): () => void {
    if (pageLoops[name]?.kind !== "decorative") throw new Error(`${String(name)} is not a decorative loop of the page`);
    if (!this.listening) {
      this.listening = true;
      this.host.listen(() => this.stir(), () => this.update());
    }
    this.loops.set(onChange, name);
    const before = this.running;
    this.update();
    // A change was told to every loop, this one among them.
    if (this.running === before) onChange(this.running);
    return () => {
      this.loops.delete(onChange);
      this.update();
    };
  }

  // Input or a change of state: decorative motion goes on for another quiet spell.
  stir(): void {
    this.lastStir = this.host.now();
    if (!this.running) this.update();
  }

  state(): MotionState {
    return this.host.prefersReducedMotion() ? "still" : this.running ? "moving" : "resting";
  }

  private allowed(): boolean {
    return !this.host.isHidden() && !this.host.prefersReducedMotion();
  }

  private update(): void {
    const left = quietSpellMs - (this.host.now() - this.lastStir);
    const running = this.loops.size > 0 && this.allowed() && left > 0;
    if (this.timer !== null) {
      this.host.clearTimer(this.timer);
      this.timer = null;
    }
    // One timer for the spell's end, not one per input: a pointer moving over the page costs a subtraction.
    if (running) this.timer = this.host.setTimer(() => ((this.timer = null), this.update()), left);
    if (running === this.running) return;
    this.running = running;
    for (const onChange of [...this.loops.keys()]) onChange(running);
  }
}

const inputEvents = ["pointerdown", "pointermove", "keydown", "wheel", "touchstart", "focusin"] as const;

function windowHost(): MotionHost {
  const media = typeof window.matchMedia === "function" ? window.matchMedia("(prefers-reduced-motion: reduce)") : null;
  return {
    now: () => performance.now(),
    setTimer: (run, ms) => window.setTimeout(run, ms),
    clearTimer: (timer) => window.clearTimeout(timer as number),
    isHidden: () => document.hidden,
    prefersReducedMotion: () => Boolean(media?.matches),
    listen(stir, wake) {
      for (const name of inputEvents) window.addEventListener(name, stir, { capture: true, passive: true });
      document.addEventListener("visibilitychange", wake);
      media?.addEventListener?.("change", wake);
    },
  };
}

let shared: PageMotion | null = null;

// The page's one rule; a page without a window (a test rendering markup) has none.
export function pageMotion(): PageMotion | null {
  if (typeof window === "undefined" || typeof document === "undefined") return null;
  shared ??= new PageMotion(windowHost());
  return shared;
}

export function prefersReducedMotion(): boolean {
  return typeof window !== "undefined" && typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}

// A change of state the page shows (a screen opened, a phase of the reactor, new records in the
// graph): decorative motion wakes with it.
export function stirPageMotion(): void {
  pageMotion()?.stir();
}
