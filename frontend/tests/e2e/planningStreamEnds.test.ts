import { afterAll, beforeAll, expect, it } from "vitest";
import { randomBytes } from "node:crypto";
import { existsSync, rmSync } from "node:fs";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { launchChromium, screenshotPath } from "../browser/harness";
import { patience } from "../patience";
import {
  fakeAccountService,
  ipc,
  startAccountService,
  startCore,
  startStrictProvider,
  stopAccountService,
  stopCore,
  stopStrictProvider,
  streamedPieces,
  strictProviderServer,
  type RunningAccountService,
  type RunningCore,
  type RunningStrictProvider,
  type StrictProviderReply,
} from "./core";
import { composer, cutOffHistoryNote, describePlanningReplies, openPellion, pendingReplies, replies } from "./planningReplies";

// A planning answer whose provider stream ends early, in each way a provider's does, against the
// strict stand-in of the OpenAI API: what the page shows, what the core keeps of the turn, and
// what the next request carries of it. An answer is whole only when the provider said it ended;
// a stream that broke off is asked again without streaming, and that answer is what stands.

const lengthText = "This reply was cut off before its end: it reached the provider's length limit. Ask Pellion to continue for the rest.";
const stoppedText = "This reply was stopped before its end.";
const stalledText = "Nothing has come from the AI provider for a while. You can stop this reply.";
// How long a begun stream may stay silent here before the core gives the attempt up: longer than
// the page waits before it says the reply is stalled, so the user has time to stop it.
const idleSeconds = 50;

const words = (tag: string, count: number) => Array.from({ length: count }, (_, index) => `${tag}${String(index).padStart(3, "0")}`).join(" ");
const flat = (text: string) => text.replace(/\s+/g, " ").trim();
// The first `count` pieces the stand-in streams of `text`.
const firstPieces = (text: string, count: number) => streamedPieces(text).slice(0, count).join("");
const escaped = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

interface Ending {
  name: string;
  // The stand-in's answers, in order: the streamed attempt, and the one asked without streaming.
  answers: StrictProviderReply[];
  // What the page shows of the reply, and the line under it (none for a whole answer).
  shown: string;
  line: string | null;
  // Whether each request the turn made streamed.
  streamed: boolean[];
  // What the core keeps of the turn.
  kept: { status: string; whole: boolean; message?: string };
}

const closedText = words("c", 40);
const brokenFirst = words("b", 40);
const brokenSecond = `Asked again, the model answers otherwise: ${words("s", 6)}`;
const lengthAnswer = words("l", 40);
const endings: Ending[] = [
  {
    name: "a body that ends with no end said is asked again without streaming, and the answer that begins with what was shown completes it",
    answers: [{ text: closedText, end: "closed", piecesBeforeEnd: 3 }, { text: closedText }],
    shown: closedText,
    line: null,
    streamed: [true, false],
    kept: { status: "finished", whole: true },
  },
  {
    name: "a broken chunked body is asked again without streaming, and a different second answer replaces what was shown",
    answers: [{ text: brokenFirst, end: "broken", piecesBeforeEnd: 3 }, { text: brokenSecond }],
    shown: brokenSecond,
    line: null,
    streamed: [true, false],
    kept: { status: "finished", whole: true },
  },
  {
    name: "an answer stopped at the length limit is kept as far as it came, cut off, and not asked again",
    answers: [{ text: lengthAnswer, end: "length", piecesBeforeEnd: 3 }],
    shown: flat(firstPieces(lengthAnswer, 3)),
    line: lengthText,
    streamed: [true],
    kept: { status: "finished", whole: false, message: lengthText },
  },
];

describePlanningReplies("a planning answer whose stream ends early", "tests/e2e/planningStreamEnds.test.ts", () => {
  const user = "stream-ends-e2e@example.test";
  const password = `pw ${randomBytes(9).toString("base64url")}`;
  let provider: RunningStrictProvider | undefined;
  let accounts: RunningAccountService | undefined;
  let core: RunningCore | undefined;
  let browser: Browser | undefined;
  let context: BrowserContext | undefined;
  let page: Page;
  // The turns the page asked the core for, in order.
  const turns: { conversationId: string; turnId: string; messages: { role: string; content: string }[] }[] = [];
  const pageErrors: string[] = [];

  beforeAll(async () => {
    expect(existsSync(fakeAccountService), `${fakeAccountService} should be built beside the core`).toBe(true);
    expect(existsSync(strictProviderServer), `${strictProviderServer} should be built beside the core`).toBe(true);
    provider = await startStrictProvider("openai");
    accounts = await startAccountService(user, password);
    core = await startCore({ ORVEL_ACCOUNT_SERVICE_URL: accounts.url, ORVEL_OPENAI_BASE_URL: provider.url, ORVEL_QUARN_PROVIDER_STREAM_IDLE_SECONDS: String(idleSeconds) });
    await ipc(core, "sign_in_account", { input: { handle: user, password } });
    await ipc(core, "save_provider_setup", { input: { provider: "openai", method: "api_key", apiKey: `sk-e2e-${randomBytes(12).toString("hex")}` } });
    await ipc(core, "verify_quarn_provider");
    browser = await launchChromium();
    context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
    page = await context.newPage();
    page.on("pageerror", (error) => pageErrors.push(error.message));
    page.on("request", (request) => {
      if (new URL(request.url()).pathname !== "/__orvel/ipc") return;
      try {
        const call = JSON.parse(request.postData() ?? "{}");
        if (call.cmd === "pellion_native_turn") turns.push(call.args);
      } catch {
        // Not a call.
      }
    });
    await page.goto(core.url);
    await openPellion(page);
  });

  afterAll(async () => {
    await context?.close();
    await browser?.close();
    if (provider) expect((await provider.seen()).refusals).toEqual([]);
    if (core) {
      await stopCore(core);
      rmSync(core.folder, { recursive: true, force: true });
    }
    if (accounts) await stopAccountService(accounts);
    if (provider) await stopStrictProvider(provider);
  });

  // Sends a message, once its reply is on the page and its turn asked of the core.
  const send = async (text: string) => {
    const asked = turns.length;
    const shown = await replies(page).count();
    await composer(page).fill(text);
    await composer(page).press("Enter");
    await expect.poll(() => turns.length).toBe(asked + 1);
    await expect.poll(() => replies(page).count()).toBe(shown + 1);
    return turns[asked];
  };
  const ended = async () => {
    await expect.poll(() => pendingReplies(page).count()).toBe(0);
    const reply = replies(page).last();
    return {
      shown: flat(await reply.locator(".safe-markdown").innerText()),
      line: (await reply.locator(".pellion-message-cut-off").count()) ? await reply.locator(".pellion-message-cut-off").innerText() : null,
      savable: await reply.getByRole("button", { name: "Save as plan" }).count(),
    };
  };
  const keptOf = async (turn: { conversationId: string; turnId: string }) => {
    const kept = await ipc(core!, "pellion_native_turn_answer", { conversationId: turn.conversationId, turnId: turn.turnId });
    return { status: kept.status, whole: kept.whole, ...(kept.message === undefined ? {} : { message: kept.message }), text: kept.text };
  };
  // The prompt of the model request the turn made last, as one text.
  const lastPrompt = async () => ((await provider!.seen()).accepted.at(-1).messages as { content: string }[]).map((message) => message.content).join("\n");

  it("shows, keeps and sends back each early end as it truly ended", async () => {
    for (const ending of endings) {
      const asked = (await provider!.seen()).accepted.length;
      for (const answer of ending.answers) await provider!.script(answer);
      const turn = await send(`Plan: ${ending.name}`);
      const reply = await ended();
      expect(reply, ending.name).toEqual({ shown: ending.shown, line: ending.line, savable: ending.line ? 0 : 1 });
      const kept = await keptOf(turn);
      expect({ status: kept.status, whole: kept.whole, message: kept.message }, ending.name).toEqual({ message: undefined, ...ending.kept });
      expect(flat(kept.text), ending.name).toBe(ending.shown);
      const seen = (await provider!.seen()).accepted.slice(asked);
      expect(seen.map((body) => body.stream === true), ending.name).toEqual(ending.streamed);
    }
    await page.screenshot({ path: screenshotPath("e2e-planning-stream-ends.jpg") });

    // The next turn carries each reply as it ended: the whole ones as they are, the one cut off
    // at the length limit marked, and nothing of the broken part the second answer replaced.
    await provider!.script({ text: "Summed up." });
    const next = await send("Sum it all up");
    expect((await ended()).shown).toBe("Summed up.");
    const carried = next.messages.filter((message) => message.role === "assistant").map((message) => message.content);
    expect(carried).toEqual([closedText, brokenSecond, `${firstPieces(lengthAnswer, 3)}\n\n${cutOffHistoryNote}`]);
    const prompt = await lastPrompt();
    expect(prompt).toContain(`assistant: ${closedText}\n\nuser: `);
    expect(prompt).toContain(`assistant: ${brokenSecond}\n\nuser: `);
    expect(prompt).toMatch(new RegExp(`assistant: ${escaped(firstPieces(lengthAnswer, 3))}\\s*\\n\\n${escaped(cutOffHistoryNote)}`));
    expect(prompt).not.toContain("b000");
    expect(pageErrors).toEqual([]);
  });

  it("shows an explainer follow-up as it truly ended: cut off at the length limit, or the second answer to a broken stream", async () => {
    const explainer = await browser!.newContext({ viewport: { width: 1280, height: 800 } });
    try {
      const tab = await explainer.newPage();
      const asked: { messages: { role: string; content: string }[] }[] = [];
      tab.on("request", (request) => {
        if (new URL(request.url()).pathname !== "/__orvel/ipc") return;
        try {
          const call = JSON.parse(request.postData() ?? "{}");
          if (call.cmd === "pellion_native_turn") asked.push(call.args);
        } catch {
          // Not a call.
        }
      });
      await tab.goto(core!.url);
      await tab.locator('[data-nav-key="Skills"]').click();
      await tab.getByRole("button", { name: "Information about skills, runtimes, access boundaries, and proof" }).click();
      const chat = tab.getByRole("region", { name: "Conversation with Pellion" });
      const reply = chat.locator(".pellion-message-assistant").last();
      const ask = async (text: string | null, answers: StrictProviderReply[]) => {
        for (const answer of answers) await provider!.script(answer);
        const before = asked.length;
        const shown = await chat.locator(".pellion-message-assistant").count();
        if (text !== null) await chat.getByLabel("Message Pellion").fill(text);
        await chat.getByLabel("Message Pellion").press("Enter");
        await expect.poll(() => asked.length).toBe(before + 1);
        // The turn can be asked of the core before a busy page has drawn its reply.
        await expect.poll(() => chat.locator(".pellion-message-assistant").count()).toBe(shown + 1);
        await expect.poll(() => chat.locator(".pellion-message.pending").count()).toBe(0);
        const line = reply.locator(".pellion-message-cut-off");
        return {
          shown: flat(await reply.locator(".safe-markdown").innerText()),
          line: (await line.count()) ? await line.innerText() : null,
          plan: await reply.getByRole("button", { name: "Save as plan" }).count(),
        };
      };
      // The seed the explainer put in the box, sent as it is.
      const cut = words("e", 40);
      expect(await ask(null, [{ text: cut, end: "length", piecesBeforeEnd: 2 }])).toEqual({ shown: flat(firstPieces(cut, 2)), line: lengthText, plan: 0 });
      const second = `The explainer answers again: ${words("x", 5)}`;
      expect(await ask("Tell me more", [{ text: words("y", 40), end: "broken", piecesBeforeEnd: 2 }, { text: second }])).toEqual({ shown: second, line: null, plan: 1 });
      await tab.screenshot({ path: screenshotPath("e2e-explainer-stream-ends.jpg") });
      await ask("And then?", [{ text: "Then nothing more." }]);
      expect(asked.at(-1)!.messages.filter((message) => message.role === "assistant").map((message) => message.content)).toEqual([
        `${firstPieces(cut, 2)}\n\n${cutOffHistoryNote}`,
        second,
      ]);
    } finally {
      await explainer.close();
    }
  });

  it("says a stream that went silent is stalled, stops it when asked without asking again, otherwise asks again once the silence runs out, and says so when the second asking is silent too", async () => {
    // Stopped by the user while silent: the part stays, said stopped, and no second request goes.
    const silentAnswer = words("q", 40);
    const asked = (await provider!.seen()).accepted.length;
    await provider!.script({ text: silentAnswer, end: "silent", piecesBeforeEnd: 3 });
    const stopped = await send("Plan something the provider goes quiet on");
    await expect.poll(() => replies(page).last().locator(".safe-markdown").innerText().then(flat)).toBe(flat(firstPieces(silentAnswer, 3)));
    await page.locator(".pellion-message-stalled").waitFor({ timeout: patience });
    expect(await page.locator(".pellion-message-stalled").innerText()).toBe(stalledText);
    await page.screenshot({ path: screenshotPath("e2e-planning-stream-stalled.jpg") });
    await page.getByRole("button", { name: "Stop reply" }).click();
    expect(await ended()).toEqual({ shown: flat(firstPieces(silentAnswer, 3)), line: stoppedText, savable: 0 });
    expect(await keptOf(stopped)).toMatchObject({ status: "finished", whole: false, message: stoppedText });
    expect((await provider!.seen()).accepted.length).toBe(asked + 1);

    // Left alone: once the silence outlasts the bound the core asks again without streaming, and
    // that answer, different from the part, replaces it.
    const secondAnswer = `After the silence, a whole answer: ${words("a", 5)}`;
    await provider!.script({ text: words("z", 40), end: "silent", piecesBeforeEnd: 3 });
    await provider!.script({ text: secondAnswer });
    const left = await send("Plan it again");
    await expect.poll(() => replies(page).last().locator(".safe-markdown").innerText().then(flat)).toBe(flat(firstPieces(words("z", 40), 3)));
    await expect.poll(() => pendingReplies(page).count(), { timeout: idleSeconds * 1000 + patience }).toBe(0);
    expect(await ended()).toEqual({ shown: secondAnswer, line: null, savable: 1 });
    expect(await keptOf(left)).toMatchObject({ status: "finished", whole: true });
    const seen = (await provider!.seen()).accepted.slice(asked + 1);
    expect(seen.map((body) => body.stream === true)).toEqual([true, false]);

    // The next request carries the stopped part marked, and the replaced one not at all.
    await provider!.script({ text: "Done." });
    const next = await send("Go on");
    expect((await ended()).shown).toBe("Done.");
    const carried = next.messages.filter((message) => message.role === "assistant").map((message) => message.content);
    expect(carried.slice(-2)).toEqual([`${firstPieces(silentAnswer, 3)}\n\n${cutOffHistoryNote}`, secondAnswer]);
    expect(await lastPrompt()).not.toContain("z000");

    // Silent again when asked again: the second asking waits no longer than the stream might, the
    // reply says it is stalled meanwhile, and then what happened, never that the provider could not
    // be reached.
    await provider!.script({ text: words("n", 40), end: "silent", piecesBeforeEnd: 3 });
    await provider!.script({ text: words("m", 10), end: "silent" });
    const twice = await send("Plan it once more");
    await page.locator(".pellion-message-stalled").waitFor({ timeout: idleSeconds * 1000 + patience });
    await expect.poll(() => pendingReplies(page).count(), { timeout: 2 * idleSeconds * 1000 + patience }).toBe(0);
    const said =
      `Pellion reached the configured AI provider, but its answer ended before it was whole: OpenAI's streamed answer went silent for ${idleSeconds} s after it began; ` +
      `OpenAI sent nothing for ${idleSeconds} s when asked again without streaming`;
    await expect.poll(() => replies(page).last().innerText().then(flat)).toContain(said);
    expect(await keptOf(twice)).toMatchObject({ status: "error" });
    expect(pageErrors).toEqual([]);
  });
});
