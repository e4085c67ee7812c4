import { beforeAll, describe, expect, it } from "vitest";
import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { MessageStream } from "../../src/pellion/planning/ConversationParts";
import { PellionConversationBrain } from "../../src/pellion/planning/conversationBrain";
import { chatStorageKey, freshStore, openChatStore, withMessages, writeChatStore } from "../../src/pellion/planning/chatStore";
import { PellionPresenceStore } from "../../src/pellion/presenceStore";
import { behindLine, restartedLine, watchShellSession } from "../../src/shell/bridge/shellSession";
import { MemoryStorage } from "./fakeWindow";

// What a reply kept unsent says in each tab that shows it: the app's absence only in the tab that
// keeps it while the app is away from it, what that tab says in the others, and nothing at all to
// another account, or to nobody signed in.

const awayHeld = "Not sent yet: ORVEL OS is not running. This message goes once it is back.";
const elsewhereHeld =
  "Not sent yet: ORVEL OS has not answered at this address for a while. This message goes only if it is started again here; started at another address, send it again there.";
const inAnotherTab = "Not sent yet: this message waits in another tab, which sends it once ORVEL OS takes it.";
const heldTexts = [awayHeld, elsewhereHeld, inAnotherTab, behindLine, restartedLine];

// What the bridge says of the app, as a tab of it hears it.
type AppState = "connected" | "away" | "elsewhere" | "restarted" | "behind";

let page: EventTarget & { localStorage: MemoryStorage; location: { search: string } };

function hear(state: AppState) {
  const say = (name: string, detail: unknown) => page.dispatchEvent(new CustomEvent(name, { detail }));
  say("orvel:session-renewed", {});
  say("orvel:held-behind", { behind: state === "behind" });
  say("orvel:app-away", { away: state === "away" || state === "elsewhere", elsewhere: state === "elsewhere" });
  if (state === "restarted") say("orvel:session-refused", { restarted: true });
}

// One tab of account `first` sends while the app cannot take it: the bridge keeps the turn, and
// the tab's store is written as its planning page writes it.
async function keptTurn(holderHears: AppState) {
  hear("away");
  let onHeld: ((held: boolean) => void) | undefined;
  const invoke = (async (cmd: string, _args?: unknown, options?: { onHeld?(held: boolean): void }) => {
    if (cmd !== "pellion_native_turn") return null;
    onHeld = options?.onHeld;
    onHeld?.(true);
    return new Promise(() => undefined);
  }) as never;
  const brain = new PellionConversationBrain(invoke, async () => () => undefined, { conversationId: "conv-held", presence: new PellionPresenceStore() });
  void brain.send("Plan the archive's second shelf");
  await expect.poll(() => brain.snapshot().some((message) => message.held)).toBe(true);
  hear(holderHears);
  const store = freshStore(1);
  writeChatStore(page.localStorage as unknown as Storage, chatStorageKey("first"), withMessages(store, store.activeSessionId, brain.snapshot(), 2));
  return brain;
}

// The line a tab of `account` (null: nobody signed in) shows of what is stored for it, where
// `byAnotherTab` says the keeping tab was another one.
function shownLine(account: string | null, byAnotherTab: boolean): string | undefined {
  const key = chatStorageKey(account);
  const storage = page.localStorage as unknown as Storage;
  if (byAnotherTab) {
    const raw = storage.getItem(key);
    if (raw) storage.setItem(key, raw.replace(/"heldBy":"[^"]+"/g, `"heldBy":"another-tab"`));
  }
  const { store } = openChatStore(storage, key, 3);
  const messages = store.sessions.flatMap((session) => session.messages);
  const html = renderToStaticMarkup(createElement(MessageStream, { messages, saveAsPlan: { enabled: true, onSave: () => undefined } }));
  const shown = heldTexts.filter((text) => html.includes(text.replace(/'/g, "&#x27;")));
  expect(shown.length, html).toBeLessThan(2);
  return shown[0];
}

beforeAll(() => {
  page = Object.assign(new EventTarget(), { localStorage: new MemoryStorage(), location: { search: "" } });
  (globalThis as { window?: unknown }).window = page;
  watchShellSession();
});

describe("the line a reply kept unsent shows in each tab", () => {
  // Who keeps it, what the keeping tab hears of the app, what the reading tab hears: tabs of one
  // address see the app alike, save one that has not yet taken the address of the app started again.
  const cases: { keeper: "this tab" | "another tab"; app: string; keeperHears: AppState; readerHears: AppState; line: string | undefined }[] = [
    { keeper: "this tab", app: "up here, the turn going now", keeperHears: "connected", readerHears: "connected", line: undefined },
    { keeper: "this tab", app: "up here, behind another tab's earlier action", keeperHears: "behind", readerHears: "behind", line: behindLine },
    { keeper: "this tab", app: "started again, this tab not yet at its address", keeperHears: "restarted", readerHears: "restarted", line: restartedLine },
    { keeper: "this tab", app: "away", keeperHears: "away", readerHears: "away", line: awayHeld },
    { keeper: "this tab", app: "back at another port", keeperHears: "elsewhere", readerHears: "elsewhere", line: elsewhereHeld },
    { keeper: "another tab", app: "up here", keeperHears: "restarted", readerHears: "connected", line: inAnotherTab },
    { keeper: "another tab", app: "away", keeperHears: "away", readerHears: "away", line: inAnotherTab },
    { keeper: "another tab", app: "away, this tab knowing nothing of it", keeperHears: "away", readerHears: "connected", line: inAnotherTab },
    { keeper: "another tab", app: "back at another port", keeperHears: "elsewhere", readerHears: "elsewhere", line: elsewhereHeld },
    { keeper: "another tab", app: "back at another port, this tab knowing nothing of it", keeperHears: "elsewhere", readerHears: "connected", line: elsewhereHeld },
  ];
  const accounts: { reader: string; account: string | null; same: boolean }[] = [
    { reader: "the same account", account: "first", same: true },
    { reader: "another account", account: "second", same: false },
    { reader: "nobody signed in", account: null, same: false },
  ];
  for (const row of cases)
    for (const { reader, account, same } of accounts)
      it(`${row.keeper} keeps it, the app ${row.app}, read by ${reader}`, async () => {
        page.localStorage.clear();
        const brain = await keptTurn(row.keeperHears);
        hear(row.readerHears);
        try {
          expect(shownLine(account, row.keeper === "another tab")).toBe(same ? row.line : undefined);
        } finally {
          brain.dispose();
          hear("connected");
        }
      });
});
