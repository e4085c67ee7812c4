import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { actionOrder } from "../../../src/shell/bridge/pageBridge/actionOrder";
import { behindStoppedText } from "../../../src/shell/bridge/pageBridge/bridgeTexts";
import { callBody } from "../../../src/shell/bridge/pageBridge/transport";
import { browserBridge, desktopBridge, stoppedText } from "./bridgeHarness";
import { FakeBrowserShell, type SeenCall } from "./fakeBrowserShell";

const realDelay = (ms: number) => new Promise((resolve) => globalThis.setTimeout(resolve, ms));
let waitReally = realDelay;

// Lets `ms` pass in steps, and the page's promises, its proof's hashing (which the fake clock does
// not drive) and the timers due by then run at each.
async function settle(ms = 0) {
  for (let passed = 0; ; passed += 25) {
    await vi.advanceTimersByTimeAsync(Math.min(25, Math.max(0, ms - passed)));
    for (let round = 0; round < 4; round++) {
      await waitReally(1);
      await vi.advanceTimersByTimeAsync(0);
    }
    if (passed + 25 >= ms) return;
  }
}

beforeEach(() => {
  const real = globalThis.setTimeout;
  waitReally = (ms) => new Promise((resolve) => real(resolve, ms));
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
});
afterEach(() => {
  vi.useRealTimers();
});

describe("the numbering of the user's actions", () => {
  // Each step: the tab that acts and the account it shows; the number the action gets. The clock
  // stands still unless `ticks` moves it between steps (microseconds).
  const cases: { name: string; steps: [tab: number, account: string | null, number: number][]; storageBlocked?: boolean; storageFull?: boolean; ticks?: number }[] = [
    { name: "one tab counts up", steps: [[0, "account.1", 1], [0, "account.1", 2], [0, "account.1", 3]] },
    { name: "tabs of one account share the count", steps: [[0, "account.1", 1], [1, "account.1", 2], [0, "account.1", 3]] },
    { name: "each account counts for itself", steps: [[0, "account.1", 1], [1, "account.2", 1], [1, "account.2", 2], [0, "account.1", 2]] },
    // Within one tab the numbers only grow, whichever account it shows.
    { name: "a tab's numbers grow over a change of account", steps: [[0, "account.1", 1], [0, "account.1", 2], [0, "account.2", 3], [1, "account.2", 4]] },
    { name: "nobody signed in counts apart", steps: [[0, null, 1], [1, "account.1", 1], [1, null, 2]] },
    // Where storage is blocked or full, the machine's clock still orders the tabs' actions.
    { name: "blocked storage: the clock orders the tabs", storageBlocked: true, ticks: 10, steps: [[0, "account.1", 10], [1, "account.1", 20], [0, "account.1", 30]] },
    { name: "full storage: the clock orders the tabs", storageFull: true, ticks: 10, steps: [[1, "account.1", 10], [0, "account.1", 20], [1, "account.1", 30]] },
    { name: "a clock that stands still: the tab still counts up", storageBlocked: true, steps: [[0, "account.1", 1], [0, "account.1", 2]] },
    { name: "a shared count ahead of the clock wins", ticks: 1, steps: [[0, "account.1", 1], [0, "account.1", 2], [1, "account.1", 3]] },
  ];
  it.each(cases)("$name", ({ steps, storageBlocked, storageFull, ticks = 0 }) => {
    const shell = new FakeBrowserShell();
    const tabs = [shell.tab({ storageBlocked, storageFull }), shell.tab({ storageBlocked, storageFull })].map((tab) => actionOrder(tab.page, () => {}));
    const numbers = steps.map(([tab, account]) => {
      shell.clock += ticks;
      return tabs[tab].next(account);
    });
    expect(numbers).toEqual(steps.map(([, , number]) => number));
  });
});

describe("the order across tabs", () => {
  // Tab 0 keeps action 1 of account.1 for the app; tab 1 then lets its own action go.
  const cases = [
    { name: "behind an earlier action of the same account", account: "account.1", waits: true },
    { name: "never behind another account's", account: "account.2", waits: false },
  ];
  // Tab 1 says it waits behind another tab; tab 0, that another tab waits for it.
  it.each(cases)("$name", async ({ account, waits }) => {
    const shell = new FakeBrowserShell();
    const lines: boolean[][] = [[], []];
    const holding: boolean[][] = [[], []];
    const [first, second] = [0, 1].map((index) =>
      actionOrder(shell.tab().page, (behind) => lines[index].push(behind), undefined, (now) => holding[index].push(now)),
    );
    const earlier = first.next("account.1");
    first.hold(earlier);
    const later = second.next(account);
    second.hold(later);
    let gone = false;
    void second.afterEarlierTabs(later).then(() => (gone = true));
    await settle(1100);
    expect({ gone, lines, holding }).toEqual(
      waits ? { gone: false, lines: [[], [true]], holding: [[true], []] } : { gone: true, lines: [[], []], holding: [[], []] },
    );
    first.letGo(earlier);
    await settle(1100);
    expect({ gone, lines: lines[1], holding: holding[0] }).toEqual({ gone: true, lines: waits ? [true, false] : [], holding: waits ? [true, false] : [] });
    // Taken by the app, neither tab holds a lock.
    second.letGo(later);
    await settle();
    expect(shell.locks.names()).toEqual([]);
  });
});

describe("the account each call carries", () => {
  // The user's calls carry the account the page showed as they acted; the page's own none.
  const cases = [
    { name: "a write", cmd: "write_user_profile_fact", byUser: false, shown: "account.7", carries: "account.7" },
    { name: "a read made as the user acts", cmd: "read_notes", byUser: true, shown: "account.7", carries: "account.7" },
    { name: "a poll", cmd: "read_notes", byUser: false, shown: "account.7", carries: undefined },
    { name: "a write with nobody signed in", cmd: "write_user_profile_fact", byUser: true, shown: null, carries: undefined },
  ];
  it.each(cases)("browser shell: $name", async ({ cmd, byUser, shown, carries }) => {
    const shell = new FakeBrowserShell();
    const { ipc, asUser } = browserBridge(shell.tab());
    ipc.showAccount(shown);
    await settle();
    const answer = byUser ? asUser(() => ipc.invoke(cmd, { a: 1 })) : ipc.invoke(cmd, { a: 1 });
    await settle();
    await expect(answer).resolves.toBe(cmd);
    expect(shell.calls.map((call) => call.body)).toEqual([{ cmd, args: { a: 1 }, ...(carries ? { account: carries } : {}) }]);
  });
  it.each(cases)("desktop shell: $name", async ({ cmd, byUser, shown, carries }) => {
    const posted: string[] = [];
    const { ipc, asUser } = desktopBridge(posted);
    ipc.showAccount(shown);
    await (byUser ? asUser(() => ipc.invoke(cmd, { a: 1 })) : ipc.invoke(cmd, { a: 1 }));
    expect(posted.map((text) => JSON.parse(text))).toEqual([{ cmd, args: { a: 1 }, ...(carries ? { account: carries } : {}) }]);
  });
  it("is the one shown as the user acted, not when the call goes", async () => {
    const shell = new FakeBrowserShell();
    const tab = shell.tab();
    const { ipc } = browserBridge(tab);
    await settle();
    shell.stop();
    await settle();
    ipc.showAccount("account.1");
    const kept = ipc.invoke("write_user_profile_fact", { fact: "a" });
    ipc.showAccount("account.2");
    shell.start();
    await settle(2000);
    await expect(kept).resolves.toBe("write_user_profile_fact");
    expect(shell.calls.map((call) => call.body.account)).toEqual(["account.1"]);
    expect(callBody({ cmd: "x", args: {}, asText: false, acting: 0, account: "account.1" })).toBe('{"cmd":"x","args":{}}');
  });
});

describe("the held line", () => {
  // What the user does while the app is away, and what the app gets once it is back.
  const cases = [
    { name: "writes go once, in the order made", made: ["write_a", "write_b", "write_c"], sent: ["write_a", "write_b", "write_c"] },
    { name: "a read the user made goes in its place", made: ["write_a", "read_notes", "write_b"], sent: ["write_a", "read_notes", "write_b"] },
  ];
  it.each(cases)("$name", async ({ made, sent }) => {
    const shell = new FakeBrowserShell();
    const tab = shell.tab();
    const { ipc, asUser } = browserBridge(tab);
    ipc.showAccount("account.1");
    await settle();
    shell.stop();
    await settle();
    const heldLines: boolean[] = [];
    const answers = made.map((cmd) => asUser(() => ipc.invoke(cmd, { cmd }, { onHeld: (held: boolean) => heldLines.push(held) })));
    await settle();
    expect(tab.last("orvel:app-away")).toEqual({ away: true, elsewhere: false });
    expect(heldLines).toEqual(made.map(() => true));
    // Leaving now would lose them: the browser asks first.
    const leaving = new Event("beforeunload", { cancelable: true });
    Object.defineProperty(leaving, "returnValue", { writable: true, value: true });
    tab.window.dispatchEvent(leaving);
    expect(leaving.defaultPrevented).toBe(true);
    expect(shell.calls).toEqual([]);
    shell.start();
    await settle(2000);
    await expect(Promise.all(answers)).resolves.toEqual(made);
    expect(shell.commands()).toEqual(sent);
    expect(heldLines).toEqual([...made.map(() => true), ...made.map(() => false)]);
    expect(tab.last("orvel:app-away")).toEqual({ away: false, elsewhere: false });
    expect(shell.locks.names()).toEqual([]);
  });

  it("refuses, unsent, what the user did after an action the app may have run when it went", async () => {
    const shell = new FakeBrowserShell();
    const tab = shell.tab();
    const { ipc, asUser } = browserBridge(tab);
    await settle();
    // The first write reaches the app, which goes before it answers.
    shell.answer = (call) => {
      if (call.body.cmd !== "write_a") return { status: 200, envelope: { ok: true, value: call.body.cmd } };
      shell.stop();
      return { status: 0 };
    };
    const outcomes = ["write_a", "write_b"].map((cmd) =>
      asUser(() => ipc.invoke(cmd, {})).then(
        (value) => ({ value }),
        (error: unknown) => ({ error: error instanceof TypeError ? "TypeError: " + error.message : error }),
      ),
    );
    await settle();
    expect(tab.last("orvel:app-away")).toEqual({ away: true, elsewhere: false });
    // Started again with another token: it cannot tell whether the one that went ran it.
    shell.start("token-2");
    tab.page.location.hash = "#token=token-2";
    tab.window.dispatchEvent(new Event("hashchange"));
    await settle(2000);
    expect(await Promise.all(outcomes)).toEqual([{ error: "TypeError: " + stoppedText }, { error: behindStoppedText }]);
    expect(shell.commands()).toEqual(["write_a"]);
    expect(tab.last("orvel:not-sent")).toEqual({ text: behindStoppedText });
    expect(shell.locks.names()).toEqual([]);
  });
});

describe("the lock of an action kept for the app", () => {
  // However the action came to be kept, its lock holds the other tabs back until the app has it.
  const cases = [
    { name: "kept while nothing answers", cut: (shell: FakeBrowserShell) => shell.stop() },
    { name: "kept as its request failed before the stream opened", cut: (shell: FakeBrowserShell) => (shell.callsDown = true) },
  ];
  it.each(cases)("$name", async ({ cut }) => {
    const shell = new FakeBrowserShell();
    const tab = shell.tab();
    const { ipc, asUser } = browserBridge(tab);
    ipc.showAccount("account.1");
    cut(shell);
    await settle();
    const answer = asUser(() => ipc.invoke("write_a", {}));
    await settle(100);
    expect(tab.last("orvel:app-away")).toEqual({ away: true, elsewhere: false });
    expect(shell.locks.names()).toEqual([expect.stringMatching(/^orvel\.browserShell\.kept:account\.1:1:[0-9a-f]{16}$/)]);
    shell.callsDown = false;
    shell.start();
    await settle(2000);
    await expect(answer).resolves.toBe("write_a");
    expect(shell.locks.names()).toEqual([]);
  });

  // Out as the app went, the write is kept; the same app is back, and gone again as it is asked for
  // the write once more: whether the app is still here is asked, and meanwhile the write holds its lock.
  it("holds while it is asked whether the app is still here", async () => {
    const shell = new FakeBrowserShell();
    const tab = shell.tab();
    const { ipc, asUser } = browserBridge(tab);
    ipc.showAccount("account.1");
    await settle();
    const goesWithTheApp = (call: SeenCall) => {
      if (call.body.cmd !== "write_a") return { status: 200, envelope: { ok: true, value: call.body.cmd } };
      shell.stop();
      return { status: 0 };
    };
    shell.answer = goesWithTheApp;
    const answer = asUser(() => ipc.invoke("write_a", {}));
    await settle(100);
    expect(tab.last("orvel:app-away")).toEqual({ away: true, elsewhere: false });
    shell.start();
    await settle(2000);
    expect(shell.calls.length).toBe(2);
    shell.answer = (call) => ({ status: 200, envelope: { ok: true, value: call.body.cmd } });
    shell.start();
    await settle(4000);
    await expect(answer).resolves.toBe("write_a");
    expect(shell.locks.names()).toEqual([]);
    // Let go once, when the app had it.
    expect(shell.locks.released).toEqual([expect.stringMatching(/^orvel\.browserShell\.kept:account\.1:1:/)]);
  });
});

describe("an action taken as the user acted", () => {
  // A Send pressed, its call made only after a read the page awaited, and out as the app goes; a
  // rename pressed then. The app comes back with another token: it cannot tell whether the Send
  // was made, so what the user did after it may not be made ahead of it.
  const cases = [
    { name: "taken at the press, the Send holds back what came after it", taken: true, renamed: { error: behindStoppedText }, sent: ["submit"] },
    { name: "numbered only when its call is made, it is the page's own and the rename goes", taken: false, renamed: { value: "rename" }, sent: ["submit", "rename"] },
  ];
  it.each(cases)("$name", async ({ taken, renamed, sent }) => {
    const shell = new FakeBrowserShell();
    const tab = shell.tab();
    const { ipc, asUser } = browserBridge(tab);
    ipc.showAccount("account.1");
    await settle();
    shell.answer = (call) => {
      if (call.body.cmd !== "submit") return { status: 200, envelope: { ok: true, value: call.body.cmd } };
      shell.stop();
      return { status: 0 };
    };
    const outcome = (answer: Promise<unknown>) =>
      answer.then(
        (value) => ({ value }),
        (error: unknown) => ({ error: error instanceof TypeError ? "TypeError: " + error.message : error }),
      );
    const action = taken ? asUser(() => ipc.takeAction()) : undefined;
    ipc.showAccount("account.2");
    await settle();
    const submit = outcome(ipc.invoke("submit", {}, { action }));
    await settle();
    expect(tab.last("orvel:app-away")).toEqual({ away: true, elsewhere: false });
    const rename = outcome(asUser(() => ipc.invoke("rename", {})));
    await settle();
    shell.answer = (call) => ({ status: 200, envelope: { ok: true, value: call.body.cmd } });
    shell.start("token-2");
    tab.page.location.hash = "#token=token-2";
    tab.window.dispatchEvent(new Event("hashchange"));
    await settle(2000);
    expect(await submit).toEqual({ error: "TypeError: " + stoppedText });
    expect(await rename).toEqual(renamed);
    expect(shell.commands()).toEqual(sent);
    // The Send carries the account shown as the user pressed it.
    expect(shell.calls[0].body.account).toBe(taken ? "account.1" : "account.2");
  });
});

describe("asking again while nothing answers", () => {
  // The shell is asked to prove itself again ever later, at most every 2 s.
  const cases = [
    { after: 100, proofs: 1 },
    { after: 130, proofs: 2 },
    { after: 380, proofs: 3 },
    { after: 880, proofs: 4 },
    { after: 1880, proofs: 5 },
    { after: 3880, proofs: 6 },
    { after: 5880, proofs: 7 },
  ];
  it.each(cases)("$proofs proofs asked $after ms after the app went", async ({ after, proofs }) => {
    const shell = new FakeBrowserShell();
    let asked = 0;
    const fetchOfShell = shell.fetch;
    shell.fetch = (input, init) => {
      if (String(input).startsWith("/__orvel/prove")) asked += 1;
      return fetchOfShell(input, init);
    };
    shell.up = false;
    browserBridge(shell.tab());
    await settle(after);
    expect(asked).toBe(proofs);
  });
});

describe("asking again for an answer the stream did not bring", () => {
  // A call whose answer was to come on the stream, which dropped; asked for again under its number,
  // and the asks fail: asked again ever later, at most every 5 s, and answered once one goes.
  const cases = [
    { after: 100, asks: 1 },
    { after: 300, asks: 2 },
    { after: 800, asks: 3 },
    { after: 1800, asks: 4 },
    { after: 3800, asks: 5 },
    { after: 7800, asks: 6 },
    { after: 12800, asks: 7 },
  ];
  it.each(cases)("$asks asks $after ms after the stream came back", async ({ after, asks }) => {
    const shell = new FakeBrowserShell();
    const tab = shell.tab();
    const { ipc, asUser } = browserBridge(tab);
    await settle();
    let asksFail = false;
    shell.answer = (call) => {
      if (call.body.cmd !== "slow_write") return { status: 200, envelope: { ok: true, value: call.body.cmd } };
      if (asksFail) return { status: 0 };
      const first = shell.calls.filter((seen) => seen.body.cmd === "slow_write").length === 1;
      return first ? { status: 202, headers: { "X-Orvel-Answer": "stream" } } : { status: 200, envelope: { ok: true, value: "written once" } };
    };
    const answer = asUser(() => ipc.invoke("slow_write", {}));
    await settle();
    expect(ipc.answersWaiting()).toBe(1);
    asksFail = true;
    for (const stream of shell.streams.splice(0)) stream.fail();
    await settle(after);
    const asked = shell.calls.filter((seen) => seen.body.cmd === "slow_write");
    expect(asked.length - 1).toBe(asks);
    // Each ask names the same call.
    expect(new Set(asked.map((seen) => seen.headers["X-Orvel-Call"])).size).toBe(1);
    asksFail = false;
    await settle(5100);
    await expect(answer).resolves.toBe("written once");
    expect(ipc.answersWaiting()).toBe(0);
  });
});

describe("the away and elsewhere lines", () => {
  // Actions kept while nothing answers here: "elsewhere" once nothing has for the page's deadline.
  const cases: { deadlines: Record<string, number>; after: number; elsewhere: boolean }[] = [
    { deadlines: {}, after: 10000, elsewhere: false },
    { deadlines: {}, after: 17000, elsewhere: true },
    { deadlines: { awayElsewhereMs: 3000 }, after: 2000, elsewhere: false },
    { deadlines: { awayElsewhereMs: 3000 }, after: 5000, elsewhere: true },
  ];
  it.each(cases)("with $deadlines, $after ms on: elsewhere $elsewhere", async ({ deadlines, after, elsewhere }) => {
    const shell = new FakeBrowserShell();
    const tab = shell.tab();
    const { ipc, asUser } = browserBridge(tab, { pageDeadlines: deadlines });
    await settle();
    shell.stop();
    await settle();
    void asUser(() => ipc.invoke("write_a", {}));
    await settle(after);
    expect(tab.last("orvel:app-away")).toEqual({ away: true, elsewhere });
  });
});


describe("whether the page may fetch more of itself from its address", () => {
  // How the address answers once the app went: the page fetches a screen's script or style there
  // only from the app it proved, never from what took the port after it.
  const cases: { name: string; after: (shell: FakeBrowserShell) => void; holdsProof?: boolean; proven: boolean | "waits" }[] = [
    { name: "the app still there", after: () => {}, proven: true },
    { name: "nothing answers", after: (shell) => shell.stop(), proven: false },
    { name: "the app started again with another token", after: (shell) => (shell.stop(), shell.start("token-2")), proven: false },
    { name: "a program that holds the proof's ask", after: (shell) => shell.stop(), holdsProof: true, proven: "waits" },
  ];
  it.each(cases)("$name", async ({ after, holdsProof, proven }) => {
    const shell = new FakeBrowserShell();
    let holding = false;
    const fetchOfShell = shell.fetch;
    shell.fetch = (input, init) => (holding && String(input).startsWith("/__orvel/prove") ? new Promise<Response>(() => {}) : fetchOfShell(input, init));
    const { ipc } = browserBridge(shell.tab());
    await settle();
    holding = Boolean(holdsProof);
    after(shell);
    if (holdsProof) shell.up = true;
    await settle(300);
    let said: boolean | "waits" = "waits";
    void ipc.appProven().then((answer) => (said = answer));
    await settle(3000);
    expect(said).toBe(proven);
  });
  it("is at once in the desktop shell", async () => {
    await expect(desktopBridge([]).ipc.appProven()).resolves.toBe(true);
  });
});
