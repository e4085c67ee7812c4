import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { createServer, type ViteDevServer } from "vite";
import { freePort } from "../e2e/core";
import { launchChromium, openPage, screenshotPath, signedInShellAnswer, type IpcAnswer } from "./harness";
import { patience } from "../patience";

// The request comes from whatever screen dispatches; here the page imports the module the app already runs
// (the development server keeps one instance per source file) and asks directly.
const frontend = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
let browser: Browser;
let server: ViteDevServer;
let origin: string;

beforeAll(async () => {
  // The development server reads port 0 as "its default port", so it is given a free one.
  const port = await freePort();
  server = await createServer({
    root: frontend,
    configFile: join(frontend, "vite.config.ts"),
    logLevel: "warn",
    server: { host: "127.0.0.1", port, strictPort: true, hmr: false },
  });
  await server.listen();
  origin = `http://127.0.0.1:${port}`;
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

const authorities = [
  { runtimeKind: "codex", remote: true, approvalsDisabled: true, sandboxDisabled: true, hookReviewDisabled: true },
  { runtimeKind: "hermes", remote: true, approvalsDisabled: false, sandboxDisabled: false, hookReviewDisabled: false },
  { runtimeKind: "pellion:claude-code", remote: false, approvalsDisabled: true, sandboxDisabled: true, hookReviewDisabled: false },
];

const targets = [
  { runtimeKind: "codex", runtimeLabel: "Codex", hostLabel: "Build box", sshHost: "dev@build.example" },
  { runtimeKind: "hermes", runtimeLabel: "Hermes", hostLabel: "Build box", sshHost: "dev@build.example" },
  { runtimeKind: "grok-cli", runtimeLabel: "Grok CLI", hostLabel: "Build box", sshHost: "dev@build.example" },
  { runtimeKind: "pellion:claude-code", runtimeLabel: "Claude Code", hostLabel: "This computer", sshHost: null },
];

function teamsState(acknowledgments: unknown[] = []) {
  return { schemaVersion: 1, activeTeamId: null, intake: null, teams: [], outcomeLedger: { schemaVersion: 1, entries: [] }, dispatchAuthorities: authorities, dispatchAcknowledgments: acknowledgments };
}

type Save = (state: Record<string, unknown>) => IpcAnswer | Promise<IpcAnswer>;

function core(save: Save) {
  return (command: string, args: Record<string, unknown> | null): IpcAnswer | Promise<IpcAnswer> => {
    const shellAnswer = signedInShellAnswer(command);
    if (shellAnswer) return shellAnswer;
    switch (command) {
      case "read_teams_state":
        return { value: teamsState() };
      case "save_teams_state":
        return save(args?.state as Record<string, unknown>);
      default:
        return { error: `unknown command ${command}` };
    }
  };
}

async function openApp(save: Save, storage: Record<string, string> = {}) {
  const opened = await openPage(browser, origin, { ipc: core(save), storage: { orvel_last_view: "Settings", ...storage } });
  // The development server transforms every module on the first load, which is slow on a busy machine.
  await opened.page.goto("/", { waitUntil: "domcontentloaded", timeout: 3 * patience });
  await opened.page.locator(".app-shell").waitFor({ timeout: 3 * patience });
  return opened;
}

// A string, so the test runner's own module transform leaves the page's dynamic import alone; the
// answer is kept on the page rather than awaited here, since it settles only once the sheet is answered.
function askToDispatch(page: Page) {
  return page.evaluate(`
    window.__dispatchAnswer = import("/src/pellion/dispatchAuthority.ts").then((module) =>
      module.ensureDispatchAcknowledged(${JSON.stringify(targets)}).then(
        (value) => ({ value }),
        (error) => ({ error: String(error) }),
      ));
    undefined;
  `);
}

const answer = (page: Page) => page.evaluate(() => (window as any).__dispatchAnswer);
const sheet = (page: Page) => page.getByRole("dialog", { name: "Acknowledge this machine?" });

describe("dispatch authority sheet", { timeout: 400_000 }, () => {
  it("reads each machine once and saves the acknowledgements before proceeding", async () => {
    for (const [theme, storage] of [["orvel-dark", {}], ["orvel-light", { orvel_theme: "orvel-light" }]] as const) {
      const saved: Record<string, unknown>[] = [];
      const { context, page, errors } = await openApp((state) => (saved.push(state), { value: state }), storage);
      await askToDispatch(page);
      const dialog = sheet(page);
      await dialog.waitFor();
      await dialog.getByText("Dispatch Authority", { exact: true }).waitFor();
      await dialog.getByText("Before the first delegated run on these machines, read what a dispatched seat is allowed to do there. We ask once per machine and never ask again.").waitFor();
      const remote = dialog.getByRole("region", { name: "Build box" });
      await remote.getByText("Remote dispatch").waitFor();
      await remote.getByText("Build box · dev@build.example").waitFor();
      await expect(remote.getByText("Disabled for this runtime's dispatch command.").count()).resolves.toBe(3);
      await remote.getByText("This runtime's dispatch command disables none of the controls we read for", { exact: false }).waitFor();
      await remote.getByText("We could not derive this runtime's dispatch authority. We cannot claim that approvals, sandboxing, or hook review are enabled for it.").waitFor();
      await remote.getByText("A seat dispatched here can use the files and commands available to the account running it on dev@build.example. Its task and role contract describe the work you are delegating; they do not add an operating-system boundary.").waitFor();
      const local = dialog.getByRole("region", { name: "This computer" });
      await local.getByText("Local dispatch").waitFor();
      await local.getByText("on this computer.", { exact: false }).waitFor();
      await expect(local.getByText("Disabled for this runtime's dispatch command.").count()).resolves.toBe(2);
      await page.screenshot({ path: screenshotPath(`pellion-dispatch-authority-${theme}.jpg`), animations: "disabled" });

      await dialog.getByRole("button", { name: "Acknowledge and dispatch" }).click();
      await expect(answer(page)).resolves.toEqual({ value: true });
      await sheet(page).waitFor({ state: "detached" });
      expect(saved).toHaveLength(1);
      expect((saved[0].dispatchAcknowledgments as Record<string, unknown>[]).map(({ hostKey, hostLabel, sshHost }) => ({ hostKey, hostLabel, sshHost }))).toEqual([
        { hostKey: "ssh:dev@build.example", hostLabel: "Build box", sshHost: "dev@build.example" },
        { hostKey: "local", hostLabel: "This computer", sshHost: null },
      ]);
      expect(errors).toEqual([]);
      await context.close();
    }
  });

  it("dispatches nothing on cancel, and a failed save rejects the dispatch", async () => {
    let saves = 0;
    const cancelled = await openApp((state) => (saves++, { value: state }));
    await askToDispatch(cancelled.page);
    await sheet(cancelled.page).getByRole("button", { name: "Cancel this dispatch" }).click();
    await expect(answer(cancelled.page)).resolves.toEqual({ value: false });
    await askToDispatch(cancelled.page);
    await sheet(cancelled.page).waitFor();
    await cancelled.page.keyboard.press("Escape");
    await expect(answer(cancelled.page)).resolves.toEqual({ value: false });
    expect(saves).toBe(0);
    await cancelled.context.close();

    let release: () => void = () => undefined;
    const held = new Promise<void>((done) => (release = done));
    const failing = await openApp(async () => (await held, { error: "Unable to save Teams state: database is locked" }));
    await askToDispatch(failing.page);
    await sheet(failing.page).getByRole("button", { name: "Acknowledge and dispatch" }).click();
    // While the save runs neither choice can be taken.
    await expect(sheet(failing.page).getByRole("button", { name: "Acknowledge and dispatch" }).isDisabled()).resolves.toBe(true);
    await expect(sheet(failing.page).getByRole("button", { name: "Cancel this dispatch" }).isDisabled()).resolves.toBe(true);
    release();
    await expect(answer(failing.page)).resolves.toEqual({ error: "Unable to save Teams state: database is locked" });
    await sheet(failing.page).waitFor({ state: "detached" });
    expect(failing.errors).toEqual([]);
    await failing.context.close();
  });
});
