import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { openPage, screenshotPath, signedInShellAnswer, signedInSnapshot, type IpcAnswer } from "./harness";
import { staticPageSuite } from "./suite";

const suite = staticPageSuite();

const themes = [
  ["orvel-dark", {}],
  ["orvel-light", { orvel_theme: "orvel-light" }],
] as const;

type Row = Record<string, any>;

function schedule(overrides: Row = {}): Row {
  return {
    scheduleId: "schedule.desktop.000000000001", title: "Morning brief", capability: "quarn.prompt", conversationId: "conv.1", prompt: "Summarise overnight work",
    rrule: "FREQ=HOURLY;BYMINUTE=0", timeZone: "Etc/UTC", enabled: true, source: "desktop", state: "active", nextRunAt: "2026-12-16T10:00:00Z", blockedReason: null,
    ...overrides,
  };
}

function run(index: number, overrides: Row = {}): Row {
  return { runId: `run.${index}`, trigger: "schedule", attempt: 1, scheduledFor: "2026-12-16T09:00:00Z", syncStatus: "localOnly", status: "completed", errorCode: null, errorMessage: null, ...overrides };
}

function schedulerSnapshot(schedules: Row[], runs: Row[] = [], overrides: Row = {}): Row {
  return {
    installedRuntime: true, activeAccount: true, ownerScope: "account.12", workerStatus: "ready", workerDetail: "", nextWakeAt: "2026-12-16T10:00:00Z",
    activeScheduleCount: schedules.filter((row) => row.enabled).length, dueScheduleCount: 0, failedRunCount: runs.filter((row) => row.status === "failed").length,
    schedules, runs, supportedCapabilities: ["quarn.prompt"], blockedCapabilities: [], updatedAt: "2026-12-16T09:00:00Z",
    ...overrides,
  };
}

// The first page of the conversation list, the only one.
const quarnRuntime = {
  conversationCount: 3,
  nextCursor: null as string | null,
  conversations: [
    { conversationId: "conv.1", title: "Project standup", status: "open" },
    { conversationId: "conv.2", title: "Archived thread", status: "archived" },
    { conversationId: "conv.3", title: "Release notes", status: "open" },
  ],
};

const actions = [{ id: "action.1", name: "Restart worker", scope: "machineLocal", target: "Studio workstation", mode: "dry_run", risk: "medium", requiresConfirmation: true }];

type Handler = (args: Row) => IpcAnswer | Promise<IpcAnswer>;

function core(state: { snapshot: Row }, overrides: Record<string, Handler> = {}) {
  return (command: string, args: Row | null): IpcAnswer | Promise<IpcAnswer> => {
    const shell = signedInShellAnswer(command, () => signedInSnapshot({ actions }));
    if (shell) return shell;
    if (overrides[command]) return overrides[command](args ?? {});
    switch (command) {
      // The Pellion presence head asks these on every page; nothing is offered.
      case "list_quarn_models":
      case "pellion_native_runtime_options":
      case "pellion_usage":
        return { value: [] };
      case "read_scheduler_snapshot":
        return { value: state.snapshot };
      case "list_quarn_conversations":
        return { value: quarnRuntime };
      case "create_schedule": {
        const input = args?.input as Row;
        state.snapshot = schedulerSnapshot([...state.snapshot.schedules, schedule({ ...input, scheduleId: "schedule.desktop.000000000099" })]);
        return { value: null };
      }
      case "update_schedule":
      case "set_schedule_state":
      case "delete_schedule":
      case "run_schedule_now":
      case "cancel_schedule_run":
      case "retry_schedule_run":
        return { value: null };
      default:
        return { error: `unknown command ${command}` };
    }
  };
}

async function openAutomations(ipc: ReturnType<typeof core>, storage: Record<string, string> = {}, viewport?: { width: number; height: number }) {
  const opened = await openPage(suite.browser, suite.server.origin, { ipc, viewport, storage: { orvel_last_view: "Actions", ...storage } });
  await opened.page.goto("/");
  return opened;
}

const screenText = (page: Page) => page.locator(".automations-screen").innerText();
const calls = (shell: { calls: { command: string; args: Row | null }[] }, command: string) => shell.calls.filter((call) => call.command === command).map((call) => call.args);

describe("Automations screen", () => {
  it("goes from empty through the form to a saved schedule in both themes", async () => {
    for (const [theme, storage] of themes) {
      const state = { snapshot: schedulerSnapshot([]) };
      const { page, shell, context } = await openAutomations(core(state), storage);
      await expect.poll(() => screenText(page)).toContain("No automations yet");
      expect(await screenText(page)).toContain("Create a schedule when you want ORVEL to continue a conversation automatically.");
      expect(await page.locator(".topbar h1").innerText()).toBe("Automations");
      await page.screenshot({ path: screenshotPath(`automations-empty-${theme}.jpg`), animations: "disabled" });

      await page.getByRole("button", { name: "Create a schedule" }).click();
      const dialog = page.getByRole("dialog", { name: "New schedule" });
      await dialog.waitFor();
      const conversations = await dialog.getByLabel("Exact Quarn conversation").locator("option").allInnerTexts();
      expect(conversations).toEqual(["Choose an open conversation", "Project standup", "Release notes", "New conversation titled after this schedule"]);
      expect(await dialog.getByRole("note").count()).toBe(0);
      const timings = await dialog.getByLabel("Timing").locator("option").allInnerTexts();
      expect(timings.slice(0, 2)).toEqual(["Every 15 minutes", "Every hour"]);
      expect(timings[2]).toMatch(/^Daily at .+ local time$/);
      const submit = dialog.getByRole("button", { name: "Create schedule" });
      await dialog.getByLabel("Name").fill("Morning brief");
      expect(await submit.isDisabled()).toBe(true);
      await dialog.getByLabel("Exact Quarn conversation").selectOption("conv.3");
      await dialog.getByLabel("Prompt").fill("Continue the release notes");
      await dialog.getByLabel("Timing").selectOption({ label: "Every 15 minutes" });
      await page.screenshot({ path: screenshotPath(`automations-form-${theme}.jpg`), animations: "disabled" });
      await submit.click();
      await expect.poll(() => screenText(page)).toContain("Your schedules");
      expect(calls(shell, "create_schedule")).toEqual([
        { input: { title: "Morning brief", capability: "quarn.prompt", conversationId: "conv.3", prompt: "Continue the release notes", rrule: "FREQ=MINUTELY;INTERVAL=15", timeZone: "Etc/UTC", enabled: true } },
      ]);
      expect(await page.getByRole("dialog").count()).toBe(0);
      const text = await screenText(page);
      expect(text).toContain("Every 15 minutes · Created on this desktop");
      expect(text).toContain("Release notes");
      expect(text).toContain("Scheduler ready");
      await page.screenshot({ path: screenshotPath(`automations-saved-${theme}.jpg`), animations: "disabled" });
      await context.close();
    }
  });

  it("says where a schedule runs when no Quarn conversation is open, and leads to Messages", async () => {
    const state = { snapshot: schedulerSnapshot([]) };
    const closedOnly = { ...quarnRuntime, conversations: quarnRuntime.conversations.filter((conversation) => conversation.status !== "open") };
    const { page, context } = await openAutomations(core(state, { list_quarn_conversations: () => ({ value: closedOnly }) }));
    await page.getByRole("button", { name: "Create a schedule" }).click();
    const dialog = page.getByRole("dialog", { name: "New schedule" });
    await dialog.waitFor();
    expect(await dialog.getByLabel("Exact Quarn conversation").locator("option").allInnerTexts()).toEqual(["Choose an open conversation", "New conversation titled after this schedule"]);
    const hint = dialog.getByRole("note");
    await expect.poll(() => hint.innerText()).toContain(
      "A schedule runs in an open Quarn conversation, and none is open. Choose a new conversation titled after this schedule, or start one by talking to Quarn with the voice orb on Messages.",
    );
    await dialog.getByLabel("Name").fill("Morning brief");
    await dialog.getByLabel("Prompt").fill("Continue");
    const submit = dialog.getByRole("button", { name: "Create schedule" });
    expect(await submit.isDisabled()).toBe(true);
    expect(await submit.getAttribute("aria-describedby")).toBe(await hint.getAttribute("id"));
    await page.screenshot({ path: screenshotPath("automations-no-conversation-orvel-dark.jpg"), animations: "disabled" });
    await hint.getByRole("button", { name: "Talk to Quarn" }).click();
    await expect.poll(() => page.locator(".topbar h1").innerText()).toBe("Messages");
    expect(await page.getByRole("dialog", { name: "New schedule" }).count()).toBe(0);
    await context.close();
  });

  it("offers the open conversations of every page of the list, reading each page after the last", async () => {
    const state = { snapshot: schedulerSnapshot([]) };
    const pages: Record<string, Row> = {
      first: { conversations: [{ conversationId: "conv.new", title: "Newest thread", status: "open" }], conversationCount: 3, nextCursor: "cursor.1" },
      "cursor.1": { conversations: [{ conversationId: "conv.mid", title: "Closed thread", status: "archived" }], conversationCount: 3, nextCursor: "cursor.2" },
      "cursor.2": { conversations: [{ conversationId: "conv.old", title: "Oldest thread", status: "open" }], conversationCount: 3, nextCursor: null },
    };
    const { page, shell, context } = await openAutomations(
      core(state, { list_quarn_conversations: (args) => ({ value: pages[typeof args.cursor === "string" ? args.cursor : "first"] }) }),
    );
    await page.getByRole("button", { name: "Create a schedule" }).click();
    const dialog = page.getByRole("dialog", { name: "New schedule" });
    await dialog.waitFor();
    await expect
      .poll(() => dialog.getByLabel("Exact Quarn conversation").locator("option").allInnerTexts())
      .toEqual(["Choose an open conversation", "Newest thread", "Oldest thread", "New conversation titled after this schedule"]);
    expect(calls(shell, "list_quarn_conversations").slice(0, 3)).toEqual([
      { cursor: null, limit: 200 },
      { cursor: "cursor.1", limit: 200 },
      { cursor: "cursor.2", limit: 200 },
    ]);
    expect(calls(shell, "read_quarn_runtime_snapshot")).toEqual([]);
    await context.close();
  });

  it("reads the conversation list only as far as the cards name, and the rest when the picker opens", async () => {
    // Page one names the first schedule's conversation, page two the second's; page three only the picker needs.
    const pages: Record<string, Row> = {
      first: { conversations: [{ conversationId: "conv.1", title: "Project standup", status: "open" }], conversationCount: 3, nextCursor: "cursor.1" },
      "cursor.1": { conversations: [{ conversationId: "conv.2", title: "Release notes", status: "open" }], conversationCount: 3, nextCursor: "cursor.2" },
      "cursor.2": { conversations: [{ conversationId: "conv.3", title: "Oldest thread", status: "open" }], conversationCount: 3, nextCursor: null },
    };
    const cases: [string, Row[], (string | null)[], string[]][] = [
      ["every card's conversation on the first page", [schedule()], [null], ["Project standup"]],
      ["a card's conversation on the second page", [schedule(), schedule({ scheduleId: "schedule.desktop.000000000002", title: "Notes", conversationId: "conv.2" })], [null, "cursor.1"], ["Project standup", "Release notes"]],
    ];
    for (const [name, schedules, cursors, titles] of cases) {
      const state = { snapshot: schedulerSnapshot(schedules) };
      const { page, shell, context } = await openAutomations(
        core(state, { list_quarn_conversations: (args) => ({ value: pages[typeof args.cursor === "string" ? args.cursor : "first"] }) }),
      );
      await expect.poll(() => page.locator(".automations-card dd").allInnerTexts(), { message: name }).toEqual(titles.flatMap((title) => [expect.any(String), title]));
      await page.waitForTimeout(100);
      expect(calls(shell, "list_quarn_conversations").map((args) => (args as Row).cursor), name).toEqual(cursors);
      await page.getByRole("button", { name: "Add schedule" }).click();
      const dialog = page.getByRole("dialog", { name: "New schedule" });
      await expect
        .poll(() => dialog.getByLabel("Exact Quarn conversation").locator("option").allInnerTexts(), { message: name })
        .toEqual(["Choose an open conversation", "Project standup", "Release notes", "Oldest thread", "New conversation titled after this schedule"]);
      expect(calls(shell, "list_quarn_conversations").map((args) => (args as Row).cursor), name).toEqual([null, "cursor.1", "cursor.2"]);
      await context.close();
    }
  });

  it("draws a long list of schedules a page at a time, reaching every card by scrolling and keyboard", async () => {
    const many = Array.from({ length: 70 }, (_, index) =>
      schedule({ scheduleId: `schedule.desktop.${String(index).padStart(12, "0")}`, title: `Brief ${index}` }),
    );
    const state = { snapshot: schedulerSnapshot(many, [run(1)]) };
    const { page, context } = await openAutomations(core(state), {}, { width: 1280, height: 800 });
    const titles = () => page.locator(".automations-card strong").allTextContents();
    const names = (from: number, to: number) => many.slice(from, to).map((row) => row.title);
    await expect.poll(titles).toEqual(names(0, 30));
    const more = page.getByRole("button", { name: /Show more/ });
    await expect(more.textContent()).resolves.toContain("40 more");
    expect(await screenText(page)).toContain("Recent runs");

    // Tab from the last drawn card's last button goes on to the first added card: through "Show more" onto
    // the card, then into its buttons; or, when the observer drew that page before the key, onto its first button.
    const focused = () =>
      page.evaluate(() => {
        const at = document.activeElement;
        return { card: at?.closest(".automations-card")?.getAttribute("aria-label") ?? null, onCard: at?.classList.contains("automations-card") ?? false, text: at?.textContent?.trim() };
      });
    await page.getByRole("article", { name: "Brief 29" }).getByRole("button", { name: "Delete" }).focus();
    await page.keyboard.press("Tab");
    await expect.poll(() => focused().then((at) => at.card)).toBe("Brief 30");
    if ((await focused()).onCard) await page.keyboard.press("Tab");
    await expect.poll(focused).toEqual({ card: "Brief 30", onCard: false, text: "Run now" });
    await expect.poll(titles).toEqual(names(0, 60));

    // Scrolling to the end draws the rest.
    for (let round = 0; round < 10 && (await titles()).length < many.length; round += 1) {
      await page.locator(".workspace-scroller").evaluate((scroller) => (scroller.scrollTop = scroller.scrollHeight));
      await page.waitForTimeout(100);
    }
    await expect.poll(titles).toEqual(names(0, 70));
    await expect(more.count()).resolves.toBe(0);
    await context.close();
  });

  it("offers actions only for desktop schedules, never runs a blocked one and shows ten runs", async () => {
    const runs = [
      run(1, { status: "failed", errorCode: "providerUnavailable", errorMessage: "connect ECONNREFUSED 127.0.0.1:9", attempt: 2 }),
      run(2, { status: "queued" }),
      ...Array.from({ length: 9 }, (_, index) => run(index + 3)),
    ];
    const state = {
      snapshot: schedulerSnapshot([
        schedule(),
        schedule({ scheduleId: "schedule.phone.1", title: "Phone digest", source: "phone", rrule: "FREQ=WEEKLY;BYDAY=MO" }),
        schedule({ scheduleId: "schedule.blocked.1", title: "Blocked job", state: "blocked", blockedReason: "The conversation was archived.", conversationId: "conv.gone", rrule: "FREQ=WEEKLY;BYDAY=FR" }),
      ], runs, { workerStatus: "blocked" }),
    };
    const { page, shell, context } = await openAutomations(core(state));
    await expect.poll(() => screenText(page)).toContain("Your schedules");
    const phone = page.getByRole("article", { name: "Phone digest" });
    expect(await phone.getByRole("button").count()).toBe(0);
    expect(await phone.innerText()).toContain("Custom schedule · Phone");
    const blocked = page.getByRole("article", { name: "Blocked job" });
    expect(await blocked.getByRole("button", { name: "Run now" }).isDisabled()).toBe(true);
    expect(await blocked.getByRole("button", { name: "Pause" }).isDisabled()).toBe(true);
    expect(await blocked.getByRole("button", { name: "Edit" }).isDisabled()).toBe(false);
    expect(await blocked.getByRole("button", { name: "Delete" }).isDisabled()).toBe(false);
    expect(await blocked.innerText()).toContain("The conversation was archived.");
    expect(await blocked.innerText()).toContain("Saved Quarn conversation");
    expect(await page.locator(".automations-run").count()).toBe(10);
    const failed = page.locator(".automations-run").first();
    expect(await failed.innerText()).toContain("Schedule · Attempt 2");
    expect(await failed.innerText()).toContain("Provider unavailable");
    expect(await failed.locator("details").getAttribute("open")).toBeNull();
    expect(await failed.getByRole("button", { name: "Retry run" }).count()).toBe(1);
    expect(await page.locator(".automations-run").nth(1).getByRole("button", { name: "Cancel run" }).count()).toBe(1);
    expect(await screenText(page)).toContain("Needs attention");
    for (const [theme] of themes) {
      if (theme === "orvel-light") await page.locator(".theme-switch").click();
      await page.screenshot({ path: screenshotPath(`automations-schedules-${theme}.jpg`), animations: "disabled", fullPage: true });
    }

    const desktop = page.getByRole("article", { name: "Morning brief" });
    await desktop.getByRole("button", { name: "Run now" }).click();
    await expect.poll(() => calls(shell, "run_schedule_now").length).toBe(1);
    expect(String((calls(shell, "run_schedule_now")[0] as Row).input.idempotencyKey)).toMatch(/^scheduler\.manual\.000000000001\.[0-9a-f-]{36}$/);
    await desktop.getByRole("button", { name: "Pause" }).click();
    await expect.poll(() => calls(shell, "set_schedule_state")).toEqual([{ input: { scheduleId: "schedule.desktop.000000000001", enabled: false } }]);
    await failed.getByRole("button", { name: "Retry run" }).click();
    await expect.poll(() => calls(shell, "retry_schedule_run")).toEqual([{ input: { runId: "run.1" } }]);

    // Declined first, then accepted: only the accepted one deletes.
    const answers = [false, true];
    page.on("dialog", (dialog) => {
      expect(dialog.message()).toBe("Delete this schedule and cancel queued runs?");
      void (answers.shift() ? dialog.accept() : dialog.dismiss());
    });
    await blocked.getByRole("button", { name: "Delete" }).click();
    await blocked.getByRole("button", { name: "Delete" }).click();
    await expect.poll(() => calls(shell, "delete_schedule")).toEqual([{ scheduleId: "schedule.blocked.1" }]);

    await blocked.getByRole("button", { name: "Edit" }).click();
    const dialog = page.getByRole("dialog", { name: "Edit schedule" });
    expect(await dialog.getByLabel("Timing").locator("option:checked").innerText()).toBe("Custom schedule");
    await dialog.getByLabel("Exact Quarn conversation").selectOption("conv.1");
    await dialog.getByRole("button", { name: "Save changes" }).click();
    await expect.poll(() => calls(shell, "update_schedule")).toEqual([
      { input: { scheduleId: "schedule.blocked.1", title: "Blocked job", capability: "quarn.prompt", conversationId: "conv.1", prompt: "Summarise overnight work", rrule: "FREQ=WEEKLY;BYDAY=FR", timeZone: "Etc/UTC", enabled: true } },
    ]);
    await context.close();
  });

  it("after Run now reads the runs again, one read at a time, until none is under way, and stops when the screen closes", async () => {
    const state = { snapshot: schedulerSnapshot([schedule()]) };
    const setRun = (status: string, runId = "run.manual.1") => {
      state.snapshot = schedulerSnapshot([schedule()], [run(1, { runId, trigger: "manual", status }), ...state.snapshot.runs.filter((row: Row) => row.runId !== runId)]);
    };
    let held: (() => void) | null = null;
    const { page, shell, context } = await openAutomations(core(state, {
      run_schedule_now: () => {
        setRun("queued", `run.manual.${calls(shell, "run_schedule_now").length}`);
        return { value: null };
      },
      // A read can be held open, to show the next one waits for its answer.
      read_scheduler_snapshot: () => (held ? new Promise<IpcAnswer>((done) => (held = () => done({ value: state.snapshot }))) : { value: state.snapshot }),
    }));
    await page.clock.install({ time: new Date("2026-12-16T09:00:00Z") });
    await page.clock.pauseAt(new Date("2026-12-16T09:00:01Z"));
    const reads = () => calls(shell, "read_scheduler_snapshot").length;
    const firstRun = () => page.locator(".automations-run").first();
    await expect.poll(() => screenText(page)).toContain("Morning brief");

    await page.getByRole("button", { name: "Run now" }).click();
    await expect.poll(() => firstRun().innerText()).toContain("Queued");
    const afterRun = reads();
    held = () => undefined;
    await page.clock.runFor(1000);
    await expect.poll(reads).toBe(afterRun + 1);
    // The read is unanswered: however long it takes, no second one starts beside it.
    await page.clock.runFor(5000);
    expect(reads()).toBe(afterRun + 1);
    setRun("running");
    const answer = held as () => void;
    held = null;
    answer();
    await expect.poll(() => firstRun().innerText()).toContain("Running");
    await expect.poll(() => page.getByRole("button", { name: "Cancel run" }).count()).toBe(1);
    setRun("completed");
    await page.clock.runFor(1000);
    await expect.poll(() => firstRun().innerText()).toContain("Completed");
    expect(await page.getByRole("button", { name: "Cancel run" }).count()).toBe(0);
    // Nothing is under way any more: no further reads.
    const settled = reads();
    await page.clock.runFor(5000);
    expect(reads()).toBe(settled);
    expect(await page.locator(".topbar h1").innerText()).toBe("Automations");

    // A run that stays queued is read for while the screen is open, and no longer once it closes.
    await page.getByRole("button", { name: "Run now" }).click();
    await expect.poll(() => firstRun().innerText()).toContain("Queued");
    const queued = reads();
    await page.clock.runFor(1000);
    await expect.poll(reads).toBe(queued + 1);
    await page.getByRole("navigation", { name: "Primary navigation" }).getByRole("button", { name: "Timeline", exact: true }).click();
    // Gone from the page, not only hidden while the next screen loads.
    await expect.poll(() => page.locator(".automations-screen").count()).toBe(0);
    const closed = reads();
    await page.clock.runFor(5000);
    expect(reads()).toBe(closed);
    await context.close();
  });

  it("starts a Quarn conversation named after the schedule when the dialog is told to, and binds the schedule to it", async () => {
    const state = { snapshot: schedulerSnapshot([]) };
    const runtime = { ...quarnRuntime, conversations: quarnRuntime.conversations.filter((conversation) => conversation.status !== "open") };
    let failSchedule = true;
    const { page, shell, context } = await openAutomations(core(state, {
      list_quarn_conversations: () => ({ value: runtime }),
      create_quarn_conversation: (args) => {
        const conversation = { conversationId: `quarn.conversation.${calls(shell, "create_quarn_conversation").length}`, title: (args.input as Row).title, status: "open" };
        runtime.conversations = [...runtime.conversations, conversation];
        return { value: conversation };
      },
      create_schedule: (args) => {
        // The first save fails after the conversation was made: the retry must not make another.
        if (failSchedule) {
          failSchedule = false;
          return { error: "database is locked" };
        }
        state.snapshot = schedulerSnapshot([schedule({ ...(args.input as Row), scheduleId: "schedule.desktop.000000000099" })]);
        return { value: null };
      },
    }));
    await page.getByRole("button", { name: "Create a schedule" }).click();
    const dialog = page.getByRole("dialog", { name: "New schedule" });
    const choice = dialog.getByLabel("Exact Quarn conversation");
    expect(await choice.locator("option").allInnerTexts()).toEqual(["Choose an open conversation", "New conversation titled after this schedule"]);
    await expect.poll(() => dialog.getByRole("note").innerText()).toContain("Choose a new conversation titled after this schedule");
    await dialog.getByLabel("Name").fill("  Evening wrap-up  ");
    await dialog.getByLabel("Prompt").fill("Wrap up the day");
    const submit = dialog.getByRole("button", { name: "Create schedule" });
    expect(await submit.isDisabled()).toBe(true);
    // Nothing is made before the choice and the save.
    expect(calls(shell, "create_quarn_conversation")).toEqual([]);
    await choice.selectOption({ label: "New conversation titled after this schedule" });
    expect(await dialog.getByRole("note").count()).toBe(0);
    expect(await submit.isDisabled()).toBe(false);
    await page.screenshot({ path: screenshotPath("automations-new-conversation-orvel-dark.jpg"), animations: "disabled" });
    expect(calls(shell, "create_quarn_conversation")).toEqual([]);

    await submit.click();
    await expect.poll(() => page.locator(".automations-error").innerText()).toBe("The schedule could not be saved. Check the conversation and timing.");
    expect(calls(shell, "create_quarn_conversation")).toEqual([{ input: { title: "Evening wrap-up" } }]);
    // The made conversation is now the form's choice.
    expect(await choice.locator("option:checked").innerText()).toBe("Evening wrap-up");
    await submit.click();
    await expect.poll(() => screenText(page)).toContain("Your schedules");
    expect(calls(shell, "create_quarn_conversation")).toHaveLength(1);
    expect(calls(shell, "create_schedule").map((call) => (call as Row).input.conversationId)).toEqual(["quarn.conversation.1", "quarn.conversation.1"]);
    expect((calls(shell, "create_schedule")[1] as Row).input).toMatchObject({ title: "  Evening wrap-up  ", prompt: "Wrap up the day" });
    expect(await page.getByRole("article", { name: "  Evening wrap-up  " }).innerText()).toContain("Evening wrap-up");
    await context.close();
  });

  it("replaces core errors by its own texts and keeps the last schedules", async () => {
    const state = { snapshot: schedulerSnapshot([schedule()]) };
    let failing = false;
    const { page, context } = await openAutomations(core(state, {
      read_scheduler_snapshot: () => (failing ? { error: "database is locked" } : { value: state.snapshot }),
      run_schedule_now: () => ({ error: "schedule_not_found: schedule.desktop.000000000001" }),
    }));
    await expect.poll(() => screenText(page)).toContain("Morning brief");
    failing = true;
    await page.getByRole("button", { name: "Run now" }).click();
    await expect.poll(() => page.locator(".automations-error").innerText()).toBe("The schedule action could not be completed.");
    await page.getByRole("button", { name: "Pause" }).click();
    await expect.poll(() => page.locator(".automations-error").innerText()).toBe("Schedules could not be refreshed.");
    expect(await screenText(page)).toContain("Morning brief");
    expect(await screenText(page)).not.toContain("database is locked");
    await context.close();
  });

  it("points to the installed app on the preview backend", async () => {
    const account = { signedIn: true, accountId: 1, status: "active", email: "preview@example.org", displayName: "Preview Operator", authorityRevision: 1 };
    const { page, context, errors } = await openPage(suite.browser, suite.server.origin, { storage: { orvel_os_mock_state: JSON.stringify({ account }), orvel_last_view: "Actions" } });
    await page.goto("/");
    await expect.poll(() => screenText(page)).toContain("Open the installed ORVEL OS app to create or run schedules.");
    expect(await screenText(page)).not.toContain("No automations yet");
    expect(errors).toEqual([]);
    await context.close();
  });

  it("asks for the owner account when the scheduler has none", async () => {
    const { page, context } = await openAutomations(core({ snapshot: schedulerSnapshot([], [], { activeAccount: false }) }));
    await expect.poll(() => screenText(page)).toContain("Sign in to the schedule owner account. Other-account schedules remain hidden and quarantined.");
    await context.close();
  });
});
