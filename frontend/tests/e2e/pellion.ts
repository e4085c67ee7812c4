import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { patience, testLimit } from "../patience";

// What the Pellion end-to-end tests share: the coding CLIs installed as test peers, a loopback
// Anthropic-style model server, and the re-run of a test file inside a fresh network namespace.

const here = dirname(fileURLToPath(import.meta.url));
const frontend = resolve(here, "..", "..");

// scripts/setup --test-peers installs the CLIs there; ORVEL_TEST_PEERS_BIN names another folder.
export const peersBin = process.env.ORVEL_TEST_PEERS_BIN || resolve(frontend, "..", "tests", "peers", "node_modules", ".bin");
export const claudeBin = join(peersBin, "claude");

export const insideNetworkNamespace = process.env.ORVEL_E2E_IN_NETNS === "1";

export function networkNamespacesWork(): boolean {
  return spawnSync("unshare", ["-n", "true"], { stdio: "ignore" }).status === 0;
}

// The environment that keeps Claude Code on the loopback server: no login, no update check,
// no telemetry. Skipping permission prompts is refused to root outside a sandbox.
export function claudeEnvironment(modelServer: string): NodeJS.ProcessEnv {
  return {
    ORVEL_PELLION_CLAUDE_BIN: claudeBin,
    ANTHROPIC_BASE_URL: modelServer,
    ANTHROPIC_API_KEY: "sk-ant-loopback-test",
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1",
    DISABLE_AUTOUPDATER: "1",
    DISABLE_TELEMETRY: "1",
    DISABLE_ERROR_REPORTING: "1",
    ...(process.getuid?.() === 0 ? { IS_SANDBOX: "1" } : {}),
  };
}

export interface AnthropicStub {
  url: string;
  // The bodies of the message requests, as they arrived.
  requests: any[];
  // The answer's text deltas, sent one after another with a pause between them.
  answer: string[];
  // With `holdLastPiece`, the last delta waits for this (a patience at most), so a test can see
  // the partial answer on the page however slowly the machine runs.
  release(): void;
  close(): Promise<void>;
}

function sse(event: string, data: unknown): string {
  return `event: ${event}\ndata: ${JSON.stringify({ type: event, ...(data as object) })}\n\n`;
}

// Answers every POST /v1/messages with one streamed text message made of `answer`'s pieces.
export async function startAnthropicStub(answer: string[], pauseMs = 150, holdLastPiece = false): Promise<AnthropicStub> {
  let released = !holdLastPiece;
  const waiting: (() => void)[] = [];
  const stub = {
    requests: [] as any[],
    answer,
    release: () => {
      released = true;
      waiting.splice(0).forEach((go) => go());
    },
  };
  let messages = 0;
  const server: Server = createServer((request, response) => {
    const chunks: Buffer[] = [];
    request.on("data", (chunk: Buffer) => chunks.push(chunk));
    request.on("end", () => {
      const path = new URL(request.url ?? "/", "http://127.0.0.1").pathname;
      if (request.method !== "POST" || path !== "/v1/messages") {
        response.writeHead(404, { "content-type": "application/json" });
        response.end(JSON.stringify({ type: "error", error: { type: "not_found_error", message: `no ${request.method} ${path} here` } }));
        return;
      }
      stub.requests.push(JSON.parse(Buffer.concat(chunks).toString("utf8")));
      messages += 1;
      const usage = { input_tokens: 10, output_tokens: 1, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 };
      const message = { id: `msg_loopback_${messages}`, type: "message", role: "assistant", model: "loopback-model", content: [], stop_reason: null, stop_sequence: null, usage };
      const events = [
        sse("message_start", { message }),
        sse("ping", {}),
        sse("content_block_start", { index: 0, content_block: { type: "text", text: "" } }),
        ...stub.answer.map((text) => sse("content_block_delta", { index: 0, delta: { type: "text_delta", text } })),
        sse("content_block_stop", { index: 0 }),
        sse("message_delta", { delta: { stop_reason: "end_turn", stop_sequence: null }, usage: { output_tokens: stub.answer.length } }),
        sse("message_stop", {}),
      ];
      response.writeHead(200, { "content-type": "text/event-stream", "request-id": `req_loopback_${messages}`, connection: "close" });
      // The pieces leave one by one, so the CLI sees a stream rather than one block.
      const send = (index: number) => {
        if (response.destroyed) return;
        if (index >= events.length) {
          response.end();
          return;
        }
        const next = () => setTimeout(() => send(index + 1), events[index].startsWith("event: content_block_delta") ? pauseMs : 0);
        if (!released && index === lastDelta) {
          waiting.push(() => send(index));
          // A side request of the CLI's must not wait for the page forever.
          setTimeout(stub.release, patience);
          return;
        }
        response.write(events[index]);
        next();
      };
      const lastDelta = 2 + stub.answer.length;
      send(0);
    });
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const address = server.address();
  const port = typeof address === "object" && address ? address.port : 0;
  return Object.assign(stub, {
    url: `http://127.0.0.1:${port}`,
    close: () =>
      new Promise<void>((done) => {
        server.closeAllConnections();
        server.close(() => done());
      }),
  });
}

export interface NamespaceRun {
  code: number | null;
  output: string;
  report: { numTotalTests: number; numPassedTests: number; numFailedTests: number } | null;
  // Each failed test's name and messages, read from the report.
  failures: string[];
}

interface ReportFile {
  testResults?: { assertionResults?: { fullName?: string; status?: string; failureMessages?: string[] }[] }[];
}

function failuresIn(report: ReportFile | null): string[] {
  return (report?.testResults ?? []).flatMap((file) =>
    (file.assertionResults ?? []).filter((test) => test.status === "failed").map((test) => `${test.fullName}\n${(test.failureMessages ?? []).join("\n")}`),
  );
}

// What a failed run inside the namespace printed, with its failures last, where a log's tail
// still shows them.
export function namespaceRunShown(run: NamespaceRun): string {
  const quoted = (text: string) => text.replace(/^/gm, "| ");
  const failures = run.failures.length ? `\nthe failures inside the namespace:\n${quoted(run.failures.join("\n\n"))}` : "";
  return `the run inside the namespace:\n${quoted(run.output)}${failures}`;
}

// Runs one test file again in Vitest inside `unshare -n` with only loopback up, so the CLI, the
// core, its account service, the model server and Chromium reach nothing but each other. The
// inner run skips the page tests' build (its own config) and reports as JSON.
// With `namespace.mounts`, the run also gets a mount namespace of its own and the shell runs
// `namespace.prelude` there first (bind mounts that only that run may see).
export interface NamespaceOptions {
  mounts?: boolean;
  prelude?: string;
}

export function runInNetworkNamespace(testFile: string, env: NodeJS.ProcessEnv, timeoutMs: number, namespace: NamespaceOptions = {}): Promise<NamespaceRun> {
  const folder = mkdtempSync(join(tmpdir(), "orvel-e2e-netns-"));
  const reportFile = join(folder, "report.json");
  const vitest = join(frontend, "node_modules", "vitest", "vitest.mjs");
  const prelude = namespace.prelude ? `${namespace.prelude} && ` : "";
  const args = [
    ...(namespace.mounts ? ["-m"] : []),
    "-n", "sh", "-c", `PATH="$PATH:/usr/sbin:/sbin" ip link set lo up && ${prelude}exec "$0" "$@"`,
    process.execPath, vitest, "run", "--config", join(here, "netns.config.ts"), testFile,
    "--reporter=default", "--reporter=json", `--outputFile.json=${reportFile}`,
  ];
  const child = spawn("unshare", args, {
    cwd: frontend,
    env: { ...process.env, ...env, ORVEL_E2E_IN_NETNS: "1", NO_COLOR: "1", FORCE_COLOR: "0" },
    stdio: ["ignore", "pipe", "pipe"],
    detached: true,
  });
  let output = "";
  child.stdout!.setEncoding("utf8").on("data", (text: string) => (output += text));
  child.stderr!.setEncoding("utf8").on("data", (text: string) => (output += text));
  return new Promise((done) => {
    const timer = setTimeout(() => {
      output += `\nthe run inside the namespace took longer than ${timeoutMs} ms and was stopped`;
      try {
        process.kill(-child.pid!, "SIGKILL");
      } catch {
        // Already gone.
      }
    }, timeoutMs);
    const finish = (code: number | null) => {
      clearTimeout(timer);
      let report: NamespaceRun["report"] = null;
      try {
        report = JSON.parse(readFileSync(reportFile, "utf8"));
      } catch {
        // No report: the run ended before writing it; the output says why.
      }
      rmSync(folder, { recursive: true, force: true });
      done({ code, output, report, failures: failuresIn(report as ReportFile | null) });
    };
    child.once("error", (error) => {
      output += `\n${error.message}`;
      finish(null);
    });
    child.once("exit", (code) => finish(code));
  });
}

export const claudeInstalled = existsSync(claudeBin);

// How long a file's run inside the namespace may take before it is stopped: its tests, each
// within its own limit, one after another.
const namespaceRunLimit = 2 * testLimit;

// The outer test of a file that runs again inside a fresh network namespace: it fails when
// something the file needs is missing (`missing` says what) and the run is required, is skipped
// where namespaces cannot be made, and otherwise passes only when every test inside passed.
export function describeRunInNetworkNamespace(title: string, testFile: string, missing: string, required: boolean, env: NodeJS.ProcessEnv, namespace: NamespaceOptions = {}) {
  if (missing && required) {
    describe(title, () => {
      it("finds what it needs", () => {
        throw new Error(`${missing}; scripts/test builds the core with the front end embedded, the test fixtures and the test peers`);
      });
    });
    return;
  }
  describe.skipIf(Boolean(missing) || !networkNamespacesWork())(title, () => {
    it("runs again inside `unshare -n`, and passes there", async () => {
      const run = await runInNetworkNamespace(testFile, env, namespaceRunLimit, namespace);
      // Quoted, so the inner run's summary lines are not read as this run's.
      const shown = namespaceRunShown(run);
      expect(run.code, shown).toBe(0);
      expect(run.report, shown).not.toBeNull();
      expect(run.report!.numFailedTests, shown).toBe(0);
      expect(run.report!.numPassedTests, shown).toBeGreaterThan(0);
    }, namespaceRunLimit + patience);
  });
}

// Picks Fable 5 in the head's picker once the head has read the verified provider. Until
// then its first choice (Fable 5) stands in as the active one: picking it saves nothing, and
// the read that lands after moves the turn to the provider's seat. The seat listed, the pick
// is the user's own.
export async function pickFable5(page: Page): Promise<void> {
  const picker = page.getByRole("region", { name: "Pellion presence" }).locator(".pellion-model-picker-button");
  await picker.click();
  const choices = page.getByRole("listbox", { name: "Pellion runtime and model" });
  await choices.getByRole("option", { name: /via OpenAI/ }).first().waitFor();
  await choices.getByRole("option", { name: /Fable 5/ }).click();
  await expect.poll(() => picker.innerText(), { timeout: patience }).toContain("FABLE 5");
}
