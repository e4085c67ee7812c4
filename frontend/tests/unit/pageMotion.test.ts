import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { PageMotion, pageLoops, quietSpellMs, type DecorativeLoop, type LoopName, type MotionHost } from "../../src/shell/motion/pageMotion";

const src = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "src");

function files(folder: string, ending: RegExp): string[] {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) return files(path, ending);
    return ending.test(entry.name) ? [path] : [];
  });
}

const rows = Object.entries(pageLoops) as [LoopName, (typeof pageLoops)[LoopName]][];
const decorativeRows = rows.filter(([, row]) => row.kind === "decorative").map(([name]) => name as DecorativeLoop);

// A page the rule runs in: a clock moved by hand, a tab shown or hidden, motion welcome or not.
class FakePage implements MotionHost {
  time = 0;
  hidden = false;
  reduced = false;
  private timers = new Map<number, { at: number; run: () => void }>();
  private nextTimer = 1;
  private stir: () => void = () => undefined;
  private wake: () => void = () => undefined;

  now = () => this.time;
  setTimer = (run: () => void, ms: number) => {
    const id = this.nextTimer++;
    this.timers.set(id, { at: this.time + ms, run });
    return id;
  };
  clearTimer = (timer: unknown) => void this.timers.delete(timer as number);
  isHidden = () => this.hidden;
  prefersReducedMotion = () => this.reduced;
  listen = (stir: () => void, wake: () => void) => {
    this.stir = stir;
    this.wake = wake;
  };

  pendingTimers = () => this.timers.size;
  advance(ms: number) {
    const until = this.time + ms;
    for (;;) {
      const due = [...this.timers.entries()].filter(([, timer]) => timer.at <= until).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      this.timers.delete(due[0]);
      this.time = due[1].at;
      due[1].run();
    }
    this.time = until;
  }
  input() {
    this.stir();
  }
  change(what: { hidden?: boolean; reduced?: boolean }) {
    Object.assign(this, what);
    this.wake();
  }
}

function watch(motion: PageMotion, name: DecorativeLoop) {
  const told: boolean[] = [];
  const stop = motion.decorative(name, (running) => told.push(running));
  return { told, running: () => told[told.length - 1] ?? false, stop };
}

describe("the page's motion rule, for every decorative loop of the page", () => {
  it("moves at once, rests after a quiet spell with no input, wakes on input and on a change of state", () => {
    for (const name of decorativeRows) {
      const page = new FakePage();
      const motion = new PageMotion(page);
      const loop = watch(motion, name);
      expect(loop.running(), name).toBe(true);
      expect(motion.state()).toBe("moving");
      // Input within the spell puts its end back.
      page.advance(quietSpellMs - 1000);
      page.input();
      page.advance(quietSpellMs - 1);
      expect(loop.running(), name).toBe(true);
      page.advance(1);
      expect(loop.running(), name).toBe(false);
      expect(motion.state()).toBe("resting");
      // At rest the rule holds no timer at all: nothing runs until something happens.
      expect(page.pendingTimers(), name).toBe(0);
      page.advance(60_000);
      expect(loop.told.filter((running) => !running), name).toHaveLength(1);
      page.input();
      expect(loop.running(), name).toBe(true);
      page.advance(quietSpellMs);
      expect(loop.running(), name).toBe(false);
      motion.stir();
      expect(loop.running(), name).toBe(true);
      expect(loop.told, name).toEqual([true, false, true, false, true]);
      loop.stop();
    }
  });

  it("never moves under reduced motion, nor in a hidden tab, and follows either changing", () => {
    for (const name of decorativeRows) {
      const page = new FakePage();
      page.reduced = true;
      const motion = new PageMotion(page);
      const loop = watch(motion, name);
      page.input();
      expect(loop.running(), name).toBe(false);
      expect(motion.state()).toBe("still");
      expect(page.pendingTimers(), name).toBe(0);
      page.change({ reduced: false });
      page.input();
      expect(loop.running(), name).toBe(true);
      page.change({ hidden: true });
      expect(loop.running(), name).toBe(false);
      page.input();
      expect(loop.running(), name).toBe(false);
      expect(page.pendingTimers(), name).toBe(0);
      page.change({ hidden: false });
      page.input();
      expect(loop.running(), name).toBe(true);
      page.change({ reduced: true });
      expect(loop.running(), name).toBe(false);
      expect(motion.state()).toBe("still");
      loop.stop();
    }
  });

  it("stops telling a loop once it has left, and holds no timer when none is left", () => {
    const page = new FakePage();
    const motion = new PageMotion(page);
    const loops = decorativeRows.map((name) => watch(motion, name));
    for (const loop of loops) loop.stop();
    expect(page.pendingTimers()).toBe(0);
    page.input();
    page.advance(quietSpellMs);
    for (const loop of loops) expect(loop.told).toEqual([true]);
  });

  it("refuses a loop that shows a state as decorative", () => {
    const motion = new PageMotion(new FakePage());
    for (const [name, row] of rows) {
      if (row.kind === "decorative") continue;
      expect(() => motion.decorative(name as DecorativeLoop, () => undefined), name).toThrow(/not a decorative loop/);
    }
  });
});

// The files whose frame callbacks or intervals are not loops of motion, and why.
const notLoops: Record<string, string> = {
  "teams/TeamsDomain.tsx": "one frame draws the progress held since the last",
  "runtimes/RuntimesScreen.tsx": "one frame draws the answers come since the last",
  "pellion/planning/ConversationParts.tsx": "one frame draws the messages come since the last",
  "shell/frame/floatingCorner.ts": "one frame checks the corner after a change",
  "systems/SystemsScreen.tsx": "one frame scrolls to a form",
  "proof/ProofView.tsx": "one frame after a focus leaves",
  "coding/CodingConversation.tsx": "one frame puts the focus in the composer",
  "coding/conversation/TranscriptView.tsx": "two frames until the transcript has settled",
  "shell/App.tsx": "one frame for the focus; a bounded look for a message to open",
  "providers/useProviderConnection.ts": "a poll of the sign-in: draws only what changed",
  "pellion/liveTransport.ts": "a poll of the core: draws only what changed",
  "coding/CodingDomain.tsx": "polls of the core: draw only what changed",
  "preview/mockBrain.ts": "the words of a sample change, not a call",
};

describe("the page's loops are all in the table", () => {
  const styles = files(src, /\.css$/).map((path) => ({ path: relative(src, path), text: readFileSync(path, "utf8").replace(/\/\*[\s\S]*?\*\//g, "") }));
  const defined = new Set(styles.flatMap(({ text }) => [...text.matchAll(/@keyframes\s+([\w-]+)/g)].map((match) => match[1])));

  it("names every endless CSS animation, and every animation it names loops forever in a style sheet", () => {
    const endless = new Set<string>();
    for (const { path, text } of styles) {
      for (const match of text.matchAll(/animation\s*:\s*([^;}]*)/g)) {
        if (!/\binfinite\b/.test(match[1])) continue;
        const named = match[1].split(/[\s,]+/).filter((word) => defined.has(word));
        expect(named, `${path}: ${match[0]}`).not.toEqual([]);
        for (const name of named) endless.add(name);
      }
      expect(/animation-iteration-count\s*:\s*infinite/.test(text), path).toBe(false);
    }
    const listed = rows.flatMap(([, row]) => ("keyframes" in row ? [...row.keyframes] : []));
    expect([...endless].sort()).toEqual([...new Set(listed)].sort());
  });

  it("names every script that asks for frames or intervals, and each decorative loop goes through the rule in its script", () => {
    const scripts = files(src, /\.tsx?$/)
      .filter((path) => /\b(requestAnimationFrame|setInterval)\(/.test(readFileSync(path, "utf8")))
      .map((path) => relative(src, path));
    const listed = new Set<string>(rows.flatMap(([, row]) => ("script" in row ? [row.script] : [])));
    for (const script of scripts) expect(listed.has(script) || script in notLoops, `${script} asks for frames or intervals`).toBe(true);
    for (const [name, row] of rows) {
      if (!("script" in row)) continue;
      const text = readFileSync(join(src, row.script), "utf8");
      if (row.kind === "decorative") expect(text, name).toContain(`decorative("${name}"`);
    }
    for (const script of Object.keys(notLoops)) expect(scripts, script).toContain(script);
  });
});
