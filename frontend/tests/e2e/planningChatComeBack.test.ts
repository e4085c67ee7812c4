import { expect, it } from "vitest";
import { randomUUID } from "node:crypto";
import { ipc } from "./core";
import { interruptedText, evictedText, slowAnswer, replies, openPellion, ask, shownText, describePlanningChat, openTabs } from "./planningChatSuite";

// A page that comes back after its answer ended: the whole answer, or that it was let go.
// A young reply of another tab waits that long for its turn to reach the core: short here,
// so the tests need not wait it out.

describePlanningChat("the planning chat when its page comes back later", "tests/e2e/planningChatComeBack.test.ts", { ORVEL_PAGE_UNKNOWN_TURN_GRACE_MS: "1000" }, (chat) => {
  it("gives two tabs that come back after an answer ended the whole answer, and neither marks it cut off", async () => {
    const { context, pages: [page] } = await openTabs(chat, 1);
    await page.getByRole("button", { name: "New Pellion session" }).click();
    chat.answerNow = { ...slowAnswer("w"), pieceMs: 10 };
    const whole = chat.answerNow.pieces.join("").replace(/\s+/g, " ").trim();
    const ended = chat.model!.answersEnded();
    await ask(page, "Plan the restore");
    await shownText(page, /w010/);
    // The browser goes away mid-answer, the core finishes it, and the browser comes back later with
    // both tabs: the reply is older than a reply another tab just made may wait for its turn.
    await page.close();
    await expect.poll(() => chat.model!.answersEnded()).toBe(ended + 1);
    const [one, two] = await Promise.all([context.newPage(), context.newPage()]);
    await Promise.all([one.goto(chat.core!.url), two.goto(chat.core!.url)]);
    await Promise.all([openPellion(one), openPellion(two)]);
    for (const tab of [one, two]) {
      await expect.poll(() => tab.locator(".pellion-stream .pellion-message.pending").count(), { timeout: 30_000 }).toBe(0);
    }
    // Both have had time to write and take in each other's copy.
    await one.waitForTimeout(3000);
    for (const tab of [one, two]) {
      expect((await replies(tab).last().locator(".safe-markdown").innerText()).replace(/\s+/g, " ").trim()).toBe(whole);
      await expect(tab.locator(".pellion-message-cut-off").count()).resolves.toBe(0);
    }
    await one.reload();
    await openPellion(one);
    expect((await replies(one).last().locator(".safe-markdown").innerText()).replace(/\s+/g, " ").trim()).toBe(whole);
    await expect(one.locator(".pellion-message-cut-off").count()).resolves.toBe(0);
    await context.close();
  });

  it("says a reply's answer was let go for newer ones when its page comes back after many turns", async () => {
    const { context, pages: [page] } = await openTabs(chat, 1);
    await page.getByRole("button", { name: "New Pellion session" }).click();
    // The page goes away as soon as it asked: nothing of the answer reached it.
    chat.answerNow = { pieces: ["", "Never", " seen."], pieceMs: 1000 };
    await ask(page, "Plan the crowd");
    await expect.poll(() => page.locator(".pellion-stream .pellion-message.pending").count()).toBe(1);
    await page.close();
    // The core ends that answer before the newer turns come.
    await new Promise((resolve) => setTimeout(resolve, 6000));
    // Newer turns of the account take the room the core keeps answers in.
    chat.answerNow = { pieces: ["Later."], pieceMs: 0 };
    for (let index = 0; index < 17; index += 1) {
      await ipc(chat.core!, "pellion_native_turn", { conversationId: `crowd-${index}`, messages: [{ role: "user", content: "Quick" }], turnId: randomUUID() });
    }
    const back = await context.newPage();
    await back.goto(chat.core!.url);
    await openPellion(back);
    await expect.poll(async () => (await replies(back).last().innerText()).replace(/\s+/g, " "), { timeout: 30_000 }).toContain(evictedText);
    await expect(back.locator(".pellion-stream .pellion-message.pending").count()).resolves.toBe(0);
    expect(await back.locator(".pellion-stream").innerText()).not.toContain(interruptedText);
    await expect(replies(back).last().getByRole("button", { name: "Save as plan" }).count()).resolves.toBe(0);
    await expect(back.locator(".pellion-message-cut-off").count()).resolves.toBe(0);
    await context.close();
  });
});
