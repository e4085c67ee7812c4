import { describe, expect, it } from "vitest";
import {
  agentMessageTarget,
  executionReachText,
  executionSummary,
  pellionDispatchTarget,
  providerTurnReachText,
} from "../../src/skills/executionReach";

const authorities = [
  { runtimeKind: "pellion:codex", remote: false, approvalsDisabled: true, sandboxDisabled: false, hookReviewDisabled: true },
  { runtimeKind: "pellion:hermes", remote: true, approvalsDisabled: true, sandboxDisabled: true, hookReviewDisabled: true },
];

describe("execution reach", () => {
  it("makes a dispatch target only of the command-line runtimes", () => {
    const cases: [string, boolean][] = [["claude-code", true], ["codex", true], ["grok-cli", true], ["hermes", true], ["provider", false], ["openclaw", false], ["Codex", false]];
    for (const [runtimeId, target] of cases) expect(pellionDispatchTarget({ runtimeId, runtimeLabel: "Label" }) !== null, runtimeId).toBe(target);
    expect(pellionDispatchTarget({ runtimeId: "codex", runtimeLabel: "Codex" })).toEqual({ runtimeKind: "pellion:codex", runtimeLabel: "Codex", hostLabel: "This computer", sshHost: null });
  });

  it("summarises a turn's reach with the local authority of its runtime", () => {
    expect(executionSummary({ runtimeId: "provider", runtimeLabel: "Connected provider" }, authorities)).toEqual({ kind: "provider" });
    expect(executionReachText({ kind: "provider" })).toBe(providerTurnReachText);
    const codex = executionSummary({ runtimeId: "codex", runtimeLabel: "Codex" }, authorities);
    expect(codex).toEqual({ kind: "cli", runtimeKind: "pellion:codex", runtimeLabel: "Codex", determined: true, disabledControls: ["Approvals", "Hook review"] });
    expect(executionReachText(codex)).toBe("Pellion runs Codex on this computer for orchestrator turns, with the reach of the account that started ORVEL.");
    // Only a remote authority exists for Hermes, which says nothing about a turn on this computer.
    expect(executionSummary({ runtimeId: "hermes", runtimeLabel: "Hermes" }, authorities)).toMatchObject({ determined: false, disabledControls: [] });
  });

  it("places the agent message command on the machine's SSH host, else this computer", () => {
    expect(agentMessageTarget({ name: "Studio", sshHost: " ops@studio " })).toEqual({ runtimeKind: "agent:message", runtimeLabel: "Configured message command", hostLabel: "Studio", sshHost: "ops@studio" });
    expect(agentMessageTarget({ name: "", sshHost: "ops@studio" }).hostLabel).toBe("ops@studio");
    expect(agentMessageTarget({ name: "Studio", sshHost: "  " })).toMatchObject({ hostLabel: "This computer", sshHost: null });
  });
});
