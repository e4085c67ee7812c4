import { afterAll, beforeAll, describe, expect } from "vitest";
import { randomBytes } from "node:crypto";
import { existsSync, rmSync } from "node:fs";
import type { Browser, Page } from "playwright-core";
import { launchChromium } from "../browser/harness";
import { startModelStandIn, type StandInAnswer } from "../bench/livePage";
import { binary, binaryMissing, fakeAccountService, ipc, required, startAccountService, startCore, stopAccountService, stopCore, type RunningAccountService, type RunningCore } from "./core";
import { describeRunInNetworkNamespace, insideNetworkNamespace } from "./pellion";

// The planning chat as a user meets it against the real core in its browser shell, the connected
// provider a loopback model that streams its answer slowly. Each file runs inside a network
// namespace of its own, so nothing leaves the computer, and the files run beside one another.

export const providerText = "Pellion needs a connected AI provider. Open Settings to connect and verify one.";
export const interruptedText = "This reply was interrupted when ORVEL OS closed.";
export const evictedText = "ORVEL OS let this reply go to make room for newer ones before this page could collect it.";
export const answeringHint = "Pellion is still answering. Send once the reply ends.";
export const slowAnswer = (tag: string): StandInAnswer => ({ pieces: Array.from({ length: 240 }, (_, index) => `${tag}${String(index).padStart(3, "0")}${index % 40 === 39 ? "\n\n" : " "}`), pieceMs: 25 });

export const composer = (page: Page) => page.getByLabel("Message Pellion");
export const replies = (page: Page) => page.locator(".pellion-stream .pellion-message-assistant");
export const openPellion = async (page: Page) => {
  await page.locator('[data-nav-key="Pellion"]').click();
  await composer(page).waitFor();
};
export const ask = async (page: Page, text: string) => {
  await composer(page).fill(text);
  await composer(page).press("Enter");
};
export const shownText = async (page: Page, pattern: RegExp) => {
  await expect.poll(async () => (await replies(page).last().innerText()).replace(/\s+/g, " "), { timeout: 30_000 }).toMatch(pattern);
  return (await replies(page).last().locator(".safe-markdown").innerText()).replace(/\s+/g, " ").trim();
};

// A browser context at the size given, with as many tabs on the core's page, each on Pellion.
export async function openTabs(chat: PlanningChat, count: number, viewport = { width: 1440, height: 900 }) {
  const context = await chat.browser!.newContext({ viewport });
  const pages: Page[] = [];
  for (let index = 0; index < count; index += 1) {
    const page = await context.newPage();
    await page.goto(chat.core!.url);
    await openPellion(page);
    pages.push(page);
  }
  return { context, pages };
}

// One signed-in core, its model and a browser for a file's tests.
export interface PlanningChat {
  // Answers the model gives to the requests that come before `answerNow` is asked, in order.
  queued: StandInAnswer[];
  answerNow: StandInAnswer;
  // Chat completions the model was asked for.
  requestsSeen: number;
  model?: Awaited<ReturnType<typeof startModelStandIn>>;
  accounts?: RunningAccountService;
  core?: RunningCore;
  browser?: Browser;
}

// The file's tests against one core started with `environment` beside what they all need, run
// again inside a network namespace of their own.
export function describePlanningChat(title: string, testFile: string, environment: Record<string, string>, tests: (chat: PlanningChat) => void) {
  if (!insideNetworkNamespace) {
    const missing = binaryMissing ? `the core binary ${binary} does not exist` : "";
    describeRunInNetworkNamespace(title, testFile, missing, required, { ORVEL_E2E_BINARY: binary });
    return;
  }
  describe(title, () => {
    const user = "planning-e2e@example.test";
    const password = `pw ${randomBytes(9).toString("base64url")}`;
    const chat: PlanningChat = { queued: [], answerNow: { pieces: ["Ready."], pieceMs: 0 }, requestsSeen: 0 };

    beforeAll(async () => {
      expect(existsSync(fakeAccountService), `${fakeAccountService} should be built beside the core`).toBe(true);
      chat.model = await startModelStandIn(() => {
        chat.requestsSeen += 1;
        return chat.queued.shift() ?? chat.answerNow;
      });
      chat.accounts = await startAccountService(user, password);
      chat.core = await startCore({ ...environment, ORVEL_ACCOUNT_SERVICE_URL: chat.accounts.url, ORVEL_OPENAI_BASE_URL: chat.model.url });
      await ipc(chat.core, "sign_in_account", { input: { handle: user, password } });
      await ipc(chat.core, "save_provider_setup", { input: { provider: "openai", method: "api_key", apiKey: `sk-e2e-${randomBytes(12).toString("hex")}` } });
      await ipc(chat.core, "verify_quarn_provider");
      chat.browser = await launchChromium();
    });

    afterAll(async () => {
      await chat.browser?.close();
      if (chat.core) {
        await stopCore(chat.core);
        rmSync(chat.core.folder, { recursive: true, force: true });
      }
      if (chat.accounts) await stopAccountService(chat.accounts);
      await chat.model?.close();
    });

    tests(chat);
  });
}
