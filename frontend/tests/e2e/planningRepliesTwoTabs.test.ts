import { expect, it } from "vitest";
import type { Page } from "playwright-core";
import { launchChromium } from "../browser/harness";
import { type StandInAnswer } from "../bench/livePage";
import { composer, replies, pendingReplies, openPellion, signedInCore, describePlanningReplies } from "./planningReplies";

// Two tabs that press Enter at the same moment on a slow machine.

describePlanningReplies("every planning reply ends when two tabs press Enter at once", "tests/e2e/planningRepliesTwoTabs.test.ts", () => {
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
        // In the rounds where tab B's press comes first, its reply runs until tab A's press is in.
        let letGo = () => {};
        const held = new Promise<void>((done) => (letGo = done));
        answers.push({ pieces: [`Answer ${round}a `, "in two pieces."], pieceMs: 1500, ...(round % 2 === 0 ? {} : { until: held }) }, { pieces: [`Answer ${round}b `, "in two pieces."], pieceMs: 1500 });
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
          letGo();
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
});
