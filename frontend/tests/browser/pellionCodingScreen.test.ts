import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import type { PellionSession } from "../../src/pellion/transport";
import { openPage, pageSettled, screenshotPath, signedInShellAnswer, signedInSnapshot, type FakeShell, type IpcAnswer } from "./harness";
import { staticPageSuite } from "./suite";

const suite = staticPageSuite();

const themes = [
  ["orvel-dark", {}],
  ["orvel-light", { orvel_theme: "orvel-light" }],
] as const;

const now = Date.parse("2026-12-17T10:00:00Z");

const signedInPreview = JSON.stringify({
  account: { signedIn: true, accountId: 1, status: "active", email: "preview@example.org", displayName: "Preview Operator", authorityRevision: 1 },
});


function session(id: string, fields: Partial<PellionSession>): PellionSession {
  return {
    id,
    title: `Thread ${id}`,
    projectPath: "/home/ada/orvel",
    runtime: "claude-code",
    modelId: "claude-sonnet-5",
    modelPolicy: "fixed",
    status: "idle",
    createdAt: now - 3_600_000,
    updatedAt: now - 60_000,
    ...fields,
  };
}

const defaultSessions = () => [
  session("s-local-new", { title: "Tighten the rail", updatedAt: now - 120_000, status: "working", lastLine: "Editing CodingDomain.tsx" }),
  session("s-local-old", { title: "Fix the build", updatedAt: now - 7_200_000 }),
  session("s-remote", { title: "Remote review", sourceHost: "ada@studio", updatedAt: now - 600_000, status: "resting", backgroundJobCount: 2, queuedCount: 1 }),
  session("s-archived", { title: "Old spike", projectPath: "/home/ada/spike", updatedAt: now - 90_000_000, archivedAt: now - 80_000_000 }),
];

const connections = [
  { runtime: "claude-code", label: "Claude Code", detail: "Signed in", state: "ready", ready: true, installed: true, executionAvailable: true, terminalCommand: "claude", agentPrompt: "Use Claude", connectLabel: "Connect Claude" },
  { runtime: "codex", label: "Codex", detail: "Needs sign-in", state: "sign-in-required", ready: false, installed: true, executionAvailable: true, terminalCommand: "codex login", agentPrompt: "Use Codex", connectLabel: "Sign in to Codex" },
  { runtime: "grok-cli", label: "Grok CLI", detail: "Blocked here", state: "sign-in-required", ready: false, installed: true, executionAvailable: false, terminalCommand: "grok login", connectLabel: "Sign in to Grok" },
  { runtime: "hermes", label: "Hermes", detail: "Not signed in", state: "sign-in-required", ready: false, installed: true, executionAvailable: true, terminalCommand: "hermes login", connectLabel: "Sign in to Hermes" },
];

interface CoreOptions {
  sessions?: PellionSession[];
  headroom?: Record<string, unknown>;
  overrides?: Record<string, (args: Record<string, unknown> | null) => IpcAnswer | Promise<IpcAnswer>>;
}

function fakeCore(options: CoreOptions = {}) {
  const state = { sessions: options.sessions ?? defaultSessions(), created: 0 };
  const handler = (command: string, args: Record<string, unknown> | null): IpcAnswer | Promise<IpcAnswer> => {
    const override = options.overrides?.[command];
    if (override) return override(args);
    const shellAnswer = signedInShellAnswer(command, () =>
      signedInSnapshot({
        machines: [{ id: "machine-1", name: "Studio workstation", status: "online", sshHost: "ada@studio", role: "build box" }],
        projects: [{ id: "project-1", name: "Studio ORVEL", status: "active", sourceHost: "ada@studio", remotePath: "/srv/orvel" }],
      }),
    );
    if (shellAnswer) return shellAnswer;
    switch (command) {
      case "pellion_status":
        return { value: { online: true, hud: "ready", activeModelId: "claude-sonnet-5", connections } };
      case "pellion_list_sessions":
        return { value: state.sessions };
      case "pellion_models":
        return { value: [] };
      case "pellion_usage":
        return { value: [{ runtime: "claude-code", remainingPercent: 64, windowLabel: "5-hour window" }, { runtime: "codex", remainingPercent: 4, windowLabel: "Weekly" }] };
      case "pellion_runtime_hosts":
        return {
          value: [
            { id: "local", label: "This computer", sshHost: "", local: true, reachable: true, connections: connections.map(({ runtime, label, state, installed }) => ({ runtime, label, state, installed })) },
            ...((args?.machines as { id: string; label: string; sshHost: string }[]) ?? []).map((machine) => ({
              ...machine,
              local: false,
              reachable: machine.sshHost !== "ada@offline",
              detail: machine.sshHost === "ada@offline" ? "ssh: connect to host offline port 22: No route to host" : undefined,
              connections: [{ runtime: "codex", label: "Codex", state: "ready", installed: true }],
            })),
          ],
        };
      case "pellion_system_headroom":
        return { value: options.headroom ?? { ok: true, strained: false } };
      case "plans_list":
        return { value: [{ id: "plan-1", title: "Ship the coding rail", body: "## Steps\n\n- Group sessions\n- Add the menu", status: "ready", createdAt: now - 10_000, updatedAt: now - 10_000 }] };
      case "list_ombrel_pellion_conversations":
        return { value: [] };
      case "scan_local_network":
        return {
          value: {
            status: "complete",
            scannedHosts: 254,
            totalHosts: 254,
            candidates: [
              { address: "192.168.1.40", hostname: "lab-pi", openPorts: [22, 80] },
              { address: "192.168.1.41", openPorts: [443] },
            ],
          },
        };
      case "pellion_discover_projects":
        return { value: { projects: [{ name: "orvel", path: "/srv/orvel" }, { name: "tools", path: "/srv/tools" }] } };
      case "pellion_create_session": {
        state.created += 1;
        const created = session(`s-created-${state.created}`, {
          title: String(args?.title ?? "New thread"),
          projectPath: String(args?.projectPath),
          sourceHost: args?.sourceHost as string | undefined,
          localPath: args?.localPath as string | undefined,
          updatedAt: now,
        });
        state.sessions = [created, ...state.sessions];
        return { value: created };
      }
      case "pellion_delete_session":
        state.sessions = state.sessions.filter((entry) => entry.id !== args?.sessionId);
        return { value: null };
      case "pellion_set_session_archived":
        state.sessions = state.sessions.map((entry) => (entry.id === args?.sessionId ? { ...entry, archivedAt: args?.archived ? now : undefined } : entry));
        return { value: null };
      case "pellion_rename_session": {
        const renamed = state.sessions.find((entry) => entry.id === args?.sessionId);
        if (!renamed) return { error: "No such session." };
        Object.assign(renamed, { title: args?.title });
        return { value: renamed };
      }
      case "dialog:open":
        return { value: "/home/ada/picked" };
      // The selected session's conversation: empty.
      case "pellion_transcript_page":
        return { value: { events: [], hasEarlier: false, activeContextStartSeq: null } };
      case "pellion_events":
      case "pellion_list_queued_turns":
        return { value: [] };
      default:
        return { error: `unknown command ${command}` };
    }
  };
  return { state, handler };
}

async function openCoding(core: ReturnType<typeof fakeCore>, options: { storage?: Record<string, string>; path?: string; clock?: boolean; viewport?: { width: number; height: number } } = {}) {
  const opened = await openPage(suite.browser, suite.server.origin, { ipc: core.handler, viewport: options.viewport, storage: { orvel_last_view: "Coding", ...(options.storage ?? {}) } });
  if (options.clock) {
    // Paused, so only the test moves time and a loaded machine adds no ticks of its own.
    await opened.page.clock.install({ time: new Date(now) });
    await opened.page.clock.pauseAt(new Date(now + 1_000));
  } else await opened.page.clock.setFixedTime(new Date(now));
  await opened.page.goto(options.path ?? "/");
  await opened.page.getByRole("heading", { name: "Sessions" }).waitFor();
  return opened;
}

function calls(shell: FakeShell, command: string) {
  return shell.calls.filter((call) => call.command === command);
}

async function waitForCall(shell: FakeShell, command: string, count = 1) {
  await expect.poll(() => calls(shell, command).length).toBeGreaterThanOrEqual(count);
}

function rail(page: Page) {
  return page.getByRole("complementary", { name: "Sessions" });
}

describe("coding sessions screen", () => {
  it("groups sessions by host and path, shows the header and strip, in both themes", async () => {
    for (const [theme, storage] of themes) {
      const core = fakeCore();
      const { context, page, shell, errors } = await openCoding(core, { storage });
      const groups = rail(page).locator(".coding-rail-scroll > .coding-group");
      await expect.poll(() => groups.count()).toBe(2);
      await expect.poll(() => rail(page).locator(".coding-rail-head small").textContent()).toBe("3 open · 2 projects");
      // The local project is newest (2 minutes) so it comes first and holds its two threads newest first.
      const first = groups.nth(0);
      expect(await first.locator(".coding-group-toggle small").textContent()).toBe("2 threads");
      expect(await first.locator(".coding-group-toggle").getAttribute("title")).toBe("/home/ada/orvel");
      expect(await first.locator(".coding-card-title").allTextContents()).toEqual(["Tighten the rail", "Fix the build"]);
      expect(await groups.nth(1).locator(".coding-group-toggle").getAttribute("title")).toBe("ada@studio · /home/ada/orvel");
      expect(await first.locator(".coding-card-meta").first().textContent()).toContain("2m ago");
      // The first open session is selected and the header shows it.
      await expect.poll(() => page.locator(".coding-header h1").textContent()).toBe("Tighten the rail");
      // Claude Code here and Codex on the saved machine; the session on that machine adds no second survey of it.
      await expect.poll(() => page.locator(".coding-runtimes-button small").textContent()).toBe("2 ready");
      expect(await page.locator(".coding-strip-head small").textContent()).toBe("1 of 4 ready");
      // The archived group starts collapsed with its count.
      expect(await rail(page).locator(".coding-archived .coding-section-toggle").textContent()).toContain("Archived1");
      expect(await rail(page).getByText("Old spike").count()).toBe(0);
      // Expanded details show the jobs of a resting session.
      await groups.nth(1).getByRole("button", { name: "Show details" }).click();
      expect(await groups.nth(1).locator(".coding-card-details").textContent()).toContain("1 queued2 jobs running");
      await waitForCall(shell, "plans_list");
      await rail(page).getByRole("button", { name: /Ship the coding rail/ }).click();
      await rail(page).getByRole("button", { name: "Start this plan" }).waitFor();
      await page.screenshot({ path: screenshotPath(`pellion-coding-sessions-${theme}.jpg`), animations: "disabled" });
      expect(errors).toEqual([]);
      await context.close();
    }
  });

  it("draws a long rail a page of threads at a time, reaching every thread by scrolling and keyboard, with the chosen one always drawn", async () => {
    // 45 open threads, one per project, a minute apart.
    const many = Array.from({ length: 45 }, (_, index) => session(`s-${index}`, { title: `Thread ${index}`, projectPath: `/home/ada/p${index}`, updatedAt: now - (index + 1) * 60_000 }));
    const core = fakeCore({ sessions: many });
    const { context, page } = await openCoding(core, { viewport: { width: 1280, height: 800 } });
    const titles = () => rail(page).locator(".coding-card-title").allTextContents();
    const names = (from: number, to: number) => Array.from({ length: to - from }, (_, index) => `Thread ${from + index}`);
    await expect.poll(titles).toEqual(names(0, 20));
    await expect(rail(page).locator(".coding-rail-head small").textContent()).resolves.toBe("45 open · 45 projects");
    const more = rail(page).getByRole("button", { name: /Show more/ });
    await expect(more.textContent()).resolves.toContain("25 more");

    // Newer threads push the chosen one past the first page: it stays drawn, and the rail down to it.
    await rail(page).locator('[data-session-id="s-5"] .coding-card-main').click();
    await expect.poll(() => page.locator(".coding-header h1").textContent()).toBe("Thread 5");
    const newer = Array.from({ length: 20 }, (_, index) => session(`s-new-${index}`, { title: `Newer ${index}`, projectPath: `/home/ada/n${index}`, updatedAt: now - index * 1_000 }));
    core.state.sessions = [...newer, ...many];
    await expect.poll(titles, { timeout: 10_000 }).toEqual([...newer.map((entry) => entry.title), ...names(0, 6)]);
    await expect(more.textContent()).resolves.toContain("39 more");

    // Tab from the last drawn card's last button goes on to the first added thread's group: onto its
    // card through "Show more", or onto its head when the observer drew the page first.
    await rail(page).locator('[data-session-id="s-5"]').getByRole("button", { name: "Show details" }).focus();
    await page.keyboard.press("Tab");
    await expect.poll(() => page.evaluate(() => document.activeElement?.closest(".coding-group")?.querySelector("[data-session-id]")?.getAttribute("data-session-id"))).toBe("s-6");
    await expect.poll(() => titles().then((shown) => shown.length)).toBeGreaterThanOrEqual(46);

    // Scrolling to the end draws the rest.
    for (let round = 0; round < 10 && (await titles()).length < 65; round += 1) {
      await rail(page).locator(".coding-rail-scroll").evaluate((scroll) => (scroll.scrollTop = scroll.scrollHeight));
      await page.waitForTimeout(100);
    }
    await expect.poll(titles).toEqual([...newer.map((entry) => entry.title), ...names(0, 45)]);
    await expect(more.count()).resolves.toBe(0);
    await context.close();
  });

  it("draws a long list of plans a page at a time in its own scrolling list, reaching every plan by scrolling and keyboard", async () => {
    const plans = Array.from({ length: 30 }, (_, index) => ({ id: `plan-${index}`, title: `Plan ${index}`, body: `Step ${index}`, status: "ready", createdAt: now - index, updatedAt: now - index }));
    const core = fakeCore({ overrides: { plans_list: () => ({ value: plans }) } });
    const { context, page } = await openCoding(core, { viewport: { width: 1280, height: 800 } });
    const list = rail(page).locator(".coding-plan-list");
    const titles = () => list.locator(".coding-plan span").allTextContents();
    const names = (count: number) => plans.slice(0, count).map((plan) => plan.title);
    await expect.poll(titles).toEqual(names(12));
    await expect(rail(page).locator(".coding-plans .coding-section-toggle small").textContent()).resolves.toBe("30 ready");
    await expect(list.getByRole("button", { name: /Show more/ }).textContent()).resolves.toContain("18 more");
    // The threads keep their room below the plans.
    await expect(rail(page).locator(".coding-card").first().isVisible()).resolves.toBe(true);

    await list.getByRole("button", { name: /Plan 11/ }).focus();
    await page.keyboard.press("Tab");
    await expect.poll(() => page.evaluate(() => document.activeElement?.textContent)).toBe("Plan 12ready");
    await expect.poll(titles).toEqual(names(24));
    for (let round = 0; round < 10 && (await titles()).length < plans.length; round += 1) {
      await list.evaluate((element) => (element.scrollTop = element.scrollHeight));
      await page.waitForTimeout(100);
    }
    await expect.poll(titles).toEqual(names(30));
    await context.close();
  });

  it("deletes only on the second click and then selects the next open session", async () => {
    const core = fakeCore();
    const { context, page, shell } = await openCoding(core);
    const card = rail(page).locator('[data-session-id="s-local-new"]');
    await card.getByRole("button", { name: "Show details" }).click();
    await card.getByRole("button", { name: "Delete" }).click();
    expect(calls(shell, "pellion_delete_session")).toHaveLength(0);
    await card.getByRole("button", { name: "Cancel" }).click();
    expect(await card.getByRole("button", { name: "Delete permanently" }).count()).toBe(0);
    await card.getByRole("button", { name: "Delete" }).click();
    await card.getByRole("button", { name: "Delete permanently" }).click();
    await waitForCall(shell, "pellion_delete_session");
    expect(calls(shell, "pellion_delete_session")[0].args).toEqual({ sessionId: "s-local-new" });
    await expect.poll(() => page.locator(".coding-header h1").textContent()).toBe("Fix the build");
    expect(await rail(page).locator('[data-session-id="s-local-new"]').count()).toBe(0);
    await context.close();
  });

  it("archiving the selected session selects the next, and an archived card only expands", async () => {
    const core = fakeCore();
    const { context, page, shell } = await openCoding(core);
    const card = rail(page).locator('[data-session-id="s-local-new"]');
    await card.getByRole("button", { name: "Show details" }).click();
    await card.getByRole("button", { name: "Archive" }).click();
    await waitForCall(shell, "pellion_set_session_archived");
    expect(calls(shell, "pellion_set_session_archived")[0].args).toEqual({ sessionId: "s-local-new", archived: true });
    await expect.poll(() => page.locator(".coding-header h1").textContent()).toBe("Fix the build");
    await rail(page).locator(".coding-archived .coding-section-toggle").click();
    const archived = rail(page).locator('.coding-archived [data-session-id="s-archived"]');
    await archived.locator(".coding-card-main").click();
    expect(await archived.locator(".coding-card-details").count()).toBe(1);
    expect(await page.locator(".coding-header h1").textContent()).toBe("Fix the build");
    await archived.getByRole("button", { name: "Restore" }).click();
    await expect.poll(() => calls(shell, "pellion_set_session_archived").at(-1)?.args).toEqual({ sessionId: "s-archived", archived: false });
    await context.close();
  });

  it("refreshes every 2 seconds and loads usage every 120 seconds", async () => {
    const core = fakeCore();
    const { context, page, shell } = await openCoding(core, { clock: true });
    await waitForCall(shell, "pellion_usage");
    // Opening ends with a refresh for the session it selected; count from there.
    await expect.poll(() => calls(shell, "pellion_status").some((call) => call.args?.sessionId === "s-local-new")).toBe(true);
    await page.clock.runFor(500);
    const listed = calls(shell, "pellion_list_sessions").length;
    const usage = calls(shell, "pellion_usage").length;
    await page.clock.runFor(2_000);
    await expect.poll(() => calls(shell, "pellion_list_sessions").length).toBe(listed + 1);
    await page.clock.runFor(4_000);
    await expect.poll(() => calls(shell, "pellion_list_sessions").length).toBe(listed + 3);
    expect(calls(shell, "pellion_usage").length).toBe(usage);
    await page.clock.runFor(114_000);
    await expect.poll(() => calls(shell, "pellion_usage").length).toBe(usage + 1);
    // The status of each refresh asks for the selected session.
    expect(calls(shell, "pellion_status").at(-1)?.args).toEqual({ sessionId: "s-local-new" });
    await context.close();
  });

  it("the standalone window opens its session and never polls usage", async () => {
    const core = fakeCore();
    const { context, page, shell } = await openCoding(core, { clock: true, path: "/?orvel-window=coding&session=s-remote" });
    await expect.poll(() => page.locator(".coding-header h1").textContent()).toBe("Remote review");
    await page.clock.runFor(250_000);
    await expect.poll(() => calls(shell, "pellion_list_sessions").length).toBeGreaterThan(100);
    expect(calls(shell, "pellion_usage")).toHaveLength(0);
    await context.close();
  });

  it("creates a session on another computer from the new-session dialog, in both themes", async () => {
    for (const [theme, storage] of themes) {
      const core = fakeCore();
      const { context, page, shell, errors } = await openCoding(core, { storage });
      await rail(page).getByRole("button", { name: "New coding session" }).click();
      const dialog = page.getByRole("dialog", { name: "New coding session" });
      await dialog.getByText("Where should Pellion work?").waitFor();
      // Inside the shell the scan runs by itself; only the SSH candidate is offered.
      await waitForCall(shell, "scan_local_network");
      expect(typeof calls(shell, "scan_local_network")[0].args?.scanId).toBe("string");
      await dialog.getByRole("radio", { name: /lab-pi/ }).waitFor();
      expect(await dialog.getByRole("radio").allTextContents()).toEqual([
        "This computerOpen a folder already on this device",
        "Studio workstationada@studio · build box",
        "lab-pi192.168.1.40",
      ]);
      const open = dialog.page().getByRole("button", { name: "Open with Pellion" });
      expect(await open.isDisabled()).toBe(true);
      await dialog.getByRole("radio", { name: /Studio workstation/ }).click();
      await dialog.getByText("Pellion stays seated here and uses this location as the project directive.").waitFor();
      // The workspace project kept on that computer is offered by name.
      await dialog.getByRole("button", { name: "Studio ORVEL" }).waitFor();
      await dialog.getByRole("button", { name: "Find projects" }).click();
      await dialog.getByRole("button", { name: "tools" }).click();
      expect(await dialog.getByPlaceholder("/path/to/project").inputValue()).toBe("/srv/tools");
      await page.screenshot({ path: screenshotPath(`pellion-coding-new-session-${theme}.jpg`), animations: "disabled" });
      await open.click();
      await waitForCall(shell, "pellion_create_session");
      expect(calls(shell, "pellion_create_session")[0].args).toEqual({ projectPath: "/srv/tools", sourceHost: "ada@studio" });
      await expect.poll(() => dialog.count()).toBe(0);
      await expect.poll(() => page.locator(".coding-header h1").textContent()).toBe("New thread");
      expect(errors).toEqual([]);
      await context.close();
    }
  });

  it("text typed as soon as the new-session dialog closes stays in the new session's composer", async () => {
    // The list refresh after creating answers only when the test lets it.
    let release = () => {};
    const held = new Promise<void>((done) => (release = done));
    const fake: { state?: ReturnType<typeof fakeCore>["state"]; heldAnswered: number } = { heldAnswered: 0 };
    const core = fakeCore({
      overrides: {
        pellion_list_sessions: async () => {
          if (fake.state!.created > 0) {
            await held;
            fake.heldAnswered += 1;
          }
          return { value: fake.state!.sessions };
        },
      },
    });
    fake.state = core.state;
    const { context, page, errors } = await openCoding(core);
    await rail(page).getByRole("button", { name: "New coding session" }).click();
    const dialog = page.getByRole("dialog", { name: "New coding session" });
    await dialog.getByPlaceholder("Choose an existing folder").fill("/home/ada/fresh");
    await page.getByRole("button", { name: "Open with Pellion" }).click();
    await expect.poll(() => dialog.count()).toBe(0);
    await page.getByPlaceholder("say hi").fill("first words");
    release();
    await expect.poll(() => fake.heldAnswered).toBeGreaterThan(0);
    await expect.poll(() => page.locator(".coding-header h1").textContent()).toBe("New thread");
    expect(await page.getByPlaceholder("say hi").inputValue()).toBe("first words");
    expect(await page.getByRole("button", { name: "Send to Pellion" }).isEnabled()).toBe(true);
    expect(errors).toEqual([]);
    await context.close();
  });

  // A list asked before the session was created answers after it, as a loaded core may: it
  // must not take the new session away, or Send would open the new-session dialog again.
  for (const [when, holdOpening] of [
    ["the screen's opening read", true],
    ["a refresh on a notice", false],
  ] as const) {
    it(`a session created while ${when} is on its way stays selected when that read answers`, async () => {
      const held: (() => void)[] = [];
      let holding = holdOpening ? 1 : 0;
      const core = fakeCore({
        sessions: [],
        overrides: {
          pellion_list_sessions: async () => {
            const asked = [...core.state.sessions];
            if (holding > 0) {
              holding -= 1;
              await new Promise<void>((done) => held.push(done));
            }
            return { value: asked };
          },
        },
      });
      const { context, page, shell, errors } = await openCoding(core);
      if (!holdOpening) {
        await pageSettled(page, shell);
        holding = 1;
        await shell.emit("pellion://execution-availability", {});
      }
      await expect.poll(() => held.length).toBe(1);
      await rail(page).getByRole("button", { name: "New coding session" }).click();
      const dialog = page.getByRole("dialog", { name: "New coding session" });
      await dialog.getByPlaceholder("Choose an existing folder").fill("/home/ada/fresh");
      await page.getByRole("button", { name: "Open with Pellion" }).click();
      await expect.poll(() => dialog.count()).toBe(0);
      await expect.poll(() => page.locator(".coding-header h1").textContent()).toBe("New thread");

      held[0]();
      await pageSettled(page, shell);
      await expect(page.locator(".coding-header h1").textContent()).resolves.toBe("New thread");
      await expect(rail(page).locator('[data-session-id="s-created-1"]').count()).resolves.toBe(1);
      await page.getByPlaceholder("say hi").fill("first words");
      await page.getByRole("button", { name: "Send to Pellion" }).click();
      await pageSettled(page, shell);
      await expect(dialog.count()).resolves.toBe(0);
      expect(errors).toEqual([]);
      await context.close();
    });
  }

  it("with no session yet, Send opens the new-session dialog and the text goes with the session it creates", async () => {
    const core = fakeCore({ sessions: [] });
    const { context, page, shell, errors } = await openCoding(core);
    await page.getByPlaceholder("say hi").fill("plan the refactor");
    await page.getByRole("button", { name: "Send to Pellion" }).click();
    const dialog = page.getByRole("dialog", { name: "New coding session" });
    await dialog.getByPlaceholder("Choose an existing folder").fill("/home/ada/fresh");
    await page.getByRole("button", { name: "Open with Pellion" }).click();
    await expect.poll(() => dialog.count()).toBe(0);
    await expect.poll(() => page.locator(".coding-header h1").textContent()).toBe("New thread");
    expect(await page.getByPlaceholder("say hi").inputValue()).toBe("plan the refactor");
    // Nothing was sent on the way: the user sends it to the new session.
    expect(calls(shell, "pellion_submit_turn")).toHaveLength(0);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("the new-session dialog needs a folder, browses through the shell and shows creation errors in itself", async () => {
    const core = fakeCore({ overrides: { pellion_create_session: () => ({ error: "That folder does not exist." }) } });
    const { context, page, shell } = await openCoding(core);
    await rail(page).getByRole("button", { name: "New coding session" }).click();
    const dialog = page.getByRole("dialog", { name: "New coding session" });
    await dialog.getByRole("button", { name: "Browse" }).click();
    await expect.poll(() => dialog.getByPlaceholder("Choose an existing folder").inputValue()).toBe("/home/ada/picked");
    expect(calls(shell, "dialog:open")[0].args).toEqual({ options: { title: "Choose a project for P.E.L.L.I.O.N.", directory: true, multiple: false } });
    await page.getByRole("button", { name: "Open with Pellion" }).click();
    await dialog.getByRole("alert").filter({ hasText: "That folder does not exist." }).waitFor();
    expect(calls(shell, "pellion_create_session")[0].args).toEqual({ projectPath: "/home/ada/picked" });
    await context.close();
  });

  it("the runtimes window hides connect for hermes, ready or blocked runtimes and warns about strained headroom, in both themes", async () => {
    for (const [theme, storage] of themes) {
      const core = fakeCore({ headroom: { ok: true, strained: true, detail: "The disk is nearly full.", diskAvailableGib: 6, diskRequiredGib: 20, commitAvailableGib: 12, commitRequiredGib: 8 } });
      const { context, page, shell, errors } = await openCoding(core, {
        storage: { ...storage, orvel_pellion_extra_runtime_hosts: JSON.stringify([{ id: "extra:ada@offline", label: "ada@offline", sshHost: "ada@offline" }, { label: "no host" }]) },
      });
      await waitForCall(shell, "pellion_system_headroom");
      await page.locator(".coding-runtimes-button").click();
      const dialog = page.getByRole("dialog", { name: "Runtimes" });
      await dialog.getByText("Continuing with less headroom than usual").waitFor();
      expect(await dialog.locator(".coding-headroom small").textContent()).toBe("Disk 6 GiB free · 20 GiB preferred");
      await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Close Runtimes");
      const local = dialog.getByRole("region", { name: "This computer" });
      const connectButtons = local.locator(".coding-connection-actions .primary-button");
      expect(await connectButtons.allTextContents()).toEqual(["Sign in to Codex"]);
      expect(await local.locator('[data-runtime="codex"] .coding-usage').textContent()).toBe("4% LEFT");
      const others = dialog.getByRole("region", { name: "Other computers" });
      await others.locator('[data-host="ada@offline"]').getByText("Unreachable").waitFor();
      expect(await others.locator('[data-host="ada@offline"]').textContent()).toContain("No route to host");
      await page.screenshot({ path: screenshotPath(`pellion-coding-runtimes-${theme}.jpg`), animations: "disabled" });
      expect(errors).toEqual([]);
      await context.close();
    }
  });

  it("adds and removes computers to check and refuses unsafe addresses", async () => {
    const core = fakeCore();
    const { context, page, shell } = await openCoding(core);
    await page.locator(".coding-runtimes-button").click();
    const dialog = page.getByRole("dialog", { name: "Runtimes" });
    const field = dialog.getByPlaceholder("user@hostname");
    const refusals: [string, string][] = [
      ["   ", "Enter a computer, for example user@hostname."],
      // A pasted "ssh " with nothing after it is no host named ssh.
      ["ssh ", "Enter a computer, for example user@hostname."],
      // Nor is the command's name alone.
      ["ssh", "Enter a computer, for example user@hostname."],
      [" SSH ", "Enter a computer, for example user@hostname."],
      ["-oProxyCommand=x", "A computer address cannot begin with an SSH option."],
      ["ada@lab -p 22", "Use one host or user@host value. Keep ports and options in your SSH config."],
    ];
    for (const [typed, message] of refusals) {
      await field.fill(typed);
      await dialog.getByRole("button", { name: "Check runtimes" }).click();
      await dialog.getByRole("alert").filter({ hasText: message }).waitFor();
    }
    for (let round = 0; round < 2; round += 1) {
      await field.fill("SSH ada@lab ");
      await field.press("Enter");
    }
    await expect.poll(() => page.evaluate(() => localStorage.getItem("orvel_pellion_extra_runtime_hosts"))).toBe(
      JSON.stringify([{ id: "extra:ada@lab", label: "ada@lab", sshHost: "ada@lab" }]),
    );
    await expect.poll(() => calls(shell, "pellion_runtime_hosts").some((call) => JSON.stringify(call.args).includes("ada@lab"))).toBe(true);
    await dialog.locator('[data-host="ada@lab"]').getByRole("button", { name: "Stop checking this computer" }).click();
    await expect.poll(() => page.evaluate(() => localStorage.getItem("orvel_pellion_extra_runtime_hosts"))).toBe("[]");
    await context.close();
  });

  it("shows a refusal below a long list of computers where the user looks, each time it is given", async () => {
    const many = Array.from({ length: 20 }, (_, index) => ({ id: `extra:ada@rack${index}`, label: `ada@rack${index}`, sshHost: `ada@rack${index}` }));
    const { context, page } = await openCoding(fakeCore(), { storage: { orvel_pellion_extra_runtime_hosts: JSON.stringify(many) }, viewport: { width: 1280, height: 800 } });
    await page.locator(".coding-runtimes-button").click();
    const dialog = page.getByRole("dialog", { name: "Runtimes" });
    await dialog.locator('[data-host="ada@rack19"]').waitFor();
    const field = dialog.getByPlaceholder("user@hostname");
    // Seen: inside the window and inside every box that scrolls around it.
    const inSight = () =>
      dialog.getByRole("alert").evaluate((element) => {
        const box = element.getBoundingClientRect();
        const inside = (outer: DOMRect) => box.top >= outer.top - 1 && box.bottom <= outer.bottom + 1;
        if (!inside(new DOMRect(0, 0, window.innerWidth, window.innerHeight))) return false;
        for (let parent = element.parentElement; parent; parent = parent.parentElement) {
          const overflow = getComputedStyle(parent).overflowY;
          if ((overflow === "auto" || overflow === "scroll") && parent.scrollHeight > parent.clientHeight && !inside(parent.getBoundingClientRect())) return false;
        }
        return true;
      });
    for (const typed of ["", "-oProxyCommand=x", "-oProxyCommand=x"]) {
      await field.fill(typed);
      await dialog.getByRole("button", { name: "Check runtimes" }).click();
      await dialog.getByRole("alert").waitFor();
      await expect.poll(inSight).toBe(true);
      // The user reads the list again before the next try.
      await dialog.locator('[data-host="ada@rack0"]').scrollIntoViewIfNeeded();
      expect(await inSight()).toBe(false);
    }
    await context.close();
  });

  it("the thread menu stays inside the window, renames, copies the id and closes on Escape, in both themes", async () => {
    for (const [theme, storage] of themes) {
      const core = fakeCore();
      const { context, page, shell, errors } = await openCoding(core, { storage });
      await context.grantPermissions(["clipboard-read", "clipboard-write"]);
      const card = rail(page).locator('[data-session-id="s-local-old"]');
      await card.click({ button: "right", position: { x: 20, y: 10 } });
      const menu = page.getByRole("menu", { name: "Thread options" });
      await menu.waitFor();
      await page.screenshot({ path: screenshotPath(`pellion-coding-thread-menu-${theme}.jpg`), animations: "disabled" });
      await page.keyboard.press("Escape");
      await expect.poll(() => menu.count()).toBe(0);
      // A press outside closes it; it opens again at the pointer.
      await card.click({ button: "right", position: { x: 40, y: 12 } });
      await menu.waitFor();
      await page.mouse.click(900, 600);
      await expect.poll(() => menu.count()).toBe(0);
      await pageSettled(page, shell);
      const cardBox = (await card.boundingBox())!;
      await card.click({ button: "right", position: { x: 40, y: 12 } });
      await menu.waitFor();
      await pageSettled(page, shell);
      const menuBox = (await menu.boundingBox())!;
      expect(Math.abs(menuBox.x - (cardBox.x + 40))).toBeLessThanOrEqual(1);
      expect(Math.abs(menuBox.y - (cardBox.y + 12))).toBeLessThanOrEqual(1);
      expect(menuBox.width).toBe(208);
      await menu.getByRole("menuitem", { name: "Copy thread ID" }).click();
      await page.locator(".coding-notice").filter({ hasText: "Thread ID copied." }).waitFor();
      expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("s-local-old");
      await card.click({ button: "right", position: { x: 40, y: 12 } });
      await menu.getByRole("menuitem", { name: "Rename" }).click();
      const rename = page.getByRole("dialog", { name: "Rename thread" });
      const renameButton = rename.page().getByRole("button", { name: "Rename", exact: true });
      expect(await renameButton.isDisabled()).toBe(true);
      await rename.getByRole("textbox").fill("  Fix the build  ");
      expect(await renameButton.isDisabled()).toBe(true);
      // Held to 120 characters, not 120 UTF-16 units.
      await rename.getByRole("textbox").fill("🛠".repeat(130));
      expect(await rename.getByRole("textbox").inputValue()).toBe("🛠".repeat(120));
      await rename.getByRole("textbox").fill("Fix the nightly build");
      await renameButton.click();
      await expect.poll(() => rename.count()).toBe(0);
      expect(calls(shell, "pellion_rename_session")[0].args).toEqual({ sessionId: "s-local-old", title: "Fix the nightly build" });
      await card.locator(".coding-card-title").filter({ hasText: "Fix the nightly build" }).waitFor();
      expect(errors).toEqual([]);
      await context.close();
    }
  });
  it("the thread title refuses a keystroke past its limit without moving the caret, and a paste keeps what fits", async () => {
    const { context, page, errors } = await openCoding(fakeCore());
    await page.locator(".coding-header").getByRole("button", { name: "Thread options" }).click();
    await page.getByRole("menu", { name: "Thread options" }).getByRole("menuitem", { name: "Rename" }).click();
    const field = page.getByRole("dialog", { name: "Rename thread" }).getByRole("textbox");
    const full = `${"a".repeat(59)}😀${"b".repeat(60)}`;
    await field.fill(full);
    const caretAt = (at: number) => field.evaluate((element: HTMLInputElement, at) => element.setSelectionRange(at, at), at);
    const caret = () => field.evaluate((element: HTMLInputElement) => [element.selectionStart, element.selectionEnd]);
    // Typed in the middle of a title at its 120 characters: nothing changes and the caret stays.
    await caretAt(30);
    await page.keyboard.type("X");
    expect(await field.inputValue()).toBe(full);
    expect(await caret()).toEqual([30, 30]);
    // Two characters free: of three put in at the caret, the first two are kept there.
    const shorter = `${"a".repeat(59)}😀${"b".repeat(58)}`;
    await field.fill(shorter);
    await caretAt(10);
    await page.keyboard.insertText("XYZ");
    expect(await field.inputValue()).toBe(`${"a".repeat(10)}XY${shorter.slice(10)}`);
    expect(await caret()).toEqual([12, 12]);
    expect(errors).toEqual([]);
    await context.close();
  });

  // The app restarted while the rename is on its way: the call waits for the page's next token,
  // and the dialog says so beside its disabled button until it goes.
  it("says beside the disabled Rename that the rename waits while the app is away after a restart", async () => {
    let release = () => {};
    const held = new Promise<void>((done) => (release = done));
    const { context, page, errors } = await openCoding(
      fakeCore({ overrides: { pellion_rename_session: async (args) => (await held, { value: { id: args?.sessionId, title: args?.title } }) } }),
    );
    await page.locator(".coding-header").getByRole("button", { name: "Thread options" }).click();
    await page.getByRole("menu", { name: "Thread options" }).getByRole("menuitem", { name: "Rename" }).click();
    const rename = page.getByRole("dialog", { name: "Rename thread" });
    await rename.getByRole("textbox").fill("Fix the nightly build");
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("orvel:session-refused", { detail: { restarted: true } })));
    const renameButton = page.getByRole("button", { name: "Rename", exact: true });
    await renameButton.click();
    const waiting = rename.getByRole("status").filter({ hasText: "Waiting for ORVEL OS: the thread is renamed once this page is reconnected." });
    await waiting.waitFor();
    expect(await renameButton.isDisabled()).toBe(true);
    // Beside the button, on its row, and whole.
    const [note, button] = [(await waiting.boundingBox())!, (await renameButton.boundingBox())!];
    expect(note.x + note.width).toBeLessThanOrEqual(button.x);
    expect(Math.abs(note.y + note.height / 2 - (button.y + button.height / 2))).toBeLessThanOrEqual(button.height);
    expect(await waiting.evaluate((element) => element.scrollWidth <= element.clientWidth)).toBe(true);
    await page.evaluate(() => window.dispatchEvent(new Event("orvel:session-renewed")));
    release();
    await expect.poll(() => rename.count()).toBe(0);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("Escape closes the menus, and closing a menu or the rename dialog gives the focus back to the button that opened it", async () => {
    const { context, page, shell, errors } = await openCoding(fakeCore({ overrides: { pellion_prepare_attachments: () => ({ value: [] }) } }));
    // Where the focus is: the part of the screen and the control's name.
    const focused = () =>
      page.evaluate(() => {
        const element = document.activeElement as HTMLElement | null;
        if (!element || element === document.body) return "nothing";
        const place = element?.closest(".coding-header") ? "header" : element?.closest(".coding-card") ? "card" : element?.closest(".conv-composer") ? "composer" : "elsewhere";
        const name = element instanceof HTMLInputElement ? "field" : element?.classList.contains("coding-card-main") ? "card button" : element?.getAttribute("aria-label") || element?.textContent?.trim();
        return `${place}: ${name}`;
      });
    const menu = page.getByRole("menu", { name: "Thread options" });
    const rename = page.getByRole("dialog", { name: "Rename thread" });
    const headerOptions = page.locator(".coding-header").getByRole("button", { name: "Thread options" });
    await expect.poll(() => headerOptions.isEnabled()).toBe(true);

    // From the keyboard on the header's button: the menu takes the focus, Escape gives it back.
    await headerOptions.focus();
    await page.keyboard.press("Enter");
    await expect.poll(focused).toBe("elsewhere: Rename");
    await page.keyboard.press("Escape");
    await expect.poll(() => menu.count()).toBe(0);
    await expect.poll(focused).toBe("header: Thread options");
    // A choice that opens Rename: Escape closes it and the focus is back on the header's button.
    await page.keyboard.press("Enter");
    await expect.poll(focused).toBe("elsewhere: Rename");
    await page.keyboard.press("Enter");
    await rename.waitFor();
    await expect.poll(focused).toBe("elsewhere: field");
    await page.keyboard.press("Escape");
    await expect.poll(() => rename.count()).toBe(0);
    await expect.poll(focused).toBe("header: Thread options");
    // A choice that acts at once gives it back too.
    await context.grantPermissions(["clipboard-read", "clipboard-write"]);
    await headerOptions.click();
    await menu.getByRole("menuitem", { name: "Copy thread ID" }).click();
    await expect.poll(() => menu.count()).toBe(0);
    await expect.poll(focused).toBe("header: Thread options");

    // From the session card's own options button, through Rename and its Cancel.
    const card = rail(page).locator('[data-session-id="s-local-new"]');
    await card.getByRole("button", { name: "Show details" }).click();
    await card.getByRole("button", { name: "Thread options" }).click();
    await menu.getByRole("menuitem", { name: "Rename" }).click();
    await rename.getByRole("textbox").fill("Tighten the whole rail");
    await page.getByRole("button", { name: "Cancel" }).click();
    await expect.poll(() => rename.count()).toBe(0);
    await expect.poll(focused).toBe("card: Thread options");
    // A right click on the card opens it at the pointer; Escape gives the focus to the card.
    await card.locator(".coding-card-main").click({ button: "right" });
    await menu.waitFor();
    await page.keyboard.press("Escape");
    await expect.poll(() => menu.count()).toBe(0);
    await expect.poll(focused).toBe("card: card button");

    // The composer's Attach menu: Escape closes it and leaves the focus on Attach; so does a choice.
    const attach = page.locator(".conv-composer").getByRole("button", { name: "Attach" });
    await attach.focus();
    await page.keyboard.press("Enter");
    const attachMenu = page.locator(".conv-attach-menu");
    await attachMenu.waitFor();
    await page.keyboard.press("Escape");
    await expect.poll(() => attachMenu.count()).toBe(0);
    await expect.poll(focused).toBe("composer: Attach");
    await attach.click();
    await attachMenu.getByRole("menuitem", { name: "Folders" }).click();
    await expect.poll(() => attachMenu.count()).toBe(0);
    await waitForCall(shell, "pellion_prepare_attachments");
    await expect.poll(focused).toBe("composer: Attach");

    // The model menu closes on Escape with the focus on its pill as well as on its options.
    const pill = page.locator(".conv-composer .pellion-model-picker-button");
    const models = page.getByRole("listbox", { name: "Pellion runtime and model" });
    await pill.click();
    await models.waitFor();
    await pill.focus();
    await page.keyboard.press("Escape");
    await expect.poll(() => models.count()).toBe(0);
    await expect.poll(() => pill.evaluate((element) => element === document.activeElement)).toBe(true);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("starts a plan, toggles routing, stops background jobs and follows execution-availability notices", async () => {
    const core = fakeCore({
      overrides: {
        plans_mark_picked_up: (args) => ({
          value: { id: "plan-1", title: "Ship the coding rail", body: "## Steps", status: "picked_up", pickedUpBy: String(args?.codingSessionId), createdAt: now, updatedAt: now },
        }),
        pellion_set_model_policy: () => ({ value: null }),
        pellion_interrupt: () => ({ value: null }),
      },
    });
    const { context, page, shell } = await openCoding(core);
    await rail(page).locator('[data-session-id="s-remote"] .coding-card-main').click();
    await expect.poll(() => page.locator(".coding-header h1").textContent()).toBe("Remote review");
    await rail(page).getByRole("button", { name: /Ship the coding rail/ }).click();
    await rail(page).getByRole("button", { name: "Start this plan" }).click();
    await rail(page).getByRole("button", { name: "Picked up by s-remote" }).waitFor();
    expect(calls(shell, "plans_mark_picked_up")[0].args).toEqual({ planId: "plan-1", codingSessionId: "s-remote" });

    await page.locator(".coding-policy-toggle").click();
    await page.locator(".coding-notice").filter({ hasText: "Adaptive model routing enabled for this thread." }).waitFor();
    expect(calls(shell, "pellion_set_model_policy")[0].args).toEqual({ sessionId: "s-remote", policy: "adaptive" });

    // Resting with background jobs: the header offers to stop them.
    const listedBefore = calls(shell, "pellion_list_sessions").length;
    await page.locator(".coding-header").getByRole("button", { name: "Stop jobs" }).click();
    await waitForCall(shell, "pellion_interrupt");
    expect(calls(shell, "pellion_interrupt")[0].args).toEqual({ sessionId: "s-remote" });
    await expect.poll(() => calls(shell, "pellion_list_sessions").length).toBeGreaterThan(listedBefore);

    await expect.poll(() => [...shell.listeners.values()].some((listener) => listener.event === "pellion://execution-availability")).toBe(true);
    const surveys = calls(shell, "pellion_runtime_hosts").length;
    await shell.emit("pellion://execution-availability", {});
    await expect.poll(() => calls(shell, "pellion_runtime_hosts").length).toBe(surveys + 1);
    expect(calls(shell, "pellion_runtime_hosts").at(-1)?.args?.force).toBe(false);
    await context.close();
  });

  it("aims a phone conversation at the session, asks before moving one from another session, and disconnects", async () => {
    const phones: { conversationId: string; title: string; deviceLabel: string; arrivedAt: string; sessionId?: string }[] = [
      { conversationId: "c-new", title: "Pixel chat", deviceLabel: "Pixel 9", arrivedAt: "2026-12-16T08:00:00Z" },
      { conversationId: "c-away", title: "Tablet chat", deviceLabel: "Tab S9", arrivedAt: "2026-12-16T07:00:00Z", sessionId: "s-elsewhere" },
    ];
    const phone = (args: Record<string, unknown> | null) => phones.find((entry) => entry.conversationId === args?.conversationId)!;
    const core = fakeCore({
      overrides: {
        list_ombrel_pellion_conversations: () => ({ value: phones.map((entry) => ({ ...entry })) }),
        bind_existing_ombrel_pellion_conversation: (args) => {
          phone(args).sessionId = String(args?.sessionId);
          return { value: null };
        },
        unbind_ombrel_pellion_conversation: (args) => {
          delete phone(args).sessionId;
          return { value: null };
        },
      },
    });
    const { context, page, shell, errors } = await openCoding(core);
    await page.locator(".coding-phone-button").click();
    const popover = page.getByRole("dialog", { name: "Aim Ombrel at this project" });
    await popover.locator(".coding-phone-row").filter({ hasText: "Pixel chat" }).getByRole("button", { name: "Connect" }).click();
    await page.locator(".coding-phone-button").getByText("Ombrel connected").waitFor();
    const selected = calls(shell, "bind_existing_ombrel_pellion_conversation")[0].args?.sessionId;
    expect(calls(shell, "bind_existing_ombrel_pellion_conversation")[0].args).toEqual({ conversationId: "c-new", sessionId: selected });

    // One held by another session moves only after the user confirms.
    await popover.locator(".coding-phone-row").filter({ hasText: "Tablet chat" }).getByRole("button", { name: "Connect" }).click();
    await popover.getByText("Connected to s-elsewhere. Connect here instead?").waitFor();
    expect(calls(shell, "bind_existing_ombrel_pellion_conversation")).toHaveLength(1);
    await popover.getByRole("button", { name: "Connect here" }).click();
    await expect.poll(() => calls(shell, "bind_existing_ombrel_pellion_conversation").length).toBe(2);
    expect(calls(shell, "bind_existing_ombrel_pellion_conversation")[1].args).toEqual({ conversationId: "c-away", sessionId: selected });

    // The first conversation bound here is the one shown as connected.
    await popover.locator(".coding-phone-row.bound").getByRole("button", { name: "Disconnect" }).click();
    await popover.locator(".coding-phone-confirm").getByRole("button", { name: "Disconnect" }).click();
    await expect.poll(() => calls(shell, "unbind_ombrel_pellion_conversation").length).toBe(1);
    expect(calls(shell, "unbind_ombrel_pellion_conversation")[0].args).toEqual({ conversationId: "c-new", sessionId: selected });
    expect(errors).toEqual([]);
    await context.close();
  });

  it("runs in the browser preview on the mock transport", async () => {
    const { context, page, errors } = await openPage(suite.browser, suite.server.origin, { storage: { orvel_os_mock_state: signedInPreview, orvel_last_view: "Coding" } });
    await page.goto("/");
    await rail(page).getByText("Plans are available in the ORVEL OS desktop app.").waitFor();
    await expect.poll(() => rail(page).locator(".coding-card").count()).toBeGreaterThan(0);
    await page.locator(".coding-phone-button").click();
    await page.getByText("Ombrel Coding connection is available in the ORVEL OS desktop app.").waitFor();
    expect(errors).toEqual([]);
    await context.close();
  });
  it("connecting a runtime opens its sign-in and checks again a second later; copy failures say what to do", async () => {
    const core = fakeCore({ overrides: { pellion_connect_runtime: () => ({ value: null }) } });
    const { context, page, shell } = await openCoding(core);
    await page.locator(".coding-runtimes-button").click();
    const dialog = page.getByRole("dialog", { name: "Runtimes" });
    await waitForCall(shell, "pellion_runtime_hosts");
    const surveys = calls(shell, "pellion_runtime_hosts").length;
    await dialog.getByRole("button", { name: "Sign in to Codex" }).click();
    await dialog.getByText("Sign-in opened in a separate terminal. Complete it there; ORVEL OS will reconnect automatically.").waitFor();
    expect(calls(shell, "pellion_connect_runtime")[0].args).toEqual({ runtimeId: "codex" });
    await expect.poll(() => calls(shell, "pellion_runtime_hosts").length).toBeGreaterThan(surveys);
    // A copy's confirmation shows in the window, after a recheck's line too, and stays in sight when the list is scrolled.
    await context.grantPermissions(["clipboard-read", "clipboard-write"]);
    await page.setViewportSize({ width: 1280, height: 520 });
    await dialog.getByRole("button", { name: "Recheck all" }).click();
    const line = dialog.locator(".coding-notice");
    await expect.poll(() => line.innerText()).toBe("Runtime status refreshed.");
    await page.locator(".ui-modal-body").evaluate((element) => element.scrollTo(0, element.scrollHeight));
    await dialog.locator('[data-runtime="hermes"]').getByRole("button", { name: "Command" }).click();
    await expect.poll(() => line.innerText()).toBe("Hermes command copied.");
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("hermes login");
    await pageSettled(page, shell);
    const body = await page.locator(".ui-modal-body").boundingBox();
    const shown = await line.boundingBox();
    expect(await page.locator(".ui-modal-body").evaluate((element) => element.scrollTop)).toBeGreaterThan(0);
    expect(shown && body && shown.y >= body.y && shown.y + shown.height <= body.y + body.height).toBe(true);
    await page.screenshot({ path: screenshotPath("pellion-coding-runtimes-copied.jpg"), animations: "disabled" });
    await dialog.locator('[data-runtime="codex"]').getByRole("button", { name: "Agent prompt" }).click();
    await expect.poll(() => line.innerText()).toBe("Codex agent prompt copied.");
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("Use Codex");
    // Without clipboard permission the copy fails and points at the command on screen.
    await page.evaluate(() => Object.defineProperty(navigator, "clipboard", { value: { writeText: () => Promise.reject(new Error("denied")) } }));
    await dialog.locator('[data-runtime="codex"]').getByRole("button", { name: "Command" }).click();
    await dialog.getByRole("alert").filter({ hasText: "Could not copy codex command; select the command shown above instead." }).waitFor();
    await context.close();
  });
});
