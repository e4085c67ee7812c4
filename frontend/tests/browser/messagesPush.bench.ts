// The Messages screen while a phone pushes: a conversation of 1, 300 or 1,000 messages open, then
// 60 pushes 0.3 s apart, each one new message and one "ombrel://messages-updated". Per size, the
// medians over the rounds of: the longest task and the sum of long tasks (a long-task observer),
// the longest gap between animation frames while the pushes come, and the time from the page's
// start to the last message shown; the run fails when a message is doubled, out of order or the
// last one is missing. The fake core answers at once, so what is left is the page's own work.
// Run from frontend/ (it builds the page tests' front end first, as they do):
//   npx vitest bench --run tests/browser/messagesPush.bench.ts
import type { Browser, Page } from "playwright-core";
import { afterAll, bench, describe } from "vitest";
import { launchChromium, openPage, signedInShellAnswer, startStaticServer, type IpcAnswer } from "./harness";

const rounds = 3;
const sizes = [1, 300, 1000];
const pushes = 60;
const pushGapMs = 300;
const conversationId = "conversation.bench";
const day = 86_400_000;
const start = Date.now() - 40 * day;

// As the core reveals them: the sealed document whole as metadata, and the provenance of its event.
function message(index: number, at: number) {
  const own = index % 3 === 2;
  const messageId = `message.bench.${String(index).padStart(5, "0")}`;
  const text = `Message ${index}: a reply of an ordinary length, with **some** markdown and a [link](https://example.org/${index}).`;
  return {
    messageId,
    conversationId,
    requestId: null,
    replyToMessageId: index % 7 === 6 ? `message.bench.${String(index - 1).padStart(5, "0")}` : null,
    senderAgentId: own ? null : "agent.bench",
    senderDeviceId: own ? "device.desk" : "device.phone",
    role: own ? "user" : "assistant",
    text,
    format: "markdown",
    attachmentIds: [],
    status: own ? "delivered" : "complete",
    streamSequence: index + 1,
    occurredAt: new Date(at).toISOString(),
    metadata: { attachmentIds: [], conversationId, format: "markdown", messageId, requestId: `request.bench.${index}`, role: own ? "user" : "assistant", senderDeviceId: own ? "device.desk" : "device.phone", status: "complete", text },
    revision: 1,
    provenance: { causationId: `request.bench.${index}`, correlationId: `request.bench.${index}`, deviceId: own ? "device.desk" : "device.phone", eventId: `event.bench.${index}`, product: own ? "orvel" : "ombrel", runtimeId: "runtime.bench", streamId: "stream.bench" },
  };
}

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

// The core's answers over a conversation that grows; a read without a limit gets every message.
function fakeCore(size: number) {
  const messages = Array.from({ length: size }, (_, index) => message(index, start + (index * 39 * day) / Math.max(1, size)));
  const outbox = messages.filter((item) => item.role === "user").map((item) => ({
    receiptId: `receipt.${item.messageId}`, status: "delivered", attemptCount: 0, updatedAt: item.occurredAt, lastError: null,
    event: { eventId: `event.${item.messageId}`, entityId: item.messageId, payload: { data: { messageId: item.messageId } } },
  }));
  const summary = () => ({
    conversationId, entityId: conversationId, status: "online", participantIds: ["agent.bench"], metadata: { title: "Bench agent" }, streamId: "stream.bench",
    lastMessageId: messages.at(-1)?.messageId ?? null, lastMessageText: messages.at(-1)?.text ?? null, lastMessageAt: messages.at(-1)?.occurredAt ?? null,
    unreadCount: 0, updatedAt: messages.at(-1)?.occurredAt ?? new Date(start).toISOString(),
  });
  const snapshot = () => ({ contactsAgents: [{ entityId: "contact.bench", kind: "agent", agentId: "agent.bench", displayName: "Bench agent", runtimeId: "runtime.local.bench" }], conversations: [summary()], outbox: [], warning: null, updatedAt: new Date().toISOString() });
  const conversation = (args: Record<string, unknown> | null) => {
    const limit = typeof args?.limit === "number" ? args.limit : Infinity;
    const end = typeof args?.before === "string" ? messages.findIndex((item) => item.messageId === args.before) : messages.length;
    const page = messages.slice(Math.max(0, end - limit), end);
    const ids = new Set(page.map((item) => item.messageId));
    const heldOutbox = outbox.filter((item) => ids.has(item.event.entityId));
    return { summary: summary(), messages: page, richBlocks: [], toolCards: [], activeThinkingCards: [], receipts: [], attachments: [], outbox: heldOutbox, hasEarlier: end - page.length > 0, messageCount: messages.length };
  };
  const ipc = (command: string, args: Record<string, unknown> | null): IpcAnswer => {
    if (command === "read_ombrel_messages_snapshot") return { value: snapshot() };
    if (command === "read_ombrel_messages_conversation") return { value: conversation(args) };
    return signedInShellAnswer(command) ?? { value: null };
  };
  const push = () => messages.push(message(messages.length, Date.now()));
  return { ipc, push, messages };
}

const observer = `
  window.__benchTasks = [];
  window.__benchGaps = [];
  new PerformanceObserver((list) => { for (const entry of list.getEntries()) window.__benchTasks.push(entry.duration); }).observe({ type: "longtask", buffered: true });
  let last = performance.now();
  const frame = (now) => { window.__benchGaps.push(now - last); last = now; requestAnimationFrame(frame); };
  requestAnimationFrame(frame);
`;

const lastShown = (page: Page, id: string) => page.locator(`article[data-message-id="${id}"]`).waitFor({ timeout: 120_000 });

async function checkOrder(page: Page, messages: { messageId: string }[]) {
  const shown = await page.locator("article[data-message-id]").evaluateAll((items) => items.map((item) => item.getAttribute("data-message-id")));
  if (new Set(shown).size !== shown.length) throw new Error("a message is shown twice");
  const expected = messages.map((item) => item.messageId).slice(-shown.length);
  if (shown.join() !== expected.join()) throw new Error(`messages are out of order or missing: ${shown.slice(-3)} against ${expected.slice(-3)}`);
}

interface Measures {
  longest: number[];
  total: number[];
  gaps: number[];
  opened: number[];
}

async function round(browser: Browser, origin: string, size: number, into: Measures) {
  const core = fakeCore(size);
  const { context, page, shell } = await openPage(browser, origin, { ipc: core.ipc, storage: { orvel_last_view: "Messages" }, initScript: observer, viewport: { width: 1440, height: 900 } });
  try {
    const began = Date.now();
    await page.goto("/");
    if (size) await lastShown(page, core.messages.at(-1)!.messageId);
    else await page.locator(".conversation-head").waitFor();
    into.opened.push(Date.now() - began);
    await page.evaluate(() => {
      (window as any).__benchTasks = [];
      (window as any).__benchGaps = [];
    });
    for (let push = 0; push < pushes; push += 1) {
      const started = Date.now();
      core.push();
      await shell.emit("ombrel://messages-updated", { reason: "continuity-push" });
      await new Promise((resolve) => setTimeout(resolve, Math.max(0, pushGapMs - (Date.now() - started))));
    }
    await lastShown(page, core.messages.at(-1)!.messageId);
    await checkOrder(page, core.messages);
    const tasks: number[] = await page.evaluate(() => (window as any).__benchTasks);
    const frameGaps: number[] = await page.evaluate(() => (window as any).__benchGaps);
    into.longest.push(Math.max(0, ...tasks));
    into.total.push(tasks.reduce((sum, value) => sum + value, 0));
    into.gaps.push(Math.max(0, ...frameGaps));
  } finally {
    await context.close();
  }
}

describe("Messages while a phone pushes", () => {
  // Made at the first round: a benchmark's hooks run around its file, not before its rounds.
  let started: Promise<{ server: Awaited<ReturnType<typeof startStaticServer>>; browser: Browser }> | undefined;
  const start = () => (started ??= Promise.all([startStaticServer(), launchChromium()]).then(([server, browser]) => ({ server, browser })));
  const measures = new Map(sizes.map((size) => [size, { longest: [], total: [], gaps: [], opened: [] } as Measures]));
  afterAll(async () => {
    const { server, browser } = await start();
    await browser.close();
    await server.close();
  });
  for (const size of sizes)
    bench(
      `${size} messages, then ${pushes} pushes`,
      async () => {
        const { server, browser } = await start();
        const taken = measures.get(size)!;
        await round(browser, server.origin, size, taken);
        // The runner keeps a benchmark's console to itself; the medians go straight to the terminal.
        if (taken.longest.length === rounds)
          process.stderr.write(
            `messages ${size}: longest task ${median(taken.longest).toFixed(0)} ms, long tasks ${median(taken.total).toFixed(0)} ms in all, ` +
              `longest frame gap ${median(taken.gaps).toFixed(0)} ms, open to last message ${median(taken.opened).toFixed(0)} ms (medians of ${rounds})\n`,
          );
      },
      { iterations: rounds, warmupIterations: 0, time: 0, warmupTime: 0 },
    );
});
