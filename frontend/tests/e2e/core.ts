import { execFile, spawn, type ChildProcess } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import type { Page } from "playwright-core";
import { describe, it } from "vitest";
import { patience } from "../patience";

const here = dirname(fileURLToPath(import.meta.url));
export const binary = process.env.ORVEL_E2E_BINARY || resolve(here, "..", "..", "..", "build", "orvel-os");
export const binaryMissing = !existsSync(binary);
// Starts a private session bus with a keyring of its own, the password on its standard input.
const privateKeyring = resolve(here, "..", "..", "..", "scripts", "private-keyring");
// A binary named on purpose that is not there is a mistake, never a reason to skip.
export const required = process.env.CI === "true" || process.env.ORVEL_E2E_REQUIRED === "1" || Boolean(process.env.ORVEL_E2E_BINARY);
const readyLinePattern = /^ORVEL OS browser shell: (http:\/\/127\.0\.0\.1:(\d+))\/#token=([A-Za-z0-9_-]+)$/;
const readyTimeoutMs = patience;
const stopTimeoutMs = patience;
const runFile = promisify(execFile);

export interface RunningCore {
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

// The lowest port the kernel hands out for a listen on port 0 or an outgoing connection. A port
// below it is taken only by whoever names it, so one chosen there stays free between the choice and
// the server's own bind, however many tests run beside it.
function lowestEphemeralPort(): number {
  try {
    const low = Number(readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/)[0]);
    if (Number.isInteger(low) && low > 11000) return low;
  } catch {
    // No such file: Linux's own default.
  }
  return 32768;
}

function listensOn(port: number): Promise<boolean> {
  return new Promise((done) => {
    const server = createServer();
    server.once("error", () => done(false));
    server.listen(port, "127.0.0.1", () => server.close(() => done(true)));
  });
}

// A loopback port nobody holds now, from 10000 up to the ephemeral range; the server binds it right after.
export async function freePort(): Promise<number> {
  const low = lowestEphemeralPort();
  for (let attempt = 0; attempt < 256; attempt++) {
    const port = 10000 + Math.floor(Math.random() * (low - 10000));
    if (await listensOn(port)) return port;
  }
  throw new Error("no free loopback port below the ephemeral range");
}

export interface CoreStartOptions {
  // The folder of an earlier start: the same workspace, XDG folders and keyring, as a restart.
  folder?: string;
  // The browser shell's --port; null starts it without one.
  port?: number | null;
  // The processors the core may run on ("0": one core), as taskset takes them.
  cpus?: string;
}

// Everything the core may write lives under one fresh folder: the workspace, the XDG folders
// and the private keyring. No display, so the core cannot open a desktop window.
export async function startCore(extraEnv: NodeJS.ProcessEnv = {}, options: CoreStartOptions = {}): Promise<RunningCore> {
  // The single-instance port is the harness's own choice unless the test names one. A test that
  // names a port by number may still take it between the choice and the core's bind; the core then
  // refuses before it makes anything, and another port is chosen.
  for (let attempt = 1; ; attempt++) {
    try {
      return await startCoreOnce(extraEnv, options);
    } catch (error) {
      const guardTaken = error instanceof Error && error.message.includes("could not take its single-instance port");
      if (!guardTaken || attempt === 3 || extraEnv.ORVEL_SINGLE_INSTANCE_PORT !== undefined) throw error;
    }
  }
}

async function startCoreOnce(extraEnv: NodeJS.ProcessEnv, options: CoreStartOptions): Promise<RunningCore> {
  const folder = options.folder ?? mkdtempSync(join(tmpdir(), "orvel-e2e-"));
  const workspace = join(folder, "workspace");
  const runtime = join(folder, "runtime");
  for (const name of ["home", "data", "state", "config", "cache"]) mkdirSync(join(folder, name), { recursive: true });
  mkdirSync(runtime, { mode: 0o700, recursive: true });
  // A restart opens the keyring the first start made, with its password.
  const passwordFile = join(folder, "keyring-password");
  if (!existsSync(passwordFile)) writeFileSync(passwordFile, randomBytes(18).toString("base64url"), { mode: 0o600 });
  const password = readFileSync(passwordFile, "utf8");
  const port = options.port === undefined ? ["--port", "0"] : options.port === null ? [] : ["--port", String(options.port)];
  const env: NodeJS.ProcessEnv = {
    PATH: process.env.PATH ?? "/usr/bin:/bin",
    LANG: "C.UTF-8",
    HOME: join(folder, "home"),
    TMPDIR: tmpdir(),
    ORVEL_OS_WORKSPACE_ROOT: workspace,
    ORVEL_SINGLE_INSTANCE_PORT: String(await freePort()),
    ORVEL_BROWSER_SHELL_TEST_EVENTS: "1",
    // The page's automatic update attempt asks for the maker's real manifest address; another update
    // host has the core refuse it by its own rules, so nothing leaves the computer.
    ORVEL_UPDATE_HOST: "updates.invalid",
    XDG_DATA_HOME: join(folder, "data"),
    XDG_STATE_HOME: join(folder, "state"),
    XDG_CONFIG_HOME: join(folder, "config"),
    XDG_CACHE_HOME: join(folder, "cache"),
    XDG_RUNTIME_DIR: runtime,
    ...extraEnv,
  };
  const pidFile = join(folder, "core.pid");
  const child = spawn(
    "bash",
    [privateKeyring, "--pid-file", pidFile, "--", ...(options.cpus ? ["taskset", "-c", options.cpus] : []), binary, "--browser-shell", ...port],
    { env, stdio: ["pipe", "pipe", "pipe"], detached: true },
  );
  child.stdin!.end(`${password}\n`);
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

// SIGTERM to the core alone (its id from the keyring script's pid file); the private bus ends with it.
// Only if it does not end in time is the process group started here killed.
export async function stopCore(core: Pick<RunningCore, "child" | "exited" | "pidFile">) {
  if (core.child.exitCode === null && core.child.signalCode === null) {
    let pid = 0;
    try {
      pid = Number(readFileSync(core.pidFile, "utf8").trim());
    } catch {
      // The keyring script never got as far as starting the core.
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

export async function coreRequest(core: RunningCore, path: string, body: unknown, token: string | null = core.token) {
  const response = await fetch(`${core.origin}${path}`, {
    method: "POST",
    headers: { "content-type": "application/json", ...(token === null ? {} : { authorization: `Bearer ${token}` }) },
    body: JSON.stringify(body),
  });
  return { status: response.status, body: await response.json() };
}

// One command through the shell's IPC endpoint; anything but a success throws with the answer.
export async function ipc(core: RunningCore, cmd: string, args: Record<string, unknown> = {}): Promise<any> {
  const answer = await coreRequest(core, "/__orvel/ipc", { cmd, args });
  if (answer.status !== 200 || answer.body.ok !== true) throw new Error(`${cmd} answered ${answer.status} ${JSON.stringify(answer.body)}`);
  return answer.body.value;
}

// Read beside a running core: the shell waits out a lock the core holds, as the core itself does.
export async function sqlite(database: string, sql: string): Promise<string> {
  const { stdout } = await runFile("sqlite3", ["-readonly", "-batch", "-cmd", ".timeout 10000", database, sql]);
  return stdout.trim();
}

// The fake account service built beside the core: <build>/tests/fixtures/orvel-fake-account-service.
export const fakeAccountService = join(dirname(binary), "tests", "fixtures", "orvel-fake-account-service");
// The scripted MCP server of the core's own tests.
export const mcpFixture = resolve(here, "..", "..", "..", "tests", "fixtures", "mcp_fake_server.mjs");

// A file's tests against the real core: where what they need is missing (`missing` says what) they
// fail when the run is required, else they are skipped.
export function describeAgainstTheCore(title: string, missing: string, body: () => void) {
  if (missing && required) {
    describe(title, () => {
      it("finds what it needs", () => {
        throw new Error(`${missing}; build the core with the front end embedded (scripts/test does) or set ORVEL_E2E_BINARY`);
      });
    });
    return;
  }
  describe.skipIf(Boolean(missing))(title, body);
}

export interface RunningAccountService {
  child: ChildProcess;
  url: string;
  exited: Promise<unknown>;
}

export interface FakeSession {
  sessionId: string;
  accountId: number;
  revoked: boolean;
}

// A loopback service of the tests as a program: its first stdout line is its base URL.
async function startUrlPrintingProgram(program: string, args: string[], what: string): Promise<{ child: ChildProcess; url: string; exited: Promise<unknown> }> {
  const child = spawn(program, args, { stdio: ["ignore", "pipe", "pipe"] });
  let stdout = "";
  let stderr = "";
  child.stderr!.setEncoding("utf8").on("data", (text: string) => (stderr += text));
  const exited = new Promise((done) => child.once("exit", done));
  const url = await new Promise<string>((done, failed) => {
    const timer = setTimeout(() => failed(new Error(`${what} printed no URL\nstderr:\n${stderr}`)), readyTimeoutMs);
    child.once("error", (error) => {
      clearTimeout(timer);
      failed(error);
    });
    child.stdout!.setEncoding("utf8").on("data", (text: string) => {
      stdout += text;
      const newline = stdout.indexOf("\n");
      if (newline < 0) return;
      clearTimeout(timer);
      done(stdout.slice(0, newline));
    });
    void exited.then(() => {
      clearTimeout(timer);
      failed(new Error(`${what} ended before printing its URL\nstderr:\n${stderr}`));
    });
  });
  if (!/^http:\/\/127\.0\.0\.1:\d+$/.test(url)) throw new Error(`${what} printed ${JSON.stringify(url)}, not its URL`);
  return { child, url, exited };
}

// Starts the fake account service with one account (id 41), and any others given.
export async function startAccountService(
  user: string,
  password: string,
  others: { user: string; password: string; id: number }[] = [],
): Promise<RunningAccountService> {
  const more = others.flatMap((other) => ["--user", other.user, "--password", other.password, "--account-id", String(other.id)]);
  return startUrlPrintingProgram(fakeAccountService, ["--user", user, "--password", password, "--account-id", "41", ...more], "the fake account service");
}

// Ends a loopback service program started here.
export async function stopService(service: { child: ChildProcess; exited: Promise<unknown> }) {
  if (service.child.exitCode === null && service.child.signalCode === null) service.child.kill("SIGTERM");
  await service.exited;
}

export const stopAccountService = stopService;

export async function fakeSessions(service: RunningAccountService): Promise<FakeSession[]> {
  const response = await fetch(`${service.url}/__fake/sessions`);
  return (await response.json()) as FakeSession[];
}


// Signs in through the page's own form; a refusal fails with the text the form shows.
export async function signInThroughPage(page: Page, user: string, password: string) {
  await page.locator(".sign-in-panel h1").waitFor();
  await page.locator(".sign-in-panel input").first().fill(user);
  await page.locator(".sign-in-panel .password-field input").fill(password);
  await page.locator(".sign-in-panel button[type=submit]").click();
  const outcome = await Promise.race([
    page.locator(".sign-in-panel").waitFor({ state: "detached" }).then(() => "left", () => "timeout"),
    page.locator(".sign-in-panel .form-error").waitFor().then(() => "error", () => "timeout"),
  ]);
  if (outcome === "error") throw new Error(`sign-in failed: ${await page.locator(".sign-in-panel .form-error").textContent()}`);
  if (outcome !== "left") throw new Error("the page did not leave the sign-in screen");
}

// The strict model provider stand-in built beside the core: <build>/tests/fixtures/orvel-strict-provider-server.
// It refuses, with the real service's status and error body, what that service refuses.
export const strictProviderServer = join(dirname(binary), "tests", "fixtures", "orvel-strict-provider-server");

export interface StrictProviderReply {
  text?: string;
  // "id": the call's id on the chat routes, which some servers repeat from answer to answer.
  toolCalls?: { name: string; arguments: Record<string, unknown>; id?: string }[];
  // Gemini: an answer without "responseId".
  withoutResponseId?: boolean;
  // How a streamed answer ends (chat and Anthropic routes): "closed", its body ending with no end
  // said; "length", stopped at the length limit as the service says; "broken", its chunked framing
  // broken; "silent", nothing more sent while the connection stays open. An answer without
  // streaming ends whole, or for length.
  end?: "whole" | "closed" | "length" | "broken" | "silent";
  // The text pieces (`streamedPieces`) streamed before an early end.
  piecesBeforeEnd?: number;
}

export interface StrictProviderSeen {
  // The model request bodies the rules accepted, in order.
  accepted: any[];
  // Requests the real service would have refused: a test expects none.
  refusals: { rule: string; status: number; body: string }[];
}

// The text pieces the strict stand-in streams of an answer: each cut after a space once it holds
// 16 bytes or more, the rest as the last.
export function streamedPieces(text: string): string[] {
  const pieces: string[] = [];
  let piece = "";
  for (const character of Buffer.from(text, "utf8")) {
    piece += String.fromCharCode(character);
    if (character === 0x20 && piece.length >= 16) {
      pieces.push(piece);
      piece = "";
    }
  }
  if (piece) pieces.push(piece);
  return pieces.map((bytes) => Buffer.from(bytes, "latin1").toString("utf8"));
}

export interface RunningStrictProvider {
  child: ChildProcess;
  url: string;
  exited: Promise<unknown>;
  // Queues the next model answer; with none queued it answers with a fixed text.
  script(reply: StrictProviderReply): Promise<void>;
  seen(): Promise<StrictProviderSeen>;
}

// Starts the stand-in of one API ("openai", "openrouter", "xai", "anthropic", "gemini" or "chatgpt").
export async function startStrictProvider(api: string): Promise<RunningStrictProvider> {
  const started = await startUrlPrintingProgram(strictProviderServer, [api], "the strict provider");
  const url = started.url;
  return {
    ...started,
    async script(reply) {
      const response = await fetch(`${url}/__strict/replies`, { method: "POST", body: JSON.stringify(reply) });
      if (response.status !== 200) throw new Error(`the strict provider refused the script: ${await response.text()}`);
    },
    async seen() {
      return (await (await fetch(`${url}/__strict/requests`)).json()) as StrictProviderSeen;
    },
  };
}

export const stopStrictProvider = stopService;

// Text files the core may have written beside its workspace (logs and the like), read as text.
export function writtenText(folder: string): string {
  let text = "";
  const walk = (dir: string) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      const info = statSync(path, { throwIfNoEntry: false });
      if (!info) continue;
      if (info.isDirectory()) walk(path);
      else if (/\.(log|txt|jsonl)$/.test(name) && info.size < 20_000_000) text += readFileSync(path, "utf8");
    }
  };
  walk(folder);
  return text;
}
