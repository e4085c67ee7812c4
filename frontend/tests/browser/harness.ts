import { createServer, type Server } from "node:http";
import { existsSync, mkdirSync, readFileSync, statSync } from "node:fs";
import { dirname, extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";

const frontend = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const distDir = join(frontend, "test-output", "dist");
export const screenshotDir = join(frontend, "test-output");

const mediaTypes: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".jpg": "image/jpeg",
  ".ico": "image/vnd.microsoft.icon",
};

// Serves the build like the shell's asset table: unknown paths get the application page.
export async function startStaticServer(): Promise<{ origin: string; close(): Promise<void> }> {
  const server: Server = createServer((request, response) => {
    let path = decodeURIComponent(new URL(request.url ?? "/", "http://localhost").pathname);
    if (path.endsWith("/")) path += "index.html";
    let file = normalize(join(distDir, path));
    if (!file.startsWith(distDir) || !existsSync(file) || statSync(file).isDirectory()) file = join(distDir, "index.html");
    response.writeHead(200, { "content-type": mediaTypes[extname(file)] ?? "text/html", "cache-control": "no-store" });
    response.end(readFileSync(file));
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const address = server.address();
  const port = typeof address === "object" && address ? address.port : 0;
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

// With softwareWebGl the page gets WebGL through SwiftShader (the memory nebula).
export function launchChromium(options: { softwareWebGl?: boolean } = {}): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.ORVEL_TEST_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      ...(options.softwareWebGl ? ["--use-angle=swiftshader", "--enable-unsafe-swiftshader", "--ignore-gpu-blocklist"] : []),
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

export type IpcAnswer = { value: unknown } | { error: unknown };
export type IpcHandler = (command: string, args: Record<string, unknown> | null) => IpcAnswer | Promise<IpcAnswer>;

export interface FakeShell {
  calls: { command: string; args: Record<string, unknown> | null }[];
  // Handler ids registered per event by the current document, as the shell would hold them
  // (a reloaded page's listeners are gone with it).
  listeners: Map<number, { event: string; handler: number }>;
  unregistered: number[];
  emit(event: string, payload: unknown): Promise<void>;
}

export interface PageOptions {
  ipc?: IpcHandler;
  storage?: Record<string, string>;
  initScript?: string;
  viewport?: { width: number; height: number };
}

// The object the desktop shell injects, answered from the test's own handler.
const fakeIpcScript = `
(() => {
  const callbacks = new Map();
  const documentToken = String(Math.random());
  let next = 1;
  window.__ORVEL_IPC__ = {
    invoke(command, args, options) {
      return window.__orvelFakeInvoke(command, args === undefined ? null : args, documentToken).then((answer) =>
        "error" in answer ? Promise.reject(answer.error) : answer.value);
    },
    registerCallback(callback, once) {
      const id = next++;
      callbacks.set(id, callback);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
      window.__orvelFakeUnregistered(id);
    },
  };
  window.__orvelDeliver = (handler, message) => {
    const callback = callbacks.get(handler);
    if (callback) callback(message);
    return Boolean(callback);
  };
})();
`;

export async function openPage(browser: Browser, origin: string, options: PageOptions = {}): Promise<{ context: BrowserContext; page: Page; shell: FakeShell; errors: string[] }> {
  const context = await browser.newContext({ viewport: options.viewport ?? { width: 1440, height: 900 }, baseURL: origin });
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (error) => errors.push(error.message));
  const shell: FakeShell = {
    calls: [],
    listeners: new Map(),
    unregistered: [],
    async emit(event, payload) {
      for (const [id, listener] of shell.listeners) {
        if (listener.event === event) await page.evaluate(([handler, message]) => (window as any).__orvelDeliver(handler, message), [listener.handler, { event, id, payload }] as const);
      }
    },
  };
  // The automatic update attempt stays off unless a test turns it on: it would notice over every other screen's test.
  await context.addInitScript((values: Record<string, string>) => {
    if (sessionStorage.getItem("__orvel_seeded")) return;
    sessionStorage.setItem("__orvel_seeded", "1");
    for (const [key, value] of Object.entries(values)) localStorage.setItem(key, value);
  }, { orvel_update_auto_enabled: "false", ...options.storage });
  if (options.initScript) await context.addInitScript(options.initScript);
  if (options.ipc) {
    const handler = options.ipc;
    let nextEventId = 100;
    let currentDocument = "";
    await page.exposeBinding("__orvelFakeInvoke", async (_source, command: string, args: Record<string, unknown> | null, documentToken: string) => {
      if (documentToken !== currentDocument) {
        currentDocument = documentToken;
        shell.listeners.clear();
      }
      shell.calls.push({ command, args });
      if (command === "event:listen") {
        const answer = await handler(command, args);
        if ("error" in answer) return answer;
        const id = nextEventId++;
        shell.listeners.set(id, { event: String(args?.event), handler: Number(args?.handler) });
        return { value: id };
      }
      if (command === "event:unlisten") {
        shell.listeners.delete(Number(args?.eventId));
        return { value: null };
      }
      return handler(command, args);
    });
    await page.exposeBinding("__orvelFakeUnregistered", async (_source, id: number) => {
      shell.unregistered.push(id);
    });
    await context.addInitScript(fakeIpcScript);
  }
  return { context, page, shell, errors };
}

export function screenshotPath(name: string): string {
  mkdirSync(screenshotDir, { recursive: true });
  return join(screenshotDir, name);
}

// What a signed-in main window asks as it starts, answered as for an empty workspace;
// undefined for every other command, which the test's own fake core answers.
export function signedInShellAnswer(command: string, snapshot: () => unknown = signedInSnapshot): IpcAnswer | undefined {
  switch (command) {
    case "bootstrap_workspace":
    case "refresh_provider_recovery_state":
      return { value: snapshot() };
    case "read_ombrel_messages_snapshot":
      return { value: { conversations: [] } };
    case "event:listen":
    case "apply_window_chrome":
    case "hide_dashboard_webview":
      return { value: null };
    default:
      return undefined;
  }
}

export function signedInSnapshot(overrides: Record<string, unknown> = {}) {
  return {
    rootPath: "/home/operator/.local/share/com.vaskerune.orvelos/ORVEL_OS",
    folders: [],
    account: { signedIn: true, accountId: 12, status: "active", email: "ada@example.org", displayName: "Ada Lovelace", authorityRevision: 3 },
    provider: { configured: true, provider: "OpenAI", method: "api_key", status: "verified", assistantAvailable: true, oauthError: null },
    machines: [{ id: "machine-1", name: "Studio workstation", status: "online", updatedAt: "2026-12-16T08:10:00Z" }],
    agents: [{ id: "agent-1", name: "Quarn", status: "ready", updatedAt: "2026-12-16T09:00:00Z" }],
    projects: [{ id: "project-1", name: "ORVEL OS desktop", status: "active", updatedAt: "2026-12-15T17:30:00Z" }],
    receipts: [
      { id: "receipt-1", action: "Verify Provider", result: "verified", timestamp: "2026-12-16T10:00:00Z", target: "provider", proof: "account_ref=account.12" },
      { id: "receipt-2", action: "Machine Status Check", result: "online", timestamp: "2026-12-16T09:30:00Z", target: "Studio workstation", proof: "hostname=studio" },
    ],
    ombrelSync: {},
    ...overrides,
  };
}
