import { afterEach, describe, expect, it, onTestFinished, vi } from "vitest";
import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { EmbeddedPellionConversation } from "../../src/pellion/planning/EmbeddedPellionConversation";
import { MessageStream } from "../../src/pellion/planning/ConversationParts";
import { PlanningWorkspace } from "../../src/pellion/planning/PlanningWorkspace";
import { PellionPresenceStore } from "../../src/pellion/presenceStore";
import {
  PellionConversationBrain,
  providerNeededText,
  sharedPellionBrain,
  type ConversationListener,
  type KeptTurnAnswer,
  type PellionConversationEvent,
} from "../../src/pellion/planning/conversationBrain";
import {
  ageText,
  chatStorageKey,
  mergeChatStores,
  newSessionTitle,
  normaliseTitle,
  openChatStore,
  readRemovals,
  recentChangesKey,
  serialiseChatStore,
  removeSession,
  renameSession,
  sessionPreview,
  titleFromFirstMessage,
  togglePin,
  topTen,
  withMessages,
  type ChatSession,
  type PellionChatStore,
} from "../../src/pellion/planning/chatStore";
import { cutOffEvictedText, cutOffExpiredText, cutOffHistoryNote, cutOffLengthText, cutOffText, evictedText, expiredText, interruptedText, stoppedText, unansweredText, type ChatMessage } from "../../src/pellion/planning/chatMessage";
import { isLocalConsentRefusal, localConsentRefusalText, planningTurnTargets } from "../../src/pellion/planning/localConsent";
import { isStreamedPiece, PlanningSessions, streamedWriteMs, wholeWriteMs, type StoreChangeHook } from "../../src/pellion/planning/planningSessions";
import { proposedPlanTitle, withSavedPlan } from "../../src/pellion/planning/plans";
import { MemoryStorage, stubWindow } from "./fakeWindow";

// The store a page opens from the storage it is given.
function readChatStore(storage: Storage | undefined, key: string, now: number) {
  return openChatStore(storage, key, now).store;
}

// The store a page opens from storage that holds `raw` alone (nothing when it is absent).
function parseChatStore(raw: string | null | undefined, now: number) {
  const storage = new MemoryStorage();
  const key = chatStorageKey("parse");
  if (raw != null) storage.setItem(key, raw);
  return readChatStore(storage as unknown as Storage, key, now);
}

// A core stand-in: records turns, and delivers events to whoever listens on the conversation channel;
// `kept` answers what it kept of a turn (by default, as the core does, a turn it was asked for
// runs still, its events to come; of any other it knows nothing: one of a core that started since).
function fakeCore(
  answer: (args: Record<string, unknown>) => Promise<unknown> = async () => null,
  kept?: (args: Record<string, unknown>) => Promise<KeptTurnAnswer>,
) {
  const handlers = new Set<(event: { event: string; id: number; payload: PellionConversationEvent }) => void>();
  const turns: Record<string, unknown>[] = [];
  kept ??= async (args) => (turns.some((turn) => turn.turnId === args.turnId) ? { status: "running", text: "", whole: true, seq: 0 } : { status: "unknown" });
  const collected: Record<string, unknown>[] = [];
  let listens = 0;
  const listen: ConversationListener = async (event, handler) => {
    expect(event).toBe("pellion://conversation");
    listens += 1;
    handlers.add(handler);
    return () => handlers.delete(handler);
  };
  const invoke = (async (command: string, args?: Record<string, unknown>) => {
    if (command === "pellion_native_turn_answer") {
      collected.push(args ?? {});
      return kept(args ?? {});
    }
    expect(command).toBe("pellion_native_turn");
    turns.push(args ?? {});
    return answer(args ?? {});
  }) as <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
  return {
    invoke,
    listen,
    turns,
    collected,
    listens: () => listens,
    listeners: () => handlers.size,
    emit(payload: PellionConversationEvent) {
      for (const handler of [...handlers]) handler({ event: "pellion://conversation", id: 1, payload });
    },
  };
}

function brainWith(core: ReturnType<typeof fakeCore>, presence = new PellionPresenceStore(), initialMessages: ChatMessage[] = []) {
  const published: ChatMessage[][] = [];
  const brain = new PellionConversationBrain(core.invoke, core.listen, { conversationId: "conv-1", initialMessages, presence, onChange: (messages) => published.push(messages) });
  return { brain, presence, published };
}

const shape = (messages: ChatMessage[]) => messages.map(({ role, text, pending }) => ({ role, text, pending }));

// The stored text as it stands: the store with the sessions changed since it was written whole put in.
function storedNow(storage: MemoryStorage, key: string): PellionChatStore {
  const store = JSON.parse(storage.getItem(key)!) as PellionChatStore;
  const recent = storage.getItem(recentChangesKey(key));
  if (!recent) return store;
  const changed = new Map((JSON.parse(recent) as { sessions: ChatSession[] }).sessions.map((session) => [session.id, session]));
  return { ...store, sessions: store.sessions.map((session) => changed.get(session.id) ?? session) };
}

describe("Pellion conversation brain", () => {
  it("streams a turn into the pending reply and sends only the finished messages", async () => {
    const core = fakeCore();
    const earlier: ChatMessage[] = [
      { id: "m1", role: "user", text: "Earlier question", createdAt: 1, pending: false },
      { id: "m2", role: "assistant", text: "Earlier answer", createdAt: 2, pending: false },
    ];
    const { brain, presence, published } = brainWith(core, undefined, earlier);
    presence.setRuntimeSelection({ runtimeId: "codex", runtimeLabel: "Codex", modelId: "gpt-5.1", modelLabel: "GPT-5.1" });
    const seen: ChatMessage[][] = [];
    brain.subscribe((messages) => seen.push(messages));

    await brain.send("  Shape the rollout  ");
    expect(core.turns).toEqual([
      {
        conversationId: "conv-1",
        messages: [
          { role: "user", content: "Earlier question" },
          { role: "assistant", content: "Earlier answer" },
          { role: "user", content: "Shape the rollout" },
        ],
        runtimeId: "codex",
        modelId: "gpt-5.1",
        turnId: brain.snapshot().at(-1)!.turnId,
      },
    ]);
    expect(core.turns[0].turnId).toEqual(expect.any(String));
    expect(shape(brain.snapshot()).slice(2)).toEqual([
      { role: "user", text: "Shape the rollout", pending: false },
      { role: "assistant", text: "", pending: true },
    ]);
    expect(presence.current().phase).toBe("thinking");

    core.emit({ conversationId: "conv-1", type: "started" });
    core.emit({ conversationId: "conv-1", type: "delta", delta: "## Plan" });
    expect(presence.current().phase).toBe("working");
    core.emit({ conversationId: "conv-1", type: "delta", delta: "" });
    core.emit({ conversationId: "other", type: "delta", delta: " (not ours)" });
    core.emit({ conversationId: "other", type: "finished" });
    core.emit({ conversationId: "conv-1", type: "delta", delta: "\nStep one." });
    expect(brain.snapshot().at(-1)).toMatchObject({ text: "## Plan\nStep one.", pending: true });
    core.emit({ conversationId: "conv-1", type: "finished" });
    expect(brain.snapshot().at(-1)).toMatchObject({ text: "## Plan\nStep one.", pending: false });
    expect(presence.current().phase).toBe("ready");
    // A late event with no pending reply changes no message.
    core.emit({ conversationId: "conv-1", type: "delta", delta: "late" });
    expect(brain.snapshot().at(-1)?.text).toBe("## Plan\nStep one.");

    expect(core.listens()).toBe(1);
    expect(seen.at(-1)).toEqual(brain.snapshot());
    expect(published.at(-1)).toEqual(brain.snapshot());
    // Without a model id the turn carries none.
    presence.setRuntimeSelection({ runtimeId: "provider", runtimeLabel: "Connected provider", modelLabel: "Provider model" });
    await brain.send("Again");
    expect(core.turns[1]).not.toHaveProperty("modelId");
    expect(core.turns[1].runtimeId).toBe("provider");
    await brain.send("   ");
    expect(core.turns).toHaveLength(2);
  });

  it("ends a failed turn with a readable text and a presence failure", async () => {
    // Each core emits its events during the turn, then answers.
    const cases: { name: string; events: PellionConversationEvent[]; rejects: boolean; rejection?: unknown; text: string; phase: string }[] = [
      // The refusal's own words stand; only one without words is taken for want of a provider.
      { name: "rejected turn", events: [], rejects: true, text: "turn failed", phase: "failed" },
      { name: "rejected turn without words", events: [], rejects: true, rejection: new Error(""), text: providerNeededText, phase: "blocked" },
      {
        name: "rejected turn with the provider's error",
        events: [],
        rejects: true,
        rejection: "Pellion reached the configured AI provider, but it answered this turn with an error: OpenAI returned 500 Internal Server Error: boom",
        text: "Pellion reached the configured AI provider, but it answered this turn with an error: OpenAI returned 500 Internal Server Error: boom",
        phase: "blocked",
      },
      { name: "error event without a message", events: [{ type: "error" }], rejects: false, text: providerNeededText, phase: "blocked" },
      { name: "error event with the core's words, then the rejection", events: [{ type: "error", message: "The model stopped: rate limit reached." }], rejects: true, text: "The model stopped: rate limit reached.", phase: "failed" },
    ];
    for (const testCase of cases) {
      const core: ReturnType<typeof fakeCore> = fakeCore(async () => {
        for (const event of testCase.events) core.emit({ conversationId: "conv-1", ...event });
        if (testCase.rejects) throw "rejection" in testCase ? testCase.rejection : "turn failed";
        return null;
      });
      const { brain, presence } = brainWith(core);
      await brain.send("Hello");
      expect(brain.snapshot().at(-1), testCase.name).toMatchObject({ role: "assistant", text: testCase.text, pending: false });
      expect(presence.current(), testCase.name).toMatchObject({ phase: testCase.phase, detail: testCase.text });
    }
  });

  it("collects the rest of a reply whose call was cut off, leaves one the page left for the next page, and gives the provider text only to a refusal", async () => {
    // Each core streams `shown` and then the call ends with `rejection`, the page going away or
    // not; asked afterwards, the core gives what it kept of the turn (`kept`), or cannot be asked.
    const finished: KeptTurnAnswer = { status: "finished", text: "Half, and the rest.", whole: true, seq: 4 };
    // The browser shell says which of its refusals is the lost answer's.
    const lostAnswerText = "ORVEL OS browser shell lost this call's answer when its connection closed; try again.";

    const cases: { name: string; shown: string; rejection: unknown; left: boolean; kept?: KeptTurnAnswer | "unreachable"; text: string; pending: boolean; cutOff: boolean; phase: string }[] = [
      { name: "the page reloaded mid-answer", shown: "## Plan\n\nStep one", rejection: new TypeError("Failed to fetch"), left: true, text: "## Plan\n\nStep one", pending: true, cutOff: false, phase: "working" },
      { name: "ORVEL OS closed under the call", shown: "Half", rejection: new TypeError("Failed to fetch"), left: false, kept: "unreachable", text: "Half", pending: false, cutOff: true, phase: "ready" },
      { name: "the core started since", shown: "Half", rejection: new TypeError("Failed to fetch"), left: false, kept: { status: "unknown" }, text: "Half", pending: false, cutOff: true, phase: "ready" },
      { name: "cut off before anything came", shown: "", rejection: new TypeError("Load failed"), left: false, text: interruptedText, pending: false, cutOff: false, phase: "ready" },
      { name: "the answer was lost with the browser shell's stream, the core finished it", shown: "Half", rejection: lostAnswerText, left: false, kept: finished, text: "Half, and the rest.", pending: false, cutOff: false, phase: "ready" },
      { name: "the core kept only the first part of a long answer", shown: "Half", rejection: new TypeError("Failed to fetch"), left: false, kept: { ...finished, whole: false }, text: "Half, and the rest.", pending: false, cutOff: true, phase: "ready" },
      { name: "the page left, the call refused on its way out", shown: "Some", rejection: "turn failed", left: true, text: "Some", pending: true, cutOff: false, phase: "working" },
      { name: "a refusal of the core", shown: "", rejection: "turn failed", left: false, text: "turn failed", pending: false, cutOff: false, phase: "failed" },
    ];
    stubWindow({ invoke: async () => null, registerCallback: () => 0, unregisterCallback: () => undefined, lostAnswerText });
    onTestFinished(() => { vi.unstubAllGlobals(); });
    for (const testCase of cases) {
      let left = false;
      const core: ReturnType<typeof fakeCore> = fakeCore(
        async () => {
          if (testCase.shown) core.emit({ conversationId: "conv-1", type: "delta", delta: testCase.shown });
          left = testCase.left;
          throw testCase.rejection;
        },
        async () => {
          if (testCase.kept === "unreachable") throw new TypeError("Failed to fetch");
          return testCase.kept ?? { status: "unknown" };
        },
      );
      const presence = new PellionPresenceStore();
      const published: ChatMessage[][] = [];
      const brain = new PellionConversationBrain(core.invoke, core.listen, { conversationId: "conv-1", presence, onChange: (messages) => published.push(messages), pageLeft: () => left });
      await brain.send("Hello");
      await new Promise((resolve) => setTimeout(resolve, 0));
      const reply = brain.snapshot().at(-1)!;
      expect(reply, testCase.name).toMatchObject({ role: "assistant", text: testCase.text, pending: testCase.pending });
      expect(Boolean(reply.cutOff), testCase.name).toBe(testCase.cutOff);
      // What was last written for the session is what a page opened afterwards shows.
      expect(published.at(-1)!.at(-1), testCase.name).toMatchObject({ text: testCase.text, pending: testCase.pending });
      expect(presence.current().phase, testCase.name).toBe(testCase.phase);
      // The core is asked for the turn by its id only when the page stays.
      expect(core.collected.map((args) => args.turnId), testCase.name).toEqual(testCase.left || testCase.rejection === "turn failed" ? [] : [reply.turnId]);
    }
  });

  it("asks again in place of a refused reply, with the same conversation, and only for the last settled reply", async () => {
    const core: ReturnType<typeof fakeCore> = fakeCore(async () => {
      if (core.turns.length === 1) core.emit({ conversationId: "conv-1", type: "error", message: localConsentRefusalText });
      return null;
    });
    const { brain, presence } = brainWith(core);
    presence.setRuntimeSelection({ runtimeId: "claude-code", runtimeLabel: "Claude Code", modelId: "claude-fable-5", modelLabel: "Fable 5" });
    await brain.send("Plan the rollout with me");
    const refused = brain.snapshot().at(-1)!;
    expect(isLocalConsentRefusal(refused)).toBe(true);
    expect(isLocalConsentRefusal({ ...refused, text: "The model stopped: rate limit reached." })).toBe(false);
    expect(isLocalConsentRefusal({ ...refused, role: "user" })).toBe(false);

    await brain.retry("not-the-reply");
    await brain.retry(brain.snapshot()[0].id);
    expect(core.turns).toHaveLength(1);
    await brain.retry(refused.id);
    expect(core.turns).toHaveLength(2);
    expect({ ...core.turns[1], turnId: "" }).toEqual({ ...core.turns[0], turnId: "" });
    // The turn asked again is a turn of its own.
    expect(core.turns[1].turnId).not.toBe(core.turns[0].turnId);
    expect(shape(brain.snapshot())).toEqual([
      { role: "user", text: "Plan the rollout with me", pending: false },
      { role: "assistant", text: "", pending: true },
    ]);
    // While that reply is still coming, nothing is asked again.
    await brain.retry(brain.snapshot()[1].id);
    expect(core.turns).toHaveLength(2);
    core.emit({ conversationId: "conv-1", type: "delta", delta: "Here is the rollout." });
    core.emit({ conversationId: "conv-1", type: "finished" });
    expect(shape(brain.snapshot()).at(-1)).toEqual({ role: "assistant", text: "Here is the rollout.", pending: false });
  });

  it("names the runtime the refused turn was for, or every coding CLI when the selection moved to the provider", () => {
    expect(planningTurnTargets({ runtimeId: "codex", runtimeLabel: "Codex", modelLabel: "GPT" })).toEqual([
      { runtimeKind: "pellion:codex", runtimeLabel: "Codex", hostLabel: "This computer", sshHost: null },
    ]);
    expect(planningTurnTargets({ runtimeId: "provider", runtimeLabel: "Connected provider", modelLabel: "Provider model" }).map((target) => target.runtimeKind)).toEqual([
      "pellion:claude-code",
      "pellion:codex",
      "pellion:grok-cli",
      "pellion:hermes",
    ]);
  });

  it("stops listening once dropped", async () => {
    const core = fakeCore();
    const { brain } = brainWith(core);
    brain.subscribe(() => undefined);
    await Promise.resolve();
    await Promise.resolve();
    expect(core.listeners()).toBe(1);
    brain.dispose();
    expect(core.listeners()).toBe(0);
    // The composer hears that nothing took the text, and keeps it in the box.
    expect(await brain.send("ignored")).toBe(false);
    expect(core.turns).toHaveLength(0);
    expect(brain.snapshot()).toEqual([]);
  });
});

// A page opened on a session whose last reply was left pending with `shown`, the core
// answering `kept` for its turn.
async function reopenedWithPendingReply(shown: string, kept: KeptTurnAnswer) {
  const storage = new MemoryStorage();
  const key = chatStorageKey("account.3");
  storage.setItem(
    key,
    JSON.stringify(
      storeOf([
        session("s", {
          messages: [
            { id: "u", role: "user", text: "Which instruction wins?", createdAt: 1, pending: false },
            { id: "r", role: "assistant", text: shown, createdAt: 2, pending: true, turnId: "turn-1" },
          ],
        }),
      ]),
    ),
  );
  const core = fakeCore(async () => null, async () => kept);
  const sessions = new PlanningSessions(key, storage as unknown as Storage, (one, onChange) =>
    new PellionConversationBrain(core.invoke, core.listen, { conversationId: one.conversationId, initialMessages: one.messages, onChange, presence: new PellionPresenceStore() }),
  );
  const brain = sessions.brainFor("s")!;
  await new Promise((resolve) => setTimeout(resolve, 0));
  return { storage, key, brain };
}

function session(id: string, fields: Partial<ChatSession> = {}): ChatSession {
  return { id, conversationId: `c-${id}`, title: `Session ${id}`, createdAt: 1000, updatedAt: 1000, pinnedAt: null, messages: [], ...fields };
}

function storeOf(sessions: ChatSession[], activeSessionId = sessions[0].id): PellionChatStore {
  return { version: 1, activeSessionId, sessions };
}

describe("Pellion chat store", () => {
  it("loads what is sound and drops the rest", () => {
    const raw = JSON.stringify({
      version: 1,
      activeSessionId: "gone",
      sessions: [
        {
          ...session("a"),
          title: "  Launch \n  plan  ",
          pinnedAt: "yesterday",
          messages: [
            { id: "u1", role: "user", text: "Hello", createdAt: 5 },
            { id: "x", role: "system", text: "dropped" },
            { role: "user", text: "no id" },
            { id: "a1", role: "assistant", text: "", createdAt: 6, pending: true },
          ],
        },
        { ...session("b"), title: "   " },
        { ...session("c"), createdAt: "1000" },
        { id: 7, conversationId: "c", title: "t", createdAt: 1, updatedAt: 1, messages: [] },
        { ...session("d"), messages: "none" },
      ],
    });
    const store = parseChatStore(raw, 9000);
    expect(store.sessions.map((s) => s.id)).toEqual(["a", "b"]);
    expect(store.activeSessionId).toBe("a");
    const [a, b] = store.sessions;
    expect(a.title).toBe("Launch plan");
    expect(a.pinnedAt).toBeNull();
    expect(shape(a.messages)).toEqual([
      { role: "user", text: "Hello", pending: false },
      { role: "assistant", text: interruptedText, pending: false },
    ]);
    expect(b.title).toBe("New plan");
    expect(parseChatStore(JSON.stringify(storeOf([session("a"), session("b")], "b")), 1).activeSessionId).toBe("b");
    // A reply that had text when the page closed keeps it.
    const partial = storeOf([session("p", { messages: [{ id: "r", role: "assistant", text: "Half an answer", createdAt: 1, pending: true }] })]);
    expect(parseChatStore(JSON.stringify(partial), 1).sessions[0].messages[0]).toMatchObject({ text: "Half an answer", pending: false });
  });

  it("starts afresh from anything unreadable", () => {
    for (const raw of [null, "", "{not json", JSON.stringify({ ...storeOf([session("a")]), version: 2 }), JSON.stringify({ version: 1, activeSessionId: "x", sessions: [{ id: "bad" }] }), "[]"]) {
      const store = parseChatStore(raw, 4242);
      expect(store.sessions, String(raw)).toHaveLength(1);
      expect(store.sessions[0]).toMatchObject({ title: "New plan", createdAt: 4242, updatedAt: 4242, pinnedAt: null, messages: [] });
      expect(store.activeSessionId).toBe(store.sessions[0].id);
      expect(store.sessions[0].conversationId).not.toBe(store.sessions[0].id);
    }
    expect(chatStorageKey("  account.12 ")).toBe("orvel.pellion.chat.v1:account.12");
    expect(chatStorageKey(null)).toBe("orvel.pellion.chat.v1:local");
  });

  it("keeps two old pins and the eight most recent others in the top ten", () => {
    const sessions = Array.from({ length: 12 }, (_, index) => session(`s${index}`, { updatedAt: 10_000 + index * 100 }));
    sessions[0].pinnedAt = 50;
    sessions[1].pinnedAt = 60;
    const top = topTen(sessions);
    expect(top.map((s) => s.id)).toEqual(["s11", "s10", "s9", "s8", "s7", "s6", "s5", "s4", "s1", "s0"]);
    // Same update time: the newer creation comes first.
    expect(topTen([session("old", { createdAt: 1 }), session("new", { createdAt: 2 })]).map((s) => s.id)).toEqual(["new", "old"]);
  });

  it("refuses an eleventh pin until one is removed", () => {
    const pinned = Array.from({ length: 10 }, (_, index) => session(`p${index}`, { pinnedAt: 100 + index }));
    let store = storeOf([...pinned, session("extra")]);
    const refused = togglePin(store, "extra", 5000);
    expect(refused.status).toBe("The deliberate shortlist already has 10 pins.");
    expect(refused.store).toBe(store);
    const unpinned = togglePin(store, "p3", 5000);
    expect(unpinned.status).toBe("Deliberate pin removed.");
    store = unpinned.store;
    const accepted = togglePin(store, "extra", 6000);
    expect(accepted.status).toBe("Pinned in the top-ten shortlist.");
    expect(accepted.store.sessions.find((s) => s.id === "extra")?.pinnedAt).toBe(6000);
    expect(topTen(accepted.store.sessions).map((s) => s.id)).toContain("extra");
  });

  it("normalises a stored title to 72 characters, not 72 UTF-16 units", () => {
    const cases: [string, string][] = [
      ["  Sync   rollout  ", "Sync rollout"],
      ["x".repeat(80), "x".repeat(72)],
      ["🧭".repeat(80), "🧭".repeat(72)],
      [`${"a".repeat(71)}🧭🧭`, `${"a".repeat(71)}🧭`],
      ["   ", "New plan"],
    ];
    for (const [text, title] of cases) expect(normaliseTitle(text), text).toBe(title);
  });

  it("titles a session from its first message", () => {
    const sixty = "Plan the migration of the billing service to the new cluster";
    expect(sixty).toHaveLength(60);
    const cases: [string, string][] = [
      [sixty, `${sixty.slice(0, 51)}…`],
      ["a".repeat(52), "a".repeat(52)],
      ["  Compare   two\n approaches ", "Compare two approaches"],
      ["   ", "New plan"],
    ];
    for (const [text, title] of cases) expect(titleFromFirstMessage(text), text).toBe(title);

    const base = storeOf([session("a", { title: "New plan" })]);
    const messages: ChatMessage[] = [
      { id: "u", role: "user", text: sixty, createdAt: 1, pending: false },
      { id: "r", role: "assistant", text: "", createdAt: 1, pending: true },
    ];
    const titled = withMessages(base, "a", messages, 7000);
    expect(titled.sessions[0]).toMatchObject({ title: `${sixty.slice(0, 51)}…`, updatedAt: 7000 });
    // The same messages again change nothing; a chosen title is kept.
    expect(withMessages(titled, "a", messages.map((m) => ({ ...m })), 8000)).toBe(titled);
    const renamed = renameSession(titled, "a", "  My   own name ", 9000);
    expect(renamed.sessions[0]).toMatchObject({ title: "My own name", updatedAt: 9000 });
    expect(renameSession(renamed, "a", "   ", 9500)).toBe(renamed);
    const later = withMessages(renamed, "a", [...messages.slice(0, 1), { ...messages[1], text: "Done", pending: false }], 10_000);
    expect(later.sessions[0]).toMatchObject({ title: "My own name", updatedAt: 10_000 });
  });

  it("moves to the most recent session when the active one is deleted", () => {
    const store = storeOf([session("a", { updatedAt: 1 }), session("b", { updatedAt: 3 }), session("c", { updatedAt: 2 })], "a");
    expect(removeSession(store, "a", 5).activeSessionId).toBe("b");
    expect(removeSession(store, "c", 5).activeSessionId).toBe("a");
    const last = removeSession(storeOf([session("only")]), "only", 77);
    expect(last.sessions).toHaveLength(1);
    expect(last.sessions[0]).toMatchObject({ title: "New plan", createdAt: 77 });
    expect(last.sessions[0].id).not.toBe("only");
  });

  it("describes a row by age and last words", () => {
    const minute = 60_000;
    const ages: [number, string][] = [[59_999, "now"], [minute, "1m"], [59 * minute + 59_999, "59m"], [60 * minute, "1h"], [24 * 60 * minute - 1, "23h"], [24 * 60 * minute, "1d"], [9 * 24 * 60 * minute, "9d"]];
    for (const [elapsed, text] of ages) expect(ageText(1_000_000_000 - elapsed, 1_000_000_000), String(elapsed)).toBe(text);
    const message = (text: string): ChatMessage => ({ id: text, role: "assistant", text, createdAt: 1, pending: false });
    expect(sessionPreview([])).toBe("Ready for a new plan");
    expect(sessionPreview([message("first"), message("  second \n\n  line  "), message("   ")])).toBe("second line");
    expect(sessionPreview([message("x".repeat(100))])).toHaveLength(84);
  });
});

describe("one session as two tabs changed it", () => {
  // Each copy's own fields over the same session; the merge must give the same in either tab.
  const cases: { name: string; ours: Partial<ChatSession>; theirs: Partial<ChatSession>; title: string; pinnedAt: number | null }[] = [
    { name: "a pin here while the other tab streams", ours: { pinnedAt: 5000, pinChangedAt: 5000, updatedAt: 4000 }, theirs: { updatedAt: 9000 }, title: "Session s", pinnedAt: 5000 },
    { name: "a rename here while the other tab streams", ours: { title: "Office move", titleChangedAt: 5000, updatedAt: 5000 }, theirs: { updatedAt: 9000 }, title: "Office move", pinnedAt: null },
    { name: "a pin removed there after it was pinned here", ours: { pinnedAt: 5000, pinChangedAt: 5000 }, theirs: { pinnedAt: null, pinChangedAt: 7000 }, title: "Session s", pinnedAt: null },
    { name: "renamed in both, the later one stands", ours: { title: "Early name", titleChangedAt: 5000, updatedAt: 9000 }, theirs: { title: "Late name", titleChangedAt: 6000, updatedAt: 6000 }, title: "Late name", pinnedAt: null },
    { name: "a rename here, a pin there", ours: { title: "Office move", titleChangedAt: 5000, updatedAt: 5000 }, theirs: { pinnedAt: 6000, pinChangedAt: 6000, updatedAt: 8000 }, title: "Office move", pinnedAt: 6000 },
    { name: "old copies without stamps: the later copy", ours: { title: "Older", updatedAt: 2000 }, theirs: { title: "Newer", pinnedAt: 1500, updatedAt: 3000 }, title: "Newer", pinnedAt: 1500 },
  ];
  it("takes each field from the copy that changed it last", () => {
    for (const testCase of cases) {
      const ours = storeOf([session("s", testCase.ours)]);
      const theirs = storeOf([session("s", testCase.theirs)]);
      for (const [here, there] of [
        [ours, theirs],
        [theirs, ours],
      ]) {
        const merged = mergeChatStores(here, there, { sessions: [], messages: [] }).store.sessions[0];
        expect({ title: merged.title, pinnedAt: merged.pinnedAt }, testCase.name).toEqual({ title: testCase.title, pinnedAt: testCase.pinnedAt });
        expect(merged.updatedAt, testCase.name).toBe(Math.max(here.sessions[0].updatedAt, there.sessions[0].updatedAt));
      }
      // The stamps are stored and read back with the session.
      const stored = parseChatStore(serialiseChatStore(ours), 1).sessions[0];
      expect(stored, testCase.name).toEqual(ours.sessions[0]);
    }
  });

  it("stamps the field a rename, a pin and a first message change", () => {
    const store = storeOf([session("s", { title: newSessionTitle })]);
    const titled = withMessages(store, "s", [{ id: "u", role: "user", text: "Plan the move", createdAt: 1, pending: false }], 2000).sessions[0];
    expect(titled).toMatchObject({ title: "Plan the move", titleChangedAt: 2000, updatedAt: 2000 });
    expect(renameSession(store, "s", "Office", 3000).sessions[0]).toMatchObject({ title: "Office", titleChangedAt: 3000 });
    const pinned = togglePin(store, "s", 4000).store;
    expect(pinned.sessions[0]).toMatchObject({ pinnedAt: 4000, pinChangedAt: 4000, updatedAt: 1000 });
    expect(togglePin(pinned, "s", 5000).store.sessions[0]).toMatchObject({ pinnedAt: null, pinChangedAt: 5000 });
  });
});

describe("one reply as two tabs hold it", () => {
  const whole = "The newest instruction wins.";
  const reply = (fields: Partial<ChatMessage>): ChatMessage => ({ id: "r", role: "assistant", text: whole, createdAt: 2, pending: false, turnId: "turn-1", ...fields });
  const withReply = (message: ChatMessage, updatedAt: number) =>
    storeOf([session("s", { updatedAt, messages: [{ id: "u", role: "user", text: "Which wins?", createdAt: 1, pending: false }, message] })]);
  // `asked`: the turn was asked in the tab whose copy is `ours`, and still streams there.
  const cases: { name: string; ours: Partial<ChatMessage>; theirs: Partial<ChatMessage>; asked?: boolean; kept: Partial<ChatMessage> }[] = [
    { name: "whole there, its part marked cut off here", ours: { text: "The newest", cutOff: true }, theirs: {}, kept: { text: whole, cutOff: undefined } },
    { name: "whole there, nothing of it had here", ours: { text: interruptedText, lost: true }, theirs: {}, kept: { text: whole, lost: undefined } },
    { name: "whole there, still streaming in the tab that asked", ours: { text: "The newest", pending: true }, theirs: {}, asked: true, kept: { text: whole, pending: false } },
    { name: "cut off there, still streaming in the tab that asked", ours: { text: "The newest", pending: true }, theirs: { text: "The", cutOff: true }, asked: true, kept: { text: "The newest", pending: true } },
    { name: "two parts cut off: the longer", ours: { text: "The", cutOff: true }, theirs: { text: "The newest instr", cutOff: true }, kept: { text: "The newest instr", cutOff: true } },
    { name: "a part cut off there, the note that nothing came here", ours: { text: evictedText, lost: true }, theirs: { text: "Step one: back up the", cutOff: true }, kept: { text: "Step one: back up the", cutOff: true, lost: undefined } },
    { name: "a part still streaming there, the note that nothing came here", ours: { text: evictedText, lost: true }, theirs: { text: "Step one: back up the", pending: true }, kept: { text: "Step one: back up the", cutOff: true, lost: undefined } },
  ];
  it("keeps the whole answer over any part of it or mark of cut off, whichever was written last", () => {
    for (const testCase of cases) {
      for (const [oursAt, theirsAt] of [
        [5000, 9000],
        [9000, 5000],
      ]) {
        const ours = withReply(reply(testCase.ours), oursAt);
        const theirs = withReply(reply(testCase.theirs), theirsAt);
        const askedHere = new Set(testCase.asked ? ["turn-1"] : []);
        const merged = mergeChatStores(ours, theirs, { sessions: [], messages: [] }, askedHere).store.sessions[0].messages.at(-1)!;
        expect({ text: merged.text, pending: merged.pending, cutOff: merged.cutOff, lost: merged.lost }, `${testCase.name}, ours written at ${oursAt}`).toMatchObject({ pending: false, ...testCase.kept });
        // And the other tab, merging the other way, ends with the same.
        if (!testCase.asked) {
          const back = mergeChatStores(theirs, ours, { sessions: [], messages: [] }).store.sessions[0].messages.at(-1)!;
          expect(back.text, `${testCase.name}, the other way`).toBe(merged.text);
        }
      }
    }
  });
});

describe("a turn whose events do not reach the page", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it("asks the core for a turn its call answered when no event of it came, and ends it whole", async () => {
    const core = fakeCore(
      async () => null,
      async () => ({ status: "finished", text: "All of it.", whole: true, seq: 3 }),
    );
    const { brain, presence } = brainWith(core);
    await brain.send("Plan it");
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(core.collected.map((args) => args.turnId)).toEqual([core.turns[0].turnId]);
    expect(brain.snapshot().at(-1)).toMatchObject({ text: "All of it.", pending: false });
    expect(brain.isAnswering()).toBe(false);
    expect(presence.current().phase).toBe("ready");
  });

  it("ends at once a reply the core does not hold once its call was answered, and asks no more", async () => {
    vi.useFakeTimers();
    const cases: { name: string; shown: string; kept: KeptTurnAnswer; reply: Partial<ChatMessage> }[] = [
      { name: "part of it came", shown: "Step one: back up the", kept: { status: "unknown" }, reply: { text: "Step one: back up the", cutOff: true } },
      { name: "nothing of it came", shown: "", kept: { status: "unknown" }, reply: { text: interruptedText, lost: true } },
    ];
    for (const testCase of cases) {
      const core: ReturnType<typeof fakeCore> = fakeCore(
        async (args) => {
          if (testCase.shown) core.emit({ conversationId: "conv-1", type: "delta", delta: testCase.shown, turnId: args.turnId as string, seq: 1 });
          return null;
        },
        async () => testCase.kept,
      );
      const { brain, presence } = brainWith(core);
      await brain.send("Plan it");
      await vi.advanceTimersByTimeAsync(0);
      expect(brain.snapshot().at(-1), testCase.name).toMatchObject({ pending: false, ...testCase.reply });
      expect(brain.isAnswering(), testCase.name).toBe(false);
      expect(presence.current().phase, testCase.name).toBe("ready");
      await vi.advanceTimersByTimeAsync(60_000);
      expect(core.collected.length, testCase.name).toBe(1);
    }
  });

  it("asks a refusing core a few times, then says it did not say what became of the reply", async () => {
    vi.useFakeTimers();
    const core = fakeCore(
      () => new Promise(() => undefined),
      async () => {
        throw "memory authorization denied: no active authenticated Vaskerune account";
      },
    );
    const storage = new MemoryStorage();
    const key = chatStorageKey("account.3");
    storage.setItem(
      key,
      JSON.stringify(
        storeOf([
          session("s", {
            messages: [
              { id: "u", role: "user", text: "Which instruction wins?", createdAt: 1, pending: false },
              { id: "r", role: "assistant", text: "", createdAt: 2, pending: true, turnId: "turn-1" },
            ],
          }),
        ]),
      ),
    );
    const sessions = new PlanningSessions(key, storage as unknown as Storage, (one, onChange) =>
      new PellionConversationBrain(core.invoke, core.listen, { conversationId: one.conversationId, initialMessages: one.messages, onChange, presence: new PellionPresenceStore() }),
    );
    const brain = sessions.brainFor("s")!;
    await vi.advanceTimersByTimeAsync(0);
    expect(brain.snapshot().at(-1)).toMatchObject({ pending: true });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(brain.snapshot().at(-1)).toMatchObject({ text: unansweredText, pending: false, lost: true });
    const asked = core.collected.length;
    expect(asked).toBeLessThan(5);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(core.collected.length).toBe(asked);
  });

  it("asks the core how a turn stands while its call is out and nothing of it is heard", async () => {
    vi.useFakeTimers();
    let answered = false;
    const core = fakeCore(
      () => new Promise(() => undefined),
      async () => (answered ? { status: "finished", text: "Done at last.", whole: true, seq: 4 } : { status: "running", text: "Done", whole: true, seq: 2 }),
    );
    const { brain } = brainWith(core);
    void brain.send("Plan it");
    await vi.advanceTimersByTimeAsync(100);
    // Events come: nothing is asked.
    const turnId = core.turns[0].turnId as string;
    core.emit({ conversationId: "conv-1", type: "started", turnId, seq: 1 });
    await vi.advanceTimersByTimeAsync(3000);
    expect(core.collected).toEqual([]);
    // Then the stream goes quiet, as one that ended unnoticed.
    await vi.advanceTimersByTimeAsync(6000);
    expect(core.collected.length).toBeGreaterThan(0);
    expect(brain.snapshot().at(-1)).toMatchObject({ text: "Done", pending: true });
    answered = true;
    await vi.advanceTimersByTimeAsync(5000);
    expect(brain.snapshot().at(-1)).toMatchObject({ text: "Done at last.", pending: false });
    const asked = core.collected.length;
    await vi.advanceTimersByTimeAsync(20_000);
    expect(core.collected.length).toBe(asked);
  });

  it("says what became of an answer the core no longer has, and offers no plan of it", async () => {
    const cases: { name: string; kept: KeptTurnAnswer; text: string }[] = [
      { name: "its time after the end ran out", kept: { status: "expired" }, text: expiredText },
      { name: "newer answers took its room", kept: { status: "evicted" }, text: evictedText },
      { name: "the core started since", kept: { status: "unknown" }, text: interruptedText },
    ];
    for (const testCase of cases) {
      const { storage, key, brain } = await reopenedWithPendingReply("", testCase.kept);
      expect(brain.snapshot().at(-1), testCase.name).toMatchObject({ text: testCase.text, pending: false, lost: true });
      const html = renderToStaticMarkup(createElement(MessageStream, { messages: brain.snapshot(), saveAsPlan: { enabled: true, onSave: () => undefined } }));
      expect(html, testCase.name).toContain(testCase.text);
      expect(html, testCase.name).not.toContain("Save as plan");
      if (testCase.text !== interruptedText) expect(html, testCase.name).not.toContain(interruptedText);
      expect(readChatStore(storage as unknown as Storage, key, 1).sessions[0].messages.at(-1), testCase.name).toMatchObject({ text: testCase.text, lost: true, pending: false });
    }
  });
});

describe("a reply whose rest the core no longer has", () => {
  it("keeps the part that came and says why the rest is gone", async () => {
    const cases: { kept: KeptTurnAnswer; line: string }[] = [
      { kept: { status: "expired" }, line: cutOffExpiredText },
      { kept: { status: "evicted" }, line: cutOffEvictedText },
    ];
    for (const testCase of cases) {
      const { storage, key, brain } = await reopenedWithPendingReply("Step one: back up the", testCase.kept);
      const name = testCase.kept.status;
      expect(brain.snapshot().at(-1), name).toMatchObject({ text: "Step one: back up the", pending: false, cutOff: true, cutOffWhy: name });
      const html = renderToStaticMarkup(createElement(MessageStream, { messages: brain.snapshot(), saveAsPlan: { enabled: true, onSave: () => undefined } }));
      expect(html, name).toContain(testCase.line);
      expect(readChatStore(storage as unknown as Storage, key, 1).sessions[0].messages.at(-1), name).toMatchObject({ cutOff: true, cutOffWhy: name });
    }
  });
});

describe("a reply cut off by a reload", () => {
  // The session as a reload left it: the reply pending with what had been shown.
  const shownBefore = "The newest instruc";
  const leftByReload = () =>
    storeOf([
      session("s", {
        messages: [
          { id: "u", role: "user", text: "Which instruction wins?", createdAt: 1, pending: false },
          { id: "r", role: "assistant", text: shownBefore, createdAt: 2, pending: true, turnId: "turn-1" },
        ],
      }),
    ]);
  function reopened(kept: KeptTurnAnswer) {
    const storage = new MemoryStorage();
    const key = chatStorageKey("account.3");
    storage.setItem(key, JSON.stringify(leftByReload()));
    const core = fakeCore(async () => null, async () => kept);
    const sessions = new PlanningSessions(key, storage as unknown as Storage, (one, onChange) =>
      new PellionConversationBrain(core.invoke, core.listen, { conversationId: one.conversationId, initialMessages: one.messages, onChange, presence: new PellionPresenceStore() }),
    );
    return { core, sessions, storage, key, brain: sessions.brainFor("s")! };
  }
  const settleAll = () => new Promise((resolve) => setTimeout(resolve, 0));

  it("gets the rest of an answer the core finished, or of one it still streams", async () => {
    const finished = reopened({ status: "finished", text: `${shownBefore}tion wins.`, whole: true, seq: 5 });
    await settleAll();
    expect(finished.core.collected).toEqual([{ conversationId: "c-s", turnId: "turn-1" }]);
    expect(finished.brain.snapshot().at(-1)).toMatchObject({ text: "The newest instruction wins.", pending: false });
    expect(finished.brain.snapshot().at(-1)?.cutOff).toBeUndefined();
    expect(readChatStore(finished.storage as unknown as Storage, finished.key, 1).sessions[0].messages.at(-1)).toMatchObject({ text: "The newest instruction wins.", pending: false });

    const running = reopened({ status: "running", text: `${shownBefore}t`, whole: true, seq: 4 });
    await settleAll();
    expect(running.brain.snapshot().at(-1)).toMatchObject({ text: "The newest instruct", pending: true });
    // Events the kept text holds already are not added again.
    for (const [seq, delta] of [[4, "t"], [5, "ion"], [6, " wins."]] as const) running.core.emit({ conversationId: "c-s", type: "delta", delta, turnId: "turn-1", seq });
    running.core.emit({ conversationId: "c-s", type: "finished", turnId: "turn-1", seq: 7 });
    expect(running.brain.snapshot().at(-1)).toMatchObject({ text: "The newest instruction wins.", pending: false });
  });

  it("says it was cut off where the rest cannot be had, offers no plan of it, and sends it marked in later history", async () => {
    const cut = reopened({ status: "unknown" });
    await settleAll();
    const reply = cut.brain.snapshot().at(-1)!;
    expect(reply).toMatchObject({ text: shownBefore, pending: false, cutOff: true });
    const html = renderToStaticMarkup(createElement(MessageStream, { messages: cut.brain.snapshot(), saveAsPlan: { enabled: true, onSave: () => undefined } }));
    expect(html).toContain(cutOffText);
    expect(html).not.toContain("Save as plan");
    expect(html).not.toContain(interruptedText);
    // Read back, it stays marked.
    expect(readChatStore(cut.storage as unknown as Storage, cut.key, 1).sessions[0].messages.at(-1)).toMatchObject({ text: shownBefore, cutOff: true, pending: false });
    await cut.brain.send("Go on");
    expect(cut.core.turns[0].messages).toEqual([
      { role: "user", content: "Which instruction wins?" },
      { role: "assistant", content: `${shownBefore}\n\n${cutOffHistoryNote}` },
      { role: "user", content: "Go on" },
    ]);
  });

  it("ends a reply the core ended short of its end as cut off, with why, offers no plan of it and sends it marked", async () => {
    // The core's own ending events, heard as they come.
    const cases: { name: string; events: PellionConversationEvent[]; line: string }[] = [
      { name: "the length limit", events: [{ type: "delta", delta: "Step one, step" }, { type: "cut_off", message: cutOffLengthText }], line: cutOffLengthText },
      { name: "the user's stop", events: [{ type: "delta", delta: "Step one, step" }, { type: "cut_off", message: stoppedText }], line: stoppedText },
      { name: "a stream the provider never ended", events: [{ type: "delta", delta: "Step one, step" }, { type: "cut_off" }], line: cutOffText },
    ];
    for (const testCase of cases) {
      const core: ReturnType<typeof fakeCore> = fakeCore(async (args) => {
        testCase.events.forEach((event, index) => core.emit({ conversationId: "conv-1", turnId: args.turnId as string, seq: index + 1, ...event }));
        return null;
      });
      const { brain } = brainWith(core);
      await brain.send("Plan it");
      expect(brain.snapshot().at(-1), testCase.name).toMatchObject({ text: "Step one, step", pending: false, cutOff: true });
      const html = renderToStaticMarkup(createElement(MessageStream, { messages: brain.snapshot(), saveAsPlan: { enabled: true, onSave: () => undefined } }));
      expect(html.replaceAll("&#x27;", "'"), testCase.name).toContain(testCase.line);
      expect(html, testCase.name).not.toContain("Save as plan");
      await brain.send("Go on");
      expect(core.turns[1].messages, testCase.name).toEqual([
        { role: "user", content: "Plan it" },
        { role: "assistant", content: `Step one, step\n\n${cutOffHistoryNote}` },
        { role: "user", content: "Go on" },
      ]);
    }
  });

  it("takes a second asking's different answer in place of what was shown", async () => {
    const core: ReturnType<typeof fakeCore> = fakeCore(async (args) => {
      const turnId = args.turnId as string;
      core.emit({ conversationId: "conv-1", turnId, seq: 1, type: "delta", delta: "A long first try that broke" });
      core.emit({ conversationId: "conv-1", turnId, seq: 2, type: "replaced", delta: "Short" });
      core.emit({ conversationId: "conv-1", turnId, seq: 3, type: "finished" });
      return null;
    });
    const { brain } = brainWith(core);
    await brain.send("Plan it");
    expect(brain.snapshot().at(-1)).toMatchObject({ text: "Short", pending: false });
    expect(brain.snapshot().at(-1)!.cutOff).toBeUndefined();
    const html = renderToStaticMarkup(createElement(MessageStream, { messages: brain.snapshot(), saveAsPlan: { enabled: true, onSave: () => undefined } }));
    expect(html).toContain("Save as plan");
    expect(html).not.toContain("first try");
  });

  it("offers no plan of a refusal or an error, and says truly why the explainer saves none", () => {
    const messages: ChatMessage[] = [
      { id: "a", role: "assistant", text: providerNeededText, createdAt: 1, pending: false },
      { id: "b", role: "assistant", text: "Pellion could not reach the configured AI provider. Check Settings and try again.", createdAt: 2, pending: false, refused: true },
    ];
    const html = renderToStaticMarkup(createElement(MessageStream, { messages, saveAsPlan: { enabled: true, onSave: () => undefined } }));
    expect(html).not.toContain("Save as plan");
    const core = fakeCore();
    const brain = new PellionConversationBrain(core.invoke, core.listen, { initialMessages: [{ id: "c", role: "assistant", text: "A plan", createdAt: 3, pending: false }] });
    const embedded = renderToStaticMarkup(createElement(EmbeddedPellionConversation, { brain }));
    expect(embedded).toContain("Save as plan");
    expect(embedded).not.toContain("Plans require the ORVEL OS desktop app");
  });

  it("asks the core to stop a streaming reply, and shows Stop while it streams", async () => {
    const stops: Record<string, unknown>[] = [];
    const core = fakeCore(() => new Promise(() => undefined));
    const invoke = (async (command: string, args?: Record<string, unknown>) => {
      if (command !== "pellion_native_turn_stop") return core.invoke(command, args);
      stops.push(args ?? {});
      return null;
    }) as typeof core.invoke;
    const brain = new PellionConversationBrain(invoke, core.listen, { conversationId: "conv-1", presence: new PellionPresenceStore() });
    void brain.send("Plan it");
    await new Promise((resolve) => setTimeout(resolve, 0));
    const turnId = brain.snapshot().at(-1)!.turnId;
    expect(renderToStaticMarkup(createElement(EmbeddedPellionConversation, { brain }))).toContain("Stop reply");
    await brain.stop();
    expect(stops).toEqual([{ conversationId: "conv-1", turnId }]);
    core.emit({ conversationId: "conv-1", turnId, seq: 1, type: "cut_off", message: stoppedText });
    expect(brain.snapshot().at(-1)).toMatchObject({ text: stoppedText, pending: false, lost: true });
    brain.dispose();
  });

  it("sends the model no note of the page's as Pellion's words: a reply of which nothing came goes as cut off", async () => {
    for (const note of [interruptedText, expiredText, evictedText, unansweredText]) {
      const core = fakeCore();
      const { brain } = brainWith(core, undefined, [
        { id: "u", role: "user", text: "Which instruction wins?", createdAt: 1, pending: false },
        { id: "r", role: "assistant", text: note, createdAt: 2, pending: false, turnId: "turn-1", lost: true },
      ]);
      await brain.send("Go on");
      expect(core.turns[0].messages, note).toEqual([
        { role: "user", content: "Which instruction wins?" },
        { role: "assistant", content: cutOffHistoryNote },
        { role: "user", content: "Go on" },
      ]);
    }
  });
});

describe("the stored planning history", () => {
  const key = chatStorageKey("account.12");
  const long = (id: string, updatedAt: number, text: string): ChatSession =>
    session(id, { updatedAt, messages: [{ id: `${id}-u`, role: "user", text: "Plan it", createdAt: 1, pending: false }, { id: `${id}-r`, role: "assistant", text, createdAt: 2, pending: false }] });

  it("reads a history stored by the old code and writes back the same text", () => {
    const history = storeOf([long("a", 10, "First answer"), long("b", 20, "Second \"quoted\" answer\n\n- step"), session("c", { pinnedAt: 5, title: "Pinned" })], "b");
    const old = JSON.stringify(history);
    const storage = new MemoryStorage();
    storage.setItem(key, old);
    const sessions = new PlanningSessions(key, storage as unknown as Storage, () => ({}) as PellionConversationBrain);
    expect(sessions.state()).toEqual(parseChatStore(old, 1));
    expect(storage.getItem(key)).toBe(JSON.stringify(sessions.state()));
    // Put together from each session's own text, after a change too.
    const changed = withMessages(sessions.state(), "a", [{ id: "a-u", role: "user", text: "Plan it again", createdAt: 3, pending: false }], 30);
    expect(serialiseChatStore(changed)).toBe(JSON.stringify(changed));
    sessions.createSession();
    expect(storage.getItem(key)).toBe(JSON.stringify(sessions.state()));
  });

  it("opens a stored history without writing it again, and writes what opening made up", () => {
    const interrupted = session("i", { updatedAt: 30, messages: [{ id: "i-u", role: "user", text: "Plan it", createdAt: 1, pending: false }, { id: "i-r", role: "assistant", text: "", createdAt: 2, pending: true }] });
    const stored = JSON.stringify(storeOf([long("a", 10, "First answer"), interrupted], "i"));
    const storage = new MemoryStorage();
    storage.setItem(key, stored);
    let writes = 0;
    const setItem = storage.setItem.bind(storage);
    storage.setItem = (name: string, value: string) => {
      writes += 1;
      setItem(name, value);
    };
    const opened = new PlanningSessions(key, storage as unknown as Storage, () => ({}) as PellionConversationBrain);
    expect(writes).toBe(0);
    expect(storage.getItem(key)).toBe(stored);
    // A reply the page closed on reads as interrupted each time it is opened, until the next change writes it so.
    for (const read of [opened.state(), new PlanningSessions(key, storage as unknown as Storage, () => ({}) as PellionConversationBrain).state()])
      expect(read.sessions.find((one) => one.id === "i")!.messages.at(-1)).toMatchObject({ text: interruptedText, pending: false });
    opened.createSession();
    expect(JSON.parse(storage.getItem(key)!)).toEqual(opened.state());

    // With nothing stored, the fresh session is written, so the next opening finds that same one.
    const empty = new MemoryStorage();
    const first = new PlanningSessions(key, empty as unknown as Storage, () => ({}) as PellionConversationBrain).state();
    expect(new PlanningSessions(key, empty as unknown as Storage, () => ({}) as PellionConversationBrain).state()).toEqual(first);
  });

  it("takes in the sessions changed since the store was written whole, unless the store has a newer one", () => {
    const storage = new MemoryStorage();
    storage.setItem(key, JSON.stringify(storeOf([long("a", 10, "Old"), long("b", 50, "Written later by a page that knows only the store"), long("c", 10, "Kept")], "a")));
    storage.setItem(
      recentChangesKey(key),
      JSON.stringify({ version: 1, sessions: [long("a", 40, "Streamed before the page closed"), long("b", 40, "Older"), long("gone", 60, "Deleted meanwhile"), { id: "bad" }] }),
    );
    const sessions = new PlanningSessions(key, storage as unknown as Storage, () => ({}) as PellionConversationBrain);
    expect(sessions.state().sessions.map((stored) => [stored.id, stored.messages.at(-1)!.text])).toEqual([
      ["a", "Streamed before the page closed"],
      ["b", "Written later by a page that knows only the store"],
      ["c", "Kept"],
    ]);
    // Written whole once read, so the store alone holds them.
    expect(JSON.parse(storage.getItem(key)!)).toEqual(sessions.state());
    expect(storage.getItem(recentChangesKey(key))).toBeNull();
    // An unreadable record of recent changes is passed over.
    storage.setItem(recentChangesKey(key), "{cut off");
    expect(readChatStore(storage as unknown as Storage, key, 1)).toEqual(sessions.state());
  });
});

describe("planning sessions of one account", () => {
  it("persists streamed messages, keeps brains per session and drops a deleted session's brain", async () => {
    const storage = new MemoryStorage();
    const core = fakeCore();
    const made: string[] = [];
    let clock = 1000;
    const key = chatStorageKey("account.12");
    const sessions = new PlanningSessions(
      key,
      storage as unknown as Storage,
      (stored, onChange) => {
        made.push(stored.id);
        return new PellionConversationBrain(core.invoke, core.listen, { conversationId: stored.conversationId, initialMessages: stored.messages, onChange, presence: new PellionPresenceStore() });
      },
      () => clock,
    );
    const first = sessions.state().activeSessionId;
    const brain = sessions.brainFor(first)!;
    expect(sessions.brainFor(first)).toBe(brain);
    clock = 2000;
    await brain.send("Draft the quarterly plan");
    sessions.createSession();
    const second = sessions.state().activeSessionId;
    expect(second).not.toBe(first);
    // The first session's stream keeps filling it while another is open.
    core.emit({ conversationId: brain.conversationId, type: "delta", delta: "Here it is." });
    core.emit({ conversationId: brain.conversationId, type: "finished" });
    const saved = storedNow(storage, key);
    const firstSaved = saved.sessions.find((s) => s.id === first)!;
    expect(firstSaved.title).toBe("Draft the quarterly plan");
    expect(shape(firstSaved.messages)).toEqual([
      { role: "user", text: "Draft the quarterly plan", pending: false },
      { role: "assistant", text: "Here it is.", pending: false },
    ]);
    expect(saved.sessions[0].id).toBe(second);

    // Reopening the account reads the same sessions back.
    expect(new PlanningSessions(key, storage as unknown as Storage, () => brain).state().sessions.map((s) => s.id)).toEqual(saved.sessions.map((s) => s.id));

    sessions.remove(first);
    expect(core.listeners()).toBe(0);
    expect(sessions.state().sessions.map((s) => s.id)).toEqual([second]);
    expect(sessions.brainFor(first)).toBeNull();
  });

  describe("while a reply streams", () => {
    afterEach(() => {
      vi.useRealTimers();
    });

    // Two sessions, the first streaming in the background; the storage counts its writes and
    // the page's hidden hook is kept for the test to call.
    async function streaming() {
      vi.useFakeTimers();
      const storage = new MemoryStorage();
      let writes = 0;
      const setItem = storage.setItem.bind(storage);
      storage.setItem = (key: string, value: string) => {
        writes += 1;
        setItem(key, value);
      };
      const core = fakeCore();
      let hidden = () => undefined as void;
      const key = chatStorageKey("account.12");
      const sessions = new PlanningSessions(
        key,
        storage as unknown as Storage,
        (stored, onChange) => new PellionConversationBrain(core.invoke, core.listen, { conversationId: stored.conversationId, initialMessages: stored.messages, onChange, presence: new PellionPresenceStore() }),
        () => Date.now(),
        (flush) => (hidden = flush),
      );
      let told = 0;
      sessions.subscribe(() => (told += 1));
      const first = sessions.state().activeSessionId;
      const brain = sessions.brainFor(first)!;
      await brain.send("Draft the quarterly plan");
      sessions.createSession();
      const stored = () => storedNow(storage, key);
      return { sessions, core, brain, first, key, storage, stored, writes: () => writes, told: () => told, hide: () => hidden() };
    }

    it("writes its pieces a few times a second, and what is stored follows the stream", async () => {
      const run = await streaming();
      const before = { writes: run.writes(), told: run.told() };
      const pieces = 600;
      for (let index = 0; index < pieces; index += 1) {
        run.core.emit({ conversationId: run.brain.conversationId, type: "delta", delta: `piece ${index}. ` });
        vi.advanceTimersByTime(10);
      }
      const most = Math.ceil((pieces * 10) / streamedWriteMs) + 1;
      expect(run.writes() - before.writes).toBeGreaterThan(1);
      expect(run.writes() - before.writes).toBeLessThanOrEqual(most);
      expect(run.told() - before.told).toBeLessThanOrEqual(most);
      // The last write holds the stream as far as it had come.
      vi.advanceTimersByTime(streamedWriteMs);
      expect(run.stored()).toEqual(run.sessions.state());
      const reply = run.stored().sessions.find((session) => session.id === run.first)!.messages.at(-1)!;
      expect(reply.pending).toBe(true);
      expect(reply.text).toBe(Array.from({ length: pieces }, (_, index) => `piece ${index}. `).join(""));
    });

    it.each([
      ["the reply finishes", (run: Awaited<ReturnType<typeof streaming>>) => run.core.emit({ conversationId: run.brain.conversationId, type: "finished" }), false, "01234"],
      ["the reply fails", (run: Awaited<ReturnType<typeof streaming>>) => run.core.emit({ conversationId: run.brain.conversationId, type: "error", message: "The model stopped." }), false, "The model stopped."],
      ["another session is chosen", (run: Awaited<ReturnType<typeof streaming>>) => run.sessions.select(run.first), true, "01234"],
      ["the page is hidden", (run: Awaited<ReturnType<typeof streaming>>) => run.hide(), true, "01234"],
    ])("writes at once when %s", async (_name, end, stillPending, text) => {
      const run = await streaming();
      for (let index = 0; index < 5; index += 1) run.core.emit({ conversationId: run.brain.conversationId, type: "delta", delta: `${index}` });
      const writes = run.writes();
      end(run);
      expect(run.writes()).toBe(writes + 1);
      expect(run.stored()).toEqual(run.sessions.state());
      const reply = run.stored().sessions.find((session) => session.id === run.first)!.messages.at(-1)!;
      expect(reply.pending).toBe(stillPending);
      expect(reply.text).toBe(text);
      // A page opened now reads the last piece.
      expect(readChatStore(run.storage as unknown as Storage, run.key, 1).sessions.find((session) => session.id === run.first)!.messages.at(-1)!.text).toBe(text);
      // Nothing is left to write later but the whole store, once no reply streams: then the store
      // alone, as pages that know only it read it, holds the end too.
      vi.advanceTimersByTime(wholeWriteMs * 2);
      expect(run.writes()).toBe(writes + (stillPending ? 1 : 2));
      const whole = JSON.parse(run.storage.getItem(run.key)!) as PellionChatStore;
      if (!stillPending) {
        expect(whole).toEqual(run.sessions.state());
        expect(run.storage.getItem(recentChangesKey(run.key))).toBeNull();
      }
      expect(whole.sessions.find((session) => session.id === run.first)!.messages.at(-1)!.text).toBe(text);
    });

    it("leaves the whole store alone while a reply streams", async () => {
      const run = await streaming();
      const whole = run.storage.getItem(run.key);
      for (let index = 0; index < 600; index += 1) {
        run.core.emit({ conversationId: run.brain.conversationId, type: "delta", delta: `${index} ` });
        vi.advanceTimersByTime(10);
      }
      vi.advanceTimersByTime(wholeWriteMs * 2);
      expect(run.storage.getItem(run.key)).toBe(whole);
      expect(run.stored()).toEqual(run.sessions.state());
    });

    it("tells a streamed piece from any other change of the messages", () => {
      const message = (id: string, text: string, pending = false, role: ChatMessage["role"] = "assistant"): ChatMessage => ({ id, role, text, createdAt: 1, pending });
      const asked = message("u", "Plan it", false, "user");
      const cases: [string, ChatMessage[], ChatMessage[], boolean][] = [
        ["a piece of the pending reply", [asked, message("r", "Step", true)], [asked, message("r", "Step one", true)], true],
        ["the reply ends", [asked, message("r", "Step one", true)], [asked, message("r", "Step one", false)], false],
        ["a turn is asked", [asked, message("r", "Done")], [asked, message("r", "Done"), message("u2", "More", false, "user"), message("r2", "", true)], false],
        ["a settled message changes", [asked, message("r", "Done"), message("r2", "", true)], [message("u", "Other", false, "user"), message("r", "Done"), message("r2", "", true)], false],
        ["a refused reply is asked again", [asked, message("r", "Refused")], [asked, message("r3", "", true)], false],
      ];
      for (const [name, before, after, piece] of cases) expect(isStreamedPiece(before, after), name).toBe(piece);
    });
  });

  describe("in two tabs of one account", () => {
    afterEach(() => {
      vi.useRealTimers();
    });

    // Two tabs over one storage. As in a browser, a write tells the other tab only, later: the
    // test delivers what is waiting, in order, so both can write before either hears.
    function twoTabs(stored?: PellionChatStore, oneCore?: ReturnType<typeof fakeCore>) {
      vi.useFakeTimers();
      const shared = new MemoryStorage();
      const key = chatStorageKey("account.12");
      if (stored) shared.setItem(key, JSON.stringify(stored));
      const waiting: { tab: number; key: string }[] = [];
      const hooks: { keys: readonly string[]; takeIn: () => void }[] = [];
      let writes = 0;
      let wholeWrites = 0;
      // One clock for both, as the tabs of one browser have.
      let clock = 1000;
      const tabs = [0, 1].map((tab) => {
        const storage = {
          getItem: (name: string) => shared.getItem(name),
          setItem(name: string, value: string) {
            writes += 1;
            if (name === key) wholeWrites += 1;
            shared.setItem(name, value);
            waiting.push({ tab: 1 - tab, key: name });
          },
          removeItem(name: string) {
            shared.removeItem(name);
            waiting.push({ tab: 1 - tab, key: name });
          },
        };
        const core = oneCore ?? fakeCore();
        const hook: StoreChangeHook = (keys, takeIn) => {
          hooks[tab] = { keys, takeIn };
        };
        const sessions = new PlanningSessions(
          key,
          storage as unknown as Storage,
          (one, onChange) => new PellionConversationBrain(core.invoke, core.listen, { conversationId: one.conversationId, initialMessages: one.messages, onChange, presence: new PellionPresenceStore(), clock: () => clock }),
          () => (clock += 10),
          () => undefined,
          (work, timeoutMs) => {
            const timer = setTimeout(() => work(null), timeoutMs);
            return () => clearTimeout(timer);
          },
          hook,
        );
        return { sessions, core, brain: (id = sessions.state().activeSessionId) => sessions.brainFor(id)! };
      });
      const deliver = () => {
        for (let rounds = 0; waiting.length > 0; rounds += 1) {
          expect(rounds, "the tabs keep writing to each other").toBeLessThan(100);
          const { tab, key: name } = waiting.shift()!;
          if (hooks[tab].keys.includes(name)) hooks[tab].takeIn();
        }
      };
      const texts = (tab: number, sessionId: string) => tabs[tab].sessions.state().sessions.find((one) => one.id === sessionId)?.messages.map((message) => message.text);
      const storedTexts = (sessionId: string) => readChatStore(shared as unknown as Storage, key, 1).sessions.find((one) => one.id === sessionId)?.messages.map((message) => message.text);
      return { tabs, deliver, texts, storedTexts, shared, key, writes: () => writes, wholeWrites: () => wholeWrites };
    }

    it("keeps the messages both tabs write to one session before either hears of the other", async () => {
      const run = twoTabs(storeOf([session("s", { messages: [{ id: "u0", role: "user", text: "Earlier", createdAt: 1, pending: false }] })]));
      const [a, b] = run.tabs;
      const first = a.brain("s");
      const second = b.brain("s");
      await first.send("From the first tab");
      a.core.emit({ conversationId: "c-s", type: "delta", delta: "First answer" });
      a.core.emit({ conversationId: "c-s", type: "finished" });
      await second.send("From the second tab");
      b.core.emit({ conversationId: "c-s", type: "delta", delta: "Second answer" });
      b.core.emit({ conversationId: "c-s", type: "finished" });
      run.deliver();
      const all = ["Earlier", "From the first tab", "First answer", "From the second tab", "Second answer"];
      expect(run.texts(0, "s")).toEqual(all);
      expect(run.texts(1, "s")).toEqual(all);
      expect(run.storedTexts("s")).toEqual(all);
      // Each tab's conversation shows them, and its next turn carries them all.
      expect(first.snapshot().map((message) => message.text)).toEqual(all);
      expect(second.snapshot().map((message) => message.text)).toEqual(all);
      // Once both hold everything, and the whole store has followed the recent changes, nothing more is written.
      vi.advanceTimersByTime(wholeWriteMs * 2);
      run.deliver();
      const writes = run.writes();
      vi.advanceTimersByTime(wholeWriteMs * 2);
      run.deliver();
      expect(run.writes()).toBe(writes);
    });

    // One core both tabs hear, whose turns end when the test ends them; `emit` numbers each turn's events.
    function numberingCore() {
      const ends = new Map<string, () => void>();
      const core = fakeCore((args) => new Promise((resolve) => ends.set(args.turnId as string, () => resolve(null))));
      const numbers = new Map<string, number>();
      const emit = (turnId: string, type: string, fields: Partial<PellionConversationEvent> = {}) => {
        const seq = (numbers.get(turnId) ?? 0) + 1;
        numbers.set(turnId, seq);
        core.emit({ conversationId: "c-s", type, turnId, seq, ...fields });
      };
      return { core, emit, end: (turnId: string) => ends.get(turnId)?.() };
    }
    const settle = () => Promise.resolve().then(() => undefined);

    it("streams each tab's turn into its own reply in both tabs when both ask at once", async () => {
      const { core, emit, end } = numberingCore();
      const run = twoTabs(storeOf([session("s")]), core);
      const [a, b] = run.tabs;
      const first = a.brain("s");
      const second = b.brain("s");
      void first.send("First tab asks");
      void second.send("Second tab asks");
      await settle();
      await settle();
      const [one, two] = core.turns.map((turn) => turn.turnId as string);
      expect(one).not.toBe(two);
      emit(one, "started");
      emit(two, "started");
      for (let index = 0; index < 12; index += 1) {
        emit(one, "delta", { delta: `a${index} ` });
        emit(two, "delta", { delta: `b${index} ` });
        vi.advanceTimersByTime(100);
        if (index % 4 === 0) run.deliver();
      }
      // Midway each tab shows the other's turn as it streams, running, and offers no turn of its own.
      for (const brain of [first, second]) {
        const replies = brain.snapshot().filter((message) => message.role === "assistant");
        expect(replies.map((reply) => reply.pending)).toEqual([true, true]);
        expect(replies.map((reply) => reply.text)).toEqual([
          Array.from({ length: 12 }, (_, index) => `a${index} `).join(""),
          Array.from({ length: 12 }, (_, index) => `b${index} `).join(""),
        ]);
        expect(brain.isAnswering()).toBe(true);
      }
      emit(one, "finished");
      emit(two, "finished");
      end(one);
      end(two);
      await settle();
      run.deliver();
      vi.advanceTimersByTime(wholeWriteMs * 2);
      run.deliver();
      const answerOf = (tag: string) => Array.from({ length: 12 }, (_, index) => `${tag}${index} `).join("");
      const all = ["First tab asks", answerOf("a"), "Second tab asks", answerOf("b")];
      expect(run.texts(0, "s")).toEqual(all);
      expect(run.texts(1, "s")).toEqual(all);
      expect(run.storedTexts("s")).toEqual(all);
      for (const brain of [first, second]) expect(brain.snapshot().map((message) => message.pending)).toEqual([false, false, false, false]);
    });

    it("shows a turn asked in the other tab as running until it ends, and never says closed", async () => {
      const { core, emit, end } = numberingCore();
      const run = twoTabs(storeOf([session("s")]), core);
      const [a, b] = run.tabs;
      const asking = a.brain("s");
      const watching = b.brain("s");
      watching.subscribe(() => undefined);
      void asking.send("Plan the office move");
      await settle();
      await settle();
      run.deliver();
      const turnId = core.turns[0].turnId as string;
      emit(turnId, "started");
      emit(turnId, "delta", { delta: "Move the " });
      run.deliver();
      vi.advanceTimersByTime(streamedWriteMs);
      run.deliver();
      expect(shape(watching.snapshot())).toEqual([
        { role: "user", text: "Plan the office move", pending: false },
        { role: "assistant", text: "Move the ", pending: true },
      ]);
      expect(watching.isAnswering()).toBe(true);
      emit(turnId, "delta", { delta: "desks first." });
      emit(turnId, "finished");
      end(turnId);
      await settle();
      run.deliver();
      for (const brain of [asking, watching]) {
        expect(shape(brain.snapshot()).at(-1)).toEqual({ role: "assistant", text: "Move the desks first.", pending: false });
        expect(brain.isAnswering()).toBe(false);
      }
      for (const tab of [0, 1]) expect(run.texts(tab, "s")!.join(" ")).not.toContain(interruptedText);
      expect(watching.isAnswering()).toBe(false);
      void watching.send("Now the printers");
      await settle();
      await settle();
      expect(core.turns).toHaveLength(2);
    });

    // The other tab can read the reply from storage before its call reaches the core, which then
    // knows no such turn yet: the young reply stays running and its events still fill it.
    it("keeps the other tab's reply running when the core has not heard of its turn yet", async () => {
      const { core, emit, end } = numberingCore();
      const run = twoTabs(storeOf([session("s")]), core);
      const [a, b] = run.tabs;
      const asking = a.brain("s");
      const watching = b.brain("s");
      watching.subscribe(() => undefined);
      void asking.send("Plan the office move");
      for (let i = 0; i < 10; i += 1) await settle();
      run.deliver();
      for (let i = 0; i < 10; i += 1) await settle();
      expect(core.collected.length).toBeGreaterThan(0);
      expect(shape(watching.snapshot()).at(-1)).toEqual({ role: "assistant", text: "", pending: true });
      const turnId = core.turns[0].turnId as string;
      emit(turnId, "started");
      emit(turnId, "delta", { delta: "Move the desks first." });
      emit(turnId, "finished");
      end(turnId);
      for (let i = 0; i < 10; i += 1) await settle();
      run.deliver();
      expect(shape(watching.snapshot()).at(-1)).toEqual({ role: "assistant", text: "Move the desks first.", pending: false });
      expect(watching.snapshot().at(-1)!.cutOff).toBeFalsy();
    });

    it("loses no piece of a reply streaming in one tab while the other writes sessions of its own", async () => {
      const run = twoTabs(storeOf([session("s")]));
      const [a, b] = run.tabs;
      const streaming = a.brain("s");
      await streaming.send("Plan the rollout");
      for (let index = 0; index < 40; index += 1) {
        a.core.emit({ conversationId: "c-s", type: "delta", delta: `${index} ` });
        vi.advanceTimersByTime(50);
        // Halfway the other tab opens a session and asks there, its writes racing the stream's.
        if (index === 20) {
          b.sessions.createSession();
          await b.brain().send("Something else");
        }
        if (index % 7 === 0) run.deliver();
      }
      a.core.emit({ conversationId: "c-s", type: "finished" });
      run.deliver();
      vi.advanceTimersByTime(wholeWriteMs * 2);
      run.deliver();
      const answer = Array.from({ length: 40 }, (_, index) => `${index} `).join("");
      for (const tab of [0, 1]) {
        expect(run.texts(tab, "s"), `tab ${tab}`).toEqual(["Plan the rollout", answer]);
        expect(run.tabs[tab].sessions.state().sessions.map((one) => one.messages[0]?.text ?? "").sort(), `tab ${tab}`).toEqual(["Plan the rollout", "Something else"]);
      }
      expect(run.storedTexts("s")).toEqual(["Plan the rollout", answer]);
      expect(streaming.snapshot().at(-1)).toMatchObject({ text: answer, pending: false });
      // The first tab still shows the one it chose, the second its own.
      expect(a.sessions.state().activeSessionId).toBe("s");
      expect(b.sessions.state().activeSessionId).not.toBe("s");
    });

    it("writes a few times a second while both tabs stream, each into a session of its own", async () => {
      const run = twoTabs(storeOf([session("one"), session("two")]));
      const [a, b] = run.tabs;
      await a.brain("one").send("First");
      await b.brain("two").send("Second");
      run.deliver();
      const before = run.writes();
      const wholeBefore = run.wholeWrites();
      const pieces = 100;
      for (let index = 0; index < pieces; index += 1) {
        a.core.emit({ conversationId: "c-one", type: "delta", delta: `a${index} ` });
        b.core.emit({ conversationId: "c-two", type: "delta", delta: `b${index} ` });
        vi.advanceTimersByTime(10);
        run.deliver();
      }
      // Each tab's stream is written a few times a second as what changed, as one tab alone writes
      // it; neither answers the other's writes with a write of the whole store (costly once the history is long).
      expect(run.writes() - before).toBeLessThanOrEqual(2 * (Math.ceil((pieces * 10) / streamedWriteMs) + 1));
      expect(run.wholeWrites() - wholeBefore).toBe(0);
      for (const [tab, id, letter] of [[0, "two", "b"], [1, "one", "a"]] as const) {
        a.core.emit({ conversationId: "c-one", type: "finished" });
        b.core.emit({ conversationId: "c-two", type: "finished" });
        run.deliver();
        expect(run.texts(tab, id)!.at(-1), `tab ${tab}`).toBe(Array.from({ length: pieces }, (_, index) => `${letter}${index} `).join(""));
      }
    });

    it("lets a deleted session and a refusal asked again stay gone", async () => {
      const refused = { id: "r", role: "assistant" as const, text: "The model stopped.", createdAt: 2, pending: false };
      const run = twoTabs(storeOf([session("keep", { messages: [{ id: "u", role: "user", text: "Plan it", createdAt: 1, pending: false }, refused] }), session("gone")]));
      const [a, b] = run.tabs;
      b.brain("keep");
      b.brain("gone");
      a.sessions.remove("gone");
      await a.brain("keep").retry("r");
      a.core.emit({ conversationId: "c-keep", type: "delta", delta: "Here it is." });
      a.core.emit({ conversationId: "c-keep", type: "finished" });
      // The second tab writes its stale copy before it hears: neither comes back.
      b.sessions.rename("keep", "Renamed in the second tab");
      run.deliver();
      for (const tab of [0, 1]) {
        expect(run.tabs[tab].sessions.state().sessions.map((one) => one.id), `tab ${tab}`).toEqual(["keep"]);
        expect(run.texts(tab, "keep"), `tab ${tab}`).toEqual(["Plan it", "Here it is."]);
        expect(run.tabs[tab].sessions.state().sessions[0].title, `tab ${tab}`).toBe("Renamed in the second tab");
      }
      expect(run.storedTexts("keep")).toEqual(["Plan it", "Here it is."]);
      expect(readRemovals(run.shared as unknown as Storage, run.key)).toEqual({ sessions: ["gone"], messages: ["r"] });
      expect(b.sessions.brainFor("gone")).toBeNull();
    });
  });

  it("keeps working when storage refuses writes", () => {
    const refusing = { getItem: () => null, setItem: () => { throw new Error("QuotaExceededError"); } } as unknown as Storage;
    const sessions = new PlanningSessions("k", refusing, () => ({}) as PellionConversationBrain);
    sessions.createSession();
    expect(sessions.state().sessions).toHaveLength(2);
  });
});

describe("plans from answers", () => {
  it("proposes the first non-empty line as the title", () => {
    const cases: [string, string][] = [
      ["\n\n## Rollout plan\n\nStep one", "Rollout plan"],
      ["  # Title  \nbody", "Title"],
      ["Plain first line\nmore", "Plain first line"],
      ["###\nbody", "Untitled plan"],
      ["   \n  ", "Untitled plan"],
      [`# ${"x".repeat(200)}`, "x".repeat(120)],
      // 120 characters, not 120 UTF-16 units: a character outside the basic plane stays whole.
      [`${"😀".repeat(130)}`, "😀".repeat(120)],
      [`${"a".repeat(119)}😀tail`, `${"a".repeat(119)}😀`],
    ];
    for (const [answer, title] of cases) expect(proposedPlanTitle(answer), JSON.stringify(answer)).toBe(title);
  });

  it("puts a saved plan at the top in place of its earlier copy", () => {
    const plan = (id: string, title: string) => ({ id, title, body: "b", status: "ready", createdAt: 1, updatedAt: 1 });
    expect(withSavedPlan([plan("a", "A"), plan("b", "B")], plan("b", "B2")).map((p) => p.title)).toEqual(["B2", "A"]);
  });
});

describe("embedded conversation with Pellion", () => {
  it("shows the stream with Save as plan disabled and the seed in its composer", () => {
    const core = fakeCore();
    const { brain } = brainWith(core, undefined, [
      { id: "u", role: "user", text: "What is a lane?", createdAt: 1, pending: false },
      { id: "a", role: "assistant", text: "A **lane** runs one model.", createdAt: 2, pending: false },
    ]);
    const html = renderToStaticMarkup(createElement(EmbeddedPellionConversation, { brain, seed: "User wants info on lanes" }));
    expect(html).toContain('aria-label="Conversation with Pellion"');
    expect(html).toContain("<strong>lane</strong>");
    expect(html).toMatch(/<button[^>]*disabled=""[^>]*>.*Save as plan<\/button>/);
    expect(html).toContain(">User wants info on lanes</textarea>");
    expect(sharedPellionBrain()).toBe(sharedPellionBrain());
  });
});

describe("planning workspace outside the desktop shell", () => {
  it("offers no plans and shows the empty conversation", () => {
    const core = fakeCore();
    const sessions = new PlanningSessions("k", new MemoryStorage() as unknown as Storage, (stored, onChange) =>
      new PellionConversationBrain(core.invoke, core.listen, { conversationId: stored.conversationId, onChange }),
    );
    const plans = { listPlans: async () => [], savePlan: async () => { throw new Error("unused"); }, deletePlan: async () => null };
    const html = renderToStaticMarkup(createElement(PlanningWorkspace, { storageKey: "k", providerReady: true, onOpenSettings: () => undefined, sessions, plans }));
    expect(html).toContain("Saved plans are available in the ORVEL OS desktop app.");
    expect(html).toContain("Work the idea through with Pellion.");
    expect(html).toMatch(/All 1 session</);
    expect(html).toContain('aria-label="New Pellion session"');
  });
});
