import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { randomBytes } from "node:crypto";
import { mkdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { launchChromium, screenshotPath } from "../browser/harness";
import {
  binary,
  required,
  signInThroughPage,
  startAccountService,
  startCore,
  stopAccountService,
  stopCore,
  type RunningAccountService,
  type RunningCore,
  type RunningStrictProvider,
  writtenText,
} from "./core";
import { describeRunInNetworkNamespace, insideNetworkNamespace, peersBin } from "./pellion";
import { buildTwoSeatTeam, claudeBin, claudeSnapshot, codexBin, codexSnapshot, seatsMissing, startSeatStandIns, type SeatStandIns } from "./teamsSeats";
import { patience } from "../patience";

// A signed-in user sets up capabilities on the Teams screen, creates the Claude Code and Codex
// pack, keeps its two seats of Claude Code and Codex and delegates one task to each. The pinned CLIs run
// for real against strict loopback stand-ins of their model APIs, whose replies are the typed
// snapshots; the delegation board then shows both outcomes. No model key may reach the page,
// its storage or the core's output.

if (!insideNetworkNamespace) {
  describeRunInNetworkNamespace("Teams through the browser shell with both coding CLIs", "tests/e2e/teamsScreen.test.ts", seatsMissing(), required, {
    ORVEL_E2E_BINARY: binary,
    ORVEL_TEST_PEERS_BIN: peersBin,
  });
} else {
  describe("Teams through the browser shell with both coding CLIs", () => {
    const user = "teams-e2e@example.test";
    const password = `pw ${randomBytes(9).toString("base64url")}`;
    let seats: SeatStandIns | undefined;
    let accounts: RunningAccountService | undefined;
    let core: RunningCore | undefined;
    let browser: Browser | undefined;

    beforeAll(async () => {
      seats = await startSeatStandIns(12);
      accounts = await startAccountService(user, password);
      core = await startCore({
        ...seats.environment,
        ORVEL_ACCOUNT_SERVICE_URL: accounts.url,
        ORVEL_PELLION_CLAUDE_BIN: claudeBin,
        ORVEL_PELLION_CODEX_BIN: codexBin,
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
      await seats?.stop();
    });

    it("builds a two-seat team of Claude Code and Codex, delegates to both seats and shows both outcomes", async () => {
      const running = core!;
      const project = join(running.folder, "home", "parser");
      mkdirSync(project, { recursive: true });
      const context = await browser!.newContext({ viewport: { width: 1440, height: 900 } });
      const page: Page = await context.newPage();
      const pageErrors: string[] = [];
      page.on("pageerror", (error) => pageErrors.push(error.message));
      const teams = page.locator(".teams-domain");
      try {
        await page.goto(running.url);
        await signInThroughPage(page, user, password);
        await buildTwoSeatTeam(page);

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
        const messagesSeen = await seats!.messages.seen();
        const responsesSeen = await seats!.responses.seen();
        expect(asked(messagesSeen, "claude-fable-5"), JSON.stringify(messagesSeen.refusals)).toBe(true);
        expect(asked(responsesSeen, "gpt-5.6-sol"), JSON.stringify(responsesSeen.refusals)).toBe(true);
        // Claude Code first tries its notes as system-role messages and resends them once refused.
        expect(messagesSeen.refusals.filter((refusal) => refusal.rule !== "messages")).toEqual([]);
        expect(responsesSeen.refusals).toEqual([]);

        const dom = await page.content();
        const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
        for (const secret of [seats!.anthropicKey, seats!.codexKey, password]) {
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
      for (const secret of [seats!.anthropicKey, seats!.codexKey, password]) expect(logs).not.toContain(secret);
    });
  });
}
