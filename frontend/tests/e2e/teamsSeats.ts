import { expect } from "vitest";
import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { binary, binaryMissing, fakeAccountService, startStrictProvider, stopStrictProvider, strictProviderServer, type RunningStrictProvider } from "./core";
import { peersBin } from "./pellion";
import { patience } from "../patience";

// What the Teams page tests share: the two pinned coding CLIs as a team's seats, each run for real
// against a strict loopback stand-in of its model API whose replies are the typed snapshots, and
// the Teams screen's way from its first opening to a board of one Claude Code and one Codex seat.

export const claudeBin = join(peersBin, "claude");
export const codexBin = join(peersBin, "codex");
export const claudeSnapshot = { status: "done", outcome: "Claude mapped the parser's error paths", keyFindings: ["three unreported paths"], openQuestions: [] };
export const codexSnapshot = { status: "failed", outcome: "Codex could not build the tokenizer", keyFindings: [], openQuestions: ["Which grammar version?"] };

// What a Teams page test needs that the build may not have made, or "" when all is there.
export function seatsMissing(): string {
  if (binaryMissing) return `the core binary ${binary} does not exist`;
  if (!existsSync(fakeAccountService)) return `${fakeAccountService} does not exist`;
  if (!existsSync(strictProviderServer)) return `${strictProviderServer} does not exist`;
  if (!existsSync(claudeBin) || !existsSync(codexBin)) return `the pinned CLIs are not in ${peersBin}`;
  return "";
}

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

export interface SeatStandIns {
  messages: RunningStrictProvider;
  responses: RunningStrictProvider;
  anthropicKey: string;
  codexKey: string;
  // What the core is started with so that its seats run the pinned CLIs against the stand-ins.
  environment: NodeJS.ProcessEnv;
  stop(): Promise<void>;
}

// The seats' stand-ins, each scripted with `replies` snapshots: every model request a CLI makes
// gets one, and its side requests read it as plain text.
export async function startSeatStandIns(replies: number): Promise<SeatStandIns> {
  const anthropicKey = `sk-ant-e2e-${randomBytes(16).toString("hex")}`;
  const codexKeyVariable = "LOOPBACK_OPENAI_API_KEY";
  const codexKey = `sk-e2e-${randomBytes(16).toString("hex")}`;
  const codexHome = mkdtempSync(join(tmpdir(), "orvel-e2e-codex-"));
  const messages = await startStrictProvider("anthropic");
  const responses = await startStrictProvider("openai-responses");
  for (let index = 0; index < replies; index += 1) {
    await messages.script({ text: JSON.stringify(claudeSnapshot) });
    await responses.script({ text: JSON.stringify(codexSnapshot) });
  }
  prepareCodexHome(codexHome, responses.url, codexKeyVariable, codexKey);
  return {
    messages,
    responses,
    anthropicKey,
    codexKey,
    environment: {
      ORVEL_CLAUDE_BIN: claudeBin,
      ORVEL_CODEX_BIN: codexBin,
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
    },
    async stop() {
      await stopStrictProvider(messages);
      await stopStrictProvider(responses);
      rmSync(codexHome, { recursive: true, force: true });
    },
  };
}

// From a signed-in page: sets up capabilities on the Teams screen, uses the Claude Code and Codex
// pack and keeps its Claude Code planner (Scout) and Codex builder (Forge), then opens the board on
// that two-seat team. The runtimes named in `leftOut` (a connected provider, say) are not included.
// Returns the seats' agent ids by name.
export async function buildTwoSeatTeam(page: Page, leftOut: string[] = []): Promise<Record<string, string>> {
  const nav = (label: string) => page.getByRole("navigation", { name: "Primary navigation" }).getByRole("button", { name: label, exact: true });
  const teams = page.locator(".teams-domain");
  await nav("Teams").click();
  await teams.getByText("Start with what you already own").waitFor();

  await page.getByRole("button", { name: "Audit your capacity" }).click();
  const setup = page.getByRole("dialog", { name: "Capability setup" });
  // The survey found both CLIs installed and signed in on this computer.
  await setup.getByText("Claude Code", { exact: true }).waitFor();
  for (const label of leftOut) await setup.getByRole("checkbox", { name: `Include ${label} on This computer` }).uncheck();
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
  const trimmed: { name: string; agentId: string; runtimeId: string }[] = await page.evaluate(async () => {
    const ipc = (window as any).__ORVEL_IPC__;
    const state = await ipc.invoke("read_teams_state", {});
    const team = state.teams.find((entry: any) => entry.teamId === state.activeTeamId) ?? state.teams[0];
    const kept = team.agents.filter((agent: any) => agent.name !== "Proof");
    const seats = new Set(kept.map((agent: any) => agent.agentId));
    const two = { ...team, agents: kept, delegations: team.delegations.filter((delegation: any) => seats.has(delegation.agentId)), updatedAt: new Date().toISOString() };
    const stored = await ipc.invoke("save_teams_state", { state: { ...state, teams: state.teams.map((entry: any) => (entry.teamId === team.teamId ? two : entry)) } });
    return stored.teams.find((entry: any) => entry.teamId === team.teamId).agents.map((agent: any) => ({ name: agent.name, agentId: agent.agentId, runtimeId: agent.runtimeId }));
  });
  expect(trimmed.map((seat) => seat.runtimeId)).toEqual(["local:claude-code", "local:codex"]);
  await nav("Overview").click();
  await nav("Teams").click();
  await teams.getByText("Delegation board").waitFor();
  const roster = page.getByRole("region", { name: "Team roster" });
  await roster.getByText("2 delegated agents").waitFor();
  expect(await roster.getByRole("article", { name: /^Seat / }).allInnerTexts()).toHaveLength(2);
  expect(await page.getByRole("group", { name: /^Dispatch to / }).count()).toBe(2);
  return Object.fromEntries(trimmed.map((seat) => [seat.name, seat.agentId]));
}
