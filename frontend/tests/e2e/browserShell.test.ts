import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { execFile, spawn, type ChildProcess } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import type { Browser, Page } from "playwright-core";
import { launchChromium, screenshotPath } from "../browser/harness";

// The real core, started in its browser shell, driven by Debian's Chromium.

const here = dirname(fileURLToPath(import.meta.url));
const binary = process.env.ORVEL_E2E_BINARY || resolve(here, "..", "..", "..", "build", "orvel-os");
const binaryMissing = !existsSync(binary);
// A binary named on purpose that is not there is a mistake, never a reason to skip.
const required = process.env.CI === "true" || process.env.ORVEL_E2E_REQUIRED === "1" || Boolean(process.env.ORVEL_E2E_BINARY);
const readyLinePattern = /^ORVEL OS browser shell: (http:\/\/127\.0\.0\.1:(\d+))\/#token=([A-Za-z0-9_-]+)$/;
const readyTimeoutMs = 60_000;
const stopTimeoutMs = 20_000;
const runFile = promisify(execFile);

interface RunningCore {
  child: ChildProcess;
  pidFile: string;
  folder: string;
  workspace: string;
  url: string;
  origin: string;
  token: string;
  stdout(): string;
  stderr(): string;
  exited: Promise<{ code: number | null; signal: NodeJS.Signals | null }>;
}

function freePort(): Promise<number> {
  return new Promise((done, failed) => {
    const server = createServer();
    server.once("error", failed);
    server.listen(0, "127.0.0.1", () => {
      const address = server.address();
      const port = typeof address === "object" && address ? address.port : 0;
      server.close(() => done(port));
    });
  });
}

// Everything the core may write lives under one fresh folder: the workspace, the XDG folders
// and the private keyring. No display, so the core cannot open a desktop window.
async function startCore(): Promise<RunningCore> {
  const folder = mkdtempSync(join(tmpdir(), "orvel-e2e-"));
  const workspace = join(folder, "workspace");
  const runtime = join(folder, "runtime");
  for (const name of ["home", "data", "state", "config", "cache"]) mkdirSync(join(folder, name));
  mkdirSync(runtime, { mode: 0o700 });
  const env: NodeJS.ProcessEnv = {
    PATH: process.env.PATH ?? "/usr/bin:/bin",
    LANG: "C.UTF-8",
    HOME: join(folder, "home"),
    TMPDIR: tmpdir(),
    ORVEL_OS_WORKSPACE_ROOT: workspace,
    ORVEL_SINGLE_INSTANCE_PORT: String(await freePort()),
    ORVEL_BROWSER_SHELL_TEST_EVENTS: "1",
    XDG_DATA_HOME: join(folder, "data"),
    XDG_STATE_HOME: join(folder, "state"),
    XDG_CONFIG_HOME: join(folder, "config"),
    XDG_CACHE_HOME: join(folder, "cache"),
    XDG_RUNTIME_DIR: runtime,
  };
  const pidFile = join(folder, "core.pid");
  const child = spawn(
    "dbus-run-session",
    ["--", "bash", join(here, "with-private-keyring.sh"), pidFile, binary, "--browser-shell", "--port", "0"],
    { env, stdio: ["pipe", "pipe", "pipe"], detached: true },
  );
  child.stdin!.end(`${randomBytes(18).toString("base64url")}\n`);
  let stdout = "";
  let stderr = "";
  child.stdout!.setEncoding("utf8").on("data", (text: string) => (stdout += text));
  child.stderr!.setEncoding("utf8").on("data", (text: string) => (stderr += text));
  const exited = new Promise<{ code: number | null; signal: NodeJS.Signals | null }>((done) => {
    child.once("error", (error) => {
      stderr += `\n${error.message}`;
      done({ code: null, signal: null });
    });
    child.once("exit", (code, signal) => done({ code, signal }));
  });
  const core = { child, folder, workspace, stdout: () => stdout, stderr: () => stderr, exited, pidFile };

  const line = await new Promise<string>((done, failed) => {
    const timer = setTimeout(() => failed(new Error(`the core printed no ready line within ${readyTimeoutMs} ms\nstdout:\n${stdout}\nstderr:\n${stderr}`)), readyTimeoutMs);
    const look = () => {
      const newline = stdout.indexOf("\n");
      if (newline < 0) return;
      clearTimeout(timer);
      child.stdout!.off("data", look);
      done(stdout.slice(0, newline));
    };
    child.stdout!.on("data", look);
    void exited.then(({ code, signal }) => {
      clearTimeout(timer);
      failed(new Error(`the core ended before its ready line (code ${code}, signal ${signal})\nstdout:\n${stdout}\nstderr:\n${stderr}`));
    });
  }).catch(async (error) => {
    await stopCore(core);
    throw error;
  });
  const match = readyLinePattern.exec(line);
  if (!match) {
    await stopCore(core);
    throw new Error(`the core's first stdout line is not the ready line: ${JSON.stringify(line)}`);
  }
  return { ...core, url: line.slice(line.indexOf("http")), origin: match[1], token: match[3] };
}

// SIGTERM to the core alone (its id from the wrapper); the private bus ends with it.
// Only if it does not end in time is the process group started here killed.
async function stopCore(core: Pick<RunningCore, "child" | "exited" | "pidFile">) {
  if (core.child.exitCode === null && core.child.signalCode === null) {
    let pid = 0;
    try {
      pid = Number(readFileSync(core.pidFile, "utf8").trim());
    } catch {
      // The wrapper never got as far as starting the core.
    }
    try {
      if (pid > 0) process.kill(pid, "SIGTERM");
      else if (core.child.pid) process.kill(-core.child.pid, "SIGTERM");
    } catch {
      // Already gone.
    }
  }
  const timeout = new Promise<"timeout">((done) => setTimeout(() => done("timeout"), stopTimeoutMs));
  const ended = await Promise.race([core.exited, timeout]);
  if (ended === "timeout" && core.child.pid) {
    try {
      process.kill(-core.child.pid, "SIGKILL");
    } catch {
      // Already gone.
    }
    await core.exited;
  }
  return ended;
}

async function coreRequest(core: RunningCore, path: string, body: unknown, token: string | null = core.token) {
  const response = await fetch(`${core.origin}${path}`, {
    method: "POST",
    headers: { "content-type": "application/json", ...(token === null ? {} : { authorization: `Bearer ${token}` }) },
    body: JSON.stringify(body),
  });
  return { status: response.status, body: await response.json() };
}

async function sqlite(database: string, sql: string): Promise<string> {
  const { stdout } = await runFile("sqlite3", ["-readonly", "-batch", database, sql]);
  return stdout.trim();
}

if (binaryMissing && required) {
  describe("the front end against the real core", () => {
    it("finds the core binary", () => {
      throw new Error(`the core binary ${binary} does not exist; build it with the front end embedded (scripts/test does) or set ORVEL_E2E_BINARY`);
    });
  });
} else {
  describe.skipIf(binaryMissing)("the front end against the real core", () => {
    let core: RunningCore | undefined;
    let browser: Browser | undefined;

    beforeAll(async () => {
      core = await startCore();
      browser = await launchChromium();
    });

    afterAll(async () => {
      await browser?.close();
      if (core) {
        await stopCore(core);
        rmSync(core.folder, { recursive: true, force: true });
      }
    });

    it("starts the page in the browser shell, delivers a pushed event and writes the workspace database", async () => {
      const running = core!;
      const context = await browser!.newContext({ viewport: { width: 1440, height: 900 } });
      const page: Page = await context.newPage();
      const pageErrors: string[] = [];
      page.on("pageerror", (error) => pageErrors.push(error.message));
      const calls: { command: string; answer: Promise<unknown> }[] = [];
      page.on("request", (request) => {
        if (new URL(request.url()).pathname !== "/__orvel/ipc") return;
        const command = String(JSON.parse(request.postData() ?? "{}").cmd);
        calls.push({ command, answer: request.response().then((response) => response?.json()) });
      });

      // The core's own answer on a fresh workspace, and its guard on calls without the token.
      await expect(coreRequest(running, "/__orvel/ipc", { cmd: "read_workspace_repair_status" })).resolves.toEqual({
        status: 200,
        body: { ok: true, value: { required: false, message: "ORVEL OS workspace is ready.", details: [] } },
      });
      await expect(coreRequest(running, "/__orvel/ipc", { cmd: "read_workspace_repair_status" }, null)).resolves.toMatchObject({ status: 401 });
      await expect(coreRequest(running, "/__orvel/emit", { event: "any", payload: null }, "not-the-token")).resolves.toMatchObject({ status: 401 });

      await page.goto(running.url);
      // A fresh workspace has no account, so the sign-in screen; the other two name what rendered instead.
      const started = page.locator(".sign-in-panel h1, .topbar h1, .startup-error").first();
      await started.waitFor({ timeout: 30_000 });
      await expect(started.textContent()).resolves.toBe("Sign in to ORVEL OS");
      await expect(page.locator(".error-strip, .form-error").count()).resolves.toBe(0);

      // The in-shell path: the bridge's IPC object, the token gone from the address bar, and the
      // workspace read from the core rather than the preview backend.
      await expect(page.evaluate(() => typeof (window as any).__ORVEL_IPC__?.invoke === "function")).resolves.toBe(true);
      expect(page.url()).toBe(`${running.origin}/`);
      const bootstrap = calls.find((call) => call.command === "bootstrap_workspace");
      expect(bootstrap, `IPC calls: ${calls.map((call) => call.command).join(", ")}`).toBeDefined();
      await expect(bootstrap!.answer).resolves.toMatchObject({ ok: true, value: { account: { signedIn: false } } });

      // A signed-out page listens to no core event, so the test listens through the page's own
      // IPC object, as the front end's listen() does, and the core pushes the event.
      const event = "ombrel://messages-updated";
      const payload = { reason: "end-to-end", nonce: randomBytes(8).toString("hex"), items: [1, "two", null], text: "Grüße ✓ <b>" };
      await page.evaluate(async (name) => {
        const ipc = (window as any).__ORVEL_IPC__;
        const received: unknown[] = [];
        (window as any).__e2eReceived = received;
        const handler = ipc.registerCallback((message: unknown) => received.push(message));
        await ipc.invoke("event:listen", { event: name, handler });
      }, event);
      // The event stream may still be connecting; a push before that reaches nobody.
      await expect
        .poll(
          async () => {
            const count = await page.evaluate(() => (window as any).__e2eReceived.length);
            if (count > 0) return count;
            // An event nobody listens to comes first: it must not reach the handler.
            await expect(coreRequest(running, "/__orvel/emit", { event: "shell://unheard", payload })).resolves.toMatchObject({ status: 200 });
            await expect(coreRequest(running, "/__orvel/emit", { event, payload })).resolves.toEqual({ status: 200, body: { ok: true, value: true } });
            return count;
          },
          { timeout: 15_000, interval: 300 },
        )
        .toBeGreaterThan(0);
      const received = (await page.evaluate(() => (window as any).__e2eReceived)) as { event: string; id: number; payload: unknown }[];
      expect(received.every((message) => message.event === event)).toBe(true);
      expect(received[0].payload).toEqual(payload);
      expect(typeof received[0].id).toBe("number");

      await page.screenshot({ path: screenshotPath("e2e-browser-shell.png") });
      expect(pageErrors).toEqual([]);
      await context.close();

      // The database the core wrote during start-up.
      const database = join(running.workspace, "system", "orvel.db");
      expect(existsSync(database), `${database} should exist`).toBe(true);
      await expect(sqlite(database, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'account_state';")).resolves.toBe("account_state");

      // SIGTERM runs the exit sequence and ends the process cleanly; stdout held the one line.
      const ended = await stopCore(running);
      expect(ended, `the core's stderr:\n${running.stderr()}`).toEqual({ code: 0, signal: null });
      expect(running.stdout()).toBe(`ORVEL OS browser shell: ${running.url}\n`);
    });
  });
}
