import { expect, it } from "vitest";
import type { Page } from "playwright-core";
import { screenshotPath } from "../browser/harness";
import { interruptedText, slowAnswer, composer, replies, openPellion, ask, describePlanningChat, openTabs } from "./planningChatSuite";

// Two tabs asking at the same moment each get their own answer, in both.

describePlanningChat("the planning chat in two tabs that ask at once", "tests/e2e/planningChatTwoTabs.test.ts", {}, (chat) => {
  it("gives each of two tabs that ask at the same moment its own answer, in both, and says nothing closed", async () => {
    for (const viewport of [
      { width: 1024, height: 700 },
      { width: 1920, height: 1080 },
    ]) {
      const { context, pages: [first, second] } = await openTabs(chat, 2, viewport);
      // Slow enough that both still stream while each tab is looked at.
      chat.queued.push({ ...slowAnswer("x"), pieceMs: 60 }, { ...slowAnswer("y"), pieceMs: 60 });
      await composer(first).fill("First tab, at the same moment");
      await composer(second).fill("Second tab, at the same moment");
      // Both press Enter at the same moment, before either can have heard of the other's turn.
      await Promise.all([first, second].map((page) => composer(page).focus()));
      await Promise.all([first, second].map((page) => page.keyboard.press("Enter")));
      const wholeOf = (tag: string) => slowAnswer(tag).pieces.join("").replace(/\s+/g, " ").trim();
      const replyTexts = (page: Page) => replies(page).locator(".safe-markdown").allInnerTexts().then((texts) => texts.map((text) => text.replace(/\s+/g, " ").trim()));
      // While both stream, each tab shows both turns running and offers no turn of its own.
      for (const page of [first, second]) {
        await expect.poll(() => page.locator(".pellion-stream .pellion-message-assistant.pending").count(), { timeout: 30_000 }).toBe(2);
        await expect(page.getByRole("button", { name: "Send message" }).isDisabled()).resolves.toBe(true);
      }
      await expect.poll(async () => (await replyTexts(second)).every((text) => /\d{3}/.test(text)), { timeout: 30_000 }).toBe(true);
      await second.screenshot({ path: screenshotPath(`e2e-planning-two-tabs-${viewport.width}x${viewport.height}.jpg`) });
      for (const page of [first, second]) {
        await expect.poll(() => page.locator(".pellion-stream .pellion-message.pending").count(), { timeout: 30_000 }).toBe(0);
        // Each reply is one answer whole, never two streams cut into each other.
        expect((await replyTexts(page)).sort()).toEqual([wholeOf("x"), wholeOf("y")]);
        expect(await page.locator(".pellion-stream").innerText()).not.toContain(interruptedText);
        // Once both ended, a turn is offered again.
        await composer(page).fill("Next");
        await expect.poll(() => page.getByRole("button", { name: "Send message" }).isDisabled()).toBe(false);
        await composer(page).fill("");
      }
      // Then one tab asks alone: the other shows that turn as it streams, running, and takes no turn until it ends.
      chat.answerNow = { ...slowAnswer("z"), pieceMs: 60 };
      await ask(first, "First tab alone");
      await expect.poll(async () => (await replyTexts(second)).at(-1) ?? "", { timeout: 30_000 }).toMatch(/z010/);
      await expect(second.locator(".pellion-stream .pellion-message-assistant.pending").count()).resolves.toBe(1);
      await composer(second).fill("Not yet");
      await expect(second.getByRole("button", { name: "Send message" }).isDisabled()).resolves.toBe(true);
      await expect.poll(async () => (await replyTexts(second)).at(-1), { timeout: 30_000 }).toBe(wholeOf("z"));
      await expect.poll(() => second.getByRole("button", { name: "Send message" }).isDisabled()).toBe(false);
      // What is stored is the same: a tab opened afresh reads each answer whole.
      await first.waitForTimeout(3000);
      await first.reload();
      await openPellion(first);
      await expect.poll(async () => (await replyTexts(first)).sort(), { timeout: 30_000 }).toEqual([wholeOf("x"), wholeOf("y"), wholeOf("z")].sort());
      await context.close();
    }
  });
});
