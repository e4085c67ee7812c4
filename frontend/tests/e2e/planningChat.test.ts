import { expect, it } from "vitest";
import { providerText, answeringHint, slowAnswer, composer, replies, openPellion, ask, shownText, describePlanningChat, openTabs } from "./planningChatSuite";

// A reload of the tab while an answer streams keeps what it had shown and gets the rest; a tab
// that shows another tab's finished answer takes a message at once.

describePlanningChat("the planning chat over a reload and with another tab's finished answer", "tests/e2e/planningChat.test.ts", {}, (chat) => {
  it("keeps the answer shown when the tab is reloaded while it streams", async () => {
    const { context, pages: [page] } = await openTabs(chat, 1);
    chat.answerNow = slowAnswer("r");
    await ask(page, "Plan the rollout of the new sync engine");
    const before = await shownText(page, /r030/);
    await page.reload();
    await openPellion(page);
    const after = (await replies(page).last().innerText()).replace(/\s+/g, " ");
    expect(after).toContain(before);
    expect(after).not.toContain(providerText);
    // The core went on with the answer: the rest reaches the reloaded tab, and the reply ends whole.
    const whole = chat.answerNow.pieces.join("").replace(/\s+/g, " ").trim();
    await expect.poll(async () => (await replies(page).last().locator(".safe-markdown").innerText()).replace(/\s+/g, " ").trim(), { timeout: 30_000 }).toBe(whole);
    await expect.poll(() => page.locator(".pellion-stream .pellion-message.pending").count()).toBe(0);
    await expect(replies(page).last().getByRole("button", { name: "Save as plan" }).count()).resolves.toBe(1);
    await expect(page.locator(".pellion-message-cut-off").count()).resolves.toBe(0);
    // And it is what is stored.
    await page.reload();
    await openPellion(page);
    expect((await replies(page).last().locator(".safe-markdown").innerText()).replace(/\s+/g, " ").trim()).toBe(whole);
    await context.close();
  });

  it("lets a tab that shows another tab's finished answer send at once, and says why while it cannot", async () => {
    const { context, pages: [first, second] } = await openTabs(chat, 2);
    await composer(second).fill("Next, from the second tab");
    chat.answerNow = { pieces: Array.from({ length: 30 }, (_, index) => `q${String(index).padStart(2, "0")} `), pieceMs: 20 };
    const whole = chat.answerNow.pieces.join("").trim();
    await ask(first, "First tab asks");
    // What the second tab shows and offers, read in one go, until it takes a message again.
    type Seen = { text: string; pending: number; disabled: boolean; hint: string; draft: string };
    const seen: Seen[] = [];
    const look = () =>
      second.evaluate(() => {
        const replies = document.querySelectorAll(".pellion-stream .pellion-message-assistant .safe-markdown");
        return {
          text: (replies[replies.length - 1]?.textContent ?? "").replace(/\s+/g, " ").trim(),
          pending: document.querySelectorAll(".pellion-stream .pellion-message.pending").length,
          disabled: ((send) => send.disabled || send.getAttribute("aria-disabled") === "true")(document.querySelector<HTMLButtonElement>("button.pellion-send")!),
          hint: document.querySelector(".pellion-composer-hint")?.textContent ?? "",
          draft: document.querySelector<HTMLTextAreaElement>(".pellion-composer textarea")!.value,
        };
      });
    const until = Date.now() + 30_000;
    for (;;) {
      const now = await look();
      seen.push(now);
      if ((now.text === whole && !now.disabled) || Date.now() > until) break;
      await second.waitForTimeout(20);
    }
    expect(seen.at(-1)).toMatchObject({ text: whole, disabled: false });
    for (const one of seen) {
      // A finished answer shown is a message taken at once.
      if (one.pending === 0) expect(one.disabled, JSON.stringify(one)).toBe(false);
      // While it cannot, it says why.
      if (one.disabled) expect(one.hint, JSON.stringify(one)).toBe(answeringHint);
    }
    // The whole answer is not shown as still running for longer than the first tab takes to end it.
    await expect.poll(() => first.locator(".pellion-stream .pellion-message.pending").count(), { timeout: 30_000 }).toBe(0);
    await expect.poll(() => second.locator(".pellion-stream .pellion-message.pending").count(), { timeout: 2000 }).toBe(0);
    chat.answerNow = { pieces: ["Second tab's turn."], pieceMs: 0 };
    await composer(second).press("Enter");
    await expect.poll(() => composer(second).inputValue()).toBe("");
    await shownText(second, /Second tab's turn\./);
    await context.close();
  });
});
