import { describe, expect, it, vi } from "vitest";
import {
  dispatchHostKey,
  dispatchReadings,
  ensureDispatchAcknowledged,
  pendingDispatchReadings,
  subscribeDispatchConsent,
  type DispatchConsentRequest,
  type DispatchTarget,
} from "../../src/pellion/dispatchAuthority";
import type { TeamsDispatchAuthority, TeamsState } from "../../src/shell/commands/teamsCommands";

const authorities: TeamsDispatchAuthority[] = [
  { runtimeKind: "codex", remote: true, approvalsDisabled: true, sandboxDisabled: true, hookReviewDisabled: true },
  { runtimeKind: "hermes", remote: true, approvalsDisabled: false, sandboxDisabled: false, hookReviewDisabled: false },
  { runtimeKind: "pellion:claude-code", remote: false, approvalsDisabled: true, sandboxDisabled: true, hookReviewDisabled: false },
];

const target = (runtimeKind: string, sshHost: string | null, hostLabel = "Build box"): DispatchTarget => ({
  runtimeKind,
  runtimeLabel: runtimeKind.toUpperCase(),
  hostLabel,
  sshHost,
});

function state(overrides: Partial<TeamsState> = {}): TeamsState {
  return { schemaVersion: 1, activeTeamId: null, intake: null, teams: [], dispatchAuthorities: authorities, dispatchAcknowledgments: [], ...overrides };
}

describe("dispatch readings", () => {
  it("groups targets by host in first-seen order, each runtime once", () => {
    const readings = dispatchReadings(
      [target("codex", " Dev@Box "), target("pellion:claude-code", null, "This computer"), target("hermes", "dev@box"), target("codex", "dev@BOX"), target("grok-cli", "dev@box")],
      authorities,
    );
    expect(readings.map((reading) => [reading.hostKey, reading.hostLabel, reading.sshHost])).toEqual([
      ["ssh:dev@box", "Build box", "Dev@Box"],
      ["local", "This computer", null],
    ]);
    expect(readings[0].runtimes).toEqual([
      { runtimeKind: "codex", runtimeLabel: "CODEX", determined: true, disabledControls: ["Approvals", "Sandbox", "Hook review"] },
      { runtimeKind: "hermes", runtimeLabel: "HERMES", determined: true, disabledControls: [] },
      { runtimeKind: "grok-cli", runtimeLabel: "GROK-CLI", determined: false, disabledControls: [] },
    ]);
    expect(readings[1].runtimes[0].disabledControls).toEqual(["Approvals", "Sandbox"]);
  });

  it("matches an authority only with the target's placement", () => {
    const [local] = dispatchReadings([target("codex", "   ")], authorities);
    expect(local.hostKey).toBe("local");
    expect(local.runtimes[0].determined).toBe(false);
  });

  it.each([
    [null, "local"],
    ["", "local"],
    ["  Host.Example ", "ssh:host.example"],
  ])("host key of %j is %s", (sshHost, key) => {
    expect(dispatchHostKey(sshHost)).toBe(key);
  });

  it("leaves acknowledged hosts out of the pending ones", () => {
    const readings = dispatchReadings([target("codex", "box"), target("pellion:codex", null)], authorities);
    const pending = pendingDispatchReadings(readings, [{ schemaVersion: 1, hostKey: "ssh:box", hostLabel: "Box", sshHost: "box", acknowledgedAt: "2026-12-17T15:00:00.000Z" }]);
    expect(pending.map((reading) => reading.hostKey)).toEqual(["local"]);
  });
});

describe("asking before a dispatch", () => {
  function answerWith(act: (request: DispatchConsentRequest) => void) {
    return subscribeDispatchConsent((requests) => {
      if (requests[0]) act(requests[0]);
    });
  }

  it("proceeds without reading when there is no target, and without asking once acknowledged", async () => {
    const commands = { readTeamsState: vi.fn(async () => state()), saveTeamsState: vi.fn(async (saved: TeamsState) => saved) };
    expect(await ensureDispatchAcknowledged([], commands)).toBe(true);
    expect(commands.readTeamsState).not.toHaveBeenCalled();

    let stored = state();
    commands.readTeamsState.mockImplementation(async () => stored);
    commands.saveTeamsState.mockImplementation(async (saved) => (stored = saved));
    const asked = vi.fn((request: DispatchConsentRequest) => void request.acknowledge());
    const unsubscribe = answerWith(asked);
    try {
      const targets = [target("codex", "box"), target("hermes", "box")];
      expect(await ensureDispatchAcknowledged(targets, commands)).toBe(true);
      expect(asked).toHaveBeenCalledTimes(1);
      expect(asked.mock.calls[0][0].readings).toHaveLength(1);
      expect(stored.dispatchAcknowledgments).toEqual([
        { schemaVersion: 1, hostKey: "ssh:box", hostLabel: "Build box", sshHost: "box", acknowledgedAt: expect.stringMatching(/^\d{4}-\d\d-\d\dT.*Z$/) },
      ]);
      expect(await ensureDispatchAcknowledged(targets, commands)).toBe(true);
      expect(asked).toHaveBeenCalledTimes(1);
      expect(commands.saveTeamsState).toHaveBeenCalledTimes(1);
    } finally {
      unsubscribe();
    }
  });

  it("cancel dispatches nothing; failed reads and saves reject with their error", async () => {
    const commands = { readTeamsState: vi.fn(async () => state()), saveTeamsState: vi.fn(async (saved: TeamsState) => saved) };
    let unsubscribe = answerWith((request) => request.cancel());
    try {
      expect(await ensureDispatchAcknowledged([target("codex", "box")], commands)).toBe(false);
      expect(commands.saveTeamsState).not.toHaveBeenCalled();
    } finally {
      unsubscribe();
    }

    unsubscribe = answerWith((request) => void request.acknowledge().catch(() => undefined));
    try {
      commands.saveTeamsState.mockRejectedValueOnce("Unable to save Teams state: disk I/O error");
      await expect(ensureDispatchAcknowledged([target("codex", "box")], commands)).rejects.toBe("Unable to save Teams state: disk I/O error");
      commands.readTeamsState.mockRejectedValueOnce("account_authority_denied: sign in");
      await expect(ensureDispatchAcknowledged([target("codex", "box")], commands)).rejects.toBe("account_authority_denied: sign in");
    } finally {
      unsubscribe();
    }
  });

  it("refuses to ask where no sheet is mounted", async () => {
    const commands = { readTeamsState: async () => state(), saveTeamsState: async (saved: TeamsState) => saved };
    await expect(ensureDispatchAcknowledged([target("codex", "box")], commands)).rejects.toThrow("cannot be asked");
  });
});
