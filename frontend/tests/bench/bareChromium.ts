// Chromium driven over its DevTools pipe with only what a measurement needs: a page, its size,
// its slowed processor and one script run in it. A test driver also tracks the page's network,
// its workers' included, and so copies every event-stream message, megabytes each, out of the
// browser: on one core that copying runs where the page does. Here nothing is tracked, so the
// page runs as in a user's browser.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Readable, Writable } from "node:stream";
import { chromiumLauncher, chromiumSwitches } from "../browser/harness";

export interface BarePage {
  // Runs `expression` in the page and gives back its value (a promise's, once it settles).
  evaluate<T>(expression: string): Promise<T>;
  // A DevTools command to the page (a profile asked for while looking into a figure).
  send(method: string, params?: Record<string, unknown>): Promise<any>;
  close(): Promise<void>;
}

interface Reply {
  id?: number;
  result?: any;
  error?: { message: string };
}

export async function openBarePage(url: string, { width = 1440, height = 900, cpuSlowdown = 1 } = {}): Promise<BarePage> {
  const profile = mkdtempSync(join(tmpdir(), "orvel-bare-chromium-"));
  const child = spawn(
    chromiumLauncher,
    [
      ...chromiumSwitches,
      "--remote-debugging-pipe",
      `--user-data-dir=${profile}`,
      // As a test driver asks: a page with no window on screen keeps its timers and frames.
      "--disable-background-timer-throttling",
      "--disable-renderer-backgrounding",
      "--disable-backgrounding-occluded-windows",
      "about:blank",
    ],
    { stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"] },
  );
  let said = "";
  child.stderr!.on("data", (chunk) => (said = (said + String(chunk)).slice(-4000)));
  const toBrowser = child.stdio[3] as Writable;
  const fromBrowser = child.stdio[4] as Readable;
  const waiting = new Map<number, (reply: Reply) => void>();
  let next = 1;
  let buffered = "";
  fromBrowser.on("data", (chunk: Buffer) => {
    buffered += chunk.toString("utf8");
    for (let end = buffered.indexOf("\0"); end >= 0; end = buffered.indexOf("\0")) {
      const reply = JSON.parse(buffered.slice(0, end)) as Reply;
      buffered = buffered.slice(end + 1);
      if (reply.id !== undefined) waiting.get(reply.id)?.(reply);
    }
  });
  const exited = new Promise<void>((resolve) => child.once("exit", () => resolve()));
  void exited.then(() => {
    for (const [, answer] of waiting) answer({ error: { message: `Chromium exited: ${said}` } });
    waiting.clear();
  });
  const send = (method: string, params: Record<string, unknown> = {}, sessionId?: string) =>
    new Promise<any>((resolve, reject) => {
      const id = next++;
      waiting.set(id, (reply) => {
        waiting.delete(id);
        if (reply.error) reject(new Error(`${method}: ${reply.error.message}`));
        else resolve(reply.result);
      });
      toBrowser.write(`${JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) })}\0`);
    });
  const close = async () => {
    await send("Browser.close").catch(() => undefined);
    await Promise.race([exited, new Promise((resolve) => setTimeout(resolve, 5000))]);
    child.kill("SIGKILL");
    rmSync(profile, { recursive: true, force: true });
  };
  try {
    const { targetId } = await send("Target.createTarget", { url: "about:blank", newWindow: true, width, height });
    const { sessionId } = await send("Target.attachToTarget", { targetId, flatten: true });
    await send("Emulation.setDeviceMetricsOverride", { width, height, deviceScaleFactor: 1, mobile: false }, sessionId);
    // As the page tests' contexts ask: without a GPU an endless animation is drawn in software.
    await send("Emulation.setEmulatedMedia", { features: [{ name: "prefers-reduced-motion", value: "reduce" }] }, sessionId);
    if (cpuSlowdown > 1) await send("Emulation.setCPUThrottlingRate", { rate: cpuSlowdown }, sessionId);
    await send("Page.navigate", { url }, sessionId);
    return {
      async evaluate<T>(expression: string) {
        const answer = await send("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true }, sessionId);
        if (answer.exceptionDetails) throw new Error(`the page threw: ${answer.exceptionDetails.exception?.description ?? answer.exceptionDetails.text}`);
        return answer.result.value as T;
      },
      send: (method, params = {}) => send(method, params, sessionId),
      close,
    };
  } catch (error) {
    await close();
    throw error;
  }
}
