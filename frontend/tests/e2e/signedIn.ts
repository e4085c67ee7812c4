import { afterAll, beforeAll } from "vitest";
import { randomBytes } from "node:crypto";
import { existsSync, rmSync } from "node:fs";
import type { Browser, BrowserContext, Locator, Page } from "playwright-core";
import { launchChromium } from "../browser/harness";
import {
  binary,
  binaryMissing,
  fakeAccountService,
  signInThroughPage,
  startAccountService,
  startCore,
  stopAccountService,
  stopCore,
  type RunningAccountService,
  type RunningCore,
} from "./core";

// Why a signed-in suite cannot run here, or "" when it can.
export const signedInSuiteMissing = binaryMissing
  ? `the core binary ${binary} does not exist`
  : !existsSync(fakeAccountService)
    ? `${fakeAccountService} does not exist`
    : "";

export interface SignedInServices {
  readonly user: string;
  readonly password: string;
  readonly accounts: RunningAccountService;
  readonly core: RunningCore;
  readonly browser: Browser;
}

// What most end-to-end suites start before their tests and stop after them: the fake
// account service with one account, the core pointed at it, and Chromium.
export function useSignedInServices(user: string, coreEnv: NodeJS.ProcessEnv = {}): SignedInServices {
  const password = `pw ${randomBytes(9).toString("base64url")}`;
  let accounts: RunningAccountService | undefined;
  let core: RunningCore | undefined;
  let browser: Browser | undefined;

  beforeAll(async () => {
    accounts = await startAccountService(user, password);
    core = await startCore({ ORVEL_ACCOUNT_SERVICE_URL: accounts.url, ...coreEnv });
    browser = await launchChromium();
  });

  afterAll(async () => {
    await browser?.close();
    if (core) {
      await stopCore(core);
      rmSync(core.folder, { recursive: true, force: true });
    }
    if (accounts) await stopAccountService(accounts);
  });

  const started = <T>(value: T | undefined, what: string): T => {
    if (value === undefined) throw new Error(`${what} did not start`);
    return value;
  };
  return {
    user,
    password,
    get accounts() {
      return started(accounts, "the fake account service");
    },
    get core() {
      return started(core, "the core");
    },
    get browser() {
      return started(browser, "Chromium");
    },
  };
}

export interface SignedInPage {
  readonly context: BrowserContext;
  readonly page: Page;
  // What the page threw, for the test to check at its end.
  readonly pageErrors: string[];
  // The rail's button with this label.
  nav(label: string): Locator;
}

// A new context on the running core's page, signed in as the suite's user; `prepare` runs on
// the context before the page opens (init scripts). The caller closes the context.
export async function openSignedInPage(
  services: SignedInServices,
  options: { viewport?: { width: number; height: number }; prepare?: (context: BrowserContext) => Promise<unknown> } = {},
): Promise<SignedInPage> {
  const context = await services.browser.newContext({ viewport: options.viewport ?? { width: 1440, height: 900 } });
  try {
    await options.prepare?.(context);
    const page = await context.newPage();
    const pageErrors: string[] = [];
    page.on("pageerror", (error) => pageErrors.push(error.message));
    await page.goto(services.core.url);
    // Without the shell's bridge the page would run as the browser preview, with made-up answers.
    if (!(await page.evaluate(() => "__ORVEL_IPC__" in window))) throw new Error("the page loaded without the browser shell's bridge");
    await signInThroughPage(page, services.user, services.password);
    const nav = (label: string) =>
      page.getByRole("navigation", { name: "Primary navigation" }).getByRole("button", { name: label, exact: true });
    return { context, page, pageErrors, nav };
  } catch (error) {
    await context.close();
    throw error;
  }
}
