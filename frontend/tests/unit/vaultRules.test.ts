import { describe, expect, it } from "vitest";
import type { VaultEntry } from "../../src/shell/commands/vaultCommands";
import {
  agentIdFor,
  availabilityLabel,
  belongsTo,
  quotaLabel,
  sendableSyncPolicy,
  shortId,
  shortTime,
  statusBadgeLabel,
  vaultRequestId,
  verifiedRoute,
} from "../../src/vault/vaultRules";

function entry(entryId: string, overrides: Partial<VaultEntry> = {}): VaultEntry {
  return { entryId, status: "active", source: "local", healthState: "verified", deviceAvailability: "local", providerId: "openai", priority: 10, isDefault: false, ...overrides };
}

describe("vault rules", () => {
  it("derives the agent id from the name, and nothing from a name without usable characters", () => {
    const cases: [string, string][] = [
      ["Hermes on box #2", "hermes-on-box-2"],
      ["  Claude Code @ Studio  ", "claude-code-studio"],
      ["ops.bot_v2:main", "ops.bot_v2:main"],
      ["--Ünïcode--", "n-code"],
      ["#!?", ""],
      ["   ", ""],
      ["a".repeat(90), "a".repeat(80)],
    ];
    for (const [name, id] of cases) expect(agentIdFor(name), name).toBe(id);
  });

  it("orders the core's route default first, then priority, provider and id, keeping only verified local routable entries", () => {
    const entries = [
      entry("e-late", { priority: 40 }),
      entry("e-b", { priority: 20, providerId: "openrouter" }),
      entry("e-a", { priority: 20, providerId: "openrouter" }),
      entry("e-grok", { priority: 20, providerId: "grok" }),
      entry("e-default", { priority: 90, isDefault: true }),
      entry("e-degraded", { priority: 0, healthState: "degraded" }),
      entry("e-remote", { priority: 0, source: "remote-metadata" }),
      entry("e-elsewhere", { priority: 0, deviceAvailability: "remote_metadata_only" }),
      entry("e-voice", { priority: 0, providerId: "elevenlabs" }),
      entry("e-tombstone", { priority: 0, status: "cleanup_pending" }),
    ];
    expect(verifiedRoute(entries).map((item) => item.entryId)).toEqual(["e-default", "e-grok", "e-a", "e-b", "e-late"]);
    expect(verifiedRoute([])).toEqual([]);
  });

  it("labels status, provider limit and availability", () => {
    const badges: [Record<string, string>, string][] = [
      [{ status: "cleanup_pending", source: "remote-metadata", healthState: "verified" }, "Cleanup required"],
      [{ status: "active", source: "remote-metadata", healthState: "verified" }, "Metadata only"],
      [{ status: "active", source: "local", healthState: "verified" }, "Verified"],
      [{ status: "active", source: "local", healthState: "degraded" }, "Verification failed"],
      [{ status: "active", source: "local", healthState: "unchecked" }, "Not verified"],
    ];
    for (const [fields, label] of badges) expect(statusBadgeLabel(fields), JSON.stringify(fields)).toBe(label);
    const quotas: [unknown, string][] = [["unknown", "Not checked"], ["healthy", "Available"], ["exhausted", "Limit reached"], ["rate_limited_soon", "Rate limited soon"], [undefined, "Not available"]];
    for (const [state, label] of quotas) expect(quotaLabel(state), String(state)).toBe(label);
    const places: [unknown, string][] = [["local", "This desktop"], ["remote_metadata_only", "Trusted device metadata"], ["pairedPhone", "Paired phone"], [null, "Not available"]];
    for (const [place, label] of places) expect(availabilityLabel(place), String(place)).toBe(label);
  });

  it("shortens only ids longer than 34 characters and reads unreadable times as unavailable", () => {
    expect(shortId("x".repeat(34))).toBe("x".repeat(34));
    const long = `${"a".repeat(22)}${"m".repeat(5)}${"z".repeat(8)}`;
    expect(shortId(long)).toBe(`${"a".repeat(22)}…${"z".repeat(8)}`);
    expect(shortTime("not a time")).toBe("Date unavailable");
    expect(shortTime(undefined)).toBe("Date unavailable");
  });

  it("never sends a policy the screen does not offer", () => {
    expect(sendableSyncPolicy("mobile-only")).toBe("local-device-only");
    expect(sendableSyncPolicy(undefined)).toBe("local-device-only");
    expect(sendableSyncPolicy("shared-metadata")).toBe("shared-metadata");
  });

  it("accepts a result only for the screen's own account and names requests by action", () => {
    const snapshot = { accountRef: "account.12", localEntries: [], remoteMetadata: [] };
    expect(belongsTo("account.12", snapshot)).toBe(true);
    expect(belongsTo("account.13", snapshot)).toBe(false);
    expect(belongsTo(null, { ...snapshot, accountRef: undefined })).toBe(false);
    expect(belongsTo("account.12", null)).toBe(false);
    expect(vaultRequestId("agent-key-mint")).toMatch(/^request\.vault\.agent-key-mint\.[0-9a-f]{32}$/);
  });
});
