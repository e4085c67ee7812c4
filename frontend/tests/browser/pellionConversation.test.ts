import { createServer, type Server } from "node:http";
import { existsSync, readFileSync, statSync } from "node:fs";
import { extname, join, normalize } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { conversationDist } from "./globalSetup";
import { launchChromium, pageSettled, screenshotPath } from "./harness";

const pageDist = conversationDist;

let browser: Browser;
let server: Server;
let origin = "";

// The conversation is mounted alone on a page of its own, built like the app (by the global set-up) and driven through a scripted transport.
beforeAll(async () => {
  server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? "/", "http://localhost").pathname);
    let file = normalize(join(pageDist, path.endsWith("/") ? `${path}index.html` : path));
    if (!file.startsWith(pageDist) || !existsSync(file) || statSync(file).isDirectory()) file = join(pageDist, "index.html");
    const types: Record<string, string> = { ".js": "text/javascript", ".css": "text/css", ".png": "image/png", ".html": "text/html" };
    response.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" });
    response.end(readFileSync(file));
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const address = server.address();
  origin = `http://127.0.0.1:${typeof address === "object" && address ? address.port : 0}`;
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  server?.closeAllConnections();
  await new Promise((resolve) => (server ? server.close(resolve) : resolve(undefined)));
});

interface Call {
  op: string;
  args: unknown[];
}

// With `clock`, the page's timers run on Playwright's clock, which a test moves past a deadline at once.
async function openConversation(query = "", init: Record<string, unknown> = {}, viewport = { width: 1000, height: 760 }, options: { clock?: boolean } = {}) {
  const context = await browser.newContext({ viewport });
  await context.addInitScript((values) => ((window as any).__convInit = values), init);
  const page = await context.newPage();
  if (options.clock) await page.clock.install();
  const errors: string[] = [];
  page.on("pageerror", (error) => errors.push(error.message));
  await page.goto(`${origin}/${query}`);
  await page.locator(".coding-conversation").waitFor();
  return { context, page, errors };
}

const calls = (page: Page, op: string) => page.evaluate((name) => (window as any).__conv.calls.filter((call: Call) => call.op === name) as Call[], op);
const deliver = (page: Page, events: unknown[]) => page.evaluate((batch) => (window as any).__conv.deliver(batch), events);
const answerNext = (page: Page, op: string, answers: unknown[]) => page.evaluate(([name, list]) => ((window as any).__conv.answers[name as string] = list), [op, answers] as const);

let nextSeq = 1;
function ev(kind: string, fields: Record<string, unknown> = {}) {
  const seq = nextSeq++;
  return { sessionId: "session-1", seq, at: Date.UTC(2026, 11, 17, 9, 30) + seq * 60_000, kind, ...fields };
}

async function shoot(page: Page, name: string) {
  for (const theme of ["orvel-dark", "orvel-light"]) {
    await page.evaluate((slug) => {
      document.documentElement.setAttribute("data-theme", slug);
      document.documentElement.classList.toggle("theme-light", slug.includes("light"));
    }, theme);
    await page.screenshot({ path: screenshotPath(`pellion-conversation-${name}-${theme}.jpg`) });
  }
}

describe("the coding conversation", () => {
  it("folds streaming text into one row and shows every kind of work", async () => {
    const { context, page, errors } = await openConversation();
    nextSeq = 1;
    await deliver(page, [
      ev("user_message", { text: "Tidy the build script", attachments: [{ id: "a1", name: "build.sh", kind: "file", path: "/home/ada/orvel/build.sh" }] }),
      ev("thinking", { label: "Reading the build" }),
      ev("assistant_text", { messageId: "m1", text: "Looking at", streaming: true }),
    ]);
    await page.locator(".conv-caret").waitFor();
    await deliver(page, [
      ev("assistant_text", { messageId: "m1", text: "Looking at **build.sh** now.", streaming: false }),
      ev("tool_call", { callId: "c1", status: "running", tool: "Read", title: "build.sh" }),
      ev("tool_call", { callId: "c1", status: "done", tool: "Read", title: "build.sh", durationMs: 1530, output: "#!/bin/sh\nset -e\ncmake --build build" }),
      ev("diff", { file: "build.sh", additions: 1, deletions: 1, unified: "@@ -1,3 +1,3 @@\n #!/bin/sh\n-set -e\n+set -eu\n cmake --build build" }),
      ev("command", { command: "sh -n build.sh", exitCode: 0, output: "" }),
      ev("command", { command: "./build.sh", exitCode: 2, output: "cmake: not found" }),
      ev("model_switch", { fromModelId: "claude-opus-5", toModelId: "claude-sonnet-5", reason: "lighter work" }),
      ev("turn_done", { outcome: "ok", summary: "" }),
    ]);
    await page.locator(".conv-turn-done").waitFor();
    const assistant = page.locator(".conv-row-assistant_text");
    await expect(assistant.count()).resolves.toBe(1);
    // A row is laid out only near the view, so a row just delivered reads no text until a frame places it.
    await expect.poll(() => assistant.innerText()).toBe("Looking at build.sh now.");
    await expect(page.locator(".conv-caret").count()).resolves.toBe(0);
    await expect(page.locator(".conv-row-tool_call").count()).resolves.toBe(1);
    await expect.poll(() => page.locator(".conv-row-tool_call").innerText()).toContain("1.5s");
    await page.locator(".conv-row-tool_call button").click();
    await expect.poll(() => page.locator(".conv-row-tool_call pre").innerText()).toContain("cmake --build build");
    await expect.poll(() => page.locator(".conv-diff-head").innerText()).toMatch(/build\.sh\s*\+1\s*−1/);
    await expect.poll(() => page.locator(".conv-diff-line.added").innerText()).toBe("+set -eu");
    await expect.poll(() => page.locator(".conv-command-exit").allInnerTexts()).toEqual(["exit 0", "exit 2"]);
    await expect.poll(() => page.locator(".conv-command-block").innerText()).toBe("$ ./build.sh\ncmake: not found");
    await expect.poll(() => page.locator(".conv-model-switch").innerText()).toBe("Pellion re-seated: OPUS 5 → SONNET 5 · lighter work");
    await expect.poll(() => page.locator(".conv-turn-done").innerText()).toBe("Turn complete");
    await expect(page.getByRole("slider", { name: "Thread timeline" }).getAttribute("aria-valuetext")).resolves.toMatch(/^\d+% through the loaded thread$/);
    // Each mark stands at its row's index over the rows less one, down the timeline, also once more rows came.
    const markPlaces = () =>
      page.evaluate(() => {
        const timeline = document.querySelector<HTMLElement>(".conv-timeline")!;
        const top = timeline.getBoundingClientRect().top;
        return [...document.querySelectorAll<HTMLElement>(".conv-timeline-mark")].map((mark) => ({
          user: mark.classList.contains("user"),
          at: (mark.getBoundingClientRect().top - top) / timeline.clientHeight,
        }));
      });
    const expectPlaces = async (expected: [boolean, number][]) => {
      const places = await markPlaces();
      expect(places.map((place) => place.user)).toEqual(expected.map(([user]) => user));
      places.forEach((place, index) => expect(place.at).toBeCloseTo(expected[index][1], 2));
    };
    await expectPlaces([
      [true, 0],
      [false, 1 / 7],
    ]);
    await deliver(page, [ev("user_message", { text: "And the tests" }), ev("assistant_text", { messageId: "m2", text: "On it.", streaming: false }), ev("turn_done", { outcome: "ok", summary: "" })]);
    await expect.poll(() => page.locator(".conv-timeline-mark").count()).toBe(4);
    await expectPlaces([
      [true, 0],
      [false, 1 / 10],
      [true, 8 / 10],
      [false, 9 / 10],
    ]);
    await expect(page.evaluate(() => (window as any).__conv.working)).resolves.toContain(true);
    await expect(page.evaluate(() => (window as any).__conv.working.at(-1))).resolves.toBe(false);
    await shoot(page, "transcript");
    expect(errors).toEqual([]);
    await context.close();
  });

  it("asks what to do with a message sent while a turn runs, and queues it", async () => {
    const { context, page, errors } = await openConversation();
    nextSeq = 1;
    await deliver(page, [ev("user_message", { text: "Start the refactor" }), ev("thinking", { label: "Planning" })]);
    await page.locator(".conv-thinking").waitFor();
    await answerNext(page, "submitTurn", [{ value: { requestId: "r", status: "queued", queuedCount: 1 } }]);
    const field = page.getByRole("textbox", { name: "Instruction" });
    await field.fill("Also   rename the\nmodule");
    await field.press("Enter");
    const panel = page.getByRole("dialog", { name: "Pellion is still working" });
    await panel.waitFor();
    await expect(calls(page, "submitTurn")).resolves.toEqual([]);
    await shoot(page, "choice-panel");
    await panel.getByRole("button", { name: /^Queue/ }).click();
    await panel.waitFor({ state: "detached" });
    const sent = await calls(page, "submitTurn");
    expect(sent).toHaveLength(1);
    expect(sent[0].args.slice(0, 4)).toEqual(["session-1", "Also   rename the\nmodule", [], "queue"]);
    await expect(field.inputValue()).resolves.toBe("");
    await expect(page.evaluate(() => (window as any).__conv.notices.at(-1))).resolves.toBe("Queued: Also rename the module");
    await expect(calls(page, "onRefresh")).resolves.toHaveLength(1);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("repeats the request id when a failed send is retried, and forgets it once the draft changes", async () => {
    const { context, page } = await openConversation();
    await answerNext(page, "submitTurn", [{ error: "runtime busy" }, { error: "runtime busy" }, { value: { status: "started" } }]);
    const field = page.getByRole("textbox", { name: "Instruction" });
    const send = page.getByRole("button", { name: "Send to Pellion" });
    await field.fill("Run the tests");
    await send.click();
    const said = page.locator(".coding-conversation").getByRole("alert").filter({ hasText: "runtime busy" });
    await said.waitFor();
    await expect(field.inputValue()).resolves.toBe("Run the tests");
    await send.click();
    await expect.poll(async () => (await calls(page, "submitTurn")).length).toBe(2);
    await said.waitFor();
    await field.fill("Run the unit tests");
    await expect.poll(() => field.isEnabled()).toBe(true);
    await send.click();
    await expect.poll(async () => (await calls(page, "submitTurn")).length).toBe(3);
    const ids = (await calls(page, "submitTurn")).map((call) => call.args[4] as string);
    expect(ids[0]).toMatch(/^[0-9a-f-]{36}$/);
    expect(ids[1]).toBe(ids[0]);
    expect(ids[2]).not.toBe(ids[0]);
    await expect.poll(() => field.inputValue()).toBe("");
    await expect.poll(() => said.count()).toBe(0);
    await context.close();
  });

  it("keeps a Send's failure said in the conversation when what the user did after it fails too, until the user dismisses it", async () => {
    const sendFailure = "ORVEL OS stopped before it answered: start it again, then check whether this was done before trying once more.";
    const fileFailure = "Not made: ORVEL OS stopped during an earlier action, which may not have been done: check it, then do this again.";
    const { context, page } = await openConversation("", { answers: { submitTurn: [{ error: sendFailure }], stageAttachmentChunk: [{ error: fileFailure }] } });
    const field = page.getByRole("textbox", { name: "Instruction" });
    await field.fill("the message");
    await page.getByRole("button", { name: "Send to Pellion" }).click();
    const said = page.locator(".coding-conversation").getByRole("alert").filter({ hasText: sendFailure });
    await said.waitFor();
    await page.locator(".conv-composer").evaluate((element) => {
      const data = new DataTransfer();
      data.items.add(new File(["after"], "after.txt", { type: "text/plain" }));
      element.dispatchEvent(new DragEvent("drop", { dataTransfer: data, bubbles: true, cancelable: true }));
    });
    // The file's failure goes to the frame's line, which the Send's no longer shares.
    await expect.poll(() => page.evaluate(() => (window as any).__conv.errors.at(-1))).toBe(fileFailure);
    await expect(said.count()).resolves.toBe(1);
    await said.getByRole("button", { name: "Dismiss" }).click();
    await expect.poll(() => said.count()).toBe(0);
    await context.close();
  });

  it("moves the context boundary when a polled turn_done arrives", async () => {
    const { context, page } = await openConversation();
    nextSeq = 1;
    await deliver(page, [ev("user_message", { text: "one" }), ev("turn_done", { outcome: "ok", summary: "First done" })]);
    await page.getByText("First done").waitFor();
    await expect(page.locator(".conv-context-boundary").count()).resolves.toBe(0);
    await page.evaluate(() => ((window as any).__conv.page = { events: [], hasEarlier: false, activeContextStartSeq: 3 }));
    const loadsBefore = (await calls(page, "loadTranscriptPage")).length;
    await deliver(page, [ev("user_message", { text: "two" }), ev("turn_done", { outcome: "failed" })]);
    const boundary = page.locator(".conv-context-boundary");
    await boundary.waitFor();
    await expect.poll(() => boundary.innerText()).toBe("Earlier work is saved in this thread · outside the active context window");
    await expect(page.locator(".conv-context-boundary + .conv-row").getAttribute("data-seq")).resolves.toBe("3");
    await expect.poll(() => page.locator(".conv-turn-done").last().innerText()).toBe("Turn ended");
    await expect(calls(page, "loadTranscriptPage")).resolves.toHaveLength(loadsBefore + 1);
    await context.close();
  });

  it("follows the thread on from the newest event of its first page, and from the start when the page fails", async () => {
    const row = (seq: number) => ({ sessionId: "session-1", seq, at: Date.UTC(2026, 11, 17, 8) + seq * 60_000, kind: "assistant_text", messageId: `m${seq}`, text: `Message ${seq}` });
    const cases: [string, Record<string, unknown>, number][] = [
      ["a page of three events", { page: { events: [row(7), row(8), row(9)], hasEarlier: true, activeContextStartSeq: 7 } }, 9],
      ["an empty page", {}, 0],
      ["a failed page", { answers: { loadTranscriptPage: [{ error: "The transcript could not be read." }] } }, 0],
    ];
    for (const [name, init, from] of cases) {
      const { context, page } = await openConversation("", init);
      await expect.poll(() => calls(page, "subscribe").then((made) => made.map((call) => call.args)), { message: name }).toEqual([["session-1", from]]);
      await context.close();
    }
  });

  it("lists queued instructions and edits, steers and removes them", async () => {
    const { context, page } = await openConversation();
    await page.evaluate(() => {
      (window as any).__conv.queued = [
        { requestId: "q1", text: "Write the migration", attachments: [] },
        { requestId: "q2", text: "Then update the README with the new flags", attachments: [{ id: "a", name: "flags.md", kind: "file", path: "/tmp/flags.md" }] },
      ];
      (window as any).__conv.setSession({ queuedCount: 2 });
    });
    const tray = page.getByRole("region", { name: "Up next" });
    await tray.getByText("2 waiting").waitFor();
    await expect(tray.getByText("1 attachment").count()).resolves.toBe(1);
    await shoot(page, "queued-tray");
    await tray.getByRole("button", { name: "Edit" }).first().click();
    await tray.getByRole("textbox", { name: "Queued instruction" }).fill("Write the down migration too");
    await tray.getByRole("button", { name: "Save" }).click();
    await expect.poll(() => page.evaluate(() => (window as any).__conv.notices.at(-1))).toBe("Queued instruction updated.");
    await expect(calls(page, "updateQueuedTurn")).resolves.toEqual([{ op: "updateQueuedTurn", args: ["session-1", "q1", "Write the down migration too"] }]);
    await answerNext(page, "steerQueuedTurn", [{ value: { status: "steered" } }]);
    await tray.getByRole("button", { name: "Steer" }).nth(1).click();
    await expect
      .poll(() => page.evaluate(() => (window as any).__conv.notices.at(-1)))
      .toBe("Current run stopped; Pellion is following the selected queued instruction now.");
    await tray.getByRole("button", { name: "Delete" }).first().click();
    await expect.poll(() => page.evaluate(() => (window as any).__conv.notices.at(-1))).toBe("Queued instruction removed.");
    await expect(calls(page, "deleteQueuedTurn")).resolves.toEqual([{ op: "deleteQueuedTurn", args: ["session-1", "q1"] }]);
    await context.close();
  });

  it("greets an empty transcript and sends the user to a project without a session", async () => {
    const { context, page, errors } = await openConversation("?session=none");
    await page.getByText("Good day, sir. What are we building?").waitFor();
    await page.getByText("P.E.L.L.I.O.N. is ready. Choose the project he should work in.").waitFor();
    await shoot(page, "greeting");
    await page.getByRole("button", { name: "Ask me about what i'm building" }).click();
    const field = page.getByRole("textbox", { name: "Instruction" });
    await expect(field.inputValue()).resolves.toBe("Ask me about what i'm building");
    await expect(field.evaluate((element) => element === document.activeElement)).resolves.toBe(true);
    await field.press("Enter");
    await expect.poll(async () => (await calls(page, "onOpenNewSession")).length).toBe(1);
    await expect(calls(page, "submitTurn")).resolves.toEqual([]);
    await page.getByRole("button", { name: "Choose a project" }).click();
    await expect(calls(page, "onOpenNewSession")).resolves.toHaveLength(2);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("loads the earlier chapter at the top without moving what the reader sees", async () => {
    const row = (seq: number) => ({
      sessionId: "session-1",
      seq,
      at: Date.UTC(2026, 11, 17, 8) + seq * 60_000,
      kind: seq % 2 ? "user_message" : "assistant_text",
      messageId: `m${seq}`,
      text: `Message ${seq}\n\nwith a second paragraph`,
    });
    const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, index) => row(from + index));
    const { context, page } = await openConversation("", {
      page: { events: range(21, 60), hasEarlier: true, activeContextStartSeq: 21 },
      earlier: { 21: { events: range(1, 20), hasEarlier: false, activeContextStartSeq: 21 } },
    }, undefined, { clock: true });
    const transcript = page.locator(".conv-transcript");
    await page.getByText("Message 60", { exact: true }).waitFor();
    await expect
      .poll(() => transcript.evaluate((element) => element.scrollHeight - element.scrollTop - element.clientHeight))
      .toBeLessThan(2);
    await expect(page.getByRole("slider", { name: "Thread timeline" }).getAttribute("aria-valuenow")).resolves.toBe("100");
    await page.getByText("Scroll up for the earlier saved chapter").waitFor();
    // Past the initial pinning's settle period, then scroll to the top as a reader would.
    await page.clock.runFor(1_000);
    await transcript.hover();
    await page.mouse.wheel(0, -100_000);
    await page.getByText("Message 2", { exact: true }).waitFor();
    const earlierLoads = (await calls(page, "loadTranscriptPage")).filter((call) => call.args[1] !== undefined);
    expect(earlierLoads.map((call) => call.args)).toEqual([["session-1", 21]]);
    await expect(page.getByText("Scroll up for the earlier saved chapter").count()).resolves.toBe(0);
    await pageSettled(page);
    // The row that was at the top stays near the top of the view instead of jumping down by the new chapter.
    const offset = await page.locator('[data-seq="21"]').evaluate((element) => {
      const view = element.closest(".conv-transcript")!;
      return element.getBoundingClientRect().top - view.getBoundingClientRect().top;
    });
    expect(Math.abs(offset)).toBeLessThan(120);
    await expect(page.locator(".conv-context-boundary + .conv-row").getAttribute("data-seq")).resolves.toBe("21");

    // The timeline moves through the loaded thread by keys and by a click on its track.
    const slider = page.getByRole("slider", { name: "Thread timeline" });
    const rowTop = (index: number) =>
      page
        .locator(`[data-row-index="${index}"]`)
        .evaluate((element) => element.getBoundingClientRect().top - element.closest(".conv-transcript")!.getBoundingClientRect().top);
    const distanceToBottom = () => transcript.evaluate((element) => element.scrollHeight - element.scrollTop - element.clientHeight);
    await slider.focus();
    await page.keyboard.press("End");
    await expect.poll(distanceToBottom).toBeLessThan(72);
    await expect.poll(() => slider.getAttribute("aria-valuenow")).toBe("100");
    await page.keyboard.press("Home");
    await expect.poll(async () => Math.abs(await rowTop(0))).toBeLessThan(2);
    await expect.poll(() => slider.getAttribute("aria-valuenow")).toBe("0");
    await pageSettled(page);
    const box = (await slider.boundingBox())!;
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.move(0, 0);
    await expect.poll(async () => Math.abs(await rowTop(30))).toBeLessThan(2);
    await context.close();
  });

  it("keeps rows read back out of layout once out of view, yet findable, and follows a streamed answer at the bottom", async () => {
    const row = (seq: number) => ({
      sessionId: "session-1",
      seq,
      at: Date.UTC(2026, 11, 17, 8) + seq * 60_000,
      kind: seq % 2 ? "user_message" : "assistant_text",
      messageId: `m${seq}`,
      text: `Message ${seq}\n\nwith a second paragraph`,
    });
    const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, index) => row(from + index));
    const { context, page, errors } = await openConversation("", {
      page: { events: range(401, 600), hasEarlier: true, activeContextStartSeq: 1 },
      earlier: { 401: { events: range(201, 400), hasEarlier: true, activeContextStartSeq: 1 }, 201: { events: range(1, 200), hasEarlier: false, activeContextStartSeq: 1 } },
    });
    const transcript = page.locator(".conv-transcript");
    const distanceToBottom = () => transcript.evaluate((element) => element.scrollHeight - element.scrollTop - element.clientHeight);
    await page.getByText("Message 600", { exact: true }).waitFor();
    await page.waitForTimeout(500);
    await transcript.hover();
    for (let round = 0; round < 20 && (await page.locator('[data-seq="1"]').count()) === 0; round += 1) {
      await page.mouse.wheel(0, -100_000);
      await page.waitForTimeout(200);
    }
    expect((await calls(page, "loadTranscriptPage")).filter((call) => call.args[1] !== undefined).map((call) => call.args[1])).toEqual([401, 201]);
    await pageSettled(page);
    const slider = page.getByRole("slider", { name: "Thread timeline" });
    await slider.focus();
    await page.keyboard.press("End");
    await expect.poll(distanceToBottom).toBeLessThan(72);
    await page.waitForTimeout(600);
    nextSeq = 601;
    await deliver(page, [ev("user_message", { text: "One more thing" })]);
    let text = "";
    for (let piece = 0; piece < 30; piece += 1) {
      text += `Line ${piece} of the answer.\n\n`;
      await deliver(page, [ev("assistant_text", { messageId: "live", text, streaming: true })]);
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    }
    await expect.poll(distanceToBottom).toBeLessThan(2);
    await expect.poll(() => page.locator(".conv-row-assistant_text").last().innerText()).toContain("Line 7 of the answer.");
    // The rows read back sit in chapters the page skips while out of view; the newest are laid out.
    const shown = (seq: number) =>
      page.locator(`[data-seq="${seq}"]`).evaluate((element) => ({
        laidOut: element.checkVisibility({ contentVisibilityAuto: true }),
        chapter: getComputedStyle(element.closest(".conv-chapter")!).contentVisibility,
      }));
    await expect.poll(() => shown(5)).toEqual({ laidOut: false, chapter: "auto" });
    await expect.poll(() => shown(350)).toEqual({ laidOut: false, chapter: "auto" });
    await expect(shown(601)).resolves.toMatchObject({ laidOut: true });
    // Still in the page: finding a skipped row's text brings it into view.
    await expect(page.evaluate(() => (window as any).find("Message 7\n") as boolean)).resolves.toBe(true);
    await expect.poll(() => shown(7)).toMatchObject({ laidOut: true });
    expect(errors).toEqual([]);
    await context.close();
  });

  it("attaches pasted paths and uploaded files, previews images and sends the tray", async () => {
    const pixel = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
    const { context, page, errors } = await openConversation("", {
      answers: {
        prepareAttachments: [
          {
            value: [
              { id: "p1", name: "shot.png", kind: "file", path: "C:\\shots\\shot.png", mediaType: "image/png" },
              { id: "p2", name: "share", kind: "folder", path: "\\\\studio\\share" },
            ],
          },
        ],
        attachmentPreview: [{ value: pixel }],
        stageAttachmentChunk: [{ value: { id: "u1", name: "notes.txt", kind: "file", path: "/staged/notes.txt", mediaType: "text/plain" } }],
        submitTurn: [{ value: { status: "queued" } }],
      },
    });
    const field = page.getByRole("textbox", { name: "Instruction" });
    await field.evaluate((element) => {
      const data = new DataTransfer();
      data.setData("text/plain", '"C:\\shots\\shot.png"\r\n\\\\studio\\share\r\n');
      element.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    });
    await page.getByRole("img", { name: "Preview of shot.png" }).waitFor();
    await expect(calls(page, "prepareAttachments")).resolves.toEqual([{ op: "prepareAttachments", args: [["C:\\shots\\shot.png", "\\\\studio\\share"]] }]);
    await page.getByRole("button", { name: "Attach" }).click();
    await page.getByText("Or paste / drop files and paths").waitFor();
    const chooser = page.waitForEvent("filechooser");
    await page.getByRole("menuitem", { name: "Files" }).click();
    await (await chooser).setFiles({ name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("remember") });
    await page.getByRole("button", { name: "Remove notes.txt" }).waitFor();
    const chunks = await calls(page, "stageAttachmentChunk");
    expect(chunks.map((call) => call.args[0])).toEqual([
      { uploadId: expect.stringMatching(/^[0-9a-f-]{36}$/), name: "notes.txt", mediaType: "text/plain", offset: 0, bytes: [...Buffer.from("remember")], done: true },
    ]);
    await page.getByRole("button", { name: "Remove share" }).click();
    await page.getByRole("button", { name: "Send to Pellion" }).click();
    await expect.poll(() => page.evaluate(() => (window as any).__conv.notices.at(-1))).toBe("Queued: shot.png, notes.txt");
    const sent = await calls(page, "submitTurn");
    expect((sent[0].args[2] as { path: string }[]).map((attachment) => attachment.path)).toEqual(["C:\\shots\\shot.png", "/staged/notes.txt"]);
    await expect(page.getByRole("button", { name: "Remove shot.png" }).count()).resolves.toBe(0);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("clears the file picker's refusal once a paste or a drop attaches", async () => {
    // In a shell without the native dialog (the browser shell) the picker refuses; a later attach makes that line stale.
    const attachers: [string, (page: Page) => Promise<void>][] = [
      [
        "paste",
        (page) =>
          page.getByRole("textbox", { name: "Instruction" }).evaluate((element) => {
            const data = new DataTransfer();
            data.setData("text/plain", "/home/ada/notes.txt");
            element.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
          }),
      ],
      [
        "drop",
        (page) =>
          page.locator(".conv-composer").evaluate((element) => {
            const data = new DataTransfer();
            data.items.add(new File(["remember"], "notes.txt", { type: "text/plain" }));
            element.dispatchEvent(new DragEvent("drop", { dataTransfer: data, bubbles: true, cancelable: true }));
          }),
      ],
    ];
    const attached = { value: [{ id: "a1", name: "notes.txt", kind: "file", path: "/home/ada/notes.txt", mediaType: "text/plain" }] };
    for (const [how, attach] of attachers) {
      const { context, page, errors } = await openConversation("", { answers: { prepareAttachments: [attached], stageAttachmentChunk: [{ value: attached.value[0] }] } });
      const reported = () => page.evaluate(() => (window as any).__conv.errors as (string | null)[]);
      await page.evaluate(() => (window as any).__conv.setProps({ inShell: true }));
      await page.getByRole("button", { name: "Attach" }).click();
      await page.getByRole("menuitem", { name: "Files" }).click();
      await expect.poll(reported).toEqual(["dialog:open requires the installed ORVEL OS desktop app."]);
      await attach(page);
      await page.getByRole("button", { name: "Remove notes.txt" }).waitFor();
      await expect.poll(reported, { message: how }).toEqual(["dialog:open requires the installed ORVEL OS desktop app.", null]);
      // Another attach has nothing stale to clear.
      await page.getByRole("button", { name: "Remove notes.txt" }).click();
      await answerNext(page, how === "paste" ? "prepareAttachments" : "stageAttachmentChunk", [how === "paste" ? attached : { value: attached.value[0] }]);
      await attach(page);
      await page.getByRole("button", { name: "Remove notes.txt" }).waitFor();
      expect(await reported()).toHaveLength(2);
      expect(errors).toEqual([]);
      await context.close();
    }
  });
});
