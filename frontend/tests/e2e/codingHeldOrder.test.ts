import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { launchChromium, pageSettled, screenshotPath } from "../browser/harness";
import {
  binary,
  binaryMissing,
  fakeAccountService,
  ipc,
  required,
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
import { patience, testLimit } from "../patience";

// The Coding box with the app stopped: a message sent, a file dropped or pasted and a model chosen
// go to the core once it is back, in the order the user made them, each once. Claude Code runs the
// turns against a loopback model server, inside a fresh network namespace.

const restartedLine = "ORVEL OS was restarted: open the address it printed to reconnect this page.";
const awayLine = "ORVEL OS is not running: start it again, and what you did here is made once it is back.";
const awayReadLine = "ORVEL OS is not running, so this could not be read: start it again.";
const attachWaitingLine = "Not attached yet: ORVEL OS is not running. The file is attached once it is back.";
const stoppedLine = "ORVEL OS stopped before it answered: start it again, then check whether this was done before trying once more.";
const behindStoppedLine = "Not made: ORVEL OS stopped during an earlier action, which may not have been done: check it, then do this again.";

// What the page asked the core of the message and the file, in the order its requests went: the
// bridge sends the user's actions one at a time, each once the one before was answered, so this is
// the order the core had them in.
interface Asked {
  cmd: string;
  text?: string;
  attachments?: string[];
  name?: string;
  modelId?: string;
}

function recordAsked(page: Page): Asked[] {
  const asked: Asked[] = [];
  page.on("request", (request) => {
    if (request.method() !== "POST" || !request.url().endsWith("/__orvel/ipc")) return;
    let body: { cmd?: string; args?: any } = {};
    try {
      body = JSON.parse(request.postData() ?? "{}");
    } catch {
      return;
    }
    if (body.cmd === "pellion_submit_turn")
      asked.push({ cmd: body.cmd, text: body.args?.text, attachments: (body.args?.attachments ?? []).map((item: any) => item.name) });
    else if (body.cmd === "pellion_stage_attachment_chunk") asked.push({ cmd: body.cmd, name: body.args?.name });
    else if (body.cmd === "pellion_set_model") asked.push({ cmd: body.cmd, modelId: body.args?.modelId });
    else if (body.cmd === "pellion_rename_session") asked.push({ cmd: body.cmd, name: body.args?.title });
  });
  return asked;
}

// What the core made of a message: the model requests of the turn that carries it (the core names
// a turn's attached files to the CLI by their staged paths, which end in the file's name).
function modelRequestsWith(models: AnthropicStub, text: string): string[] {
  return models.requests.map((request) => JSON.stringify(request.messages)).filter((messages) => messages.includes(text));
}

// A file dropped on the box, or pasted into its field.
async function giveFile(page: Page, how: "drop" | "paste", name: string, text: string) {
  const target = how === "drop" ? page.locator(".coding-host .conv-composer") : page.locator(".coding-host").getByRole("textbox", { name: "Instruction" });
  await target.evaluate(
    (element, [kind, fileName, fileText]) => {
      const data = new DataTransfer();
      data.items.add(new File([fileText], fileName, { type: "text/plain" }));
      const init = { bubbles: true, cancelable: true };
      element.dispatchEvent(kind === "drop" ? new DragEvent("drop", { ...init, dataTransfer: data }) : new ClipboardEvent("paste", { ...init, clipboardData: data }));
    },
    [how, name, text],
  );
}

if (!insideNetworkNamespace) {
  const missing = binaryMissing ? `the core binary ${binary} does not exist` : !claudeInstalled ? `Claude Code is not installed at ${claudeBin}` : "";
  describeRunInNetworkNamespace("the Coding box over a stop of the app, inside a network namespace", "tests/e2e/codingHeldOrder.test.ts", missing, required, {
    ORVEL_E2E_BINARY: binary,
    ORVEL_TEST_PEERS_BIN: peersBin,
  });
} else {
  describe("the Coding box over a stop of the app, against the real core and Claude Code", () => {
    const user = "coding-held-e2e@example.test";
    const password = `pw ${randomBytes(9).toString("base64url")}`;
    let models: AnthropicStub | undefined;
    let accounts: RunningAccountService | undefined;
    let browser: Browser | undefined;

    beforeAll(async () => {
      expect(existsSync(fakeAccountService), `${fakeAccountService} should be built beside the core`).toBe(true);
      models = await startAnthropicStub(["Noted."], 0);
      accounts = await startAccountService(user, password);
      browser = await launchChromium();
    });

    afterAll(async () => {
      await browser?.close();
      if (accounts) await stopAccountService(accounts);
      await models?.close();
    });

    // Opens Coding on a session of a fresh workspace whose computer was acknowledged for dispatch,
    // stops the app (as the request of the command `stopDuring` goes out, where given: `away` makes
    // it), lets `away` act on the page, starts the app again and opens its new address in the same
    // tab; hands back what the page asked the core.
    async function overAStop(
      title: string,
      away: (page: Page) => Promise<void>,
      back: (page: Page, asked: readonly Asked[]) => Promise<void>,
      stopDuring?: string,
    ) {
      const env = { ORVEL_ACCOUNT_SERVICE_URL: accounts!.url, ...claudeEnvironment(models!.url) };
      let core: RunningCore | undefined = await startCore(env, { port: null });
      const folder = core.folder;
      const project = join(folder, "project");
      mkdirSync(project);
      spawnSync("git", ["init", "-q", project], { stdio: "ignore" });
      const context = await browser!.newContext({ viewport: { width: 1280, height: 800 } });
      try {
        await ipc(core, "sign_in_account", { input: { handle: user, password } });
        await ipc(core, "pellion_create_session", { projectPath: project, title });
        const teams = await ipc(core, "read_teams_state");
        await ipc(core, "save_teams_state", {
          state: {
            ...teams,
            dispatchAcknowledgments: [{ schemaVersion: 1, hostKey: "local", hostLabel: "This computer", sshHost: null, acknowledgedAt: new Date().toISOString() }],
          },
        });
        const page = await context.newPage();
        const pageErrors: string[] = [];
        page.on("pageerror", (error) => pageErrors.push(error.message));
        await page.goto(core.url);
        await page.getByRole("navigation", { name: "Primary navigation" }).getByRole("button", { name: "Coding", exact: true }).click();
        const field = page.locator(".coding-host").getByRole("textbox", { name: "Instruction" });
        await expect.poll(() => field.isEnabled(), { timeout: patience }).toBe(true);
        await pageSettled(page);
        const asked = recordAsked(page);

        if (stopDuring) {
          await page.route("**/__orvel/ipc", async (route) => {
            const body = JSON.parse(route.request().postData() ?? "{}");
            if (body.cmd !== stopDuring || !core) return route.continue();
            await stopCore(core);
            core = undefined;
            await route.abort("connectionreset");
          });
        } else {
          await stopCore(core);
          core = undefined;
          // The page knows the app is away once a read is refused so: what the user does now is kept.
          await page.locator(".coding-host").getByText(awayReadLine).first().waitFor({ timeout: patience });
        }
        await away(page);
        if (stopDuring) await page.unroute("**/__orvel/ipc");
        await page.screenshot({ path: screenshotPath(`e2e-coding-held-${title.replace(/\W+/g, "-").toLowerCase()}.jpg`) });

        core = await startCore(env, { folder, port: null });
        await page.getByRole("alert").filter({ hasText: restartedLine }).waitFor({ timeout: patience });
        await page.goto(core.url);
        await back(page, asked).catch(async (error: unknown) => {
          // A wait that ran out says what the screen told the user, and what the core was asked.
          const alerts = await page.getByRole("alert").allInnerTexts().catch(() => []);
          throw new Error(`${error instanceof Error ? error.message : String(error)}\nalerts shown: ${JSON.stringify(alerts)}\nasked: ${JSON.stringify(asked)}`, { cause: error });
        });
        // Its reads answered again, the screen no longer says the app is not running.
        await expect.poll(() => page.locator(".coding-host").getByText(awayReadLine).count(), { timeout: patience }).toBe(0);
        expect(pageErrors).toEqual([]);
        return asked;
      } finally {
        await context.close();
        if (core) await stopCore(core);
        rmSync(folder, { recursive: true, force: true });
      }
    }

    it(
      "a message sent and then a file dropped while the app is away reach it in that order: the message without the file, which waits in the box for the next one",
      async () => {
        const asked = await overAStop(
          "Message then file",
          async (page) => {
            const field = page.locator(".coding-host").getByRole("textbox", { name: "Instruction" });
            await field.fill("first the message");
            await page.getByRole("button", { name: "Send to Pellion" }).click();
            await page.getByRole("alert").filter({ hasText: awayLine }).waitFor({ timeout: patience });
            await giveFile(page, "drop", "later.txt", "dropped after the message");
            await page.locator(".coding-host").getByRole("status").filter({ hasText: attachWaitingLine }).waitFor({ timeout: patience });
          },
          async (page) => {
            // The message is in the thread, and reached the model without the file, which waits in
            // the box for the next message.
            const conversation = page.locator(".coding-host .coding-conversation");
            await conversation.getByText("first the message").first().waitFor({ timeout: patience });
            await page.getByRole("button", { name: "Remove later.txt" }).waitFor({ timeout: patience });
            await expect.poll(() => modelRequestsWith(models!, "first the message").length, { timeout: 2 * patience }).toBeGreaterThan(0);
            expect(modelRequestsWith(models!, "first the message").filter((messages) => messages.includes("later.txt"))).toEqual([]);
            // The next message takes it, once the first turn has ended.
            await conversation.getByText("Noted.").first().waitFor({ timeout: 2 * patience });
            await expect.poll(() => page.locator(".coding-host").getByText("Working", { exact: true }).count(), { timeout: 2 * patience }).toBe(0);
            const field = page.locator(".coding-host").getByRole("textbox", { name: "Instruction" });
            await expect.poll(() => field.isEnabled(), { timeout: patience }).toBe(true);
            await field.fill("now the file");
            await page.getByRole("button", { name: "Send to Pellion" }).click();
            await expect.poll(() => modelRequestsWith(models!, "now the file").length, { timeout: 2 * patience }).toBeGreaterThan(0);
            expect(modelRequestsWith(models!, "now the file").some((messages) => messages.includes("later.txt"))).toBe(true);
            await expect.poll(() => page.getByRole("button", { name: "Remove later.txt" }).count(), { timeout: patience }).toBe(0);
          },
        );
        expect(asked).toEqual([
          { cmd: "pellion_submit_turn", text: "first the message", attachments: [] },
          { cmd: "pellion_stage_attachment_chunk", name: "later.txt" },
          { cmd: "pellion_submit_turn", text: "now the file", attachments: ["later.txt"] },
        ]);
      },
      testLimit,
    );

    it(
      "a file pasted and then a message sent while the app is away reach it in that order: the message carries the file",
      async () => {
        const asked = await overAStop(
          "File then message",
          async (page) => {
            await giveFile(page, "paste", "first.txt", "pasted before the message");
            await page.locator(".coding-host").getByRole("status").filter({ hasText: attachWaitingLine }).waitFor({ timeout: patience });
            const field = page.locator(".coding-host").getByRole("textbox", { name: "Instruction" });
            await field.fill("then the message");
            await page.getByRole("button", { name: "Send to Pellion" }).click();
            await expect.poll(() => field.isDisabled()).toBe(true);
          },
          async (page) => {
            await page.locator(".coding-host .coding-conversation").getByText("then the message").first().waitFor({ timeout: patience });
            await expect.poll(() => modelRequestsWith(models!, "then the message").length, { timeout: 2 * patience }).toBeGreaterThan(0);
            expect(modelRequestsWith(models!, "then the message").some((messages) => messages.includes("first.txt"))).toBe(true);
            // Sent with the message, the file is not left in the box for another.
            await page.locator(".coding-host .coding-conversation").getByText("Noted.").first().waitFor({ timeout: 2 * patience });
            await expect.poll(() => page.locator(".coding-host").getByText("Working", { exact: true }).count(), { timeout: 2 * patience }).toBe(0);
            expect(await page.getByRole("button", { name: "Remove first.txt" }).count()).toBe(0);
          },
        );
        expect(asked).toEqual([
          { cmd: "pellion_stage_attachment_chunk", name: "first.txt" },
          { cmd: "pellion_submit_turn", text: "then the message", attachments: ["first.txt"] },
        ]);
      },
      testLimit,
    );

    // The Send's call is made after reads the page awaits; it is the user's from the press on. Out as
    // the app stops, it may have been made: the app started again cannot tell, so it is refused in
    // words, and the file and the rename the user gave after it are not made ahead of it.
    it(
      "a Send in flight at the stop holds back the file and the rename given after it: each is refused in words, none is made",
      async () => {
        const asked = await overAStop(
          "Send in flight",
          async (page) => {
            const field = page.locator(".coding-host").getByRole("textbox", { name: "Instruction" });
            await field.fill("the message in flight");
            await page.getByRole("button", { name: "Send to Pellion" }).click();
            await page.getByRole("alert").filter({ hasText: awayLine }).waitFor({ timeout: patience });
            await giveFile(page, "drop", "after.txt", "dropped after the Send");
            await page.locator(".coding-host").getByRole("status").filter({ hasText: attachWaitingLine }).waitFor({ timeout: patience });
            await page.locator(".coding-header").getByRole("button", { name: "Thread options" }).click();
            await page.getByRole("menu", { name: "Thread options" }).getByRole("menuitem", { name: "Rename" }).click();
            const rename = page.getByRole("dialog", { name: "Rename thread" });
            await rename.getByRole("textbox").fill("Renamed after the Send");
            await page.getByRole("button", { name: "Rename", exact: true }).click();
          },
          async (page) => {
            await page.getByRole("alert").filter({ hasText: behindStoppedLine }).first().waitFor({ timeout: patience });
            // The Send's own words stand in the conversation, whatever was refused after it.
            await page.locator(".coding-host .coding-conversation").getByRole("alert").filter({ hasText: stoppedLine }).waitFor({ timeout: patience });
            await page.getByRole("dialog", { name: "Rename thread" }).getByText(behindStoppedLine).waitFor({ timeout: patience });
          },
          "pellion_submit_turn",
        );
        expect(asked).toEqual([{ cmd: "pellion_submit_turn", text: "the message in flight", attachments: [] }]);
      },
      testLimit,
    );

    it(
      "a message sent and then another model chosen while the app is away reach it in that order: the message keeps the model it was sent under",
      async () => {
        const asked = await overAStop(
          "Message then model",
          async (page) => {
            const field = page.locator(".coding-host").getByRole("textbox", { name: "Instruction" });
            await field.fill("under the first model");
            await page.getByRole("button", { name: "Send to Pellion" }).click();
            await page.getByRole("alert").filter({ hasText: awayLine }).waitFor({ timeout: patience });
            await page.locator(".coding-host .pellion-model-picker-button").click();
            await page.getByRole("listbox", { name: "Pellion runtime and model" }).getByRole("option", { name: /Sonnet 5/ }).click();
          },
          async (page, asked) => {
            await page.locator(".coding-host .coding-conversation").getByText("under the first model").first().waitFor({ timeout: patience });
            await expect.poll(() => modelRequestsWith(models!, "under the first model").length, { timeout: 2 * patience }).toBeGreaterThan(0);
            // The message went to the model under the one chosen when it was sent.
            const turnModels = models!.requests.filter((request) => JSON.stringify(request.messages).includes("under the first model")).map((request) => String(request.model));
            expect(turnModels.filter((model) => !model.includes("fable"))).toEqual([]);
            await expect.poll(() => asked.some((call) => call.cmd === "pellion_set_model"), { timeout: patience }).toBe(true);
          },
        );
        expect(asked).toEqual([
          { cmd: "pellion_submit_turn", text: "under the first model", attachments: [] },
          { cmd: "pellion_set_model", modelId: "claude-sonnet-5" },
        ]);
      },
      testLimit,
    );
  });
}
