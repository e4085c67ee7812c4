import { describe, expect, it } from "vitest";
import { humanizeLabel, runtimeEmblemPath, statusLabel, statusTone } from "../../src/shell/primitives/labels";

describe("labels", () => {
  it("humanises identifiers", () => {
    const cases: [string | null, string][] = [
      ["   ", "Not available"],
      [null, "Not available"],
      ["sync_recent", "Sync recent"],
      ["agent.context__export", "Agent context export"],
      ["pendingModelId", "Pending model id"],
      ["pc-folder/export", "Pc folder export"],
      ["HTTP2Server", "Http2 server"],
    ];
    for (const [text, expected] of cases) expect(humanizeLabel(text), String(text)).toBe(expected);
  });

  it("labels and tones statuses", () => {
    const cases: [string, string, string][] = [
      ["TAILSCALE-OPERATOR-REQUIRED", "Operator needed", "warn"],
      ["ready_to_pair", "Ready to pair", "good"],
      ["needs host", "Needs host", "warn"],
      ["provider required", "Provider needed", "warn"],
      [" Verified ", "Verified", "good"],
      ["contract_ready", "Connection available", "neutral"],
      ["mystery", "Mystery", "neutral"],
    ];
    for (const [status, label, tone] of cases) {
      expect(statusLabel(status), status).toBe(label);
      expect(statusTone(status), status).toBe(tone);
    }
  });

  it("picks runtime emblems in order, OpenClaw first", () => {
    const cases: [string, string][] = [
      ["Claude OpenClaw bridge", "openclaw"],
      ["Agent Zero", "agent-zero"],
      ["agent0", "agent-zero"],
      ["OpenHands", "openhands"],
      ["Codex CLI", "codex"],
      ["Hermes", "hermes"],
      ["Anthropic API", "claude"],
      ["ORVEL native", "orvel-native"],
      ["Grok CLI", "custom-runtime"],
    ];
    for (const [name, picture] of cases) expect(runtimeEmblemPath(name), name).toBe(`/runtime-art/${picture}.png`);
  });
});
