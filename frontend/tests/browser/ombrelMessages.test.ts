import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { openPage, pageQuiet, screenshotPath, signedInShellAnswer, signedInSnapshot, type IpcAnswer } from "./harness";
import { staticPageSuite } from "./suite";

const suite = staticPageSuite();
const now = Date.now();
const ago = (minutes: number) => new Date(now - minutes * 60_000).toISOString();

const contacts = [
  { entityId: "contact.quarn", kind: "agent", agentId: "agent.quarn", displayName: "Quarn", runtimeId: "runtime.local.quarn", profile: { role: "research_lead", avatar: "avatar.0123456789ab" } },
  { entityId: "contact.scout", kind: "agent", agentId: "agent.scout", displayName: "Field Scout", runtimeId: "runtime.ombrel.phone-1" },
];

const transfer = { conversationId: "transfer.self", streamId: "stream.transfer", lastMessageText: "", updatedAt: ago(300) };
const quarn = { conversationId: "conversation.quarn", streamId: "stream.quarn", participantIds: ["agent.quarn"], status: "online", lastMessageText: "Summary ready.", lastMessageAt: ago(3), unreadCount: 2, updatedAt: ago(3) };
const scout = { conversationId: "conversation.scout", streamId: "stream.scout", participantIds: ["agent.scout"], status: "offline", lastMessageText: "Photos synced.", lastMessageAt: ago(90), updatedAt: ago(90) };

function snapshot(conversations: unknown[] = [transfer, quarn, scout], updatedAt = ago(3)) {
  return { contactsAgents: contacts, conversations, outbox: [], updatedAt, warning: null };
}

function detail(conversationId: string, messages: unknown[] = []) {
  const base = { summary: { conversationId, updatedAt: ago(3) }, messages, richBlocks: [], toolCards: [], activeThinkingCards: [], receipts: [], attachments: [], outbox: [] };
  if (conversationId !== "conversation.quarn" || messages.length) return base;
  return {
    ...base,
    messages: [
      { messageId: "message.1", conversationId, role: "user", text: "Summarise the **release notes**.", format: "markdown", status: "delivered", streamSequence: 1, occurredAt: ago(6) },
      { messageId: "message.2", conversationId, role: "agent", senderAgentId: "agent.quarn", text: "Summary ready.", format: "markdown", status: "delivered", streamSequence: 2, occurredAt: ago(3) },
      { messageId: "message.3", conversationId, role: "user", text: "Also the changelog?", format: "markdown", status: "failed", streamSequence: 3, occurredAt: ago(2) },
      { messageId: "message.4", conversationId, role: "agent", senderAgentId: "agent.quarn", replyToMessageId: "message.2", text: "Notes attached.", format: "markdown", attachmentIds: ["attachment.1"], status: "delivered", streamSequence: 4, occurredAt: ago(1) },
    ],
    receipts: [{ receiptId: "receipt.9", status: "verified", summary: "Release notes read" }],
    attachments: [{ attachmentId: "attachment.1", messageId: "message.4", fileName: "notes.pdf", mediaType: "application/pdf", status: "available" }],
    toolCards: [{ cardId: "card.1", messageId: "message.2", toolName: "Read file", toolState: "completed", args: { path: "RELEASE.md", lines: 42 }, result: "42 lines read." }],
    activeThinkingCards: [{ cardId: "card.2", messageId: "message.2", thinkingState: "done", lines: ["Read the file", "Wrote the summary"], progress: 100 }],
    outbox: [{ eventId: "event.3", receiptId: "receipt.3", messageId: "message.3", status: "failed", lastError: "Phone unreachable." }],
  };
}

// One green pixel, as the core answers a stored avatar.
const pixel = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

type Handler = (args: Record<string, unknown> | null) => IpcAnswer | Promise<IpcAnswer>;

function core(overrides: Record<string, Handler> = {}) {
  return (command: string, args: Record<string, unknown> | null): IpcAnswer | Promise<IpcAnswer> => {
    if (overrides[command]) return overrides[command](args);
    if (command === "read_ombrel_messages_snapshot") return { value: snapshot() };
    const shellAnswer = signedInShellAnswer(command);
    if (shellAnswer) return shellAnswer;
    switch (command) {
      case "read_ombrel_messages_conversation":
        return { value: detail(String(args?.conversationId)) };
      case "read_continuity_avatar_asset":
        return { value: args?.reference === "avatar.0123456789ab" ? pixel : null };
      case "read_ombrel_pairing_session":
        return { value: { session: null, server: { localhostUrl: "http://127.0.0.1:45111", transports: [] }, pairingStatus: "paired", pairedDevices: [] } };
      default:
        return { error: `unknown command ${command}` };
    }
  };
}

const themes = [["orvel-dark", {}], ["orvel-light", { orvel_theme: "orvel-light" }]] as const;

async function openMessages(ipc: ReturnType<typeof core>, storage: Record<string, string> = {}, beforeGoto?: (page: Page) => Promise<void>, viewport?: { width: number; height: number }) {
  const opened = await openPage(suite.browser, suite.server.origin, { ipc, viewport, storage: { orvel_last_view: "Messages", ...storage } });
  await beforeGoto?.(opened.page);
  await opened.page.goto("/");
  return opened;
}

const screen = (page: Page) => page.locator(".messages-screen");
const reads = (calls: { command: string }[], command: string) => calls.filter((call) => call.command === command).length;

describe("Messages screen", () => {
  it("shows nothing of the first account after signing in as another while it stays mounted", async () => {
    const grace = signedInSnapshot({ account: { signedIn: true, accountId: 13, status: "active", email: "grace@example.org", displayName: "Grace Hopper", authorityRevision: 1 } });
    let workspace: unknown = signedInSnapshot();
    let releaseGrace: (answer: IpcAnswer) => void = () => undefined;
    const graceRead = new Promise<IpcAnswer>((done) => (releaseGrace = done));
    const opened = await openMessages(
      core({
        bootstrap_workspace: () => ({ value: workspace }),
        refresh_provider_recovery_state: () => ({ value: workspace }),
        read_ombrel_messages_snapshot: () => (workspace === grace ? graceRead : { value: snapshot() }),
      }),
    );
    const { page } = opened;
    await screen(page).locator('.conversation-row[data-conversation-id="conversation.quarn"]').click();
    await screen(page).getByText("Summary ready.").first().waitFor();
    await page.getByRole("textbox", { name: "Message" }).fill("A draft for Quarn");
    // Signed in as Grace: the workspace is read again, and her messages are still on their way.
    workspace = grace;
    await page.locator('[data-nav-key="Settings"]').click();
    await page.getByRole("button", { name: "Refresh workspace" }).click();
    await page.locator('[data-nav-key="Messages"]').click();
    await page.locator(".messages-skeleton").waitFor();
    const text = await screen(page).innerText();
    for (const first of ["Quarn", "Field Scout", "Summary ready.", "Photos synced."]) expect(text).not.toContain(first);
    releaseGrace({ value: snapshot([]) });
    await pageQuiet(page, opened.shell);
    expect(await page.locator("textarea").evaluateAll((fields) => fields.map((field) => (field as HTMLTextAreaElement).value))).not.toContain("A draft for Quarn");
    await opened.context.close();
  });

  it("shows loading, empty, error and full states in both themes", async () => {
    for (const [theme, storage] of themes) {
      let release: () => void = () => undefined;
      const held = new Promise<void>((done) => (release = done));
      const loading = await openMessages(core({ read_ombrel_messages_snapshot: async () => (await held, { value: snapshot([]) }) }), storage);
      await loading.page.locator(".messages-skeleton").waitFor();
      await loading.page.screenshot({ path: screenshotPath(`messages-loading-${theme}.jpg`), animations: "disabled" });
      release();
      await screen(loading.page).getByText("No agents to message yet").waitFor();
      await loading.page.screenshot({ path: screenshotPath(`messages-empty-${theme}.jpg`), animations: "disabled" });
      await loading.context.close();

      const failing = await openMessages(core({ read_ombrel_messages_snapshot: () => ({ error: "continuity_crypto: key_missing for the account" }) }), storage);
      await screen(failing.page).getByText("Messages are unavailable").waitFor();
      await screen(failing.page).getByText("Secure message storage needs attention before this conversation can open.").waitFor();
      await failing.page.screenshot({ path: screenshotPath(`messages-error-${theme}.jpg`), animations: "disabled" });
      await failing.context.close();

      const full = await openMessages(core(), storage);
      // Newest first, so Quarn opens; its cards, outbox row and delivery marks show.
      await screen(full.page).locator(".conversation-head h2", { hasText: "Quarn" }).waitFor();
      await screen(full.page).getByText("42 lines read.").waitFor();
      await screen(full.page).getByText("path: RELEASE.md · lines: 42").waitFor();
      await screen(full.page).getByText("Wrote the summary").waitFor();
      await screen(full.page).getByText("Phone unreachable.").waitFor();
      await screen(full.page).locator('[data-message-id="message.4"] .reply-preview', { hasText: "Summary ready." }).waitFor();
      await screen(full.page).getByText("application/pdf · available").waitFor();
      // A receipt no tool card refers to is listed on its own after the messages.
      await screen(full.page).locator(".unattached-activity", { hasText: "Release notes read" }).getByText("verified").waitFor();
      await expect(screen(full.page).locator(".delivery-mark").allTextContents()).resolves.toEqual(["✓✓", "!"]);
      await expect(screen(full.page).locator(".roster .conversation-row strong").allTextContents()).resolves.toEqual(["Quarn", "Field Scout"]);
      await screen(full.page).getByText("Research Lead · Local runtime").waitFor();
      await expect.poll(() => screen(full.page).locator('.identity-portrait[data-portrait-source="synced"] img').count()).toBe(2);
      await full.page.screenshot({ path: screenshotPath(`messages-full-${theme}.jpg`), animations: "disabled" });
      expect(full.errors).toEqual([]);
      await full.context.close();
    }
  });

  it("sends a typed message as markdown and retries a failed outbox item", async () => {
    const queued: Record<string, unknown>[] = [];
    const retried: unknown[] = [];
    const opened = await openMessages(
      core({
        queue_ombrel_messages_outbound: (args) => {
          queued.push(args!.input as Record<string, unknown>);
          return { value: { status: "pending", event: { payload: { data: { messageId: "message.stored.9" } } } } };
        },
        retry_ombrel_messages_outbox: (args) => (retried.push(args), { value: {} }),
      }),
    );
    const composer = screen(opened.page).getByLabel("Message");
    await composer.fill("  Ship it  ");
    await composer.press("Enter");
    await expect.poll(() => queued.length).toBe(1);
    expect(queued[0]).toMatchObject({ conversationId: "conversation.quarn", streamId: "stream.quarn", text: "Ship it", format: "markdown" });
    await expect(composer.inputValue()).resolves.toBe("");
    await screen(opened.page).locator('[data-message-id="message.stored.9"]').waitFor();
    await screen(opened.page).getByRole("button", { name: "Retry" }).click();
    await expect.poll(() => retried).toEqual([{ eventId: "event.3" }]);
    await opened.context.close();
  });

  it("keeps Send in the Tab order while it cannot send, saying why to whoever reaches it", async () => {
    let settle: (answer: IpcAnswer) => void = () => undefined;
    const opened = await openMessages(core({ queue_ombrel_messages_outbound: () => new Promise<IpcAnswer>((done) => (settle = done)) }));
    const composer = screen(opened.page).getByLabel("Message");
    const send = screen(opened.page).getByRole("button", { name: "Send" });
    const said = () =>
      send.evaluate((button) => ({
        disabled: button.getAttribute("aria-disabled"),
        why: document.getElementById(button.getAttribute("aria-describedby") ?? "")?.textContent ?? "",
        reached: (button.focus(), document.activeElement === button),
      }));
    await composer.waitFor();
    await expect(said()).resolves.toEqual({ disabled: "true", why: "Type a message to send it.", reached: true });
    await composer.fill("Ship it");
    await expect(said()).resolves.toEqual({ disabled: null, why: "", reached: true });
    await send.click();
    await expect.poll(said).toEqual({ disabled: "true", why: "Sending your message.", reached: true });
    settle({ value: { status: "pending", event: { payload: { data: { messageId: "message.stored.9" } } } } });
    await expect.poll(said).toEqual({ disabled: "true", why: "Type a message to send it.", reached: true });
    await opened.context.close();
  });

  it("refuses 21 files at once and sends nothing", async () => {
    const opened = await openMessages(core());
    await screen(opened.page).getByRole("button", { name: "Open Transfer" }).click();
    await screen(opened.page).getByText("Paste text or add a file to send it between your phone and this desktop.").waitFor();
    const files = Array.from({ length: 21 }, (_, index) => ({ name: `photo-${index}.jpg`, mimeType: "image/jpeg", buffer: Buffer.from([index]) }));
    await screen(opened.page).getByLabel("Files to transfer").setInputFiles(files);
    await screen(opened.page).getByText("Choose no more than 20 files at a time.").waitFor();
    await expect(screen(opened.page).locator(".message").count()).resolves.toBe(0);
    expect(opened.shell.calls.some((call) => ["queue_ombrel_messages_outbound", "read_ombrel_pairing_session"].includes(call.command))).toBe(false);
    await opened.context.close();
  });

  it("turns a 25,000-character paste in Transfer into a text file, and only inserts it elsewhere", async () => {
    const opened = await openMessages(core(), {}, async (page) => page.context().grantPermissions(["clipboard-read", "clipboard-write"]));
    // The discovery document lacks the chunk placeholders, so the transfer asks for an update.
    await opened.page.route("http://127.0.0.1:45111/**", (route) =>
      route.fulfill({ status: 200, contentType: "application/json", headers: { "access-control-allow-origin": "*" }, body: JSON.stringify({ endpoints: { blobManifest: "/blobs", blobChunkTemplate: "/blobs/chunks" } }) }),
    );
    const long = "x".repeat(25_000);
    await opened.page.evaluate((text) => navigator.clipboard.writeText(text), long);
    await screen(opened.page).getByRole("button", { name: "Open Transfer" }).click();
    const composer = screen(opened.page).getByLabel("Message");
    await composer.focus();
    await opened.page.keyboard.press("Control+V");
    await screen(opened.page).getByText(/^Shared transfer-text-\d+\.txt$/).waitFor();
    await expect(composer.inputValue()).resolves.toBe("");
    await screen(opened.page).getByText("Your desktop needs an update to send files.").waitFor();

    await screen(opened.page).locator('[data-conversation-id="conversation.scout"]').click();
    await composer.focus();
    await opened.page.keyboard.press("Control+V");
    await expect.poll(() => composer.inputValue().then((value) => value.length)).toBe(25_000);
    await opened.context.close();
  });

  it("files a conversation by its runtime id: a phone's, in any case, or none is synced from mobile, any other is the local team's", async () => {
    const directory = [
      ...contacts,
      { entityId: "contact.tablet", kind: "agent", agentId: "agent.tablet", displayName: "Tablet Scout", runtimeId: "RUNTIME.OMBREL.tablet-2" },
      { entityId: "contact.bare", kind: "agent", agentId: "agent.bare", displayName: "Bare Agent" },
    ];
    const entry = (id: string, minutes: number, fields: Record<string, unknown>) => ({ conversationId: `conversation.${id}`, streamId: `stream.${id}`, lastMessageText: "", lastMessageAt: ago(minutes), updatedAt: ago(minutes), ...fields });
    const conversations = [
      transfer,
      quarn,
      scout,
      entry("tablet", 10, { participantIds: ["agent.tablet"] }),
      entry("bare", 20, { participantIds: ["agent.bare"] }),
      entry("titled", 30, { metadata: { title: "Codex room", runtimeId: "runtime.local.codex" } }),
      entry("unknown", 40, { participantIds: ["agent.gone"] }),
    ];
    const opened = await openMessages(core({ read_ombrel_messages_snapshot: () => ({ value: { ...snapshot(conversations), contactsAgents: directory } }) }));
    const roster = (label: string) => screen(opened.page).locator(".roster", { has: opened.page.getByText(label, { exact: true }) });
    await roster("Local team").locator(".conversation-row").first().waitFor();
    await expect(roster("Local team").locator(".conversation-row strong").allTextContents()).resolves.toEqual(["Quarn", "Codex room"]);
    await expect(roster("Synced from mobile").locator(".conversation-row strong").allTextContents()).resolves.toEqual(["Tablet Scout", "Bare Agent", "Unknown contact", "Field Scout"]);
    // The directory names each contact's source by the same rule as the rosters.
    const source = (name: string) => screen(opened.page).locator(".agent-directory li", { has: opened.page.getByText(name, { exact: true }) }).locator(".messages-muted").textContent();
    await expect(source("Tablet Scout")).resolves.toBe("Agent · Paired Ombrel");
    await expect(source("Bare Agent")).resolves.toBe("Agent · Source not reported");
    await expect(source("Quarn")).resolves.toBe("Research Lead · Local runtime");
    await opened.context.close();
  });

  it("counts one conversation as one, not as conversations", async () => {
    const opened = await openMessages(core({ read_ombrel_messages_snapshot: () => ({ value: snapshot([quarn]) }) }));
    await screen(opened.page).locator(".conversation-head h2", { hasText: "Quarn" }).waitFor();
    await expect.poll(() => screen(opened.page).locator(".messages-sidebar-head .messages-muted").textContent()).toBe("1 conversation");
    await opened.context.close();
  });

  it("selects the first conversation when the selected one disappears", async () => {
    let conversations = [transfer, quarn, scout];
    const opened = await openMessages(core({ read_ombrel_messages_snapshot: () => ({ value: snapshot(conversations) }) }));
    await screen(opened.page).locator('[data-conversation-id="conversation.scout"]').click();
    await screen(opened.page).locator(".conversation-head h2", { hasText: "Field Scout" }).waitFor();
    conversations = [transfer, quarn];
    await expect.poll(() => opened.shell.listeners.size).toBeGreaterThan(0);
    await opened.shell.emit("ombrel://messages-updated", { reason: "message" });
    await screen(opened.page).locator(".conversation-head h2", { hasText: "Quarn" }).waitFor();
    await expect(screen(opened.page).locator(".conversation-row.active").getAttribute("data-conversation-id")).resolves.toBe("conversation.quarn");
    await opened.context.close();
  });

  it("draws a long roster a page at a time, reaching every conversation by scrolling and keyboard, with the full count and the selection shown", async () => {
    // 130 local conversations a minute apart, newest first, and the synced scout below them.
    const many = Array.from({ length: 130 }, (_, index) => ({
      conversationId: `conversation.many.${String(index).padStart(3, "0")}`, streamId: `stream.many.${index}`, participantIds: ["agent.quarn"], metadata: { title: `Room ${index}` },
      status: "online", lastMessageText: `Note ${index}`, lastMessageAt: ago(10 + index), updatedAt: ago(10 + index), unreadCount: index === 120 ? 7 : 0,
    }));
    let conversations: unknown[] = [transfer, ...many, scout];
    const opened = await openMessages(core({ read_ombrel_messages_snapshot: () => ({ value: snapshot(conversations) }) }), {}, undefined, { width: 1280, height: 800 });
    const local = screen(opened.page).locator(".roster").first();
    const rows = () => local.locator(".conversation-row").evaluateAll((items) => items.map((item) => item.getAttribute("data-conversation-id")));
    const ids = (from: number, to: number) => many.slice(from, to).map((item) => item.conversationId);
    await screen(opened.page).locator(".conversation-head h2", { hasText: "Room 0" }).waitFor();
    await expect(screen(opened.page).getByText("132 conversations").count()).resolves.toBe(1);
    await expect.poll(rows).toEqual(ids(0, 50));
    await expect(local.getByRole("button", { name: /Show more/ }).textContent()).resolves.toContain("80 more");
    await expect(screen(opened.page).locator(".roster").nth(1).locator(".conversation-row strong").allTextContents()).resolves.toEqual(["Field Scout"]);

    // The keyboard walks on from the last drawn row to the first added one.
    await local.locator(`[data-conversation-id="${many[49].conversationId}"]`).focus();
    await opened.page.keyboard.press("Tab");
    await expect.poll(() => opened.page.evaluate(() => document.activeElement?.getAttribute("data-conversation-id"))).toBe(many[50].conversationId);
    await opened.page.keyboard.press("Enter");
    await screen(opened.page).locator(".conversation-head h2", { hasText: "Room 50" }).waitFor();

    // Scrolling to the end draws the rest, in order, with their unread counts.
    for (let round = 0; round < 10 && (await rows()).length < many.length; round += 1) {
      await screen(opened.page).locator(".messages-sidebar").evaluate((sidebar) => (sidebar.scrollTop = sidebar.scrollHeight));
      await opened.page.waitForTimeout(100);
    }
    await expect.poll(rows).toEqual(ids(0, 130));
    await expect(local.getByRole("button", { name: /Show more/ }).count()).resolves.toBe(0);
    await expect(local.locator(`[data-conversation-id="${many[120].conversationId}"] .unread`).textContent()).resolves.toBe("7 unread");
    await opened.context.close();

    // A fresh screen whose selection falls beyond its first page as newer conversations come in.
    conversations = [transfer, ...many, scout];
    const again = await openMessages(core({ read_ombrel_messages_snapshot: () => ({ value: snapshot(conversations) }) }));
    const localAgain = screen(again.page).locator(".roster").first();
    await localAgain.locator(`[data-conversation-id="${many[10].conversationId}"]`).click();
    await screen(again.page).locator(".conversation-head h2", { hasText: "Room 10" }).waitFor();
    const newer = Array.from({ length: 60 }, (_, index) => ({ ...many[0], conversationId: `conversation.newer.${index}`, metadata: { title: `Newer ${index}` }, lastMessageAt: ago(1), updatedAt: ago(1) }));
    conversations = [transfer, ...newer, ...many, scout];
    await expect.poll(() => again.shell.listeners.size).toBeGreaterThan(0);
    await again.shell.emit("ombrel://messages-updated", { reason: "message" });
    await screen(again.page).getByText("192 conversations").waitFor();
    const drawn = localAgain.locator(".conversation-row");
    await expect.poll(() => drawn.count()).toBe(51);
    await expect(drawn.last().getAttribute("data-conversation-id")).resolves.toBe(many[10].conversationId);
    await expect(drawn.last().getAttribute("class")).resolves.toContain("active");
    await expect(screen(again.page).locator(".conversation-head h2").textContent()).resolves.toBe("Room 10");
    await localAgain.locator(`[data-conversation-id="${many[10].conversationId}"]`).click();
    await expect(screen(again.page).locator(".conversation-head h2").textContent()).resolves.toBe("Room 10");
    for (const [width, height] of [[1920, 1080], [1440, 900], [1280, 800], [1024, 700]]) {
      await again.page.setViewportSize({ width, height });
      await localAgain.locator(".conversation-row.active").evaluate((row) => row.scrollIntoView({ block: "center" }));
      await again.page.screenshot({ path: screenshotPath(`messages-long-roster-${width}x${height}.jpg`), animations: "disabled" });
    }
    expect(again.errors).toEqual([]);
    await again.context.close();
  });

  it("doubles the wait after quiet refreshes up to five minutes, and schedules nothing while hidden", async () => {
    // Paused from the start: a slow start must not eat into the first wait.
    const opened = await openMessages(core(), {}, async (page) => {
      await page.clock.install({ time: now });
      await page.clock.pauseAt(now + 1_000);
    });
    // The header comes from the snapshot; the messages only once the first read answered.
    await screen(opened.page).locator('[data-message-id="message.4"]').waitFor();
    const base = reads(opened.shell.calls, "read_ombrel_messages_conversation");
    const readsAfter = async (ms: number) => {
      await opened.page.clock.runFor(ms);
      // The read a due timer starts is answered and its next wait scheduled before the clock moves on.
      await pageQuiet(opened.page, opened.shell);
      return reads(opened.shell.calls, "read_ombrel_messages_conversation") - base;
    };
    // 60, then 120, 240 and 300 seconds apart.
    const steps: [number, number][] = [[59_000, 0], [2_000, 1], [118_000, 1], [2_000, 2], [238_000, 2], [2_000, 3], [298_000, 3], [2_000, 4], [298_000, 4], [2_000, 5]];
    for (const [ms, expected] of steps) expect(await readsAfter(ms)).toBe(expected);

    await opened.page.evaluate(() => {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
      document.dispatchEvent(new Event("visibilitychange"));
    });
    expect(await readsAfter(600_000)).toBe(5);
    await opened.context.close();
  });

  it("shows pushes into an open long conversation once and in order, and loads earlier messages on asking", async () => {
    // 120 messages, read in pages from the newest, as the core pages them.
    const long = Array.from({ length: 120 }, (_, index) => ({
      messageId: `message.long.${String(index).padStart(3, "0")}`, conversationId: "conversation.quarn", role: index % 3 ? "agent" : "user", senderAgentId: index % 3 ? "agent.quarn" : null,
      text: `Long message ${index}`, format: "markdown", status: "delivered", streamSequence: index + 1, occurredAt: ago(2 * (130 - index)), revision: 1,
    }));
    const conversation = (args: Record<string, unknown> | null) => {
      if (args?.conversationId !== "conversation.quarn") return { value: detail(String(args?.conversationId)) };
      const end = typeof args?.before === "string" ? long.findIndex((item) => item.messageId === args.before) : long.length;
      const limit = Number(args?.limit ?? 50);
      const shown = long.slice(Math.max(0, end - limit), end);
      return { value: { ...detail("conversation.quarn", shown), hasEarlier: end - shown.length > 0, messageCount: long.length } };
    };
    const latest = () => ({ ...quarn, lastMessageId: long.at(-1)!.messageId, lastMessageAt: long.at(-1)!.occurredAt, updatedAt: long.at(-1)!.occurredAt });
    const opened = await openMessages(core({ read_ombrel_messages_conversation: conversation, read_ombrel_messages_snapshot: () => ({ value: snapshot([transfer, latest(), scout]) }) }));
    const articles = () => screen(opened.page).locator("article[data-message-id]").evaluateAll((items) => items.map((item) => item.getAttribute("data-message-id")));
    const expectShown = async (from: number) => {
      await expect.poll(articles).toEqual(long.slice(from).map((item) => item.messageId));
    };
    await screen(opened.page).locator('[data-message-id="message.long.119"]').waitFor();
    await expectShown(70);
    await expect.poll(() => opened.shell.listeners.size).toBeGreaterThan(0);
    // One snapshot read on opening, shared with the shell's unread count.
    expect(reads(opened.shell.calls, "read_ombrel_messages_snapshot")).toBe(1);

    const push = async (text: string, changes: () => void = () => undefined) => {
      changes();
      long.push({ ...long[long.length - 1], messageId: `message.long.${long.length}`, text, streamSequence: long.length + 1, occurredAt: new Date().toISOString(), role: "agent" });
      await opened.shell.emit("ombrel://messages-updated", { reason: "continuity-push" });
    };
    const snapshotsBefore = reads(opened.shell.calls, "read_ombrel_messages_snapshot");
    await push("Pushed while open", () => (long[118] = { ...long[118], status: "read" }));
    await screen(opened.page).locator("article", { hasText: "Pushed while open" }).waitFor();
    await expectShown(70);
    await pageQuiet(opened.page, opened.shell);
    expect(reads(opened.shell.calls, "read_ombrel_messages_snapshot") - snapshotsBefore).toBe(1);
    // The status change of a message already shown reaches it; the user's own message shows its mark.
    await expect.poll(() => screen(opened.page).locator('[data-message-id="message.long.118"]').getAttribute("data-status")).toBe("read");

    // A burst: each event asks, the screen reads at most once more after the running read, and shows the last.
    for (let index = 0; index < 8; index += 1) await push(`Burst ${index}`);
    await screen(opened.page).locator("article", { hasText: "Burst 7" }).waitFor();
    await expectShown(70);
    await pageQuiet(opened.page, opened.shell);
    expect(opened.shell.calls.filter((call) => call.command === "read_ombrel_messages_conversation").every((call) => call.args?.before === undefined || call.args?.before === null)).toBe(true);

    // Earlier messages come on asking, from the keyboard too, put above those shown.
    const earlier = screen(opened.page).getByRole("button", { name: "Show earlier messages" });
    await earlier.focus();
    await opened.page.keyboard.press("Enter");
    await expectShown(20);
    const asked = opened.shell.calls.filter((call) => call.command === "read_ombrel_messages_conversation" && call.args?.before);
    expect(asked.map((call) => call.args)).toEqual([{ conversationId: "conversation.quarn", before: "message.long.070", limit: 50 }]);
    // What was read stays where it was on the screen: the earlier messages are above it.
    await expect.poll(() => screen(opened.page).locator('[data-message-id="message.long.070"]').evaluate((item) => item.getBoundingClientRect().top > 0)).toBe(true);
    for (const [width, height] of [[1920, 1080], [1440, 900], [1280, 800], [1024, 700]]) {
      await opened.page.setViewportSize({ width, height });
      await screen(opened.page).locator(".message-list").evaluate((list) => (list.scrollTop = 0));
      await opened.page.screenshot({ path: screenshotPath(`messages-long-earlier-${width}x${height}.jpg`), animations: "disabled" });
    }
    await screen(opened.page).getByRole("button", { name: "Show earlier messages" }).click();
    await expectShown(0);
    await expect(screen(opened.page).getByRole("button", { name: "Show earlier messages" }).count()).resolves.toBe(0);
    await push("After the whole history");
    await screen(opened.page).locator("article", { hasText: "After the whole history" }).waitFor();
    await expectShown(0);
    expect(opened.errors).toEqual([]);
    await opened.context.close();
  });
});
