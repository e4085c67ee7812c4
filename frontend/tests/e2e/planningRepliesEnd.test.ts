import { expect, it } from "vitest";
import { randomBytes } from "node:crypto";
import { existsSync, rmSync } from "node:fs";
import type { Page } from "playwright-core";
import { launchChromium, screenshotPath } from "../browser/harness";
import { startModelStandIn } from "../bench/livePage";
import { fakeAccountService, ipc, startAccountService, startCore, stopAccountService, stopCore, type RunningCore } from "./core";
import { cutOffText, cutOffHistoryNote, interruptedText, answeringHint, slowAnswer, composer, replies, pendingReplies, openPellion, lastReplyText, promptOf, countTurnAsks, describePlanningReplies, quietTurn } from "./planningReplies";

// A reply cut off by a stop and start of the app ends once the printed address is pasted into
// the same tab, and says truly how.

describePlanningReplies("every planning reply ends over a restart of the app", "tests/e2e/planningRepliesEnd.test.ts", () => {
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
    const environment = { ...quietTurn.setting, ORVEL_ACCOUNT_SERVICE_URL: accounts.url, ORVEL_OPENAI_BASE_URL: model.url };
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
      await page.screenshot({ path: screenshotPath("e2e-planning-restart-cut-off.jpg") });

      // No asking repeated without end: a while later the page has stopped asking.
      const askedThen = asks();
      await page.waitForTimeout(quietTurn.watchMs);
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
});
