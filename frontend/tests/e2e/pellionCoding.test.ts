import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { launchChromium, pageSettled, screenshotPath } from "../browser/harness";
import {
  binary,
  binaryMissing,
  fakeAccountService,
  ipc,
  required,
  signInThroughPage,
  startAccountService,
  startCore,
  stopAccountService,
  stopCore,
  type RunningAccountService,
  type RunningCore,
} from "./core";
import {
  claudeBin,
  claudeEnvironment,
  claudeInstalled,
  describeRunInNetworkNamespace,
  insideNetworkNamespace,
  peersBin,
  startAnthropicStub,
  type AnthropicStub,
} from "./pellion";
import { patience } from "../patience";

// The Pellion coding screen of the real core, driven by Chromium through the browser shell:
// sign in, open a coding session on a temporary project, send from the composer, and read
// Claude Code's streamed answer in the transcript, then attach a dropped file where the shell has no
// file dialog. Everything runs inside a fresh network
// namespace, so the CLI reaches only the loopback model server.

const answer = ["Hello from ", "the loopback model, ", "streamed to the transcript."];
const answerText = answer.join("");

if (!insideNetworkNamespace) {
  const missing = binaryMissing ? `the core binary ${binary} does not exist` : !claudeInstalled ? `Claude Code is not installed at ${claudeBin}` : "";
  describeRunInNetworkNamespace("the Pellion coding screen inside a network namespace", "tests/e2e/pellionCoding.test.ts", missing, required, {
    ORVEL_E2E_BINARY: binary,
    ORVEL_TEST_PEERS_BIN: peersBin,
  });
} else {
  describe("the Pellion coding screen against the real core and Claude Code", () => {
    const user = "coding-e2e@example.test";
    const password = `pw ${randomBytes(9).toString("base64url")}`;
    let folder = "";
    let project = "";
    let models: AnthropicStub | undefined;
    let accounts: RunningAccountService | undefined;
    let core: RunningCore | undefined;
    let browser: Browser | undefined;

    beforeAll(async () => {
      expect(existsSync(fakeAccountService), `${fakeAccountService} should be built beside the core`).toBe(true);
      folder = mkdtempSync(join(tmpdir(), "orvel-e2e-coding-"));
      project = join(folder, "project");
      mkdirSync(project);
      // A repository is an existing tree: the resource governor lets its turns start on a
      // machine with less memory than a fresh tree asks for.
      spawnSync("git", ["init", "-q", project], { stdio: "ignore" });
      // The last piece waits until the page has shown the partial answer.
      models = await startAnthropicStub(answer, 150, true);
      accounts = await startAccountService(user, password);
      core = await startCore({
        ORVEL_ACCOUNT_SERVICE_URL: accounts.url,
        ...claudeEnvironment(models.url),
      });
      browser = await launchChromium();
    });

    afterAll(async () => {
      await browser?.close();
      if (core) {
        await stopCore(core);
        rmSync(core.folder, { recursive: true, force: true });
      }
      if (accounts) await stopAccountService(accounts);
      await models?.close();
      if (folder) rmSync(folder, { recursive: true, force: true });
    });

    it("signs in, opens a session on a temporary project and shows Claude Code's streamed answer", async () => {
      const running = core!;
      const context = await browser!.newContext({ viewport: { width: 1440, height: 900 } });
      const page: Page = await context.newPage();
      const pageErrors: string[] = [];
      page.on("pageerror", (error) => pageErrors.push(error.message));
      try {
        await page.goto(running.url);
        await signInThroughPage(page, user, password);

        await page.getByRole("navigation", { name: "Primary navigation" }).getByRole("button", { name: "Coding", exact: true }).click();
        await page.locator(".coding-host").waitFor();

        // A fresh workspace has no session: the screen offers to choose a project.
        await page.getByRole("button", { name: "Choose a project" }).first().click();
        const dialog = page.getByRole("dialog").filter({ hasText: "New coding session" });
        await dialog.waitFor();
        await dialog.getByText("This computer", { exact: true }).first().click();
        await dialog.getByLabel("Project folder").or(dialog.getByPlaceholder("Choose an existing folder")).first().fill(project);
        await dialog.getByRole("button", { name: "Open with Pellion" }).click();
        await dialog.waitFor({ state: "detached" });

        const sessions = await ipc(running, "pellion_list_sessions");
        expect(sessions.map((session: any) => [session.projectPath, session.runtime])).toEqual([[project, "claude-code"]]);

        // Every text the transcript shows on its way to the answer, recorded by the page itself.
        await page.evaluate((full) => {
          const seen: string[] = [];
          (window as any).__e2eAnswerTexts = seen;
          const look = () => {
            const text = document.body.innerText;
            const at = text.indexOf("Hello from");
            if (at >= 0) seen.push(text.slice(at, at + full.length));
          };
          // A transcript row is laid out only near the view: one just added has its text once a frame has placed it.
          new MutationObserver(() => {
            look();
            requestAnimationFrame(() => setTimeout(look, 0));
          }).observe(document.body, { subtree: true, childList: true, characterData: true });
        }, answerText);

        const composer = page.getByPlaceholder("say hi");
        await expect.poll(() => composer.isEnabled()).toBe(true);
        // The new session's first reads are back before typing: a redraw for them would take the draft.
        await pageSettled(page);
        await composer.fill("say hi");
        await page.getByRole("button", { name: "Send to Pellion" }).click();

        // The first coding turn on this computer asks once for the dispatch acknowledgement.
        await page.getByRole("button", { name: "Acknowledge and dispatch" }).click();

        // The answer grows on the page: a part of it shows before the whole, which the model
        // server holds back until then.
        const partialShown = () =>
          page.evaluate(
            ([first, full]) => ((window as any).__e2eAnswerTexts as string[]).some((text) => text.startsWith(first) && !text.startsWith(full)),
            [answer[0].trim(), answerText],
          );
        // The coding CLI starts up before it asks the model anything.
        await expect.poll(partialShown, { timeout: 2 * patience, interval: 100 }).toBe(true);
        models!.release();
        await page.getByText(answerText).first().waitFor();
        // The turn ends: nothing on the screen reads as working any more.
        await expect.poll(() => page.locator(".coding-host").getByText("Working", { exact: true }).count(), { interval: 250 }).toBe(0);
        await page.screenshot({ path: screenshotPath("e2e-pellion-coding.jpg") });

        // The turn went to the loopback server with the composer's text, and the user's line stays.
        expect(models!.requests.length).toBeGreaterThan(0);
        expect(JSON.stringify(models!.requests[0].messages)).toContain("say hi");
        // The prompt names the background-job drop-box as the CLI's shell here expands it.
        const turnRequest = JSON.stringify(models!.requests[0]);
        expect(turnRequest).toContain("write a JSON request into $ORVEL_JOB_DIR/requests/<uuid>.json and finish your turn.");
        expect(turnRequest).toContain("ORVEL answers every request in $ORVEL_JOB_DIR/acks/:");
        expect(turnRequest).not.toContain("%ORVEL_JOB_DIR%");
        await expect(page.locator(".coding-host").getByText("say hi").count()).resolves.toBeGreaterThan(0);
        // The acknowledgement is kept: this computer is never asked again.
        const teams = await ipc(running, "read_teams_state");
        expect(teams.dispatchAcknowledgments.map((entry: any) => entry.hostKey)).toEqual(["local"]);

        // The browser shell has no native file dialog: Attach → Files says so, and a file dropped on the
        // composer afterwards is staged by the core and takes that line away.
        await page.getByRole("button", { name: "Attach" }).click();
        await page.getByRole("menuitem", { name: "Files" }).click();
        const errorLine = page.locator(".coding-host .coding-error");
        await expect.poll(() => errorLine.innerText()).toBe("File dialogs require the installed ORVEL OS desktop app.");
        await page.locator(".conv-composer").evaluate((element) => {
          const data = new DataTransfer();
          data.items.add(new File(["remember the build flags"], "notes.txt", { type: "text/plain" }));
          element.dispatchEvent(new DragEvent("drop", { dataTransfer: data, bubbles: true, cancelable: true }));
        });
        await page.getByRole("button", { name: "Remove notes.txt" }).waitFor();
        await expect.poll(() => errorLine.count()).toBe(0);
        expect(pageErrors).toEqual([]);
      } finally {
        await context.close();
      }

      const ended = await stopCore(running);
      expect(ended, `the core's stderr:\n${running.stderr()}`).toEqual({ code: 0, signal: null });
      expect(running.stdout() + running.stderr()).not.toContain(password);
    });
  });
}
