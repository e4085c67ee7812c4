import { randomBytes } from "node:crypto";
import { rmSync } from "node:fs";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { launchChromium } from "../browser/harness";
import {
  ipc,
  startAccountService,
  startCore,
  startStrictProvider,
  stopAccountService,
  stopCore,
  stopStrictProvider,
  type RunningCore,
} from "./core";

type AccountService = Awaited<ReturnType<typeof startAccountService>>;
type StrictProvider = Awaited<ReturnType<typeof startStrictProvider>>;

// The app a page test stops and starts again on one workspace, with a browser of its own.
export interface RestartingApp {
  readonly browser: Browser;
  readonly folder: string;
  // The app as it runs now; none while it is stopped.
  core: RunningCore | undefined;
  // The app as it runs now, where the test knows it runs.
  readonly running: RunningCore;
  // Started again on the same workspace: at the port it had (null), or the one given.
  start(port?: number | null): Promise<RunningCore>;
  stop(): Promise<void>;
  // A page of a new context of the app's browser, and the errors it throws.
  openPage(viewport?: { width: number; height: number }): Promise<{ context: BrowserContext; page: Page; pageErrors: string[] }>;
  // With `signedIn`: the account service, and with `provider` the strict OpenAI stand-in.
  readonly accounts: AccountService;
  readonly provider: StrictProvider;
}

export interface RestartingAppOptions {
  // The handle the app is signed in as before the test's page opens.
  signedIn?: string;
  // A verified OpenAI key against the strict stand-in.
  provider?: boolean;
  env?: Record<string, string>;
  // Further accounts the account service knows.
  otherAccounts?: Parameters<typeof startAccountService>[2];
}

// Runs `body` against an app started on a fresh workspace at its own port, and always ends
// what it started, whatever the body left running.
export function withRestartingApp(options: RestartingAppOptions, body: (app: RestartingApp) => Promise<void>): () => Promise<void> {
  return async () => {
    const provider = options.provider ? await startStrictProvider("openai") : undefined;
    const password = `pw ${randomBytes(9).toString("base64url")}`;
    const accounts = options.signedIn ? await startAccountService(options.signedIn, password, options.otherAccounts) : undefined;
    const env: Record<string, string> = {
      ...(accounts ? { ORVEL_ACCOUNT_SERVICE_URL: accounts.url } : {}),
      ...(provider ? { ORVEL_OPENAI_BASE_URL: provider.url } : {}),
      ...options.env,
    };
    const browser = await launchChromium();
    let core: RunningCore | undefined = await startCore(env, { port: null });
    const folder = core.folder;
    const app: RestartingApp = {
      browser,
      folder,
      get core() {
        return core;
      },
      set core(next) {
        core = next;
      },
      get running() {
        if (!core) throw new Error("the app is stopped");
        return core;
      },
      async start(port = null) {
        core = await startCore(env, { folder, port });
        return core;
      },
      async stop() {
        const stopping = core;
        core = undefined;
        if (stopping) await stopCore(stopping);
      },
      async openPage(viewport = { width: 1440, height: 900 }) {
        const context = await browser.newContext({ viewport });
        const page = await context.newPage();
        const pageErrors: string[] = [];
        page.on("pageerror", (error) => pageErrors.push(error.message));
        return { context, page, pageErrors };
      },
      get accounts() {
        if (!accounts) throw new Error("the app has no account service");
        return accounts;
      },
      get provider() {
        if (!provider) throw new Error("the app has no provider stand-in");
        return provider;
      },
    };
    try {
      if (options.signedIn) await ipc(core, "sign_in_account", { input: { handle: options.signedIn, password } });
      if (provider) {
        await ipc(core, "save_provider_setup", { input: { provider: "openai", method: "api_key", apiKey: `sk-e2e-${randomBytes(12).toString("hex")}` } });
        await ipc(core, "verify_quarn_provider");
      }
      await body(app);
    } finally {
      await browser.close();
      if (core) await stopCore(core);
      rmSync(folder, { recursive: true, force: true });
      if (accounts) await stopAccountService(accounts);
      if (provider) await stopStrictProvider(provider);
    }
  };
}
