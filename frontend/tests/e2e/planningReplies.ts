import { describe, expect } from "vitest";
import { randomBytes } from "node:crypto";
import { existsSync, rmSync } from "node:fs";
import type { Page } from "playwright-core";
import { startModelStandIn, type StandInAnswer } from "../bench/livePage";
import { binary, binaryMissing, fakeAccountService, ipc, required, startAccountService, startCore, stopAccountService, stopCore, type CoreStartOptions } from "./core";
import { describeRunInNetworkNamespace, insideNetworkNamespace } from "./pellion";

// What the files on the end of planning replies share: every planning reply ends, in every tab,
// and says truly how. The connected provider is a loopback model that streams its answers
// slowly; each file runs inside a network namespace of its own, so nothing leaves the computer,
// and the files run beside one another.

export const cutOffText = "This reply was cut off before its end.";
export const cutOffHistoryNote = "[This reply was cut off before its end.]";
export const interruptedText = "This reply was interrupted when ORVEL OS closed.";
export const answeringHint = "Pellion is still answering. Send once the reply ends.";
// Where the core's prompt holds the message the turn asks.
export const currentInstruction = "[Current user instruction — highest priority]\n";
export const slowAnswer = (tag: string, pieceMs = 40): StandInAnswer => ({ pieces: Array.from({ length: 400 }, (_, index) => `${tag}${String(index).padStart(3, "0")} `), pieceMs });

export const composer = (page: Page) => page.getByLabel("Message Pellion");
export const replies = (page: Page) => page.locator(".pellion-stream .pellion-message-assistant");
export const pendingReplies = (page: Page) => page.locator(".pellion-stream .pellion-message.pending");
export const openPellion = async (page: Page) => {
  await page.locator('[data-nav-key="Pellion"]').click();
  await composer(page).waitFor();
};
export const lastReplyText = async (page: Page) => (await replies(page).last().innerText()).replace(/\s+/g, " ");

// What the model was sent, as one text: the core puts the earlier turns into its prompt.
export const promptOf = (messages: { role: string; content: string }[]) => messages.map((message) => message.content).join("\n");

// How many times the page asked the core about a turn.
export function countTurnAsks(page: Page): () => number {
  let asks = 0;
  page.on("request", (request) => {
    if (new URL(request.url()).pathname !== "/__orvel/ipc") return;
    try {
      if (JSON.parse(request.postData() ?? "{}").cmd === "pellion_native_turn_answer") asks += 1;
    } catch {
      // Not a call.
    }
  });
  return () => asks;
}

// One core, account and model for a test, the core started with `environment` besides.
export async function signedInCore(user: string, answerNow: (body: Record<string, unknown>) => StandInAnswer, environment: Record<string, string> = {}, start: CoreStartOptions = {}) {
  expect(existsSync(fakeAccountService), `${fakeAccountService} should be built beside the core`).toBe(true);
  const password = `pw ${randomBytes(9).toString("base64url")}`;
  const model = await startModelStandIn(answerNow);
  const accounts = await startAccountService(user, password);
  const core = await startCore({ ...environment, ORVEL_ACCOUNT_SERVICE_URL: accounts.url, ORVEL_OPENAI_BASE_URL: model.url }, start);
  await ipc(core, "sign_in_account", { input: { handle: user, password } });
  const verifyProvider = async () => {
    await ipc(core, "save_provider_setup", { input: { provider: "openai", method: "api_key", apiKey: `sk-e2e-${randomBytes(12).toString("hex")}` } });
    await ipc(core, "verify_quarn_provider");
  };
  await verifyProvider();
  const stop = async () => {
    await stopCore(core);
    rmSync(core.folder, { recursive: true, force: true });
    await stopAccountService(accounts);
    await model.close();
  };
  return { core, user, password, verifyProvider, stop };
}

// The page asks the core how a quiet reply stands after this long (4 s by default): a test that
// checks the page has stopped asking watches a window several times as long.
export const quietTurn = { setting: { ORVEL_PAGE_QUIET_TURN_MS: "500" }, watchMs: 4000 };

// The file's tests, run again inside a network namespace of their own.
export function describePlanningReplies(title: string, testFile: string, tests: () => void) {
  if (!insideNetworkNamespace) {
    const missing = binaryMissing ? `the core binary ${binary} does not exist` : "";
    describeRunInNetworkNamespace(title, testFile, missing, required, { ORVEL_E2E_BINARY: binary });
  } else {
    describe(title, tests);
  }
}
