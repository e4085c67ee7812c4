import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { openPage, pageCaughtUp, screenshotPath, signedInShellAnswer, signedInSnapshot, type IpcAnswer } from "./harness";
import { staticPageSuite } from "./suite";

const suite = staticPageSuite();

type Handler = (args: Record<string, unknown> | null) => IpcAnswer | Promise<IpcAnswer>;

interface StoredPlan {
  id: string;
  title: string;
  body: string;
  status: string;
  pickedUpBy?: string | null;
  [key: string]: unknown;
}

// A signed-in core with a plans store and a turn command that only records the turn; the test streams the answer.
function core(overrides: Record<string, Handler> = {}) {
  const plans: StoredPlan[] = [
    { id: "plan-old", title: "Migrate the billing service", body: "Move billing to the new cluster.", status: "picked_up", pickedUpBy: "Quarn", sourceKind: "pellion-chat", sourceId: "s", attachments: [], createdAt: 1, updatedAt: 1, pickedUpAt: 2 },
  ];
  const handler = (command: string, args: Record<string, unknown> | null): IpcAnswer | Promise<IpcAnswer> => {
    if (overrides[command]) return overrides[command](args);
    const shellAnswer = signedInShellAnswer(command);
    if (shellAnswer) return shellAnswer;
    switch (command) {
      case "pellion_native_turn":
        return { value: null };
      case "plans_list":
        return { value: plans.map((plan) => ({ ...plan })) };
      case "plans_save": {
        const plan = args?.plan as StoredPlan;
        const index = plans.findIndex((candidate) => candidate.id === plan.id);
        if (index >= 0) plans.splice(index, 1);
        plans.unshift(plan);
        return { value: plan };
      }
      case "plans_delete":
        plans.splice(plans.findIndex((plan) => plan.id === args?.planId), 1);
        return { value: null };
      default:
        return { error: `unknown command ${command}` };
    }
  };
  return { handler, plans };
}

const workspace = (page: Page) => page.getByRole("region", { name: "Pellion planning workspace" });
const rail = (page: Page) => page.getByRole("complementary", { name: "Planning sessions" });
const plansPanel = (page: Page) => page.getByRole("complementary", { name: "Plans" });
const stream = (page: Page) => page.getByRole("log");

async function openPellion(ipc: ReturnType<typeof core>["handler"], storage: Record<string, string> = {}, viewport?: { width: number; height: number }) {
  const opened = await openPage(suite.browser, suite.server.origin, { ipc, viewport, storage: { orvel_last_view: "Pellion", ...storage } });
  await opened.page.goto("/");
  await workspace(opened.page).waitFor();
  return opened;
}

async function rowMenu(page: Page, title: string, item: string) {
  await rail(page).getByRole("button", { name: `Options for ${title}` }).click();
  await rail(page).getByRole("menuitem", { name: item }).click();
}

const question = "Plan the rollout of the new sync engine across all desktops";
const refusal =
  "Pellion would start a coding CLI on this computer for this turn, running with the reach of the account that started ORVEL, and you have not acknowledged this machine yet. Open Teams, read what a run started here is allowed to do, and acknowledge this computer once. We ask once per machine and never ask again.";

describe("Pellion planning workspace", () => {
  it("streams a turn, saves the answer as a plan, and pins, renames and deletes the session", async () => {
    const fake = core();
    const { context, page, shell, errors } = await openPellion(fake.handler);
    await page.getByText("Work the idea through with Pellion.").waitFor();
    await plansPanel(page).getByText("Picked up by Quarn").waitFor();
    await expect(rail(page).getByText("All 1 session", { exact: true }).isVisible()).resolves.toBe(true);
    await page.screenshot({ path: screenshotPath("pellion-planning-empty-orvel-dark.jpg"), animations: "disabled" });

    const composer = page.getByLabel("Message Pellion");
    await expect(page.getByRole("button", { name: "Send message" }).isDisabled()).resolves.toBe(true);
    await composer.fill("First line");
    await composer.press("Shift+Enter");
    await composer.pressSequentially("second line");
    await expect(composer.inputValue()).resolves.toBe("First line\nsecond line");
    await composer.fill(question);
    await composer.press("Enter");
    await expect(composer.inputValue()).resolves.toBe("");
    await stream(page).getByText("Thinking…").first().waitFor();
    // Once the turn command settles the field is enabled and focused again.
    await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Message Pellion");

    const turn = shell.calls.find((call) => call.command === "pellion_native_turn")!;
    expect(turn.args).toMatchObject({ messages: [{ role: "user", content: question }], runtimeId: "provider" });
    expect(turn.args).not.toHaveProperty("modelId");
    const conversationId = turn.args!.conversationId as string;
    expect([...shell.listeners.values()].some((listener) => listener.event === "pellion://conversation")).toBe(true);

    await shell.emit("pellion://conversation", { conversationId, type: "started" });
    await shell.emit("pellion://conversation", { conversationId, type: "delta", delta: "## Rollout plan\n\n1. Stage the engine on two desktops" });
    await shell.emit("pellion://conversation", { conversationId: "another-conversation", type: "delta", delta: "NOT OURS" });
    await stream(page).getByText("Stage the engine on two desktops").waitFor();
    await shell.emit("pellion://conversation", { conversationId, type: "delta", delta: "\n2. Watch the sync receipts" });
    await shell.emit("pellion://conversation", { conversationId, type: "finished" });
    await stream(page).getByRole("heading", { name: "Rollout plan" }).waitFor();
    // The page draws what came at its next frame: the end of the turn with it.
    await stream(page).getByText("Watch the sync receipts").waitFor();
    await stream(page).getByText("Thinking…").waitFor({ state: "detached" });
    await expect(stream(page).getByText("NOT OURS").count()).resolves.toBe(0);
    // The session takes its title from the question, cut at 51 characters.
    const title = `${question.slice(0, 51)}…`;
    await rail(page).getByText(title).waitFor();
    await page.getByRole("heading", { name: title }).waitFor();

    // Save the answer as a plan.
    const save = stream(page).getByRole("button", { name: "Save as plan" });
    await expect(save.getAttribute("title")).resolves.toBe("Save this response to Plans");
    await save.click();
    const dialog = page.getByRole("dialog", { name: "Save as plan" });
    await dialog.getByText("Pellion handoff").waitFor();
    await expect(dialog.getByLabel("Title").inputValue()).resolves.toBe("Rollout plan");
    await expect(dialog.getByRole("textbox", { name: "Plan" }).inputValue()).resolves.toContain("2. Watch the sync receipts");
    await page.screenshot({ path: screenshotPath("pellion-planning-plan-dialog-orvel-dark.jpg"), animations: "disabled" });
    await dialog.getByLabel("Title").fill("  ");
    await expect(dialog.getByRole("button", { name: "Save plan" }).isDisabled()).resolves.toBe(true);
    // The title is held to 120 characters, not 120 UTF-16 units: 130 emoji keep 120, each whole.
    await dialog.getByLabel("Title").fill("😀".repeat(130));
    await expect(dialog.getByLabel("Title").inputValue()).resolves.toBe("😀".repeat(120));
    await dialog.getByLabel("Title").fill("Sync engine rollout");
    await dialog.getByRole("button", { name: "Save plan" }).click();
    await page.getByText("Saved plan “Sync engine rollout”.").waitFor();
    await expect(dialog.count()).resolves.toBe(0);
    const saved = shell.calls.find((call) => call.command === "plans_save")!.args!.plan as Record<string, unknown>;
    expect(saved).toMatchObject({ title: "Sync engine rollout", sourceKind: "pellion-chat", status: "ready", attachments: [], pickedUpBy: null, pickedUpAt: null });
    expect(saved.createdAt).toBe(saved.updatedAt);
    await expect(plansPanel(page).locator("li strong").first().textContent()).resolves.toBe("Sync engine rollout");

    // Rename a plan from the list, then delete the older one.
    await plansPanel(page).getByRole("button", { name: "Rename Sync engine rollout" }).click();
    await page.getByRole("dialog", { name: "Save as plan" }).getByLabel("Title").fill("Sync engine rollout, phase one");
    await page.getByRole("dialog", { name: "Save as plan" }).getByRole("button", { name: "Save plan" }).click();
    await plansPanel(page).getByText("Sync engine rollout, phase one").waitFor();
    expect(fake.plans.map((plan) => plan.title)).toEqual(["Sync engine rollout, phase one", "Migrate the billing service"]);
    await plansPanel(page).getByRole("button", { name: "Delete Migrate the billing service" }).click();
    await plansPanel(page).getByText("Migrate the billing service").waitFor({ state: "detached" });
    await expect(plansPanel(page).locator(".pellion-count").textContent()).resolves.toBe("1");

    // Pin, then unpin.
    await rowMenu(page, title, "Pin in top ten");
    await page.getByText("Pinned in the top-ten shortlist.").waitFor();
    await rail(page).getByRole("img", { name: "Deliberately pinned" }).waitFor();
    await page.locator(".pellion-pinned-mark").getByText("Pinned").waitFor();
    await page.screenshot({ path: screenshotPath("pellion-planning-conversation-orvel-dark.jpg"), animations: "disabled" });
    await rowMenu(page, title, "Remove deliberate pin");
    await page.getByText("Deliberate pin removed.").waitFor();
    await expect(rail(page).getByRole("img", { name: "Deliberately pinned" }).count()).resolves.toBe(0);

    // Rename the session; a blank name cannot be saved, and the backdrop closes the dialog.
    await rowMenu(page, title, "Rename");
    const rename = page.getByRole("dialog", { name: "Rename this plan" });
    await rename.getByLabel("Session name").fill("   ");
    await expect(rename.getByRole("button", { name: "Save", exact: true }).isDisabled()).resolves.toBe(true);
    await page.locator(".ui-modal-backdrop").click({ position: { x: 5, y: 5 } });
    await expect(rename.count()).resolves.toBe(0);
    await rowMenu(page, title, "Rename");
    // Held to 72 characters, not 72 UTF-16 units.
    await rename.getByLabel("Session name").fill("🧭".repeat(80));
    expect(await rename.getByLabel("Session name").inputValue()).toBe("🧭".repeat(72));
    await rename.getByLabel("Session name").fill("  Sync   rollout  ");
    await rename.getByRole("button", { name: "Save", exact: true }).click();
    await rail(page).getByText("Sync rollout").waitFor();

    // A second session, then deleting the first moves to the remaining one.
    await rail(page).getByRole("button", { name: "New Pellion session" }).click();
    await rail(page).getByText("Ready for a new plan").waitFor();
    await expect(rail(page).getByText("All 2 sessions").isVisible()).resolves.toBe(true);
    await rowMenu(page, "Sync rollout", "Delete");
    const alert = page.getByRole("alertdialog", { name: "Delete session" });
    await alert.getByText("Remove “Sync rollout”?").waitFor();
    await alert.getByText("This removes the saved conversation from this ORVEL OS account.").waitFor();
    await page.screenshot({ path: screenshotPath("pellion-planning-delete-orvel-dark.jpg"), animations: "disabled" });
    await alert.getByRole("button", { name: "Delete", exact: true }).click();
    await rail(page).getByText("Sync rollout").waitFor({ state: "detached" });
    await expect(rail(page).getByText("All 1 session", { exact: true }).isVisible()).resolves.toBe(true);
    const stored = JSON.parse((await page.evaluate(() => localStorage.getItem("orvel.pellion.chat.v1:account.12")))!);
    expect(stored.sessions).toHaveLength(1);
    expect(stored.sessions[0].title).toBe("New plan");

    expect(errors).toEqual([]);
    await context.close();
  });

  // The desktop window answers a turn's call only once its reply has ended.
  it("keeps what is typed while the reply streams and its call is unanswered, says so, and sends it once after", async () => {
    const settles: ((answer: IpcAnswer) => void)[] = [];
    const fake = core({ pellion_native_turn: () => new Promise<IpcAnswer>((done) => settles.push(done)) });
    const { context, page, shell, errors } = await openPellion(fake.handler);
    const composer = page.getByLabel("Message Pellion");
    const hint = page.locator(".pellion-composer-hint");
    await composer.fill(question);
    await composer.press("Enter");
    await expect.poll(() => settles.length).toBe(1);
    const conversationId = shell.calls.find((call) => call.command === "pellion_native_turn")!.args!.conversationId as string;
    await shell.emit("pellion://conversation", { conversationId, type: "started" });
    await shell.emit("pellion://conversation", { conversationId, type: "delta", delta: "Stage it" });
    await stream(page).getByText("Stage it").waitFor();
    await expect.poll(() => composer.isEnabled()).toBe(true);
    await composer.fill("And the rollback?");
    await composer.press("Enter");
    await expect(hint.innerText()).resolves.toBe("Pellion is still answering. Send once the reply ends.");
    await expect(composer.inputValue()).resolves.toBe("And the rollback?");
    await shell.emit("pellion://conversation", { conversationId, type: "finished" });
    settles[0]({ value: null });
    await expect.poll(() => stream(page).getByText("Thinking…").count()).toBe(0);
    await expect.poll(() => hint.innerText()).toBe("Not sent: Pellion was still answering when you pressed. Press Enter to send it now.");
    await composer.press("Enter");
    await expect.poll(() => settles.length).toBe(2);
    const turns = shell.calls.filter((call) => call.command === "pellion_native_turn");
    expect((turns[1].args!.messages as { content: string }[]).at(-1)!.content).toBe("And the rollback?");
    await expect(composer.inputValue()).resolves.toBe("");
    expect(errors).toEqual([]);
    await context.close();
  });

  it("keeps Send in the Tab order while it cannot send, saying why to whoever reaches it", async () => {
    let settle: (answer: IpcAnswer) => void = () => undefined;
    const fake = core({ pellion_native_turn: () => new Promise<IpcAnswer>((done) => (settle = done)) });
    const { context, page, shell, errors } = await openPellion(fake.handler);
    const composer = page.getByLabel("Message Pellion");
    const send = page.getByRole("button", { name: "Send message" });
    // What the keyboard reaches from the box, and what a screen reader reads with it.
    const reached = async () => {
      await composer.focus();
      await page.keyboard.press("Tab");
      return page.evaluate(() => {
        const control = document.activeElement as HTMLElement;
        const why = (control.getAttribute("aria-describedby") ?? "").split(" ").map((id) => document.getElementById(id)?.textContent ?? "").join(" ").trim();
        return { name: control.getAttribute("aria-label"), disabled: control.getAttribute("aria-disabled"), why };
      });
    };
    await expect(reached()).resolves.toEqual({ name: "Send message", disabled: "true", why: "Type a message to send it." });
    await composer.fill(question);
    await expect(reached()).resolves.toEqual({ name: "Send message", disabled: null, why: "" });
    await composer.press("Enter");
    await stream(page).getByText("Thinking…").first().waitFor();
    // The turn not yet taken: the box is shut, and Send says it is sending.
    await expect(composer.isDisabled()).resolves.toBe(true);
    await expect(send.getAttribute("aria-disabled")).resolves.toBe("true");
    await expect(send.evaluate((button) => document.getElementById(button.getAttribute("aria-describedby")!)?.textContent)).resolves.toBe("Sending your message.");
    settle({ value: null });
    await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Message Pellion");
    const conversationId = shell.calls.find((call) => call.command === "pellion_native_turn")!.args!.conversationId as string;
    await shell.emit("pellion://conversation", { conversationId, type: "started" });
    await composer.fill("And the rollback?");
    await expect(reached()).resolves.toEqual({ name: "Send message", disabled: "true", why: "Pellion is still answering. Send once the reply ends." });
    await shell.emit("pellion://conversation", { conversationId, type: "delta", delta: "Stage it." });
    await shell.emit("pellion://conversation", { conversationId, type: "finished" });
    await expect.poll(() => stream(page).getByText("Thinking…").count()).toBe(0);
    await expect.poll(reached).toEqual({ name: "Send message", disabled: null, why: "" });
    expect(errors).toEqual([]);
    await context.close();
  });

  it("shows stored sessions, the top ten and a failed turn in ORVEL Light", async () => {
    const now = Date.now();
    const sessions = Array.from({ length: 12 }, (_, index) => ({
      id: `s${index}`,
      conversationId: `c${index}`,
      title: `Planning thread ${index}`,
      createdAt: now - 86_400_000,
      updatedAt: now - (12 - index) * 3_600_000,
      pinnedAt: index < 2 ? now - 3 * 86_400_000 + index : null,
      messages:
        index === 11
          ? [
              { id: "u", role: "user", text: "Compare the two sync strategies", createdAt: now, pending: false },
              { id: "a", role: "assistant", text: "", createdAt: now, pending: true },
            ]
          : [],
    }));
    const store = { version: 1, activeSessionId: "s11", sessions };
    const fake = core({ pellion_native_turn: () => ({ error: "No provider is connected." }) });
    const { context, page, errors } = await openPellion(fake.handler, { orvel_theme: "orvel-light", "orvel.pellion.chat.v1:account.12": JSON.stringify(store) });
    await stream(page).getByText("This reply was interrupted when ORVEL OS closed.").waitFor();
    await expect(stream(page).getByText("Thinking…").count()).resolves.toBe(0);
    await rail(page).getByText("10 of 12 sessions").waitFor();
    const shown = await rail(page).locator(".pellion-session-title strong").allTextContents();
    expect(shown).toEqual([11, 10, 9, 8, 7, 6, 5, 4, 1, 0].map((index) => `Planning thread ${index}`));
    await page.screenshot({ path: screenshotPath("pellion-planning-top-ten-orvel-light.jpg"), animations: "disabled" });
    await rail(page).getByRole("button", { name: "View all" }).click();
    await rail(page).getByText("All 12 sessions").waitFor();
    await expect(rail(page).locator(".pellion-session").count()).resolves.toBe(12);
    await rail(page).getByRole("button", { name: "Show top ten" }).click();
    await rail(page).getByText("10 of 12 sessions").waitFor();

    await page.getByLabel("Message Pellion").fill("Try again");
    await page.getByRole("button", { name: "Send message" }).click();
    await stream(page).getByText("No provider is connected.").waitFor();
    await page.screenshot({ path: screenshotPath("pellion-planning-conversation-orvel-light.jpg"), animations: "disabled" });
    expect(errors).toEqual([]);
    await context.close();
  });

  it("streams a long answer into a large stored history: a click is handled while it streams, the text lands whole and the store is written a few times", async () => {
    // About 0.6 MB of earlier sessions, as a user of some weeks has them, and a new session open.
    const now = Date.now();
    const paragraph = "Stage the engine on two desktops, watch the sync receipts for a day, then widen the rollout one office at a time. ";
    const earlier = Array.from({ length: 40 }, (_, index) => ({
      id: `old-${index}`,
      conversationId: `old-conversation-${index}`,
      title: `Planning thread ${index}`,
      createdAt: now - (index + 2) * 3_600_000,
      updatedAt: now - (index + 2) * 3_600_000,
      pinnedAt: null,
      messages: Array.from({ length: 12 }, (_, turn) => ({ id: `m-${index}-${turn}`, role: turn % 2 ? "assistant" : "user", text: paragraph.repeat(11), createdAt: now, pending: false })),
    }));
    const fresh = { id: "fresh", conversationId: "fresh-conversation", title: "New plan", createdAt: now, updatedAt: now, pinnedAt: null, messages: [] };
    const key = "orvel.pellion.chat.v1:account.12";
    const store = JSON.stringify({ version: 1, activeSessionId: "fresh", sessions: [fresh, ...earlier] });
    expect(store.length).toBeGreaterThan(550_000);
    // The page counts its writes of the store.
    const countWrites = `
      (() => {
        const setItem = Storage.prototype.setItem;
        window.__storeWrites = 0;
        Storage.prototype.setItem = function (name, value) {
          if (name === ${JSON.stringify(key)}) window.__storeWrites += 1;
          return setItem.call(this, name, value);
        };
      })();
    `;
    const opened = await openPage(suite.browser, suite.server.origin, { ipc: core().handler, storage: { orvel_last_view: "Pellion", [key]: store }, initScript: countWrites });
    const { context, page, shell, errors } = opened;
    await page.goto("/");
    await workspace(page).waitFor();
    await rail(page).getByText("10 of 41 sessions").waitFor();
    await page.getByLabel("Message Pellion").fill(question);
    await page.getByLabel("Message Pellion").press("Enter");
    await expect.poll(() => shell.calls.some((call) => call.command === "pellion_native_turn")).toBe(true);
    const listener = [...shell.listeners.values()].find((entry) => entry.event === "pellion://conversation")!;

    // 600 pieces from the page's own timers, 10 ms apart as a fast model sends them. Halfway the page is
    // hidden (its store is written at once); the reply ends only once the click below has been handled.
    const pieces = Array.from({ length: 600 }, (_, index) => `w${index}${index % 60 === 59 ? "\n\n" : " "}`);
    const writesBefore = await page.evaluate(() => (window as any).__storeWrites as number);
    await page.evaluate(
      ([handler, conversationId, pieces, key]) => {
        const win = window as any;
        const deliver = (payload: unknown) => win.__orvelDeliver(handler, { event: "pellion://conversation", id: 1, payload: { conversationId, ...(payload as object) } });
        win.__stream = { sent: 0, sentAtClick: -1, storedAtHide: "" };
        new MutationObserver(() => {
          if (win.__stream.sentAtClick < 0 && document.querySelector(".pellion-rail-footer")?.textContent?.includes("Show top ten")) win.__stream.sentAtClick = win.__stream.sent;
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
        const next = () => {
          if (win.__stream.sent < pieces.length) {
            deliver({ type: "delta", delta: pieces[win.__stream.sent] });
            win.__stream.sent += 1;
            if (win.__stream.sent === 400) {
              window.dispatchEvent(new Event("pagehide"));
              win.__stream.storedAtHide = JSON.parse(localStorage.getItem(key)!).sessions.find((session: { id: string }) => session.id === "fresh").messages.at(-1).text;
            }
          } else if (win.__stream.sentAtClick >= 0) {
            deliver({ type: "finished" });
            return;
          }
          setTimeout(next, 10);
        };
        deliver({ type: "started" });
        next();
      },
      [listener.handler, shell.calls.find((call) => call.command === "pellion_native_turn")!.args!.conversationId as string, pieces, key] as const,
    );
    await stream(page).getByText("w5 ", { exact: false }).first().waitFor();
    await rail(page).getByRole("button", { name: "View all" }).click();
    await rail(page).getByText("All 41 sessions").waitFor();
    await page.getByRole("button", { name: "Save as plan" }).waitFor();

    const streamed = await page.evaluate(() => (window as any).__stream);
    expect(streamed.sentAtClick, "the click was handled while the answer streamed").toBeGreaterThanOrEqual(0);
    expect(streamed.sentAtClick).toBeLessThan(pieces.length);
    expect(streamed.storedAtHide).toBe(pieces.slice(0, 400).join(""));
    const answer = pieces.join("");
    const shownText = await stream(page).locator(".pellion-message-assistant").last().innerText();
    expect(shownText.replace(/\s+/g, " ")).toContain(answer.replace(/\s+/g, " ").trim());
    await expect(stream(page).getByText("Thinking…").count()).resolves.toBe(0);
    // What is stored is the finished reply, and the earlier sessions as they were: at once in the
    // record of recent changes, and soon after in the store itself, as pages that know only it read it.
    const readStored = async (name: string) => JSON.parse((await page.evaluate((stored) => localStorage.getItem(stored), name)) ?? "null");
    const recent = await readStored("orvel.pellion.chat-recent.v1:account.12");
    if (recent) expect(recent.sessions.find((session: { id: string }) => session.id === "fresh").messages.at(-1)).toMatchObject({ role: "assistant", text: answer, pending: false });
    await expect.poll(async () => (await readStored(key)).sessions.find((session: { id: string }) => session.id === "fresh").messages.at(-1), { timeout: 5000 }).toMatchObject({ role: "assistant", text: answer, pending: false });
    expect(await readStored("orvel.pellion.chat-recent.v1:account.12")).toBeNull();
    const stored = await readStored(key);
    expect(stored.sessions.filter((session: { id: string }) => session.id !== "fresh")).toEqual(earlier);
    // A few writes a second while it streamed, not one a piece.
    const writes = (await page.evaluate(() => (window as any).__storeWrites as number)) - writesBefore;
    expect(writes).toBeGreaterThan(0);
    expect(writes).toBeLessThan(pieces.length / 10);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("draws the plans read before at once on a return to the screen, and the fresh read replaces them", async () => {
    let holding = false;
    const waiting: (() => void)[] = [];
    const fake = core({
      plans_list: async () => {
        // While held, a read waits until the test lets it go: what shows meanwhile is what was read before.
        if (holding) await new Promise<void>((done) => waiting.push(done));
        return { value: fake.plans.map((plan) => ({ ...plan })) };
      },
    });
    const { page, context, errors } = await openPellion(fake.handler);
    const titles = () => plansPanel(page).locator(".pellion-plan strong").allTextContents();
    await expect.poll(titles).toEqual(["Migrate the billing service"]);
    await page.locator('[data-nav-key="Settings"]').click();
    await workspace(page).waitFor({ state: "detached" });
    fake.plans.splice(0, 1, { ...fake.plans[0], id: "plan-new", title: "Stage the sync engine", status: "ready", pickedUpBy: null });
    holding = true;
    await page.locator('[data-nav-key="Pellion"]').click();
    await workspace(page).waitFor();
    await expect(titles()).resolves.toEqual(["Migrate the billing service"]);
    await expect(plansPanel(page).locator(".pellion-count").textContent()).resolves.toBe("1");
    await expect.poll(() => waiting.length).toBeGreaterThan(0);
    holding = false;
    for (const done of waiting.splice(0)) done();
    await expect.poll(titles).toEqual(["Stage the sync engine"]);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("reports unavailable plans and asks for a provider first", async () => {
    let lists = 0;
    const failing = await openPage(suite.browser, suite.server.origin, {
      ipc: core({
        plans_list: () => {
          lists += 1;
          return { error: "Unable to list plans: database is locked" };
        },
      }).handler,
      storage: { orvel_last_view: "Pellion" },
    });
    await failing.page.clock.install();
    await failing.page.goto("/");
    await failing.page.getByText("Plans are unavailable right now.").waitFor();
    const before = lists;
    // The list is asked for again every two seconds.
    await failing.page.clock.runFor(2000);
    await expect.poll(() => lists).toBeGreaterThan(before);
    await failing.page.screenshot({ path: screenshotPath("pellion-planning-plans-unavailable-orvel-dark.jpg"), animations: "disabled" });
    await failing.context.close();

    for (const [theme, storage] of [["orvel-dark", {}], ["orvel-light", { orvel_theme: "orvel-light" }]] as const) {
      const noProvider = core({
        bootstrap_workspace: () => ({ value: signedInSnapshot({ provider: { configured: false, assistantAvailable: false, status: "not_configured" } }) }),
        refresh_provider_recovery_state: () => ({ value: signedInSnapshot({ provider: { configured: false, assistantAvailable: false, status: "not_configured" } }) }),
      });
      const opened = await openPage(suite.browser, suite.server.origin, { ipc: noProvider.handler, storage: { orvel_last_view: "Pellion", ...storage } });
      await opened.page.goto("/");
      await opened.page.getByText("Pellion needs a connected and verified AI provider. Open Settings to connect one.").waitFor();
      await expect(opened.page.getByLabel("Message Pellion").count()).resolves.toBe(0);
      await opened.page.screenshot({ path: screenshotPath(`pellion-planning-setup-${theme}.jpg`), animations: "disabled" });
      await opened.page.getByRole("button", { name: "Set up Pellion" }).click();
      await expect(opened.page.locator(".topbar h1").textContent()).resolves.toBe("Settings");
      expect(opened.errors).toEqual([]);
      await opened.context.close();
    }
  });
  it("draws a long list of plans a page at a time, reaching every plan by scrolling and keyboard, and follows the polls", async () => {
    const ipc = core();
    const many = Array.from({ length: 45 }, (_, index) => ({
      id: `plan-${index}`, title: `Plan ${index}`, body: `Step ${index}.`, status: "ready", sourceKind: "pellion-chat", sourceId: "s", attachments: [], createdAt: 10 + index, updatedAt: 10 + index, pickedUpBy: null, pickedUpAt: null,
    }));
    ipc.plans.splice(0, ipc.plans.length, ...many);
    // Opened at this size: at 1440x900 the first page's end is already near enough to draw a second.
    const { page, context } = await openPellion(ipc.handler, {}, { width: 1280, height: 800 });
    const panel = plansPanel(page);
    const titles = () => panel.locator(".pellion-plan strong").allTextContents();
    const names = (from: number, to: number) => many.slice(from, to).map((plan) => plan.title);
    await expect.poll(titles).toEqual(names(0, 20));
    await expect(panel.locator(".pellion-count").textContent()).resolves.toBe("45");
    await expect(panel.getByRole("button", { name: /Show more/ }).textContent()).resolves.toContain("25 more");

    // Tab from the last drawn plan goes on to the first added one.
    await panel.getByRole("button", { name: "Delete Plan 19" }).focus();
    await page.keyboard.press("Tab");
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Rename Plan 20");
    await expect.poll(titles).toEqual(names(0, 40));

    // A change in the core shows with the next poll.
    ipc.plans[1] = { ...ipc.plans[1], title: "Plan one, renamed", updatedAt: 99 };
    await expect.poll(() => panel.locator(".pellion-plan strong").nth(1).textContent()).toBe("Plan one, renamed");

    // Scrolling the list to its end draws the rest.
    for (let round = 0; round < 10 && (await titles()).length < many.length; round += 1) {
      await panel.locator(".pellion-plan-list").evaluate((list) => (list.scrollTop = list.scrollHeight));
      await page.waitForTimeout(100);
    }
    await expect.poll(() => titles().then((shown) => shown.length)).toBe(45);
    await expect(panel.getByRole("button", { name: /Show more/ }).count()).resolves.toBe(0);
    await context.close();
  });

  it("answers an explainer follow-up on the shared brain", async () => {
    const { context, page, shell, errors } = await openPage(suite.browser, suite.server.origin, { ipc: core().handler, storage: { orvel_last_view: "Skills" } });
    await page.goto("/");
    await page.getByRole("button", { name: "Information about skills, runtimes, access boundaries, and proof" }).click();
    const chat = page.getByRole("region", { name: "Conversation with Pellion" });
    const field = chat.getByLabel("Message Pellion");
    await expect(field.inputValue()).resolves.toBe("User wants info on skills, runtimes, access boundaries, and proof");
    await field.press("Enter");
    await expect.poll(() => shell.calls.some((call) => call.command === "pellion_native_turn")).toBe(true);
    const conversationId = shell.calls.find((call) => call.command === "pellion_native_turn")!.args!.conversationId as string;
    await shell.emit("pellion://conversation", { conversationId, type: "delta", delta: "Skills are **bounded** capabilities." });
    await shell.emit("pellion://conversation", { conversationId, type: "finished" });
    await chat.getByText("bounded").waitFor();
    await expect(chat.getByRole("button", { name: "Save as plan" }).isDisabled()).resolves.toBe(true);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("holds the conversation to the window at 1024x700: long answers scroll in their list and the composer stays in view", async () => {
    const fake = core();
    const { context, page, shell, errors } = await openPellion(fake.handler);
    await page.setViewportSize({ width: 1024, height: 700 });
    const composer = page.getByLabel("Message Pellion");
    const paragraph = "Stage the engine on two desktops, watch the sync receipts for a day, then widen the rollout one office at a time. ";
    for (let turn = 0; turn < 3; turn += 1) {
      await composer.fill(`${question} (${turn + 1})`);
      await composer.press("Enter");
      await expect.poll(() => shell.calls.filter((call) => call.command === "pellion_native_turn").length).toBe(turn + 1);
      const conversationId = shell.calls.filter((call) => call.command === "pellion_native_turn")[turn].args!.conversationId as string;
      await shell.emit("pellion://conversation", { conversationId, type: "delta", delta: Array.from({ length: 24 }, (_, index) => `${index + 1}. ${paragraph.repeat(2)}`).join("\n\n") });
      await shell.emit("pellion://conversation", { conversationId, type: "finished" });
      await expect.poll(() => stream(page).getByRole("button", { name: "Save as plan" }).count()).toBe(turn + 1);
    }
    for (const [width, height] of [[1024, 700], [1280, 800], [1440, 900], [1920, 1080]]) {
      await page.setViewportSize({ width, height });
      await pageCaughtUp(page);
      const measured = await page.evaluate(() => {
        const log = document.querySelector<HTMLElement>(".pellion-stream")!;
        const field = document.querySelector<HTMLElement>(".pellion-composer")!.getBoundingClientRect();
        const plans = document.querySelector<HTMLElement>(".pellion-plans")!.getBoundingClientRect();
        return { composerBottom: field.bottom, plansBottom: plans.bottom, logScrolls: log.scrollHeight > log.clientHeight + 100, logHeight: log.clientHeight, pageHeight: document.documentElement.scrollHeight };
      });
      expect(measured.composerBottom, `${width}x${height}`).toBeLessThanOrEqual(height);
      expect(measured.plansBottom, `${width}x${height}`).toBeLessThanOrEqual(height);
      expect(measured.logScrolls, `${width}x${height}`).toBe(true);
      expect(measured.logHeight, `${width}x${height}`).toBeGreaterThan(150);
      expect(measured.pageHeight, `${width}x${height}`).toBeLessThan(height + 200);
      await page.screenshot({ path: screenshotPath(`pellion-planning-long-answers-${width}x${height}.jpg`), animations: "disabled" });
    }
    expect(errors).toEqual([]);
    await context.close();
  });

  it("closes a session's options menu with Escape and gives the focus back to its button, also after a choice or a dialog", async () => {
    const { context, page, errors } = await openPellion(core().handler);
    const options = rail(page).getByRole("button", { name: "Options for New plan" });
    const focusedLabel = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent ?? "");
    await options.click();
    // Opening puts the focus on the first choice.
    await expect.poll(focusedLabel).toBe("Pin in top ten");
    await page.keyboard.press("Escape");
    await expect(rail(page).getByRole("menu").count()).resolves.toBe(0);
    await expect.poll(focusedLabel).toBe("Options for New plan");
    await expect(options.getAttribute("aria-expanded")).resolves.toBe("false");

    // Escape on the button itself, and the keyboard alone.
    await page.keyboard.press("Enter");
    await rail(page).getByRole("menu").waitFor();
    await options.focus();
    await page.keyboard.press("Escape");
    await expect(rail(page).getByRole("menu").count()).resolves.toBe(0);
    await expect.poll(focusedLabel).toBe("Options for New plan");

    await rowMenu(page, "New plan", "Pin in top ten");
    await expect.poll(focusedLabel).toBe("Options for New plan");
    await rowMenu(page, "New plan", "Remove deliberate pin");

    // Rename, closed by Escape or by saving, hands the focus back to the options button.
    await rowMenu(page, "New plan", "Rename");
    const rename = page.getByRole("dialog", { name: "Rename this plan" });
    await rename.waitFor();
    await page.keyboard.press("Escape");
    await rename.waitFor({ state: "detached" });
    await expect.poll(focusedLabel).toBe("Options for New plan");
    await rowMenu(page, "New plan", "Rename");
    await rename.getByLabel("Session name").fill("Sync rollout");
    await rename.getByLabel("Session name").press("Enter");
    await rename.waitFor({ state: "detached" });
    await expect.poll(focusedLabel).toBe("Options for Sync rollout");
    await rowMenu(page, "Sync rollout", "Delete");
    await page.getByRole("alertdialog", { name: "Delete session" }).getByRole("button", { name: "Cancel" }).click();
    await expect.poll(focusedLabel).toBe("Options for Sync rollout");
    expect(errors).toEqual([]);
    await context.close();
  });

  it("offers the dispatch-authority sheet beside a refused turn and runs the turn once this computer is acknowledged", async () => {
    const teams = { schemaVersion: 1, activeTeamId: null, intake: null, teams: [], outcomeLedger: { schemaVersion: 1, entries: [] }, dispatchAuthorities: [{ runtimeKind: "pellion:claude-code", remote: false, approvalsDisabled: true, sandboxDisabled: false, hookReviewDisabled: false }], dispatchAcknowledgments: [] as unknown[] };
    const fake = core({
      pellion_native_runtime_options: () => ({ value: [{ id: "claude-code", label: "Claude Code", ready: true, availableModelIds: ["claude-fable-5"] }, { id: "provider", label: "OpenAI", ready: true, availableModelIds: [] }] }),
      list_quarn_models: () => ({ value: [] }),
      pellion_usage: () => ({ value: [] }),
      read_teams_state: () => ({ value: teams }),
      save_teams_state: (args) => {
        Object.assign(teams, args?.state as object);
        return { value: teams };
      },
    });
    const { context, page, shell, errors } = await openPellion(fake.handler);
    await page.setViewportSize({ width: 1024, height: 700 });
    await page.getByRole("region", { name: "Pellion presence" }).locator(".pellion-model-picker-button").click();
    await page.getByRole("listbox", { name: "Pellion runtime and model" }).getByRole("option", { name: /Fable 5/ }).click();
    await page.getByLabel("Message Pellion").fill("Plan the rollout with me");
    await page.getByLabel("Message Pellion").press("Enter");
    const turns = () => shell.calls.filter((call) => call.command === "pellion_native_turn");
    await expect.poll(() => turns().length).toBe(1);
    const conversationId = turns()[0].args!.conversationId as string;
    await shell.emit("pellion://conversation", { conversationId, type: "error", message: refusal });
    const offer = stream(page).getByRole("button", { name: "Read and acknowledge this computer" });
    await offer.waitFor();
    await page.screenshot({ path: screenshotPath("pellion-planning-consent-offer-1024x700.jpg"), animations: "disabled" });

    const sheet = page.getByRole("dialog", { name: "Acknowledge this machine?" });
    await offer.click();
    await sheet.getByText("Local dispatch").waitFor();
    expect(await sheet.locator(".dispatch-runtime strong").allInnerTexts()).toEqual(["Claude Code"]);
    await sheet.getByRole("button", { name: "Cancel this dispatch" }).click();
    await sheet.waitFor({ state: "detached" });
    expect(teams.dispatchAcknowledgments).toEqual([]);
    expect(turns()).toHaveLength(1);
    // The offer waits while the sheet is open: closed, the sheet gives it the focus back once it is enabled.
    const offerFocused = () => offer.evaluate((button) => button === document.activeElement);
    await expect.poll(offerFocused).toBe(true);
    await page.keyboard.press("Enter");
    await sheet.getByText("Local dispatch").waitFor();
    await page.keyboard.press("Escape");
    await sheet.waitFor({ state: "detached" });
    await expect.poll(offerFocused).toBe(true);
    expect(teams.dispatchAcknowledgments).toEqual([]);

    await offer.click();
    await page.screenshot({ path: screenshotPath("pellion-planning-consent-sheet-1024x700.jpg"), animations: "disabled" });
    await sheet.getByRole("button", { name: "Acknowledge and dispatch" }).click();
    await expect.poll(() => turns().length).toBe(2);
    expect(teams.dispatchAcknowledgments).toMatchObject([{ schemaVersion: 1, hostKey: "local", hostLabel: "This computer", sshHost: null }]);
    // The same conversation is asked again, in place of the refusal, as a turn of its own.
    const { turnId: refusedTurn, ...refused } = turns()[0].args as { turnId?: string };
    const { turnId: againTurn, ...again } = turns()[1].args as { turnId?: string };
    expect(again).toEqual(refused);
    expect(typeof againTurn).toBe("string");
    expect(againTurn).not.toBe(refusedTurn);
    await expect.poll(() => stream(page).getByText(refusal).count()).toBe(0);
    await shell.emit("pellion://conversation", { conversationId, type: "delta", delta: "Here is the rollout." });
    await shell.emit("pellion://conversation", { conversationId, type: "finished" });
    await stream(page).getByText("Here is the rollout.").waitFor();
    expect(errors).toEqual([]);
    await context.close();
  });
});
