import { describe, expect, it } from "vitest";
import type { BrowserContext, Page } from "playwright-core";
import { openPage, openTab, signedInShellAnswer, signedInSnapshot, type FakeShell, type IpcAnswer, type IpcHandler } from "./harness";
import { staticPageSuite } from "./suite";

// The planning conversations and the explainers' chat as a user meets them in two tabs and over
// a change of account: text written for one conversation stays with it, one account's exchange
// goes with it, a refusal or a note is never taken for Pellion's answer, and another tab's doings
// leave this tab's boxes, dialogs and live replies as they are.

const suite = staticPageSuite();

const restartedLine = "ORVEL OS was restarted: open the address it printed to reconnect this page.";
const providerText = "Pellion needs a connected AI provider. Open Settings to connect and verify one.";
const answeringHint = "Pellion is still answering. Send once the reply ends.";
const heldText = "Not sent: Pellion was still answering when you pressed. Press Enter to send it now.";
const unansweredText = "ORVEL OS did not say what became of this reply.";
const defaultHint = "Enter to send · Shift + Enter for a new line";

type Handler = (args: Record<string, unknown> | null) => IpcAnswer | Promise<IpcAnswer>;

// A signed-in core (the account `snapshot` gives) whose turns are only recorded, unless a test answers them.
function core(snapshot: () => unknown = signedInSnapshot, overrides: Record<string, Handler> = {}): IpcHandler {
  return (command, args) => {
    if (overrides[command]) return overrides[command](args);
    const shellAnswer = signedInShellAnswer(command, snapshot, args);
    if (shellAnswer) return shellAnswer;
    switch (command) {
      case "pellion_native_turn":
        return { value: null };
      case "plans_list":
        return { value: [] };
      case "list_quarn_models":
        return { value: [] };
      default:
        return { error: `unknown command ${command}` };
    }
  };
}

const never = () => new Promise<IpcAnswer>(() => undefined);
const composer = (page: Page) => page.getByLabel("Message Pellion");
const rail = (page: Page) => page.getByRole("complementary", { name: "Planning sessions" });
const hint = (page: Page) => page.locator(".pellion-composer-hint");
const turns = (shell: FakeShell) => shell.calls.filter((call) => call.command === "pellion_native_turn");
const sessionTitles = (page: Page) => rail(page).locator(".pellion-session-title strong").allInnerTexts();

async function openPellion(page: Page) {
  await page.goto("/");
  await page.getByRole("region", { name: "Pellion planning workspace" }).waitFor();
}

async function renameShown(page: Page, title: string) {
  const current = await page.locator(".pellion-conversation-header h2").innerText();
  await rail(page).getByRole("button", { name: `Options for ${current}` }).click();
  await page.getByRole("menuitem", { name: "Rename" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("textbox").fill(title);
  await dialog.getByRole("button", { name: "Save", exact: true }).click();
  await rail(page).getByRole("button", { name: new RegExp(`^${title}`) }).waitFor();
}

async function deleteInRail(page: Page, title: string) {
  await rail(page).getByRole("button", { name: `Options for ${title}` }).click();
  await page.getByRole("menuitem", { name: "Delete" }).click();
  await page.getByRole("alertdialog").getByRole("button", { name: "Delete", exact: true }).click();
}

// The turn's reply, streamed to the tab as the core sends it.
async function stream(shell: FakeShell, turn: { args: Record<string, unknown> | null }, pieces: string[], end: "finished" | "open" | { error: string } = "finished", from = 1) {
  const conversationId = turn.args!.conversationId as string;
  const turnId = turn.args!.turnId as string;
  let seq = from;
  for (const delta of pieces) await shell.emit("pellion://conversation", { conversationId, turnId, seq: seq++, type: "delta", delta });
  if (end === "open") return;
  if (end === "finished") await shell.emit("pellion://conversation", { conversationId, turnId, seq: seq++, type: "finished" });
  else await shell.emit("pellion://conversation", { conversationId, turnId, seq: seq++, type: "error", message: end.error });
}

async function twoTabs(first: IpcHandler, second: IpcHandler, lastView = "Pellion"): Promise<{ context: BrowserContext; one: Page; two: Page; shellOne: FakeShell; shellTwo: FakeShell; errors: string[] }> {
  const opened = await openPage(suite.browser, suite.server.origin, { ipc: first, storage: { orvel_last_view: lastView } });
  const other = await openTab(opened.context, second);
  return { context: opened.context, one: opened.page, two: other.page, shellOne: opened.shell, shellTwo: other.shell, errors: [...opened.errors, ...other.errors] };
}

describe("planning conversations in two tabs", () => {
  it("keeps a deleted conversation's unsent text out of every other box, on view until the user puts it somewhere", async () => {
    const { context, one, two, shellOne } = await twoTabs(core(), core());
    await openPellion(one);
    await renameShown(one, "Other plan");
    await composer(one).fill("Words for the other plan");
    await one.getByRole("button", { name: "New Pellion session" }).click();
    await renameShown(one, "Doomed plan");
    await composer(one).fill("Words for the doomed plan");
    await openPellion(two);
    await rail(two).getByRole("button", { name: /^Doomed plan/ }).waitFor();
    await deleteInRail(two, "Doomed plan");
    // The first tab shows the other conversation with its own text, and the deleted one's text beside it, said not sent.
    await expect.poll(() => rail(one).getByRole("button", { name: /^Doomed plan/ }).count()).toBe(0);
    await expect.poll(() => one.locator(".pellion-conversation-header h2").innerText()).toBe("Other plan");
    await expect(composer(one).inputValue()).resolves.toBe("Words for the other plan");
    const unsent = one.getByRole("region", { name: "Unsent message to Doomed plan" });
    await expect(unsent.innerText()).resolves.toContain("Words for the doomed plan");
    await expect(hint(one).innerText()).resolves.toBe(defaultHint);
    // Enter sends the box's own text to its own conversation, nothing of the other.
    await composer(one).press("Enter");
    await expect.poll(() => turns(shellOne).length).toBe(1);
    const sent = turns(shellOne)[0].args!.messages as { role: string; content: string }[];
    expect(sent).toEqual([{ role: "user", content: "Words for the other plan" }]);
    await stream(shellOne, turns(shellOne)[0], ["Noted."]);
    await one.locator(".pellion-stream").getByText("Noted.").waitFor();
    // Only the user's move puts it in a box; it is then sent like any text there.
    await unsent.getByRole("button", { name: "Put in the box" }).click();
    await expect(composer(one).inputValue()).resolves.toBe("Words for the doomed plan");
    await expect(unsent.count()).resolves.toBe(0);
    await context.close();
  });

  it("keeps every box's text and the deleted conversations' notes over a visit to another screen and a reload, with Send in reach at 1280 x 800", async () => {
    const { context, page, errors } = await openPage(suite.browser, suite.server.origin, { ipc: core(), viewport: { width: 1280, height: 800 }, storage: { orvel_last_view: "Pellion" } });
    await openPellion(page);
    for (const name of ["First doomed", "Second doomed", "Third doomed"]) {
      await renameShown(page, name);
      await composer(page).fill(`Words for ${name}`);
      await page.getByRole("button", { name: "New Pellion session" }).click();
    }
    await renameShown(page, "Kept plan");
    await composer(page).fill("Words for the kept plan");
    for (const name of ["First doomed", "Second doomed", "Third doomed"]) await deleteInRail(page, name);
    await expect.poll(() => page.locator(".pellion-unsent").count()).toBe(3);
    const shown = async (when: string) => {
      await page.getByRole("region", { name: "Pellion planning workspace" }).waitFor();
      await expect.poll(() => page.locator(".pellion-conversation-header h2").innerText(), { message: when }).toBe("Kept plan");
      await expect(composer(page).inputValue(), when).resolves.toBe("Words for the kept plan");
      for (const name of ["First doomed", "Second doomed", "Third doomed"]) {
        const note = page.getByRole("region", { name: `Unsent message to ${name}` });
        await expect(note.innerText(), `${when}: ${name}`).resolves.toContain(`Words for ${name}`);
        await expect(note.innerText(), `${when}: ${name}`).resolves.toContain("It stays here until you put it in the box or let it go.");
      }
      // The box and Send stay in sight and in the pointer's reach under the three notes.
      const reach = await page.evaluate(() => {
        const reached = (element: Element) => {
          const box = element.getBoundingClientRect();
          const at = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
          return box.bottom <= innerHeight && (at === element || element.contains(at));
        };
        return { box: reached(document.querySelector('textarea[aria-label="Message Pellion"]')!), send: reached(document.querySelector('button[aria-label="Send message"]')!) };
      });
      expect(reach, when).toEqual({ box: true, send: true });
    };
    await shown("as left");
    await page.locator('[data-nav-key="Settings"]').click();
    await page.locator(".topbar h1", { hasText: "Settings" }).waitFor();
    await page.locator('[data-nav-key="Pellion"]').click();
    await shown("back from Settings");
    await page.reload();
    await shown("after a reload");
    // Let go, a note stays gone over a reload; put in the box, its text is the box's.
    await page.getByRole("region", { name: "Unsent message to First doomed" }).getByRole("button", { name: "Let it go" }).click();
    await page.getByRole("region", { name: "Unsent message to Second doomed" }).getByRole("button", { name: "Put in the box" }).click();
    await page.reload();
    await page.getByRole("region", { name: "Unsent message to Third doomed" }).waitFor();
    await expect(page.locator(".pellion-unsent").count()).resolves.toBe(1);
    await expect(composer(page).inputValue()).resolves.toBe("Words for the kept plan\n\nWords for Second doomed");
    expect(errors).toEqual([]);
    await context.close();
  });

  it("deletes a tab's only conversation under its full box and both tabs list one empty session after", async () => {
    const { context, one, two } = await twoTabs(core(), core());
    await openPellion(one);
    await renameShown(one, "Lone plan");
    await composer(one).fill("Half a thought");
    await openPellion(two);
    await deleteInRail(two, "Lone plan");
    await one.getByRole("region", { name: "Unsent message to Lone plan" }).waitFor();
    await expect(composer(one).inputValue()).resolves.toBe("");
    // Each tab has heard the other by now; a reload reads what is stored.
    await one.waitForTimeout(1000);
    for (const tab of [one, two]) await expect.poll(() => sessionTitles(tab)).toEqual(["New plan"]);
    await two.reload();
    await rail(two).waitFor();
    await expect.poll(() => sessionTitles(two)).toEqual(["New plan"]);
    await context.close();
  });

  it("keeps a press made while another tab's reply ran said not sent once that reply ends, until it is sent", async () => {
    const { context, one, two, shellTwo, shellOne } = await twoTabs(core(signedInSnapshot, { pellion_native_turn_answer: () => ({ value: { status: "running", text: "", seq: 0 } }) }), core(signedInSnapshot, { pellion_native_turn: never }));
    await openPellion(one);
    await openPellion(two);
    await composer(two).fill("Second tab asks");
    await composer(two).press("Enter");
    await expect.poll(() => one.locator(".pellion-stream .pellion-message.pending").count()).toBe(1);
    await composer(one).fill("Then the next step");
    await composer(one).press("Enter");
    await expect(hint(one).innerText()).resolves.toBe(answeringHint);
    await expect.poll(() => turns(shellTwo).length).toBe(1);
    await stream(shellTwo, turns(shellTwo)[0], ["Answered in the second tab."]);
    await expect.poll(() => one.locator(".pellion-stream .pellion-message.pending").count()).toBe(0);
    await expect(composer(one).inputValue()).resolves.toBe("Then the next step");
    await expect(hint(one).innerText()).resolves.toBe(heldText);
    expect(turns(shellOne)).toHaveLength(0);
    await composer(one).press("Enter");
    await expect.poll(() => turns(shellOne).length).toBe(1);
    await expect.poll(() => hint(one).innerText()).toBe(answeringHint);
    await stream(shellOne, turns(shellOne)[0], ["Next."]);
    await expect.poll(() => hint(one).innerText()).toBe(defaultHint);
    await context.close();
  });

  it("lets a reply this tab hears stream on when another tab stores it cut off", async () => {
    // The second tab asks; after a reload its core no longer says how the turn stands, and it ends the reply there.
    const { context, one, two, shellOne, shellTwo } = await twoTabs(
      core(signedInSnapshot, { pellion_native_turn_answer: () => ({ value: { status: "running", text: "", seq: 0 } }) }),
      core(signedInSnapshot, { pellion_native_turn: never, pellion_native_turn_answer: () => ({ error: "turn answers are unavailable" }) }),
    );
    await openPellion(one);
    await openPellion(two);
    await composer(two).fill("Plan the long thing");
    await composer(two).press("Enter");
    await expect.poll(() => turns(shellTwo).length).toBe(1);
    const turn = turns(shellTwo)[0];
    await expect.poll(() => one.locator(".pellion-stream .pellion-message.pending").count()).toBe(1);
    // Only the first tab hears the turn's events.
    await stream(shellOne, turn, ["First part, "], "open");
    await expect.poll(() => one.evaluate(() => Object.values({ ...localStorage }).some((value) => value.includes("First part, ")))).toBe(true);
    await two.reload();
    await expect.poll(async () => (await two.locator(".pellion-stream").innerText()).includes(unansweredText) || (await two.locator(".pellion-message-cut-off").count()) > 0).toBe(true);
    await expect.poll(() => one.evaluate(() => Object.values({ ...localStorage }).some((value) => /"(cutOff|lost)":true/.test(value)))).toBe(true);
    await one.waitForTimeout(500);
    await expect(one.locator(".pellion-stream .pellion-message.pending").count()).resolves.toBe(1);
    await stream(shellOne, turn, ["second part."], "finished", 2);
    const reply = (page: Page) => page.locator(".pellion-stream .pellion-message-assistant .safe-markdown").last().innerText();
    await expect.poll(() => reply(one)).toBe("First part, second part.");
    await expect(one.locator(".pellion-message-cut-off").count()).resolves.toBe(0);
    // The tab that cut it off takes the whole reply in.
    await expect.poll(() => reply(two)).toBe("First part, second part.");
    await expect.poll(() => two.locator(".pellion-message-cut-off").count()).toBe(0);
    await context.close();
  });

  it("keeps each box and an open dialog when another tab leaves an account this tab does not show", async () => {
    let otherSnapshot: unknown = signedInSnapshot({ account: { signedIn: true, accountId: 13, status: "active", email: "grace@example.org", displayName: "Grace Hopper", authorityRevision: 5 } });
    const { context, one, two } = await twoTabs(
      core(),
      core(() => otherSnapshot, {
        sign_out_account: () => {
          otherSnapshot = signedInSnapshot({ account: { signedIn: false, accountId: null, status: "signed_out", authorityRevision: 6 } });
          return { value: otherSnapshot };
        },
      }),
      "Settings",
    );
    await one.goto("/");
    await one.locator('[data-nav-key="Pellion"]').click();
    await one.getByRole("region", { name: "Pellion planning workspace" }).waitFor();
    await composer(one).fill("Keep this sentence");
    await rail(one).getByRole("button", { name: /^Options for/ }).first().click();
    await one.getByRole("menuitem", { name: "Rename" }).click();
    await one.getByRole("dialog").getByRole("textbox").fill("Half renamed");
    await two.goto("/");
    await two.locator(".settings-row", { hasText: /^Account/ }).click();
    await two.getByRole("button", { name: "Sign Out" }).click();
    await two.getByRole("form", { name: "Sign in to ORVEL OS" }).waitFor();
    await expect.poll(() => one.evaluate(() => localStorage.getItem("orvel.pellion.account-left.v1") ?? "")).toContain("account.13");
    await one.waitForTimeout(500);
    await expect(one.getByRole("dialog").getByRole("textbox").inputValue()).resolves.toBe("Half renamed");
    await one.keyboard.press("Escape");
    await expect(composer(one).inputValue()).resolves.toBe("Keep this sentence");
    await context.close();
  });
});

describe("a planning turn's refusals, and the head after a reload", () => {
  it("never sends the model a refusal as Pellion's earlier reply", async () => {
    let answer = 0;
    const refusals: Handler[] = [() => ({ error: restartedLine }), () => ({ error: "the provider is not set up" })];
    const { context, page, shell } = await openPage(suite.browser, suite.server.origin, {
      storage: { orvel_last_view: "Pellion" },
      ipc: core(signedInSnapshot, { pellion_native_turn: (args) => (refusals[answer++]?.(args) ?? { value: null }) }),
    });
    await openPellion(page);
    const replies = page.locator(".pellion-stream .pellion-message-assistant");
    for (const [index, [question, shown]] of [
      ["First question", restartedLine],
      ["Second question", "the provider is not set up"],
    ].entries()) {
      await composer(page).fill(question);
      await composer(page).press("Enter");
      await expect.poll(async () => (await replies.nth(index).innerText()).includes(shown)).toBe(true);
    }
    // The core's own error ends the third.
    await composer(page).fill("Third question");
    await composer(page).press("Enter");
    await expect.poll(() => turns(shell).length).toBe(3);
    await stream(shell, turns(shell)[2], [], { error: "The provider refused the request: quota exceeded." });
    await expect.poll(async () => (await replies.nth(2).innerText()).includes("quota exceeded")).toBe(true);
    await composer(page).fill("Fourth question");
    await composer(page).press("Enter");
    await expect.poll(() => turns(shell).length).toBe(4);
    expect(turns(shell)[3].args!.messages).toEqual(["First question", "Second question", "Third question", "Fourth question"].map((content) => ({ role: "user", content })));
    // A reload reads the refusals as refusals still.
    await stream(shell, turns(shell)[3], ["Answered."]);
    await page.locator(".pellion-stream").getByText("Answered.").waitFor();
    await page.waitForTimeout(600);
    await page.reload();
    await page.locator(".pellion-stream").getByText("Answered.").waitFor();
    await composer(page).fill("Fifth question");
    await composer(page).press("Enter");
    await expect.poll(() => turns(shell).length).toBe(5);
    expect((turns(shell)[4].args!.messages as { role: string }[]).map((message) => message.role)).toEqual(["user", "user", "user", "user", "assistant", "user"]);
    await context.close();
  });

  it("says Pellion is at work on a reply still running after a reload", async () => {
    const { context, page } = await openPage(suite.browser, suite.server.origin, {
      storage: { orvel_last_view: "Pellion" },
      ipc: core(signedInSnapshot, { pellion_native_turn: never, pellion_native_turn_answer: () => ({ value: { status: "running", text: "", seq: 0 } }) }),
    });
    await openPellion(page);
    const status = page.locator(".pellion-presence-status");
    await composer(page).fill("Plan the migration");
    await composer(page).press("Enter");
    await expect.poll(() => status.textContent()).toBe("Thinking");
    await page.reload();
    await page.locator(".pellion-stream .pellion-message.pending").getByText("Thinking…").first().waitFor();
    await expect.poll(() => status.textContent()).toBe("Thinking");
    await context.close();
  });
});

describe("a change of account", () => {
  it("lets go of each signed-out account's planning store: its window listeners go with it", async () => {
    let snapshot: unknown = signedInSnapshot();
    const counting = `(() => {
      const held = [];
      for (const target of [window, document]) {
        const byType = new Map();
        const add = target.addEventListener;
        const remove = target.removeEventListener;
        target.addEventListener = function (type, listener, options) {
          if (!byType.has(type)) byType.set(type, new Set());
          byType.get(type).add(listener);
          return add.call(this, type, listener, options);
        };
        target.removeEventListener = function (type, listener, options) {
          byType.get(type)?.delete(listener);
          return remove.call(this, type, listener, options);
        };
        held.push(byType);
      }
      window.__liveListeners = () => Object.fromEntries(["storage", "pagehide", "visibilitychange"].map((type) => [type, held.reduce((sum, byType) => sum + (byType.get(type)?.size ?? 0), 0)]));
    })();`;
    const opened = await openPage(suite.browser, suite.server.origin, {
      storage: { orvel_last_view: "Pellion" },
      initScript: counting,
      ipc: core(() => snapshot, {
        sign_out_account: () => {
          snapshot = signedInSnapshot({ account: { signedIn: false, accountId: null, status: "signed_out", authorityRevision: 4 } });
          return { value: snapshot };
        },
        sign_in_account: () => {
          snapshot = signedInSnapshot();
          return { value: snapshot };
        },
      }),
    });
    const page = opened.page;
    await openPellion(page);
    const live = () => page.evaluate(() => (window as any).__liveListeners() as Record<string, number>);
    const cycle = async () => {
      await page.locator('[data-nav-key="Settings"]').click();
      await page.locator(".settings-row", { hasText: /^Account/ }).click();
      await page.getByRole("button", { name: "Sign Out" }).click();
      const form = page.getByRole("form", { name: "Sign in to ORVEL OS" });
      await form.getByLabel("Email").fill("ada@example.org");
      await form.getByLabel("Password", { exact: true }).fill("correct horse");
      await form.getByRole("button", { name: "Sign in" }).click();
      await page.locator('[data-nav-key="Pellion"]').click();
      await page.getByRole("region", { name: "Pellion planning workspace" }).waitFor();
    };
    await cycle();
    const once = await live();
    for (let round = 0; round < 3; round += 1) await cycle();
    await expect.poll(live).toEqual(once);
    await opened.context.close();
  });


  it("leaves nothing of the explainer exchange of an account that signed out, on view or in the next account's turn", async () => {
    let snapshot: unknown = signedInSnapshot();
    const signedOut = () => signedInSnapshot({ account: { signedIn: false, accountId: null, status: "signed_out", authorityRevision: 4 } });
    const { context, page, shell } = await openPage(suite.browser, suite.server.origin, {
      storage: { orvel_last_view: "Skills" },
      ipc: core(() => snapshot, {
        sign_out_account: () => {
          snapshot = signedOut();
          return { value: snapshot };
        },
        sign_in_account: () => {
          snapshot = signedInSnapshot({ account: { signedIn: true, accountId: 13, status: "active", email: "grace@example.org", displayName: "Grace Hopper", authorityRevision: 5 } });
          return { value: snapshot };
        },
      }),
    });
    await page.goto("/");
    const explain = () => page.getByRole("button", { name: "Information about skills, runtimes, access boundaries, and proof" }).click();
    const chat = page.getByRole("region", { name: "Conversation with Pellion" });
    await explain();
    await chat.getByLabel("Message Pellion").press("Enter");
    await expect.poll(() => turns(shell).length).toBe(1);
    await stream(shell, turns(shell)[0], ["Ada's private answer."]);
    await chat.getByText("Ada's private answer.").waitFor();
    await page.keyboard.press("Escape");
    await chat.waitFor({ state: "detached" });
    await page.locator('[data-nav-key="Settings"]').click();
    await page.locator(".settings-row", { hasText: /^Account/ }).click();
    await page.getByRole("button", { name: "Sign Out" }).click();
    const form = page.getByRole("form", { name: "Sign in to ORVEL OS" });
    await form.getByLabel("Email").fill("grace@example.org");
    await form.getByLabel("Password", { exact: true }).fill("another horse");
    await form.getByRole("button", { name: "Sign in" }).click();
    await page.locator('[data-nav-key="Skills"]').click();
    await explain();
    await chat.getByLabel("Message Pellion").waitFor();
    await expect(chat.innerText()).resolves.not.toContain("Ada's private answer.");
    await chat.getByLabel("Message Pellion").fill("Grace asks");
    await chat.getByLabel("Message Pellion").press("Enter");
    await expect.poll(() => turns(shell).length).toBe(2);
    const [first, next] = turns(shell);
    expect(next.args!.messages).toEqual([{ role: "user", content: "Grace asks" }]);
    expect(next.args!.conversationId).not.toBe(first.args!.conversationId);
    await context.close();
  });
});
