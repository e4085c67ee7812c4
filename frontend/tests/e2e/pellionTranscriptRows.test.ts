import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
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
  startStrictProvider,
  stopAccountService,
  stopCore,
  stopStrictProvider,
  strictProviderServer,
  type RunningAccountService,
  type RunningCore,
  type RunningStrictProvider,
} from "./core";
import { claudeBin, claudeEnvironment, claudeInstalled, describeRunInNetworkNamespace, insideNetworkNamespace, peersBin, pickFable5 } from "./pellion";
import { patience } from "../patience";

// The real core, Chromium through the browser shell and both coding CLIs, inside a fresh network
// namespace against strict stand-ins of their model APIs: a planning message to Claude Code on a
// computer nobody acknowledged yet gets the consent text and starts no CLI; then a coding turn of
// each CLI that runs one shell command shows that command once, in its final state, and no
// "Pellion is thinking…" under the finished turn, also after the core restarts. The disk holds
// 9 GiB free: a running turn keeps its Stop while the scans beside it find no job to defer.

const consentText =
  "Pellion would start a coding CLI on this computer for this turn, running with the reach of the account that started ORVEL, and you have not acknowledged this machine yet. Open Teams, read what a run started here is allowed to do, and acknowledge this computer once. We ask once per machine and never ask again.";
const codexBin = join(peersBin, "codex");
const codexInstalled = existsSync(codexBin);

if (!insideNetworkNamespace) {
  const missing = binaryMissing
    ? `the core binary ${binary} does not exist`
    : !existsSync(strictProviderServer)
      ? `${strictProviderServer} does not exist`
      : !claudeInstalled
        ? `Claude Code is not installed at ${claudeBin}`
        : !codexInstalled
          ? `Codex is not installed at ${codexBin}`
          : "";
  // The run's temporary files, the core's folder among them, lie on a volume of their own with 9 GiB free:
  // enough for a turn, with the low-disk warning, and too little for a background job, as on a full disk.
  const volume = mkdtempSync(join(tmpdir(), "orvel-e2e-rows-volume-"));
  describeRunInNetworkNamespace(
    "coding transcript rows of both CLIs inside a network namespace",
    "tests/e2e/pellionTranscriptRows.test.ts",
    missing,
    required,
    { ORVEL_E2E_BINARY: binary, ORVEL_TEST_PEERS_BIN: peersBin, TMPDIR: volume },
    { mounts: true, prelude: `mount -t tmpfs -o size=9g,mode=0700 tmpfs '${volume}'` },
  );
} else {
  describe("coding transcript rows against the real core, Claude Code and Codex", () => {
    const user = "rows-e2e@example.test";
    const password = `pw ${randomBytes(9).toString("base64url")}`;
    const apiKey = `sk-e2e-${randomBytes(12).toString("hex")}`;
    let folder = "";
    let launches = "";
    let coreEnv: NodeJS.ProcessEnv = {};
    let openai: RunningStrictProvider | undefined;
    let anthropic: RunningStrictProvider | undefined;
    let responses: RunningStrictProvider | undefined;
    let accounts: RunningAccountService | undefined;
    let core: RunningCore | undefined;
    let browser: Browser | undefined;

    beforeAll(async () => {
      expect(existsSync(fakeAccountService), `${fakeAccountService} should be built beside the core`).toBe(true);
      folder = mkdtempSync(join(tmpdir(), "orvel-e2e-rows-"));
      // Each CLI is reached through a wrapper that notes every start, then runs the real one.
      launches = join(folder, "launches.txt");
      writeFileSync(launches, "");
      const wrap = (name: string, real: string) => {
        const path = join(folder, name);
        writeFileSync(path, `#!/bin/sh\nprintf '%s %s\\n' '${name}' "$*" >> '${launches}'\nexec '${real}' "$@"\n`);
        chmodSync(path, 0o755);
        return path;
      };
      openai = await startStrictProvider("openai");
      anthropic = await startStrictProvider("anthropic");
      responses = await startStrictProvider("openai-responses");
      const codexHome = join(folder, "codex-home");
      mkdirSync(codexHome);
      mkdirSync(join(folder, "codex-tmp"));
      writeFileSync(
        join(codexHome, "config.toml"),
        [
          'model_provider = "loopback"',
          "check_for_update_on_startup = false",
          'approval_policy = "never"',
          'sandbox_mode = "danger-full-access"',
          "",
          "[model_providers.loopback]",
          'name = "Loopback"',
          `base_url = "${responses.url}/v1"`,
          'env_key = "LOOPBACK_OPENAI_API_KEY"',
          'wire_api = "responses"',
          "request_max_retries = 0",
          "stream_max_retries = 0",
          "",
          "[analytics]",
          "enabled = false",
          "",
          "[features]",
          "plugins = false",
          "",
        ].join("\n"),
      );
      // Codex counts as signed in once it holds a key; the loopback provider sends it.
      const login = spawnSync(codexBin, ["login", "--with-api-key"], {
        input: "sk-loopback-test",
        env: { PATH: process.env.PATH, HOME: folder, CODEX_HOME: codexHome, TMPDIR: join(folder, "codex-tmp") },
        encoding: "utf8",
      });
      expect(login.status, `${login.stdout}${login.stderr}`).toBe(0);
      // The model the host runs Codex with is offered only a script tool by the CLI's own
      // catalogue; its entry without that tool mode is offered the shell tool the stand-in calls.
      const listed = spawnSync(codexBin, ["debug", "models"], {
        env: { PATH: process.env.PATH, HOME: folder, CODEX_HOME: codexHome, TMPDIR: join(folder, "codex-tmp") },
        encoding: "utf8",
        maxBuffer: 64 << 20,
      });
      expect(listed.status, listed.stderr).toBe(0);
      const catalogue = JSON.parse(listed.stdout);
      catalogue.models = catalogue.models.filter((model: any) => model.slug === "gpt-5.6-sol").map(({ tool_mode: _mode, ...model }: any) => model);
      expect(catalogue.models).toHaveLength(1);
      const catalogueFile = join(folder, "codex-models.json");
      writeFileSync(catalogueFile, JSON.stringify(catalogue));
      const config = join(codexHome, "config.toml");
      writeFileSync(config, `model_catalog_json = "${catalogueFile}"\n${readFileSync(config, "utf8")}`);
      accounts = await startAccountService(user, password);
      coreEnv = {
        ORVEL_ACCOUNT_SERVICE_URL: accounts.url,
        ORVEL_OPENAI_BASE_URL: openai.url,
        ...claudeEnvironment(anthropic.url),
        ORVEL_PELLION_CLAUDE_BIN: wrap("claude", claudeBin),
        ORVEL_PELLION_CODEX_BIN: wrap("codex", codexBin),
        CODEX_HOME: codexHome,
        LOOPBACK_OPENAI_API_KEY: "sk-loopback-test",
      };
      core = await startCore(coreEnv);
      browser = await launchChromium();
    });

    afterAll(async () => {
      await browser?.close();
      if (core) {
        await stopCore(core);
        rmSync(core.folder, { recursive: true, force: true });
      }
      if (accounts) await stopAccountService(accounts);
      for (const provider of [openai, anthropic, responses]) if (provider) await stopStrictProvider(provider);
      if (folder) rmSync(folder, { recursive: true, force: true });
    });

    const turnStarts = () =>
      readFileSync(launches, "utf8")
        .split("\n")
        // A usage reading ("-p /usage") starts the same program with the same flags, and is no turn.
        .filter((line) => /(--output-format|exec --json)/.test(line) && !/-p \/usage/.test(line));
    const nav = (page: Page, label: string) => page.getByRole("navigation", { name: "Primary navigation" }).getByRole("button", { name: label, exact: true });

    // The rows of the selected session's transcript, as kind and text. Rows are laid out only near
    // the view: read after a drawn frame, so a row just delivered has its text.
    const rowsShown = (page: Page) =>
      page.evaluate(
        () =>
          new Promise<{ kind: string; text: string }[]>((resolve) =>
            requestAnimationFrame(() =>
              setTimeout(() =>
                resolve(
                  Array.from(document.querySelectorAll<HTMLElement>(".coding-host .conv-row"), (row) => ({
                    kind: (row.className.match(/conv-row-(\w+)/) ?? [])[1] ?? "",
                    text: row.innerText.replace(/\s+/g, " ").trim(),
                  })),
                ),
              ),
            ),
          ),
      );

    async function expectOneFinishedCommand(page: Page, command: string) {
      await expect.poll(async () => (await rowsShown(page)).filter((row) => row.kind === "turn_done").length, { timeout: 2 * patience, interval: 250 }).toBe(1);
      const rows = await rowsShown(page);
      const commands = rows.filter((row) => row.kind === "command");
      expect(commands, JSON.stringify(rows)).toHaveLength(1);
      expect(commands[0].text).toContain(command);
      expect(commands[0].text).toContain("exit 0");
      expect(commands[0].text).not.toContain("running");
      expect(commands[0].text).not.toContain("Running…");
      expect(rows.filter((row) => row.kind === "thinking"), JSON.stringify(rows)).toEqual([]);
      await expect(page.locator(".coding-host").getByText("Pellion is thinking…").count()).resolves.toBe(0);
    }

    // A turn that never answers says what the transcript and the model's stand-in saw.
    async function waitForAnswer(page: Page, answer: string, provider: RunningStrictProvider) {
      try {
        await page.getByText(answer).first().waitFor({ timeout: 2 * patience });
      } catch (error) {
        const seen = await provider.seen();
        throw new Error(`${String(error)}\nrows: ${JSON.stringify(await rowsShown(page))}\nrefusals: ${JSON.stringify(seen.refusals)}`);
      }
    }

    async function openSession(page: Page, title: string) {
      await nav(page, "Coding").click();
      await page.locator(".coding-host").waitFor();
      // The rail fills in and regroups as its reads come back: a card is pressed where it stays.
      await pageSettled(page);
      await page.locator(".coding-card-main", { hasText: title }).first().click();
    }

    async function send(page: Page, text: string) {
      const composer = page.getByPlaceholder("say hi");
      await composer.fill(text);
      await page.getByRole("button", { name: "Send to Pellion" }).click();
    }

    it("a planning message to Claude Code on an unacknowledged computer shows the consent text and starts no CLI", async () => {
      const running = core!;
      const context = await browser!.newContext({ viewport: { width: 1440, height: 900 } });
      const page = await context.newPage();
      const pageErrors: string[] = [];
      page.on("pageerror", (error) => pageErrors.push(error.message));
      try {
        await page.goto(running.url);
        await signInThroughPage(page, user, password);
        // The planning chat needs a verified provider.
        await nav(page, "Settings").click();
        await page.locator(".settings-row", { hasText: /^ORVEL Core/ }).click();
        const dialog = page.getByRole("dialog", { name: "Providers" });
        await dialog.waitFor();
        await dialog.getByLabel("Provider", { exact: true }).selectOption("OpenAI");
        await dialog.getByLabel("Method", { exact: true }).selectOption("api_key");
        await dialog.getByLabel("API Key", { exact: true }).fill(apiKey);
        await dialog.getByRole("button", { name: "Connect ORVEL Core" }).click();
        await dialog.getByText(/Provider (setup )?saved/).first().waitFor();
        await dialog.getByRole("button", { name: "Verify provider" }).click();
        await dialog.getByText(/verification succeeded/).first().waitFor();
        await page.keyboard.press("Escape");
        await dialog.waitFor({ state: "detached" });

        await nav(page, "Pellion").click();
        const composer = page.getByLabel("Message Pellion");
        await composer.waitFor();
        await pickFable5(page);
        // The choice is saved and read back before the message is typed, so no redraw for it
        // takes the typed draft away.
        await pageSettled(page);
        const before = turnStarts().length;
        await composer.fill("Plan the rollout with me");
        await composer.press("Enter");
        await page.getByRole("log").getByText(consentText, { exact: true }).waitFor();
        await page.screenshot({ path: screenshotPath("e2e-pellion-planning-consent.jpg") });
        await expect(page.getByRole("log").getByText("claude auth status", { exact: false }).count()).resolves.toBe(0);
        // Neither Claude Code nor its model server saw the turn.
        expect(turnStarts().length).toBe(before);
        expect((await anthropic!.seen()).accepted).toEqual([]);
        expect(pageErrors).toEqual([]);
      } finally {
        await context.close();
      }
    });

    it("each CLI's command is one row in its final state and no thinking row stays, also after a restart", async () => {
      let running = core!;
      const project = join(folder, "project");
      mkdirSync(project);
      spawnSync("git", ["init", "-q", project], { stdio: "ignore" });
      const claudeSession = await ipc(running, "pellion_create_session", { projectPath: project, title: "Claude rows" });
      expect(claudeSession.runtime).toBe("claude-code");
      await ipc(running, "pellion_set_model", { modelId: "gpt-5.6-sol" });
      const codexSession = await ipc(running, "pellion_create_session", { projectPath: project, title: "Codex rows" });
      expect(codexSession.runtime).toBe("codex");

      await anthropic!.script({ toolCalls: [{ name: "Bash", arguments: { command: "echo hi > claude.txt", description: "Write hi to claude.txt" } }] });
      await anthropic!.script({ text: "done: the claude command ran" });
      await responses!.script({ toolCalls: [{ name: "exec_command", arguments: { cmd: "echo hi > codex.txt" } }] });
      await responses!.script({ text: "done: the codex command ran" });

      let context = await browser!.newContext({ viewport: { width: 1440, height: 900 } });
      let page = await context.newPage();
      const pageErrors: string[] = [];
      page.on("pageerror", (error) => pageErrors.push(error.message));
      try {
        await page.goto(running.url);
        await openSession(page, "Claude rows");
        await send(page, "create claude.txt containing hi");
        // The first coding turn on this computer asks once for the dispatch acknowledgement.
        await page.getByRole("button", { name: "Acknowledge and dispatch" }).click();
        await waitForAnswer(page, "done: the claude command ran", anthropic!);
        await expectOneFinishedCommand(page, "echo hi > claude.txt");
        expect(readFileSync(join(project, "claude.txt"), "utf8").trim()).toBe("hi");

        await openSession(page, "Codex rows");
        await send(page, "create codex.txt containing hi");
        await waitForAnswer(page, "done: the codex command ran", responses!);
        await expectOneFinishedCommand(page, "echo hi > codex.txt");
        expect(readFileSync(join(project, "codex.txt"), "utf8").trim()).toBe("hi");
        for (const provider of [anthropic!, responses!]) {
          const seen = await provider.seen();
          expect(seen.accepted.length).toBeGreaterThanOrEqual(2);
        }
        expect((await responses!.seen()).refusals).toEqual([]);
        expect(pageErrors).toEqual([]);
      } finally {
        await context.close();
      }

      // After a restart the stored transcripts read the same, at each window size.
      const ended = await stopCore(running);
      expect(ended, `the core's stderr:\n${running.stderr()}`).toEqual({ code: 0, signal: null });
      running = await startCore(coreEnv, { folder: running.folder });
      core = running;
      for (const [width, height] of [
        [1440, 900],
        [1280, 800],
        [1024, 700],
      ]) {
        context = await browser!.newContext({ viewport: { width, height } });
        page = await context.newPage();
        page.on("pageerror", (error) => pageErrors.push(error.message));
        try {
          await page.goto(running.url);
          for (const [title, command] of [
            ["Claude rows", "echo hi > claude.txt"],
            ["Codex rows", "echo hi > codex.txt"],
          ]) {
            await openSession(page, title);
            await page.getByText(command.includes("claude") ? "done: the claude command ran" : "done: the codex command ran").first().waitFor();
            await expectOneFinishedCommand(page, command);
            await page.screenshot({ path: screenshotPath(`e2e-pellion-rows-${title.split(" ")[0].toLowerCase()}-${width}x${height}.jpg`) });
          }
        } finally {
          await context.close();
        }
      }
      expect(pageErrors).toEqual([]);
    });

    it("a command the CLI never reports the end of shows as ended once the turn is stopped, also after a restart", async () => {
      let running = core!;
      const project = join(folder, "stopped");
      mkdirSync(project);
      spawnSync("git", ["init", "-q", project], { stdio: "ignore" });
      await ipc(running, "pellion_set_model", { modelId: "claude-sonnet-5" });
      const session = await ipc(running, "pellion_create_session", { projectPath: project, title: "Stopped rows" });
      expect(session.runtime).toBe("claude-code");
      // The command outlasts the test; the turn is stopped while it runs, so its result never comes.
      await anthropic!.script({ toolCalls: [{ name: "Bash", arguments: { command: "sleep 600", description: "Wait ten minutes", timeout: 600000 } }] });

      const commandRow = (page: Page) => page.locator(".coding-host .conv-row-command");
      let context = await browser!.newContext({ viewport: { width: 1440, height: 900 } });
      let page = await context.newPage();
      const pageErrors: string[] = [];
      page.on("pageerror", (error) => pageErrors.push(error.message));
      try {
        await page.goto(running.url);
        await openSession(page, "Stopped rows");
        await send(page, "wait ten minutes");
        // This computer may still have to be acknowledged, when this test runs on its own.
        const acknowledge = page.getByRole("button", { name: "Acknowledge and dispatch" });
        await acknowledge.or(commandRow(page)).first().waitFor({ timeout: 2 * patience });
        if (await acknowledge.isVisible()) await acknowledge.click();
        await expect.poll(() => commandRow(page).innerText(), { timeout: 2 * patience, interval: 250 }).toContain("running");

        // While the command runs, the transcript keeps its room and the field its width at every size.
        for (const [width, height, least] of [
          [1920, 1080, 600],
          [1440, 900, 400],
          [1280, 800, 300],
          [1024, 700, 250],
        ]) {
          await page.setViewportSize({ width, height });
          await expect
            .poll(() => page.locator(".coding-host .conv-transcript").evaluate((element) => element.clientHeight), { interval: 100 })
            .toBeGreaterThanOrEqual(least);
          expect(await page.getByLabel("Instruction").evaluate((element) => element.getBoundingClientRect().width)).toBeGreaterThanOrEqual(300);
          await page.screenshot({ path: screenshotPath(`e2e-pellion-rows-running-${width}x${height}.jpg`) });
        }

        // Nothing waits for a job, so nothing reads as queued beside the running turn.
        expect((await rowsShown(page)).filter((row) => row.text.startsWith("Queued"))).toEqual([]);

        // A follow-up queued meanwhile records the low-disk warning after the command; the turn still
        // runs, so it keeps its Stop. The follow-up is deleted again: Stop is to end this turn only.
        const warnings = async () => (await rowsShown(page)).filter((row) => row.text.startsWith("Running low on system resources")).length;
        const warnedBefore = await warnings();
        await send(page, "then tidy up");
        await page.getByRole("dialog", { name: "Pellion is still working" }).getByRole("button", { name: /^Queue/ }).click();
        const upNext = page.getByRole("region", { name: "Up next" });
        await upNext.getByText("then tidy up").waitFor();
        await expect.poll(warnings, { timeout: patience, interval: 250 }).toBe(warnedBefore + 1);
        expect((await rowsShown(page)).at(-1)?.kind).toBe("resource_pressure");
        await page.locator(".conv-composer").getByRole("button", { name: "Stop", exact: true }).waitFor({ timeout: patience });
        await page.screenshot({ path: screenshotPath("e2e-pellion-rows-queued-meanwhile-1024x700.jpg") });
        await upNext.getByRole("button", { name: "Delete" }).click();
        await upNext.waitFor({ state: "detached", timeout: patience });

        // A Stop that never shows says what the core, the composer and the transcript held instead: the
        // transcript last, since a long report is read from its end.
        await page
          .locator(".conv-composer")
          .getByRole("button", { name: "Stop", exact: true })
          .click()
          .catch(async (error) => {
            const sessions = await ipc(running, "pellion_list_sessions", {}).catch((failure: unknown) => String(failure));
            throw new Error(
              `${String(error)}\ncore stderr: ${running.stderr().slice(-2000)}\nsessions: ${JSON.stringify(sessions)}\ncomposer: ${await page.locator(".conv-composer").innerText()}\nrows: ${JSON.stringify(await rowsShown(page))}`,
            );
          });
        await expect.poll(async () => (await rowsShown(page)).filter((row) => row.kind === "turn_done").length, { timeout: 2 * patience, interval: 250 }).toBe(1);
        await expect.poll(() => commandRow(page).innerText()).toContain("ended");
        expect(await commandRow(page).innerText()).not.toContain("running");
        expect(await commandRow(page).innerText()).not.toContain("Running…");
        await page.screenshot({ path: screenshotPath("e2e-pellion-rows-stopped-1024x700.jpg") });
        expect(pageErrors).toEqual([]);
      } finally {
        await context.close();
      }

      const ended = await stopCore(running);
      expect(ended, `the core's stderr:\n${running.stderr()}`).toEqual({ code: 0, signal: null });
      running = await startCore(coreEnv, { folder: running.folder });
      core = running;
      context = await browser!.newContext({ viewport: { width: 1024, height: 700 } });
      page = await context.newPage();
      page.on("pageerror", (error) => pageErrors.push(error.message));
      try {
        await page.goto(running.url);
        await openSession(page, "Stopped rows");
        // A row is given its text once it is laid out, a frame after it is there.
        await expect.poll(() => commandRow(page).innerText()).toContain("sleep 600");
        expect(await commandRow(page).innerText()).toContain("ended");
        expect(await commandRow(page).innerText()).not.toContain("running");
        expect(await commandRow(page).innerText()).not.toContain("Running…");
        await page.screenshot({ path: screenshotPath("e2e-pellion-rows-stopped-after-restart-1024x700.jpg") });
      } finally {
        await context.close();
      }
      expect(pageErrors).toEqual([]);
    });
  });
}
