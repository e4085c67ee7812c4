import { describe, expect, it } from "vitest";
import { randomBytes } from "node:crypto";
import { existsSync, rmSync } from "node:fs";
import type { Page } from "playwright-core";
import { launchChromium, screenshotPath } from "../browser/harness";
import { startModelStandIn, type StandInAnswer } from "../bench/livePage";
import { binary, binaryMissing, fakeAccountService, ipc, required, signInThroughPage, startAccountService, startCore, stopAccountService, stopCore, type RunningCore } from "./core";
import { describeRunInNetworkNamespace, insideNetworkNamespace } from "./pellion";

// Every planning reply ends, in every tab, and says truly how: over a stop and start of the app
// with the printed address pasted into the same tab, over a sign-out with a reply pending, and
// when two tabs send at the same moment on a slow machine. The connected provider is a loopback
// model that streams its answers slowly; inside a network namespace of its own, so nothing
// leaves the computer.

const cutOffText = "This reply was cut off before its end.";
const cutOffHistoryNote = "[This reply was cut off before its end.]";
const interruptedText = "This reply was interrupted when ORVEL OS closed.";
const answeringHint = "Pellion is still answering. Send once the reply ends.";
// Where the core's prompt holds the message the turn asks.
const currentInstruction = "[Current user instruction — highest priority]\n";
const slowAnswer = (tag: string, pieceMs = 40): StandInAnswer => ({ pieces: Array.from({ length: 400 }, (_, index) => `${tag}${String(index).padStart(3, "0")} `), pieceMs });

const composer = (page: Page) => page.getByLabel("Message Pellion");
const replies = (page: Page) => page.locator(".pellion-stream .pellion-message-assistant");
const pendingReplies = (page: Page) => page.locator(".pellion-stream .pellion-message.pending");
const openPellion = async (page: Page) => {
  await page.locator('[data-nav-key="Pellion"]').click();
  await composer(page).waitFor();
};
const lastReplyText = async (page: Page) => (await replies(page).last().innerText()).replace(/\s+/g, " ");

// What the model was sent, as one text: the core puts the earlier turns into its prompt.
const promptOf = (messages: { role: string; content: string }[]) => messages.map((message) => message.content).join("\n");

// How many times the page asked the core about a turn.
function countTurnAsks(page: Page): () => number {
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

if (!insideNetworkNamespace) {
  const missing = binaryMissing ? `the core binary ${binary} does not exist` : "";
  describeRunInNetworkNamespace("every planning reply ends", "tests/e2e/planningRepliesEnd.test.ts", missing, required, { ORVEL_E2E_BINARY: binary });
} else {
  describe("every planning reply ends", () => {
    it("ends a reply cut off by a restart of the app once its address is pasted into the same tab, and takes the next message", async () => {
      expect(existsSync(fakeAccountService), `${fakeAccountService} should be built beside the core`).toBe(true);
      const user = "replies-end-e2e@example.test";
      const password = `pw ${randomBytes(9).toString("base64url")}`;
      let answerNow = slowAnswer("r");
      // What the model was sent, request by request.
      const sent: { role: string; content: string }[][] = [];
      const model = await startModelStandIn((body) => {
        sent.push(body.messages as { role: string; content: string }[]);
        return answerNow;
      });
      const restart = async () => {
        expect(await stopCore(core)).not.toBe("timeout");
        core = await startCore(environment, { port: null, folder: core.folder });
        // The printed address pasted into the same tab: only the part after "#" changes.
        await page.goto(core.url);
        expect(await page.evaluate(() => (window as unknown as { __sameDocument?: boolean }).__sameDocument)).toBe(true);
      };
      let page: Page;
      const accounts = await startAccountService(user, password);
      const environment = { ORVEL_ACCOUNT_SERVICE_URL: accounts.url, ORVEL_OPENAI_BASE_URL: model.url };
      // Without --port, so the next start comes back on this origin.
      let core: RunningCore = await startCore(environment, { port: null });
      const browser = await launchChromium();
      try {
        await ipc(core, "sign_in_account", { input: { handle: user, password } });
        await ipc(core, "save_provider_setup", { input: { provider: "openai", method: "api_key", apiKey: `sk-e2e-${randomBytes(12).toString("hex")}` } });
        await ipc(core, "verify_quarn_provider");
        const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
        page = await context.newPage();
        const pageErrors: string[] = [];
        page.on("pageerror", (error) => pageErrors.push(error.message));
        const asks = countTurnAsks(page);
        await page.goto(core.url);
        await openPellion(page);
        await page.evaluate(() => Object.assign(window, { __sameDocument: true }));
        await composer(page).fill("Plan the move of the file server");
        await composer(page).press("Enter");
        await expect.poll(() => lastReplyText(page)).toMatch(/r020 /);

        const shown = (await replies(page).last().locator(".safe-markdown").innerText()).replace(/\s+/g, " ").trim();
        await restart();

        // The new app does not hold the turn: the reply ends with what came, marked cut off.
        await expect.poll(() => pendingReplies(page).count()).toBe(0);
        const reply = replies(page).last();
        expect((await reply.locator(".safe-markdown").innerText()).replace(/\s+/g, " ").trim()).toContain(shown.slice(0, shown.lastIndexOf(" ")));
        await expect(reply.locator(".pellion-message-cut-off").innerText()).resolves.toBe(cutOffText);
        await expect(reply.getByRole("button", { name: "Save as plan" }).count()).resolves.toBe(0);
        await page.screenshot({ path: screenshotPath("e2e-planning-restart-cut-off.png") });

        // No asking repeated without end: a while later the page has stopped asking.
        const askedThen = asks();
        await page.waitForTimeout(6000);
        expect(asks() - askedThen).toBe(0);

        // Send is back, and the next message is answered; the model is told the reply was cut off.
        answerNow = { pieces: ["Back ", "again."], pieceMs: 10 };
        await composer(page).fill("Go on from there");
        await expect(page.locator(".pellion-composer-hint").innerText()).resolves.not.toBe(answeringHint);
        await composer(page).press("Enter");
        await expect.poll(() => lastReplyText(page)).toContain("Back again.");
        await expect.poll(() => pendingReplies(page).count()).toBe(0);
        expect(promptOf(sent.at(-1)!)).toMatch(/\nassistant: r000 r001 [^\n]*\n\n\[This reply was cut off before its end\.\]/);

        // Stopped before anything of the answer came: the reply says so, and the model is sent
        // only that the reply was cut off, never the page's note as Pellion's words.
        answerNow = { ...slowAnswer("n"), firstPieceMs: 120_000 };
        await composer(page).fill("Plan the printers");
        const asked = sent.length;
        await composer(page).press("Enter");
        await expect.poll(() => sent.length).toBe(asked + 1);
        // The call can reach the server before a busy page has drawn its reply pending.
        await expect.poll(() => pendingReplies(page).count()).toBe(1);
        await restart();
        await expect.poll(() => pendingReplies(page).count()).toBe(0);
        await expect(replies(page).last().innerText()).resolves.toContain(interruptedText);
        answerNow = { pieces: ["Printers ", "planned."], pieceMs: 10 };
        await composer(page).fill("Try the printers again");
        await composer(page).press("Enter");
        await expect.poll(() => lastReplyText(page)).toContain("Printers planned.");
        const prompt = promptOf(sent.at(-1)!);
        expect(prompt).not.toContain(interruptedText);
        expect(prompt).toContain(`\nuser: Plan the printers\n\nassistant: ${cutOffHistoryNote}`);
        expect(pageErrors).toEqual([]);
        await context.close();
      } finally {
        await browser.close();
        await stopCore(core);
        rmSync(core.folder, { recursive: true, force: true });
        await stopAccountService(accounts);
        await model.close();
      }
    });

    // One core, account and model for the tests below.
    async function signedInCore(user: string, answerNow: (body: Record<string, unknown>) => StandInAnswer) {
      expect(existsSync(fakeAccountService), `${fakeAccountService} should be built beside the core`).toBe(true);
      const password = `pw ${randomBytes(9).toString("base64url")}`;
      const model = await startModelStandIn(answerNow);
      const accounts = await startAccountService(user, password);
      const core = await startCore({ ORVEL_ACCOUNT_SERVICE_URL: accounts.url, ORVEL_OPENAI_BASE_URL: model.url });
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

    it("stops following the account's replies at a sign-out, and says nothing closed that did not", async () => {
      // Nothing of the answer comes for a long while.
      const whole = Array.from({ length: 20 }, (_, index) => `s${String(index).padStart(2, "0")} `);
      const running = await signedInCore("sign-out-e2e@example.test", () => ({ pieces: whole, pieceMs: 20, firstPieceMs: 100_000 }));
      const browser = await launchChromium();
      try {
        const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
        const page = await context.newPage();
        const pageErrors: string[] = [];
        page.on("pageerror", (error) => pageErrors.push(error.message));
        const asks = countTurnAsks(page);
        await page.goto(running.core.url);
        await openPellion(page);
        await composer(page).fill("Plan the archive");
        await composer(page).press("Enter");
        await expect.poll(() => pendingReplies(page).count()).toBe(1);
        // Reloaded, the tab follows the reply by asking the core how it stands while nothing of it comes.
        await page.reload();
        await openPellion(page);
        await expect.poll(() => pendingReplies(page).count()).toBe(1);
        await expect.poll(asks).toBeGreaterThan(1);

        // Signed out with the reply pending, through Settings.
        await page.getByRole("navigation", { name: "Primary navigation" }).getByRole("button", { name: "Settings", exact: true }).click();
        await page.locator('section[aria-label="Account"] .settings-row').first().click();
        await page.getByRole("button", { name: "Sign Out", exact: true }).click();
        await page.locator(".sign-in-panel h1").waitFor();
        // The tab asks no more of that account's turns, nor stores that the app closed.
        const askedThen = asks();
        await page.waitForTimeout(15_000);
        expect(asks() - askedThen).toBe(0);
        const stored = await page.evaluate(() => Object.keys(localStorage).map((key) => localStorage.getItem(key) ?? "").join("\n"));
        expect(stored).not.toContain(interruptedText);
        expect(stored).toContain("Plan the archive");

        // Signed in again, the reply is followed afresh: never said to be cut off by a close of the app.
        await signInThroughPage(page, running.user, running.password);
        // The provider is checked again for the account signed in to; the page reads it afresh.
        await running.verifyProvider();
        await page.reload();
        await openPellion(page);
        await expect(page.locator(".pellion-stream").innerText()).resolves.not.toContain(interruptedText);
        await page.screenshot({ path: screenshotPath("e2e-planning-after-sign-out.png") });
        expect(pageErrors).toEqual([]);
        await context.close();
      } finally {
        await browser.close();
        await running.stop();
      }
    });

    it("ends in every tab what it follows of an account signed out in one of them, and says nothing closed that did not", async () => {
      const whole = Array.from({ length: 20 }, (_, index) => `t${String(index).padStart(2, "0")} `);
      const running = await signedInCore("sign-out-tabs-e2e@example.test", () => ({ pieces: whole, pieceMs: 20, firstPieceMs: 100_000 }));
      const browser = await launchChromium();
      try {
        const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
        const tabs = [await context.newPage(), await context.newPage()];
        const pageErrors: string[] = [];
        for (const tab of tabs) {
          tab.on("pageerror", (error) => pageErrors.push(error.message));
          await tab.goto(running.core.url);
          await openPellion(tab);
        }
        const [asking, other] = tabs;
        const asks = countTurnAsks(other);
        await composer(asking).fill("Plan the tape library");
        await composer(asking).press("Enter");
        // The other tab follows the reply, asking the core how it stands while nothing of it comes.
        for (const tab of tabs) await expect.poll(() => pendingReplies(tab).count()).toBe(1);
        await expect.poll(asks).toBeGreaterThan(0);

        await asking.getByRole("navigation", { name: "Primary navigation" }).getByRole("button", { name: "Settings", exact: true }).click();
        await asking.locator('section[aria-label="Account"] .settings-row').first().click();
        await asking.getByRole("button", { name: "Sign Out", exact: true }).click();
        await asking.locator(".sign-in-panel h1").waitFor();
        // Once the other tab has heard of it (it shows the account signed out), it asks no more of
        // that account's turns, shows no note of a close that did not happen, and stores none. An
        // ask it sent before it heard may still be answered on a busy machine.
        await other.locator(".sign-in-panel h1").waitFor();
        await expect.poll(async () => {
          const before = asks();
          await other.waitForTimeout(1500);
          return asks() - before;
        }).toBe(0);
        const askedThen = asks();
        await other.waitForTimeout(15_000);
        expect(asks() - askedThen).toBe(0);
        const shown = await other.locator("body").innerText();
        expect(shown).not.toContain(interruptedText);
        expect(shown).not.toContain("ORVEL OS did not say what became of this reply.");
        const stored = await other.evaluate(() => Object.keys(localStorage).map((key) => localStorage.getItem(key) ?? "").join("\n"));
        expect(stored).not.toContain(interruptedText);
        expect(stored).toContain("Plan the tape library");
        // It shows the account signed out, as it is.
        await other.locator(".sign-in-panel h1").waitFor();
        await other.screenshot({ path: screenshotPath("e2e-planning-sign-out-other-tab.png") });
        expect(pageErrors).toEqual([]);
        await context.close();
      } finally {
        await browser.close();
        await running.stop();
      }
    });

    it("takes both messages of two tabs that press Enter at the same moment on a slow machine, many times", async () => {
      const rounds = 4;
      const answers: StandInAnswer[] = [];
      const running = await signedInCore("two-tabs-e2e@example.test", () => answers.shift() ?? { pieces: ["Spare."], pieceMs: 0 });
      const browser = await launchChromium();
      try {
        const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
        const tabs = [await context.newPage(), await context.newPage()];
        const inputs: Awaited<ReturnType<typeof context.newCDPSession>>[] = [];
        for (const tab of tabs) {
          await tab.goto(running.core.url);
          await openPellion(tab);
          // A busy machine: each tab's page runs several times slower than it would.
          const session = await context.newCDPSession(tab);
          await session.send("Emulation.setCPUThrottlingRate", { rate: 4 });
          inputs.push(session);
        }
        // Enter as the browser gets it from the keyboard: pressed at `at` (seconds since the
        // epoch), handled whenever the page comes to it.
        const pressEnter = async (index: number, at: number) => {
          const key = { key: "Enter", code: "Enter", windowsVirtualKeyCode: 13, nativeVirtualKeyCode: 13, timestamp: at };
          await inputs[index].send("Input.dispatchKeyEvent", { type: "keyDown", text: "\r", unmodifiedText: "\r", ...key });
          await inputs[index].send("Input.dispatchKeyEvent", { type: "keyUp", ...key });
        };
        const userTexts = (tab: Page) => tab.locator(".pellion-stream .pellion-message-user .pellion-message-text").allInnerTexts();
        for (let round = 0; round < rounds; round += 1) {
          answers.push({ pieces: [`Answer ${round}a `, "in two pieces."], pieceMs: 1500 }, { pieces: [`Answer ${round}b `, "in two pieces."], pieceMs: 1500 });
          const texts = tabs.map((_, index) => `Round ${round}, tab ${index === 0 ? "A" : "B"}`);
          await Promise.all(tabs.map((tab, index) => composer(tab).fill(texts[index])));
          await Promise.all(tabs.map((tab) => composer(tab).focus()));
          if (round % 2 === 0) {
            // Both at once.
            const now = Date.now() / 1000;
            await Promise.all(tabs.map((_, index) => pressEnter(index, now)));
          } else {
            // Both at once, the slow machine bringing tab A's press to its page only after that
            // page showed tab B's reply running.
            const now = Date.now() / 1000;
            await pressEnter(1, now);
            await expect.poll(() => pendingReplies(tabs[0]).count()).toBe(1);
            await expect.poll(() => tabs[0].getByRole("button", { name: "Send message" }).isDisabled()).toBe(true);
            await pressEnter(0, now);
          }
          // Each message is taken: out of its box, in both tabs, and answered there.
          for (const tab of tabs) {
            await expect.poll(() => composer(tab).inputValue()).toBe("");
            await expect.poll(async () => (await userTexts(tab)).filter((text) => texts.includes(text.trim())).length).toBe(2);
            await expect.poll(() => pendingReplies(tab).count()).toBe(0);
            const answered = (await replies(tab).allInnerTexts()).join(" ");
            expect(answered).toContain(`Answer ${round}a in two pieces.`);
            expect(answered).toContain(`Answer ${round}b in two pieces.`);
          }
        }
        await context.close();
      } finally {
        await browser.close();
        await running.stop();
      }
    });
    it("answers both messages of two tabs that send in the same instant on busy pages, round after round, each shown in both and asked once", async () => {
      const rounds = 24;
      // The last message of each request the model was sent, the one the turn asks.
      const asked: string[] = [];
      const answers: StandInAnswer[] = [];
      const running = await signedInCore("same-instant-e2e@example.test", (body) => {
        const prompt = (body.messages as { role: string; content: string }[]).map((message) => message.content).join("\n");
        asked.push(prompt.slice(prompt.lastIndexOf(currentInstruction) + currentInstruction.length).trim());
        return answers.shift() ?? { pieces: ["Spare."], pieceMs: 0 };
      });
      const browser = await launchChromium();
      try {
        const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
        const tabs = [await context.newPage(), await context.newPage()];
        const inputs: Awaited<ReturnType<typeof context.newCDPSession>>[] = [];
        const pageErrors: string[] = [];
        for (const tab of tabs) {
          tab.on("pageerror", (error) => pageErrors.push(error.message));
          await tab.goto(running.core.url);
          await openPellion(tab);
          const session = await context.newCDPSession(tab);
          await session.send("Emulation.setCPUThrottlingRate", { rate: 6 });
          inputs.push(session);
        }
        const pressEnter = async (index: number, at: number) => {
          const key = { key: "Enter", code: "Enter", windowsVirtualKeyCode: 13, nativeVirtualKeyCode: 13, timestamp: at };
          await inputs[index].send("Input.dispatchKeyEvent", { type: "keyDown", text: "\r", unmodifiedText: "\r", ...key });
          await inputs[index].send("Input.dispatchKeyEvent", { type: "keyUp", ...key });
        };
        // What a tab shows of the round: its box, what it says under it, the messages and the replies.
        const look = (tab: Page) =>
          tab.evaluate(() => ({
            box: document.querySelector<HTMLTextAreaElement>(".pellion-composer textarea")!.value,
            hint: document.querySelector(".pellion-composer-hint")?.textContent ?? "",
            users: Array.from(document.querySelectorAll(".pellion-stream .pellion-message-user .pellion-message-text"), (item) => (item.textContent ?? "").trim()),
            replies: document.querySelectorAll(".pellion-stream .pellion-message-assistant").length,
            pending: document.querySelectorAll(".pellion-stream .pellion-message.pending").length,
          }));
        // Lengths and pace of the answers differ from round to round, the same in every run.
        let seed = 7;
        const random = () => (seed = (seed * 16807) % 2147483647) / 2147483647;
        for (let round = 0; round < rounds; round += 1) {
          for (let reply = 0; reply < 2; reply += 1) {
            answers.push({ pieces: Array.from({ length: 1 + Math.floor(random() * 5) }, (_, piece) => `R${round}.${reply}.${piece} `), pieceMs: Math.floor(random() * 400) });
          }
          const texts = tabs.map((_, index) => `Round ${round}, tab ${index === 0 ? "A" : "B"}`);
          await Promise.all(tabs.map((tab, index) => composer(tab).fill(texts[index])));
          await Promise.all(tabs.map((tab) => composer(tab).focus()));
          const now = Date.now() / 1000;
          const lag = Math.floor(random() * 60);
          // Pressed in the same instant; the keys reach the pages together, or tab A's a little later.
          await Promise.all([pressEnter(1, now), new Promise((done) => setTimeout(done, round % 2 === 0 ? 0 : lag)).then(() => pressEnter(0, now))]);
          // The round is over once each box is taken or still holds its text, and every reply shown has ended.
          const settled = async () => {
            const seen = await Promise.all(tabs.map(look));
            const kept = texts.map((text, index) => seen[index].box === text);
            const done = seen.every((tab) => tab.pending === 0 && tab.replies === tab.users.length && texts.every((text, index) => kept[index] || tab.users.includes(text)));
            return done ? { seen, kept } : null;
          };
          // And stays so a while: a press the page has not come to yet leaves its box full.
          let last = "";
          await expect.poll(async () => {
            const now = JSON.stringify(await settled());
            const steady = now !== "null" && now === last;
            last = now;
            if (!steady) await tabs[0].waitForTimeout(1000);
            return steady;
          }).toBe(true);
          const { seen, kept } = JSON.parse(last) as NonNullable<Awaited<ReturnType<typeof settled>>>;
          // Both presses came before either page showed the other's reply: each message is taken,
          // shown in both tabs and asked of the model once.
          for (const [index, text] of texts.entries()) {
            const shown = seen.map((tab) => tab.users.includes(text));
            const atCore = asked.filter((prompt) => prompt === text).length;
            expect({ text, kept: kept[index], hint: seen[index].hint, shown, atCore }).toEqual({ text, kept: false, hint: seen[index].hint, shown: [true, true], atCore: 1 });
          }
        }
        expect(pageErrors).toEqual([]);
        await context.close();
      } finally {
        await browser.close();
        await running.stop();
      }
    });
  });
}
