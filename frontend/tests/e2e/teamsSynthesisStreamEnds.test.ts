import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { randomBytes } from "node:crypto";
import { mkdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { launchChromium, screenshotPath } from "../browser/harness";
import { patience } from "../patience";
import {
  binary,
  ipc,
  required,
  startAccountService,
  startCore,
  startStrictProvider,
  stopAccountService,
  stopCore,
  stopStrictProvider,
  streamedPieces,
  type RunningAccountService,
  type RunningCore,
  type RunningStrictProvider,
  type StrictProviderReply,
} from "./core";
import { describeRunInNetworkNamespace, insideNetworkNamespace, peersBin } from "./pellion";
import { cutOffHistoryNote } from "./planningReplies";
import { buildTwoSeatTeam, seatsMissing, startSeatStandIns, type SeatStandIns } from "./teamsSeats";

// Pellion's synthesis of a real dispatch to a Claude Code and a Codex seat, asked of Pellion whose
// provider, the strict stand-in of the OpenAI API, ends its stream early in each way a provider's
// does: what the Teams page shows, what the core keeps as the team's synthesis, and what the next
// request to the provider carries of it. A synthesis is Pellion's only when its answer ended
// whole; a stream that broke off is asked again without streaming, and that answer is what stands.

// Teams' own line: it has no conversation to continue in.
const lengthText = "Pellion's answer was cut off before its end: it reached the provider's length limit, so Teams does not use it.";
// How long a begun stream may stay silent before the core gives the attempt up and asks again.
const idleSeconds = 15;

const words = (tag: string, count: number) => Array.from({ length: count }, (_, index) => `${tag}${String(index).padStart(3, "0")}`).join(" ");
const flat = (text: string) => text.replace(/\s+/g, " ").trim();
const firstPieces = (text: string, count: number) => streamedPieces(text).slice(0, count).join("");

interface Ending {
  name: string;
  // The stand-in's answers to the synthesis, in order: the streamed attempt, and the one asked without streaming.
  answers: StrictProviderReply[];
  // What the core keeps as the team's synthesis.
  kept: { summary: string | null; unavailableReason: string | null };
  // Whether each request the synthesis made streamed.
  streamed: boolean[];
  // What a later turn carries of the synthesis reply (nothing of one that gave none), and a tag of a
  // part it must not carry.
  carried: string | null;
  dropped?: string;
}

const lengthAnswer = words("l", 40);
const closedText = words("c", 40);
const brokenSecond = `Asked again, Pellion synthesizes otherwise: ${words("s", 6)}`;
const silentSecond = `After the silence, Pellion synthesizes whole: ${words("a", 6)}`;
const retryCut = `Asked again, Pellion stops at the limit: ${words("r", 6)}`;
const endings: Ending[] = [
  {
    name: "stopped at the length limit",
    answers: [{ text: lengthAnswer, end: "length", piecesBeforeEnd: 3 }],
    kept: { summary: null, unavailableReason: lengthText },
    streamed: [true],
    carried: `${firstPieces(lengthAnswer, 3)}\n\n${cutOffHistoryNote}`,
  },
  {
    name: "closed with no end said, then whole when asked again",
    answers: [{ text: closedText, end: "closed", piecesBeforeEnd: 3 }, { text: closedText }],
    kept: { summary: closedText, unavailableReason: null },
    streamed: [true, false],
    carried: closedText,
  },
  {
    name: "broken chunked framing, then otherwise when asked again",
    answers: [{ text: words("b", 40), end: "broken", piecesBeforeEnd: 3 }, { text: brokenSecond }],
    kept: { summary: brokenSecond, unavailableReason: null },
    streamed: [true, false],
    carried: brokenSecond,
    dropped: "b000",
  },
  {
    name: "silent after some pieces, then otherwise when asked again",
    answers: [{ text: words("q", 40), end: "silent", piecesBeforeEnd: 3 }, { text: silentSecond }],
    kept: { summary: silentSecond, unavailableReason: null },
    streamed: [true, false],
    carried: silentSecond,
    dropped: "q000",
  },
  {
    // The second asking is held to the stream's idle bound, and the reason says what happened.
    name: "silent after some pieces, then silent when asked again",
    answers: [{ text: words("n", 40), end: "silent", piecesBeforeEnd: 3 }, { text: words("m", 10), end: "silent" }],
    kept: {
      summary: null,
      unavailableReason:
        `Pellion reached the configured AI provider, but its answer ended before it was whole: OpenAI's streamed answer went silent for ${idleSeconds} s after it began; ` +
        `OpenAI sent nothing for ${idleSeconds} s when asked again without streaming`,
    },
    streamed: [true, false],
    carried: null,
    dropped: "n000",
  },
  {
    name: "broken chunked framing, then stopped at the length limit when asked again",
    answers: [{ text: words("d", 40), end: "broken", piecesBeforeEnd: 3 }, { text: retryCut, end: "length" }],
    kept: { summary: null, unavailableReason: lengthText },
    streamed: [true, false],
    carried: `${retryCut}\n\n${cutOffHistoryNote}`,
    dropped: "d000",
  },
];

// Pellion's proposal of one task for each seat, as the Teams prompt asks for it.
function proposalAnswer(seats: Record<string, string>, objective: string): string {
  const assignments = [
    { agentId: seats.Scout, task: `Map the parser's error paths for: ${objective}. Return the written plan.`, rationale: "The planner maps the work.", workload: "standard" },
    { agentId: seats.Forge, task: `Build the tokenizer for: ${objective}. Return its test output.`, rationale: "The builder owns the change.", workload: "standard" },
  ];
  return ["Here is the bounded split.", "```json", JSON.stringify({ assignments }), "```"].join("\n");
}

if (!insideNetworkNamespace) {
  describeRunInNetworkNamespace("Pellion's Teams synthesis whose stream ends early", "tests/e2e/teamsSynthesisStreamEnds.test.ts", seatsMissing(), required, {
    ORVEL_E2E_BINARY: binary,
    ORVEL_TEST_PEERS_BIN: peersBin,
  });
} else {
  describe("Pellion's Teams synthesis whose stream ends early", () => {
    const user = "teams-synthesis-e2e@example.test";
    const password = `pw ${randomBytes(9).toString("base64url")}`;
    let pellion: RunningStrictProvider | undefined;
    let seats: SeatStandIns | undefined;
    let accounts: RunningAccountService | undefined;
    let core: RunningCore | undefined;
    let browser: Browser | undefined;
    let context: BrowserContext | undefined;
    let page: Page;
    // The turns the page asked the core for, in order.
    const turns: { conversationId: string; turnId: string; messages: { role: string; content: string }[] }[] = [];
    const pageErrors: string[] = [];

    beforeAll(async () => {
      pellion = await startStrictProvider("openai");
      // Each dispatch takes a few model requests of each CLI.
      seats = await startSeatStandIns(12 * (endings.length + 1));
      accounts = await startAccountService(user, password);
      core = await startCore({
        ...seats.environment,
        ORVEL_ACCOUNT_SERVICE_URL: accounts.url,
        ORVEL_OPENAI_BASE_URL: pellion.url,
        ORVEL_QUARN_PROVIDER_STREAM_IDLE_SECONDS: String(idleSeconds),
      });
      await ipc(core, "sign_in_account", { input: { handle: user, password } });
      await ipc(core, "save_provider_setup", { input: { provider: "openai", method: "api_key", apiKey: `sk-e2e-${randomBytes(12).toString("hex")}` } });
      await ipc(core, "verify_quarn_provider");
      browser = await launchChromium();
      context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
      page = await context.newPage();
      page.on("pageerror", (error) => pageErrors.push(error.message));
      page.on("request", (request) => {
        if (new URL(request.url()).pathname !== "/__orvel/ipc") return;
        try {
          const call = JSON.parse(request.postData() ?? "{}");
          if (call.cmd === "pellion_native_turn") turns.push(call.args);
        } catch {
          // Not a call.
        }
      });
    });

    afterAll(async () => {
      await context?.close();
      await browser?.close();
      if (pellion) expect((await pellion.seen()).refusals).toEqual([]);
      if (core) {
        await stopCore(core);
        rmSync(core.folder, { recursive: true, force: true });
      }
      if (accounts) await stopAccountService(accounts);
      if (pellion) await stopStrictProvider(pellion);
      await seats?.stop();
    });

    it("keeps each synthesis as its stream truly ended, shows it so and sends it back so", async () => {
      const running = core!;
      const project = join(running.folder, "home", "parser");
      mkdirSync(project, { recursive: true });
      await page.goto(running.url);
      // Pellion's own provider is no seat of this team.
      const seatIds = await buildTwoSeatTeam(page, ["openai provider"]);
      await page.getByRole("textbox", { name: "Working directory" }).fill(project);
      const panel = page.getByRole("region", { name: "Orchestration by Pellion" });
      const shownSynthesis = panel.getByRole("region", { name: "Pellion's synthesis" });
      const storedSynthesis = async () => {
        const state = await ipc(running, "read_teams_state");
        return (state.teams.find((entry: any) => entry.teamId === state.activeTeamId) ?? state.teams[0]).synthesis;
      };
      // Asks Pellion to propose for the objective; resolves once the proposal is up for review.
      const propose = async (objective: string) => {
        const asked = turns.length;
        await pellion!.script({ text: proposalAnswer(seatIds, objective) });
        await panel.getByLabel("Team objective").fill(objective);
        await panel.getByRole("button", { name: "Ask Pellion to propose" }).click();
        await panel.getByText("Review Pellion's proposal").waitFor({ timeout: patience });
        expect(turns.length).toBe(asked + 1);
        return turns[asked];
      };

      // The request the next proposal makes carries the synthesis before it as it ended: a whole one
      // as it is, one cut off at the length limit marked, and nothing of a part a second answer
      // replaced. The page sends the whole conversation; the core's prompt keeps its recent part.
      const proposals: string[] = [];
      const carriesAsItEnded = (ending: Ending, turn: { messages: { role: string; content: string }[] }, prompt: string) => {
        const index = endings.indexOf(ending);
        const carried = turn.messages.filter((message) => message.role === "assistant").map((message) => message.content);
        expect(carried, ending.name).toEqual(endings.slice(0, index + 1).flatMap((earlier, at) => (earlier.carried === null ? [proposals[at]] : [proposals[at], earlier.carried])));
        // The core's transcript ends each message with a blank line.
        if (ending.carried !== null) expect(prompt, ending.name).toContain(`assistant: ${ending.carried}\n\n`);
        if (ending.kept.summary !== null) expect(prompt, ending.name).not.toContain(`${ending.carried}\n\n${cutOffHistoryNote}`);
        if (ending.dropped) expect(prompt, ending.name).not.toContain(ending.dropped);
      };
      const lastPrompt = async () => ((await pellion!.seen()).accepted.at(-1).messages as { content: string }[]).map((message) => message.content).join("\n");

      let batchId: string | null = null;
      for (const [index, ending] of endings.entries()) {
        const objective = `Objective ${index + 1}: a synthesis ${ending.name}`;
        const requestsBefore = (await pellion!.seen()).accepted.length;
        const seatRequestsBefore = [(await seats!.messages.seen()).accepted.length, (await seats!.responses.seen()).accepted.length];
        const turn = await propose(objective);
        if (index > 0) carriesAsItEnded(endings[index - 1], turn, await lastPrompt());
        proposals.push(proposalAnswer(seatIds, objective));
        for (const answer of ending.answers) await pellion!.script(answer);
        await panel.getByRole("button", { name: "Confirm and delegate 2" }).click();
        if (index === 0) {
          const sheet = page.getByRole("dialog", { name: "Acknowledge this machine?" });
          await sheet.getByText("Local dispatch").waitFor();
          await sheet.getByRole("button", { name: "Acknowledge and dispatch" }).click();
        }
        // Both seats run for real; once both return, Pellion is asked for the synthesis, and while
        // its answer does not come the panel says Pellion is writing it, with a way to stop.
        if (ending.carried === null) {
          await shownSynthesis.getByText("Every seat has answered. Pellion is writing the synthesis of the typed snapshots.").waitFor({ timeout: 3 * patience });
          expect(await shownSynthesis.getByRole("button", { name: "Stop synthesis" }).count(), ending.name).toBe(1);
        }
        await expect
          .poll(async () => {
            const held = await storedSynthesis();
            return held && held.batchId !== batchId && held.settledAt !== null;
          }, { timeout: 3 * patience + 2 * idleSeconds * 1000, interval: 500, message: ending.name })
          .toBe(true);
        const held = await storedSynthesis();
        batchId = held.batchId;
        expect({ summary: held.summary, unavailableReason: held.unavailableReason }, ending.name).toEqual(ending.kept);
        // Each seat's CLI asked its model, and the synthesis was the one turn asked after the proposal.
        const seatRequests = [(await seats!.messages.seen()).accepted.length, (await seats!.responses.seen()).accepted.length];
        expect(seatRequests[0], ending.name).toBeGreaterThan(seatRequestsBefore[0]);
        expect(seatRequests[1], ending.name).toBeGreaterThan(seatRequestsBefore[1]);
        expect(turns.indexOf(turn), ending.name).toBe(turns.length - 2);
        const keptTurn = await ipc(running, "pellion_native_turn_answer", { conversationId: turns.at(-1)!.conversationId, turnId: turns.at(-1)!.turnId });
        if (ending.carried === null) expect(keptTurn.status, ending.name).toBe("error");
        else expect({ status: keptTurn.status, whole: keptTurn.whole }, ending.name).toEqual({ status: "finished", whole: ending.kept.summary !== null });

        // The page shows the synthesis only when it is Pellion's whole one, else why there is none.
        if (ending.kept.summary !== null) {
          await expect.poll(() => shownSynthesis.locator(".safe-markdown").innerText().then(flat), { message: ending.name }).toBe(ending.kept.summary);
        } else {
          await expect.poll(() => shownSynthesis.getByRole("status").innerText(), { message: ending.name }).toBe(ending.kept.unavailableReason);
          expect(await shownSynthesis.locator(".safe-markdown").count(), ending.name).toBe(0);
          for (const answer of ending.answers) expect(await shownSynthesis.innerText(), ending.name).not.toContain(answer.text!.slice(0, 12));
          if (index === 0) await page.screenshot({ path: screenshotPath("e2e-teams-synthesis-cut-off.jpg"), fullPage: true });
        }
        const asked = (await pellion!.seen()).accepted.slice(requestsBefore);
        // The proposal's request, then the synthesis's.
        expect(asked.map((body) => body.stream === true), ending.name).toEqual([true, ...ending.streamed]);
      }
      carriesAsItEnded(endings.at(-1)!, await propose(`Objective ${endings.length + 1}: sum the team's work up`), await lastPrompt());
      await panel.getByRole("button", { name: "Cancel" }).click();
      await panel.getByText("Give Pellion one objective").waitFor();

      // Opened again, Teams shows the synthesis the core kept: the last one cut off, so its reason.
      await page.reload();
      await page.getByRole("navigation", { name: "Primary navigation" }).getByRole("button", { name: "Teams", exact: true }).click();
      await expect.poll(() => shownSynthesis.getByRole("status").innerText()).toBe(endings.at(-1)!.kept.unavailableReason);
      expect(await shownSynthesis.locator(".safe-markdown").count()).toBe(0);
      expect(pageErrors).toEqual([]);
    });
  });
}
