import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { randomBytes, randomUUID } from "node:crypto";
import { existsSync, rmSync } from "node:fs";
import type { Browser, Page } from "playwright-core";
import { launchChromium, screenshotPath } from "../browser/harness";
import { startModelStandIn, type StandInAnswer } from "../bench/livePage";
import { binary, binaryMissing, fakeAccountService, ipc, required, startAccountService, startCore, stopAccountService, stopCore, type RunningAccountService, type RunningCore } from "./core";
import { describeRunInNetworkNamespace, insideNetworkNamespace } from "./pellion";

// The planning chat as a user meets it against the real core in its browser shell, the connected
// provider a loopback model that streams its answer slowly: a reload of the tab while an answer
// streams keeps what it had shown and gets the rest, two tabs of the account each keep the other's
// sessions and messages, and two tabs asking at once each get their own answer. Inside a network
// namespace of its own, so nothing leaves the computer.

const providerText = "Pellion needs a connected AI provider. Open Settings to connect and verify one.";
const interruptedText = "This reply was interrupted when ORVEL OS closed.";
const evictedText = "ORVEL OS let this reply go to make room for newer ones before this page could collect it.";
const answeringHint = "Pellion is still answering. Send once the reply ends.";
const slowAnswer = (tag: string): StandInAnswer => ({ pieces: Array.from({ length: 240 }, (_, index) => `${tag}${String(index).padStart(3, "0")}${index % 40 === 39 ? "\n\n" : " "}`), pieceMs: 25 });

if (!insideNetworkNamespace) {
  const missing = binaryMissing ? `the core binary ${binary} does not exist` : "";
  describeRunInNetworkNamespace("the planning chat over a reload and in two tabs", "tests/e2e/planningChat.test.ts", missing, required, { ORVEL_E2E_BINARY: binary });
} else {
  describe("the planning chat over a reload and in two tabs", () => {
    const user = "planning-e2e@example.test";
    const password = `pw ${randomBytes(9).toString("base64url")}`;
    let answerNow: StandInAnswer = { pieces: ["Ready."], pieceMs: 0 };
    // Answers given, in order, to the requests that come before `answerNow` is asked.
    const queued: StandInAnswer[] = [];
    // Chat completions the model was asked for.
    let requestsSeen = 0;
    let model: Awaited<ReturnType<typeof startModelStandIn>> | undefined;
    let accounts: RunningAccountService | undefined;
    let core: RunningCore | undefined;
    let browser: Browser | undefined;

    beforeAll(async () => {
      expect(existsSync(fakeAccountService), `${fakeAccountService} should be built beside the core`).toBe(true);
      model = await startModelStandIn(() => {
        requestsSeen += 1;
        return queued.shift() ?? answerNow;
      });
      accounts = await startAccountService(user, password);
      core = await startCore({ ORVEL_ACCOUNT_SERVICE_URL: accounts.url, ORVEL_OPENAI_BASE_URL: model.url });
      await ipc(core, "sign_in_account", { input: { handle: user, password } });
      await ipc(core, "save_provider_setup", { input: { provider: "openai", method: "api_key", apiKey: `sk-e2e-${randomBytes(12).toString("hex")}` } });
      await ipc(core, "verify_quarn_provider");
      browser = await launchChromium();
    });

    afterAll(async () => {
      await browser?.close();
      if (core) {
        await stopCore(core);
        rmSync(core.folder, { recursive: true, force: true });
      }
      if (accounts) await stopAccountService(accounts);
      await model?.close();
    });

    const composer = (page: Page) => page.getByLabel("Message Pellion");
    const replies = (page: Page) => page.locator(".pellion-stream .pellion-message-assistant");
    const openPellion = async (page: Page) => {
      await page.locator('[data-nav-key="Pellion"]').click();
      await composer(page).waitFor();
    };
    const ask = async (page: Page, text: string) => {
      await composer(page).fill(text);
      await composer(page).press("Enter");
    };
    const shownText = async (page: Page, pattern: RegExp) => {
      await expect.poll(async () => (await replies(page).last().innerText()).replace(/\s+/g, " "), { timeout: 30_000 }).toMatch(pattern);
      return (await replies(page).last().locator(".safe-markdown").innerText()).replace(/\s+/g, " ").trim();
    };

    it("keeps the answer shown when the tab is reloaded while it streams", async () => {
      const context = await browser!.newContext({ viewport: { width: 1440, height: 900 } });
      const page = await context.newPage();
      await page.goto(core!.url);
      await openPellion(page);
      answerNow = slowAnswer("r");
      await ask(page, "Plan the rollout of the new sync engine");
      const before = await shownText(page, /r030/);
      await page.reload();
      await openPellion(page);
      const after = (await replies(page).last().innerText()).replace(/\s+/g, " ");
      expect(after).toContain(before);
      expect(after).not.toContain(providerText);
      // The core went on with the answer: the rest reaches the reloaded tab, and the reply ends whole.
      const whole = answerNow.pieces.join("").replace(/\s+/g, " ").trim();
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

    it("gives each of two tabs that ask at the same moment its own answer, in both, and says nothing closed", async () => {
      for (const viewport of [
        { width: 1024, height: 700 },
        { width: 1920, height: 1080 },
      ]) {
        const context = await browser!.newContext({ viewport });
        const first = await context.newPage();
        await first.goto(core!.url);
        await openPellion(first);
        const second = await context.newPage();
        await second.goto(core!.url);
        await openPellion(second);
        // Slow enough that both still stream while each tab is looked at.
        queued.push({ ...slowAnswer("x"), pieceMs: 60 }, { ...slowAnswer("y"), pieceMs: 60 });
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
        await second.screenshot({ path: screenshotPath(`e2e-planning-two-tabs-${viewport.width}x${viewport.height}.png`) });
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
        answerNow = { ...slowAnswer("z"), pieceMs: 60 };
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

    it("lets a tab that shows another tab's finished answer send at once, and says why while it cannot", async () => {
      const context = await browser!.newContext({ viewport: { width: 1440, height: 900 } });
      const first = await context.newPage();
      await first.goto(core!.url);
      await openPellion(first);
      const second = await context.newPage();
      await second.goto(core!.url);
      await openPellion(second);
      await composer(second).fill("Next, from the second tab");
      answerNow = { pieces: Array.from({ length: 30 }, (_, index) => `q${String(index).padStart(2, "0")} `), pieceMs: 20 };
      const whole = answerNow.pieces.join("").trim();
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
      answerNow = { pieces: ["Second tab's turn."], pieceMs: 0 };
      await composer(second).press("Enter");
      await expect.poll(() => composer(second).inputValue()).toBe("");
      await shownText(second, /Second tab's turn\./);
      await context.close();
    });

    it("gives two tabs that come back after an answer ended the whole answer, and neither marks it cut off", async () => {
      const context = await browser!.newContext({ viewport: { width: 1440, height: 900 } });
      const page = await context.newPage();
      await page.goto(core!.url);
      await openPellion(page);
      await page.getByRole("button", { name: "New Pellion session" }).click();
      answerNow = { ...slowAnswer("w"), pieceMs: 10 };
      const whole = answerNow.pieces.join("").replace(/\s+/g, " ").trim();
      await ask(page, "Plan the restore");
      await shownText(page, /w010/);
      // The browser goes away mid-answer, the core finishes it, and the browser comes back later with both tabs.
      await page.close();
      await new Promise((resolve) => setTimeout(resolve, 17_000));
      const [one, two] = await Promise.all([context.newPage(), context.newPage()]);
      await Promise.all([one.goto(core!.url), two.goto(core!.url)]);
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
      const context = await browser!.newContext({ viewport: { width: 1440, height: 900 } });
      const page = await context.newPage();
      await page.goto(core!.url);
      await openPellion(page);
      await page.getByRole("button", { name: "New Pellion session" }).click();
      // The page goes away as soon as it asked: nothing of the answer reached it.
      answerNow = { pieces: ["", "Never", " seen."], pieceMs: 1000 };
      await ask(page, "Plan the crowd");
      await expect.poll(() => page.locator(".pellion-stream .pellion-message.pending").count()).toBe(1);
      await page.close();
      // The core ends that answer before the newer turns come.
      await new Promise((resolve) => setTimeout(resolve, 6000));
      // Newer turns of the account take the room the core keeps answers in.
      answerNow = { pieces: ["Later."], pieceMs: 0 };
      for (let index = 0; index < 17; index += 1) {
        await ipc(core!, "pellion_native_turn", { conversationId: `crowd-${index}`, messages: [{ role: "user", content: "Quick" }], turnId: randomUUID() });
      }
      const back = await context.newPage();
      await back.goto(core!.url);
      await openPellion(back);
      await expect.poll(async () => (await replies(back).last().innerText()).replace(/\s+/g, " "), { timeout: 30_000 }).toContain(evictedText);
      await expect(back.locator(".pellion-stream .pellion-message.pending").count()).resolves.toBe(0);
      expect(await back.locator(".pellion-stream").innerText()).not.toContain(interruptedText);
      await expect(replies(back).last().getByRole("button", { name: "Save as plan" }).count()).resolves.toBe(0);
      await expect(back.locator(".pellion-message-cut-off").count()).resolves.toBe(0);
      await context.close();
    });

    it("keeps the text of a box whose conversation another tab deletes out of the conversation shown next, until the user puts it there", async () => {
      const context = await browser!.newContext({ viewport: { width: 1440, height: 900 } });
      const first = await context.newPage();
      await first.goto(core!.url);
      await openPellion(first);
      await first.getByRole("button", { name: "New Pellion session" }).click();
      answerNow = { pieces: ["Soon ", "deleted."], pieceMs: 10 };
      await ask(first, "Plan the session to delete");
      await shownText(first, /Soon deleted\./);
      // The second tab opens on the same session.
      const second = await context.newPage();
      await second.goto(core!.url);
      await openPellion(second);
      await shownText(second, /Soon deleted\./);
      const before = requestsSeen;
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
      expect(requestsSeen).toBe(before);
      await first.screenshot({ path: screenshotPath("e2e-planning-closed-under-the-box.png") });
      // Put in the box by the user, a press sends it into the conversation now shown, where it is answered.
      answerNow = { pieces: ["Sent ", "after all."], pieceMs: 10 };
      await unsent.getByRole("button", { name: "Put in the box" }).click();
      await expect(composer(first).inputValue()).resolves.toBe("Plan the step after it");
      await composer(first).press("Enter");
      await shownText(first, /Sent after all\./);
      await expect(composer(first).inputValue()).resolves.toBe("");
      expect(requestsSeen).toBe(before + 1);
      await context.close();
    });

    it("keeps every session and message of two tabs that write at the same time", async () => {
      const context = await browser!.newContext({ viewport: { width: 1440, height: 900 } });
      const first = await context.newPage();
      await first.goto(core!.url);
      await openPellion(first);
      const second = await context.newPage();
      await second.goto(core!.url);
      await openPellion(second);
      answerNow = slowAnswer("a");
      await ask(first, "First tab: plan the office rollout");
      await shownText(first, /a020/);
      // While the first tab's answer streams, the second starts a session of its own and asks there.
      answerNow = { pieces: ["The second ", "tab's answer."], pieceMs: 10 };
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
}
