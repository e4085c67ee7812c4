import { expect, it } from "vitest";
import type { Page } from "playwright-core";
import { launchChromium } from "../browser/harness";
import { type StandInAnswer } from "../bench/livePage";
import { currentInstruction, composer, openPellion, signedInCore, describePlanningReplies } from "./planningReplies";

const heldText = "Not sent: Pellion was still answering when you pressed. Press Enter to send it now.";

// Two tabs that send in the same instant while the app has one processor core: each press is
// taken, or kept in its box with its sentence, in both tabs.

// Lengths and pace of the answers, and tab A's lag, differ from round to round, the same in every run.
const plan = (() => {
  let seed = 7;
  const random = () => (seed = (seed * 16807) % 2147483647) / 2147483647;
  return Array.from({ length: 8 }, (_, round) => {
    const answers = [0, 1].map((reply): StandInAnswer => ({ pieces: Array.from({ length: 1 + Math.floor(random() * 5) }, (_, piece) => `R${round}.${reply}.${piece} `), pieceMs: Math.floor(random() * 400) }));
    return { answers, lag: Math.floor(random() * 60) };
  });
})();

describePlanningReplies("two tabs that send in the same instant to an app on one core", "tests/e2e/planningRepliesOneCore.test.ts", () => {
  it("takes each press of two tabs that send in the same instant, or keeps it in its box with its sentence, round after round", async () => {
    const from = 0;
    const to = plan.length;
    // The last message of each request the model was sent, the one the turn asks.
    const asked: string[] = [];
    const answers: StandInAnswer[] = [];
    const running = await signedInCore("same-instant-e2e@example.test", (body) => {
      const prompt = (body.messages as { role: string; content: string }[]).map((message) => message.content).join("\n");
      asked.push(prompt.slice(prompt.lastIndexOf(currentInstruction) + currentInstruction.length).trim());
      return answers.shift() ?? { pieces: ["Spare."], pieceMs: 0 };
    }, {}, { cpus: "0" });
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
        inputs.push(await context.newCDPSession(tab));
      }
      // Chromium slows a page by spinning its main thread, idle or not: a core each. The pages
      // are slow while a round is in flight, and run at their own pace while its end is watched.
      const slowPages = (rate: number) => Promise.all(inputs.map((session) => session.send("Emulation.setCPUThrottlingRate", { rate })));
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
      for (let round = from; round < to; round += 1) {
        answers.push(...plan[round].answers);
        await slowPages(6);
        const texts = tabs.map((_, index) => `Round ${round}, tab ${index === 0 ? "A" : "B"}`);
        await Promise.all(tabs.map((tab, index) => composer(tab).fill(texts[index])));
        await Promise.all(tabs.map((tab) => composer(tab).focus()));
        const now = Date.now() / 1000;
        const lag = plan[round].lag;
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
        let slowed = true;
        await expect.poll(async () => {
          const now = JSON.stringify(await settled());
          if (now !== "null" && slowed) {
            slowed = false;
            await slowPages(1);
          }
          const steady = now !== "null" && now === last;
          last = now;
          if (!steady) await tabs[0].waitForTimeout(1000);
          return steady;
        }).toBe(true);
        const { seen, kept } = JSON.parse(last) as NonNullable<Awaited<ReturnType<typeof settled>>>;
        // Each press is taken (shown in both tabs, asked of the model once) or kept in its box, said so
        // under it, and asked of no one.
        for (const [index, text] of texts.entries()) {
          const shown = seen.map((tab) => tab.users.includes(text));
          const atCore = asked.filter((prompt) => prompt === text).length;
          const outcome = kept[index] ? { shown: [false, false], atCore: 0, hint: heldText } : { shown: [true, true], atCore: 1, hint: seen[index].hint };
          expect({ text, shown, atCore, hint: seen[index].hint }).toEqual({ text, ...outcome });
        }
        // Kept or not, neither tab's box was left behind: the next round starts from empty boxes.
        for (const [index, tab] of tabs.entries()) if (kept[index]) await composer(tab).fill("");
      }
      expect(pageErrors).toEqual([]);
      await context.close();
    } finally {
      await browser.close();
      await running.stop();
    }
  });
});
