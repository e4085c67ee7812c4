import { expect, it } from "vitest";
import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { launchChromium, screenshotPath } from "../browser/harness";
import { patience, testLimit } from "../patience";
import { binary, binaryMissing, describeAgainstTheCore, ipc, startAccountService, startCore, stopAccountService, stopCore, type RunningCore } from "./core";

// What the user did while the app was stopped, with one account signed in, is made under that
// account or not at all: once another account signed in meanwhile, each held write of the command
// table is refused in the tab that made it, in words, and nothing of it is written under the other:
// four rows as the screens make them, and every other row of the table that changes an account's data.

const awayLine = "ORVEL OS is not running: start it again, and what you did here is made once it is back.";
const restartedLine = "ORVEL OS was restarted: open the address it printed to reconnect this page.";
const notMadeLine = "What you did here was not made: another account is signed in now.";

const first = { user: "held-writes-first-e2e@example.test", password: `pw ${randomBytes(9).toString("base64url")}` };
const second = { user: "held-writes-second-e2e@example.test", password: `pw ${randomBytes(9).toString("base64url")}`, id: 42 };
const marker = `held-${randomBytes(4).toString("hex")}`;

const nav = (page: Page, label: string) => page.getByRole("navigation", { name: "Primary navigation" }).getByRole("button", { name: label, exact: true });

interface HeldWrite {
  command: string;
  // Made in the tab while the app is away.
  hold(page: Page): Promise<void>;
  // The tab says it was not made.
  refused(page: Page): Promise<void>;
  // What the core holds for the account signed in now.
  written(core: RunningCore): Promise<string>;
}

// A write made through the page's bridge, as a screen makes it; its answer kept in the page.
function invoked(command: string, args: Record<string, unknown>, written: HeldWrite["written"]): HeldWrite {
  return {
    command,
    hold: (page) =>
      page.evaluate(
        ([name, given]) => {
          const kept = ((window as any).__heldAnswers ??= {}) as Record<string, string>;
          void (window as any).__ORVEL_IPC__.invoke(name, given).then(
            () => (kept[name] = "made"),
            (error: unknown) => (kept[name] = String(error)),
          );
        },
        [command, args] as const,
      ),
    refused: async (page) => {
      await expect.poll(() => page.evaluate((name) => (window as any).__heldAnswers?.[name], command), { timeout: patience, message: command }).toBe(notMadeLine);
    },
    written,
  };
}

const rows: HeldWrite[] = [
  {
    command: "write_user_profile_fact",
    // Memory is the screen shown as the app stops.
    hold: async (page) => {
      await page.getByLabel("New fact key").fill("home_city");
      await page.getByLabel("New fact value").fill(`Lisbon ${marker}`);
      await page.getByRole("button", { name: "Add fact" }).click();
    },
    refused: async (page) => {
      await nav(page, "Memory").click();
      await page.getByText(notMadeLine).first().waitFor({ timeout: patience });
      await page.screenshot({ path: screenshotPath("e2e-held-fact-other-account.png") });
    },
    written: async (core) => JSON.stringify(await ipc(core, "read_identity_documents")),
  },
  {
    command: "pellion_rename_session",
    hold: async (page) => {
      await nav(page, "Coding").click();
      await page.locator(".coding-host").getByRole("button", { name: "Thread options" }).first().click();
      await page.getByRole("menuitem", { name: "Rename" }).click();
      await page.getByRole("dialog").getByLabel("Thread title").fill(`Renamed ${marker}`);
      await page.getByRole("dialog").getByRole("button", { name: "Rename", exact: true }).click();
    },
    refused: async (page) => {
      await page.getByRole("alert").filter({ hasText: notMadeLine }).first().waitFor({ timeout: patience });
      await page.screenshot({ path: screenshotPath("e2e-held-rename-other-account.png") });
    },
    written: async (core) => JSON.stringify(await ipc(core, "pellion_list_sessions")),
  },
  invoked(
    "write_memory_record",
    {
      mutation: {
        memoryId: null, kind: "task", title: `Record ${marker}`, markdown: "Held over the stop.", data: {}, fieldClassification: "standard",
        tags: [], links: [], projectId: null, threadId: null, confidence: 0.7, freshUntil: null, assertionState: "active", correctionOf: null,
        tombstone: false, expectedRevision: 0,
      },
    },
    async (core) => JSON.stringify(await ipc(core, "read_memory_records")),
  ),
  invoked(
    "save_provider_setup",
    { input: { provider: "openai", method: "api_key", apiKey: `sk-${marker}-${randomBytes(12).toString("hex")}` } },
    async (core) => {
      const snapshot = await ipc(core, "bootstrap_workspace");
      return snapshot.provider?.configured ? `configured ${marker}` : "";
    },
  ),
];

describeAgainstTheCore("writes kept while the app is away, over another account's sign-in", binaryMissing ? `the core binary ${binary} does not exist` : "", () => {
  it("each write of the table kept over a stop is refused in its tab once another account signed in, and nothing of it is written under that one", async () => {
    const accounts = await startAccountService(first.user, first.password, [second]);
    const env = { ORVEL_ACCOUNT_SERVICE_URL: accounts.url };
    const browser = await launchChromium();
    let core: RunningCore | undefined = await startCore(env, { port: null });
    const folder = core.folder;
    try {
      await ipc(core, "sign_in_account", { input: { handle: first.user, password: first.password } });
      const project = join(folder, "project");
      mkdirSync(project);
      spawnSync("git", ["init", "-q", project], { stdio: "ignore" });
      await ipc(core, "pellion_create_session", { projectPath: project, title: "Shelf plan" });
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
      const page = await context.newPage();
      const pageErrors: string[] = [];
      page.on("pageerror", (error) => pageErrors.push(error.message));
      await page.goto(core.url);
      // Each screen a row acts on opened once while the app is up, showing the first account.
      await nav(page, "Coding").click();
      await page.locator(".coding-host").getByRole("button", { name: "Thread options" }).first().waitFor({ timeout: patience });
      await nav(page, "Memory").click();
      await page.getByRole("button", { name: "Add fact" }).waitFor({ timeout: patience });
      await page.waitForLoadState("networkidle");

      // Every other row of the command table that changes an account's data, held as the page
      // makes it: refused before any of it is read, so what it was given does not matter.
      const tableRows = (await ipc(core, "test:account_data_commands")) as string[];
      expect(tableRows).toEqual(expect.arrayContaining(rows.map((row) => row.command)));
      const held: HeldWrite[] = [...rows, ...tableRows.filter((command) => !rows.some((row) => row.command === command)).map((command) => invoked(command, {}, async () => ""))];

      await stopCore(core);
      core = undefined;
      for (const row of held)
        await row.hold(page).catch(async (error: unknown) => {
          await page.screenshot({ path: screenshotPath(`e2e-held-writes-${row.command}.png`) });
          throw error;
        });
      await page.getByRole("alert").filter({ hasText: awayLine }).first().waitFor({ timeout: patience });

      core = await startCore(env, { folder, port: null });
      await page.getByRole("alert").filter({ hasText: restartedLine }).first().waitFor({ timeout: patience });
      await ipc(core, "sign_out_account");
      await ipc(core, "sign_in_account", { input: { handle: second.user, password: second.password } });

      await page.goto(core.url);
      for (const row of held) {
        await row.refused(page);
        expect(await row.written(core), row.command).not.toContain(marker);
      }
      expect(pageErrors).toEqual([]);
      await context.close();
    } finally {
      await browser.close();
      if (core) await stopCore(core);
      rmSync(folder, { recursive: true, force: true });
      await stopAccountService(accounts);
    }
  }, testLimit);
});
