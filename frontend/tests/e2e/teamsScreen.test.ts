import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { launchChromium, screenshotPath } from "../browser/harness";
import {
  binary,
  binaryMissing,
  fakeAccountService,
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
  writtenText,
} from "./core";
import { describeRunInNetworkNamespace, insideNetworkNamespace, peersBin } from "./pellion";
import { patience } from "../patience";

// A signed-in user sets up capabilities on the Teams screen, creates the Claude Code and Codex
// pack, keeps its two seats of Claude Code and Codex and delegates one task to each. The pinned CLIs run
// for real against strict loopback stand-ins of their model APIs, whose replies are the typed
// snapshots; the delegation board then shows both outcomes. No model key may reach the page,
// its storage or the core's output.

const claudeBin = join(peersBin, "claude");
const codexBin = join(peersBin, "codex");
const claudeSnapshot = { status: "done", outcome: "Claude mapped the parser's error paths", keyFindings: ["three unreported paths"], openQuestions: [] };
const codexSnapshot = { status: "failed", outcome: "Codex could not build the tokenizer", keyFindings: [], openQuestions: ["Which grammar version?"] };

// Codex keeps its key in CODEX_HOME and reports "logged in" from it; its only provider is the stand-in.
function prepareCodexHome(folder: string, baseUrl: string, keyVariable: string, key: string) {
  mkdirSync(folder, { recursive: true });
  writeFileSync(
    join(folder, "config.toml"),
    `model_provider = "loopback"\ncheck_for_update_on_startup = false\n\n[model_providers.loopback]\nname = "Loopback"\nbase_url = "${baseUrl}/v1"\n` +
      `env_key = "${keyVariable}"\nwire_api = "responses"\nrequest_max_retries = 0\nstream_max_retries = 0\n\n[analytics]\nenabled = false\n`,
  );
  const login = spawnSync(codexBin, ["login", "--with-api-key"], { input: `${key}\n`, env: { ...process.env, CODEX_HOME: folder }, encoding: "utf8", timeout: patience });
  if (login.status !== 0) throw new Error(`codex login failed: ${login.stderr}`);
}

if (!insideNetworkNamespace) {
  const missing = binaryMissing
    ? `the core binary ${binary} does not exist`
    : !existsSync(fakeAccountService)
      ? `${fakeAccountService} does not exist`
      : !existsSync(strictProviderServer)
        ? `${strictProviderServer} does not exist`
        : !existsSync(claudeBin) || !existsSync(codexBin)
          ? `the pinned CLIs are not in ${peersBin}`
          : "";
  describeRunInNetworkNamespace("Teams through the browser shell with both coding CLIs", "tests/e2e/teamsScreen.test.ts", missing, required, {
    ORVEL_E2E_BINARY: binary,
    ORVEL_TEST_PEERS_BIN: peersBin,
  });
} else {
  describe("Teams through the browser shell with both coding CLIs", () => {
    const user = "teams-e2e@example.test";
    const password = `pw ${randomBytes(9).toString("base64url")}`;
    const anthropicKey = `sk-ant-e2e-${randomBytes(16).toString("hex")}`;
    const codexKeyVariable = "LOOPBACK_OPENAI_API_KEY";
    const codexKey = `sk-e2e-${randomBytes(16).toString("hex")}`;
    const codexHome = mkdtempSync(join(tmpdir(), "orvel-e2e-codex-"));
    let messages: RunningStrictProvider | undefined;
    let responses: RunningStrictProvider | undefined;
    let accounts: RunningAccountService | undefined;
    let core: RunningCore | undefined;
    let browser: Browser | undefined;

    beforeAll(async () => {
      messages = await startStrictProvider("anthropic");
      responses = await startStrictProvider("openai-responses");
      // Every model request gets the snapshot; a CLI's side requests read it as plain text.
      for (let index = 0; index < 12; index += 1) {
        await messages.script({ text: JSON.stringify(claudeSnapshot) });
        await responses.script({ text: JSON.stringify(codexSnapshot) });
      }
      prepareCodexHome(codexHome, responses.url, codexKeyVariable, codexKey);
      accounts = await startAccountService(user, password);
      core = await startCore({
        ORVEL_ACCOUNT_SERVICE_URL: accounts.url,
        ORVEL_CLAUDE_BIN: claudeBin,
        ORVEL_CODEX_BIN: codexBin,
        ORVEL_PELLION_CLAUDE_BIN: claudeBin,
        ORVEL_PELLION_CODEX_BIN: codexBin,
        ANTHROPIC_BASE_URL: messages.url,
        ANTHROPIC_API_KEY: anthropicKey,
        CODEX_HOME: codexHome,
        [codexKeyVariable]: codexKey,
        CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1",
        DISABLE_AUTOUPDATER: "1",
        DISABLE_TELEMETRY: "1",
        DISABLE_ERROR_REPORTING: "1",
        // The Teams command line skips permission prompts, which Claude Code refuses to root outside a sandbox.
        ...(process.getuid?.() === 0 ? { IS_SANDBOX: "1" } : {}),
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
      if (messages) await stopStrictProvider(messages);
      if (responses) await stopStrictProvider(responses);
      rmSync(codexHome, { recursive: true, force: true });
    });

    it("builds a two-seat team of Claude Code and Codex, delegates to both seats and shows both outcomes", async () => {
      const running = core!;
      const project = join(running.folder, "home", "parser");
      mkdirSync(project, { recursive: true });
      const context = await browser!.newContext({ viewport: { width: 1440, height: 900 } });
      const page: Page = await context.newPage();
      const pageErrors: string[] = [];
      page.on("pageerror", (error) => pageErrors.push(error.message));
      const nav = (label: string) => page.getByRole("navigation", { name: "Primary navigation" }).getByRole("button", { name: label, exact: true });
      const teams = page.locator(".teams-domain");
      try {
        await page.goto(running.url);
        await signInThroughPage(page, user, password);
        await nav("Teams").click();
        await teams.getByText("Start with what you already own").waitFor();

        await page.getByRole("button", { name: "Audit your capacity" }).click();
        const setup = page.getByRole("dialog", { name: "Capability setup" });
        // The survey found both CLIs installed and signed in on this computer.
        await setup.getByText("Claude Code", { exact: true }).waitFor();
        await setup.getByRole("button", { name: "Continue" }).click();
        await expect.poll(() => setup.getByText("Adapter ready").count()).toBe(2);
        await setup.getByRole("button", { name: "Continue" }).click();
        await setup.getByRole("button", { name: "Continue" }).click();
        await setup.getByRole("button", { name: "Recommend teams" }).click();
        await teams.getByText("Recommended team packs").waitFor();
        expect((await page.locator(".teams-pack h4").allInnerTexts())[0]).toBe("Dual-runtime build");
        await page.getByRole("button", { name: "Use Dual-runtime build" }).click();
        await teams.getByText("Delegation board").waitFor();

        // The pack seats a Claude Code reviewer as well, and the screen has no control that removes a
        // seat: the stored team keeps its Claude Code planner and Codex builder through the core's own
        // save, and Teams opens again on that two-seat team.
        const trimmed = await page.evaluate(async () => {
          const ipc = (window as any).__ORVEL_IPC__;
          const state = await ipc.invoke("read_teams_state", {});
          const team = state.teams.find((entry: any) => entry.teamId === state.activeTeamId) ?? state.teams[0];
          const kept = team.agents.filter((agent: any) => agent.name !== "Proof");
          const seats = new Set(kept.map((agent: any) => agent.agentId));
          const two = { ...team, agents: kept, delegations: team.delegations.filter((delegation: any) => seats.has(delegation.agentId)), updatedAt: new Date().toISOString() };
          const stored = await ipc.invoke("save_teams_state", { state: { ...state, teams: state.teams.map((entry: any) => (entry.teamId === team.teamId ? two : entry)) } });
          return stored.teams.find((entry: any) => entry.teamId === team.teamId).agents.map((agent: any) => agent.runtimeId);
        });
        expect(trimmed).toEqual(["local:claude-code", "local:codex"]);
        await nav("Overview").click();
        await nav("Teams").click();
        await teams.getByText("Delegation board").waitFor();
        const roster = page.getByRole("region", { name: "Team roster" });
        await roster.getByText("2 delegated agents").waitFor();
        expect(await roster.getByRole("article", { name: /^Seat / }).allInnerTexts()).toHaveLength(2);
        expect(await page.getByRole("group", { name: /^Dispatch to / }).count()).toBe(2);

        // One task for the Claude Code planner and one for the Codex builder.
        await page.getByRole("textbox", { name: "Instruction for Scout" }).fill("Map the parser's error paths and return the plan.");
        await page.getByRole("textbox", { name: "Instruction for Forge" }).fill("Build the tokenizer and return its test output.");
        await page.getByRole("textbox", { name: "Working directory" }).fill(project);
        await page.getByRole("button", { name: "Delegate 2" }).click();
        const sheet = page.getByRole("dialog", { name: "Acknowledge this machine?" });
        await sheet.getByText("Local dispatch").waitFor();
        await sheet.getByRole("button", { name: "Acknowledge and dispatch" }).click();

        const row = (name: string) => page.getByRole("row", { name: `Delegation of ${name}` });
        for (const name of ["Scout", "Forge"]) await expect.poll(() => row(name).innerText(), { timeout: 3 * patience, interval: 500 }).toContain("Done");
        await teams.getByText(claudeSnapshot.outcome).waitFor();
        await teams.getByText(codexSnapshot.outcome).waitFor();
        expect(await teams.textContent()).toContain("Execution adapter connected");
        await page.screenshot({ path: screenshotPath("e2e-teams-delegated.jpg"), fullPage: true });

        // The ledger took one outcome per seat: the planner succeeded, the builder did not.
        await page.getByRole("button", { name: "Performance record of Scout" }).click();
        await expect.poll(() => page.getByRole("dialog", { name: "Scout performance record" }).innerText()).toContain("100%");
        await page.getByRole("button", { name: "Close Scout performance record" }).click();
        await page.getByRole("button", { name: "Performance record of Forge" }).click();
        await expect.poll(() => page.getByRole("dialog", { name: "Forge performance record" }).innerText()).toContain("0%");
        await page.getByRole("button", { name: "Close Forge performance record" }).click();

        const asked = (seen: Awaited<ReturnType<RunningStrictProvider["seen"]>>, model: string) => seen.accepted.some((body) => body?.model === model);
        const messagesSeen = await messages!.seen();
        const responsesSeen = await responses!.seen();
        expect(asked(messagesSeen, "claude-fable-5"), JSON.stringify(messagesSeen.refusals)).toBe(true);
        expect(asked(responsesSeen, "gpt-5.6-sol"), JSON.stringify(responsesSeen.refusals)).toBe(true);
        // Claude Code first tries its notes as system-role messages and resends them once refused.
        expect(messagesSeen.refusals.filter((refusal) => refusal.rule !== "messages")).toEqual([]);
        expect(responsesSeen.refusals).toEqual([]);

        const dom = await page.content();
        const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
        for (const secret of [anthropicKey, codexKey, password]) {
          expect(dom).not.toContain(secret);
          expect(stored).not.toContain(secret);
        }
        expect(pageErrors).toEqual([]);
      } finally {
        await context.close();
      }

      const ended = await stopCore(running);
      expect(ended, `the core's stderr:\n${running.stderr()}`).toEqual({ code: 0, signal: null });
      const logs = running.stdout() + running.stderr() + writtenText(running.folder);
      for (const secret of [anthropicKey, codexKey, password]) expect(logs).not.toContain(secret);
    });
  });
}
