import { expect, it } from "vitest";
import type { Page } from "playwright-core";
import { screenshotPath } from "../browser/harness";
import { slowAnswer, composer, replies, openPellion, ask, shownText, describePlanningChat, openTabs } from "./planningChatSuite";

// Two tabs of the account each keep the other's sessions and messages, and a box whose
// conversation the other tab deletes keeps its text.

describePlanningChat("the planning chat's sessions in two tabs", "tests/e2e/planningChatSessions.test.ts", {}, (chat) => {
  it("keeps the text of a box whose conversation another tab deletes out of the conversation shown next, until the user puts it there", async () => {
    const { context, pages: [first] } = await openTabs(chat, 1);
    await first.getByRole("button", { name: "New Pellion session" }).click();
    chat.answerNow = { pieces: ["Soon ", "deleted."], pieceMs: 10 };
    await ask(first, "Plan the session to delete");
    await shownText(first, /Soon deleted\./);
    // The second tab opens on the same session.
    const second = await context.newPage();
    await second.goto(chat.core!.url);
    await openPellion(second);
    await shownText(second, /Soon deleted\./);
    const before = chat.requestsSeen;
    await composer(first).fill("Plan the step after it");
    const rail = (page: Page) => page.getByRole("complementary", { name: "Planning sessions" });
    await rail(second).getByRole("button", { name: /^Options for Plan the session to delete/ }).click();
    await second.getByRole("menuitem", { name: "Delete" }).click();
    await second.getByRole("alertdialog").getByRole("button", { name: "Delete", exact: true }).click();
    // The first tab shows another session with a box of its own; the text stays beside it, said not sent.
    await expect.poll(() => rail(first).getByRole("button", { name: /^Plan the session to delete/ }).count()).toBe(0);
    const unsent = first.getByRole("region", { name: "Unsent message to Plan the session to delete" });
    await expect.poll(() => unsent.innerText()).toContain("Plan the step after it");
    await expect(composer(first).inputValue()).resolves.toBe("");
    await composer(first).press("Enter");
    expect(chat.requestsSeen).toBe(before);
    await first.screenshot({ path: screenshotPath("e2e-planning-closed-under-the-box.jpg") });
    // Put in the box by the user, a press sends it into the conversation now shown, where it is answered.
    chat.answerNow = { pieces: ["Sent ", "after all."], pieceMs: 10 };
    await unsent.getByRole("button", { name: "Put in the box" }).click();
    await expect(composer(first).inputValue()).resolves.toBe("Plan the step after it");
    await composer(first).press("Enter");
    await shownText(first, /Sent after all\./);
    await expect(composer(first).inputValue()).resolves.toBe("");
    expect(chat.requestsSeen).toBe(before + 1);
    await context.close();
  });

  it("keeps every session and message of two tabs that write at the same time", async () => {
    const { context, pages: [first, second] } = await openTabs(chat, 2);
    chat.answerNow = slowAnswer("a");
    await ask(first, "First tab: plan the office rollout");
    await shownText(first, /a020/);
    // While the first tab's answer streams, the second starts a session of its own and asks there.
    chat.answerNow = { pieces: ["The second ", "tab's answer."], pieceMs: 10 };
    await second.getByRole("button", { name: "New Pellion session" }).click();
    await ask(second, "Second tab: plan the printers");
    await shownText(second, /The second tab's answer\./);
    await shownText(first, /a239/);
    // The whole store follows once nothing streams.
    await first.waitForTimeout(3000);
    for (const page of [first, second]) {
      const rail = page.getByRole("complementary", { name: "Planning sessions" });
      for (const [title, reply] of [
        ["First tab: plan the office rollout", /a000.*a239/],
        ["Second tab: plan the printers", /The second tab's answer\./],
      ] as const) {
        await rail.getByRole("button", { name: new RegExp(`^${title}`) }).click();
        await expect.poll(async () => (await replies(page).last().innerText()).replace(/\s+/g, " ")).toMatch(reply);
      }
    }
    // And a tab opened afresh reads both.
    await first.reload();
    await openPellion(first);
    const rail = first.getByRole("complementary", { name: "Planning sessions" });
    await rail.getByRole("button", { name: /^First tab: plan the office rollout/ }).waitFor();
    await rail.getByRole("button", { name: /^Second tab: plan the printers/ }).waitFor();
    await context.close();
  });
});
