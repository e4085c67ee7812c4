import { beforeAll, describe, expect, it } from "vitest";
import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { Composer, MessageStream, useConversationState } from "../../src/pellion/planning/ConversationParts";
import { PellionConversationBrain } from "../../src/pellion/planning/conversationBrain";
import type { ChatMessage } from "../../src/pellion/planning/chatMessage";
import { PellionPresenceStore } from "../../src/pellion/presenceStore";
import { behindLine, notSentOtherAccountLine, watchShellSession } from "../../src/shell/bridge/shellSession";
import { MemoryStorage } from "./fakeWindow";

// Every line that says what the planning conversation is doing (the box's hint, Send's reason,
// the corner, the line under the reply, the stalled line), in each state it can be in: each says
// what is true there, and none says Pellion answers a message that waits unsent.

const answeringHint = "Pellion is still answering. Send once the reply ends.";
const heldHint = "Your last message is not sent yet. Send once it has gone.";
const awayHeld = "Not sent yet: ORVEL OS is not running. This message goes once it is back.";
const stalledLine = "Nothing has come from the AI provider for a while. You can stop this reply.";
const restHint = "Enter to send · Shift + Enter for a new line";

let page: EventTarget & { localStorage: MemoryStorage; location: { search: string } };

function hear(state: "connected" | "away" | "behind") {
  const say = (name: string, detail: unknown) => page.dispatchEvent(new CustomEvent(name, { detail }));
  say("orvel:session-renewed", {});
  say("orvel:held-behind", { behind: state === "behind" });
  say("orvel:app-away", { away: state === "away", elsewhere: false });
}

// What the conversation's turn call meets: kept by the page for the app, answered by a stream
// that goes on, refused by the core for another account.
type Call = "held" | "streams" | "refused for another account";

function brainFor(call: Call, presence: PellionPresenceStore, initialMessages?: ChatMessage[]) {
  const invoke = (async (cmd: string, _args?: unknown, options?: { onHeld?(held: boolean): void }) => {
    if (cmd !== "pellion_native_turn") return new Promise(() => undefined);
    if (call === "refused for another account") throw "What you did here was not made: another account is signed in now.";
    if (call === "held") options?.onHeld?.(true);
    return new Promise(() => undefined);
  }) as never;
  return new PellionConversationBrain(invoke, async () => () => undefined, { conversationId: `conv-${call}`, presence, initialMessages });
}

// The box and the stream as the planning page draws them from the conversation's messages.
function Conversation({ messages }: { messages: ChatMessage[] }) {
  const state = useConversationState(messages);
  return createElement("div", null, [
    createElement(MessageStream, { key: "stream", messages, saveAsPlan: { enabled: true, onSave: () => undefined } }),
    createElement(Composer, { key: "box", onSend: async () => true, state, kept: { text: "and the third shelf", notSent: false } }),
  ]);
}

const text = (html: string, pattern: RegExp) => html.match(pattern)?.[1]?.replace(/&#x27;/g, "'").replace(/&amp;/g, "&") ?? null;

function linesOf(messages: ChatMessage[]) {
  const html = renderToStaticMarkup(createElement(Conversation, { messages }));
  return {
    hint: text(html, /class="pellion-composer-hint"[^>]*>([^<]*)</),
    sendWaits: /aria-label="Send message"[^>]*aria-disabled="true"/.test(html) || /aria-disabled="true"[^>]*aria-label="Send message"/.test(html),
    held: text(html, /class="pellion-message-placeholder" role="status">([^<]*)</),
    stalled: text(html, /class="pellion-message-stalled"[^>]*>([^<]*)</),
  };
}

beforeAll(() => {
  page = Object.assign(new EventTarget(), { localStorage: new MemoryStorage(), location: { search: "" } });
  (globalThis as { window?: unknown }).window = page;
  watchShellSession();
});

describe("the lines that say what the planning conversation is doing", () => {
  const cases: {
    state: string;
    call: Call;
    app: "connected" | "away" | "behind";
    stalled?: boolean;
    // The page signs its account out: the tab then shows nobody's conversation, which is empty.
    signedOut?: boolean;
    hint: string;
    sendWaits: boolean;
    corner: string;
    held: string | null;
    stalledLine: string | null;
  }[] = [
    { state: "held while the app is away", call: "held", app: "away", hint: heldHint, sendWaits: true, corner: "waiting", held: awayHeld, stalledLine: null },
    { state: "held behind another tab", call: "held", app: "behind", hint: heldHint, sendWaits: true, corner: "waiting", held: behindLine, stalledLine: null },
    { state: "refused for another account", call: "refused for another account", app: "connected", hint: restHint, sendWaits: false, corner: "ready", held: null, stalledLine: null },
    { state: "nobody signed in", call: "held", app: "away", signedOut: true, hint: restHint, sendWaits: false, corner: "ready", held: null, stalledLine: null },
    { state: "really answering", call: "streams", app: "connected", hint: answeringHint, sendWaits: true, corner: "thinking", held: null, stalledLine: null },
    { state: "stalled", call: "streams", app: "connected", stalled: true, hint: answeringHint, sendWaits: true, corner: "thinking", held: null, stalledLine },
  ];
  for (const c of cases)
    it(c.state, async () => {
      hear(c.app);
      const presence = new PellionPresenceStore();
      const brain = brainFor(c.call, presence);
      try {
        void brain.send("Plan the archive's second shelf");
        if (c.call === "held") await expect.poll(() => brain.snapshot().some((message) => message.held)).toBe(true);
        else if (c.call === "refused for another account")
          await expect.poll(() => brain.snapshot().at(-1)?.text).toBe(notSentOtherAccountLine);
        else await expect.poll(() => brain.snapshot().some((message) => message.pending)).toBe(true);
        let messages = brain.snapshot();
        if (c.stalled) messages = messages.map((message) => (message.pending ? { ...message, stalled: true } : message));
        if (c.signedOut) {
          brain.dispose();
          messages = [];
        }
        const lines = linesOf(messages);
        expect({ ...lines, corner: presence.current().phase }).toEqual({
          hint: c.hint,
          sendWaits: c.sendWaits,
          held: c.held,
          stalled: c.stalledLine,
          corner: c.corner,
        });
      } finally {
        brain.dispose();
        hear("connected");
      }
    });
});
