import { afterAll, beforeAll } from "vitest";
import { randomBytes } from "node:crypto";
import { rmSync } from "node:fs";
import type { Browser } from "playwright-core";
import { launchChromium } from "../browser/harness";
import { startAccountService, startCore, stopAccountService, stopCore, type RunningAccountService, type RunningCore } from "./core";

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
