import { describe, expect, it } from "vitest";
import {
  coverageFrom,
  laneReadinessText,
  quarnReadinessText,
  quarnVoiceBlock,
  vaultHoldReason,
  vaultOrderText,
  vaultVerifyFailedText,
  verificationNoticeText,
  verifiedCoverageText,
} from "../../src/providers/providerCoverage";
import { buildPickerList, resolveSelection } from "../../src/pellion/presence/pickerList";
import type { NativeLaneView, NativeLanesSnapshot } from "../../src/shell/commands/overwatchCommands";
import type { QuarnRuntimeSnapshot } from "../../src/shell/commands/quarnCommands";
import type { VaultEntry, VaultSnapshot } from "../../src/shell/commands/vaultCommands";

// What the core answers with a Vault key of a provider Quarn can call that did not pass its check.
const quarnOff = { identity: { id: "quarn" }, provider: { configured: false, assistantAvailable: false, status: "needs_setup", provider: "" } } as unknown as QuarnRuntimeSnapshot;
const quarnOn = (status: string, provider: string) =>
  ({ identity: { id: "quarn" }, provider: { configured: true, assistantAvailable: true, status, provider } }) as unknown as QuarnRuntimeSnapshot;

function lane(name: "node" | "overwatch", ready: boolean, provider: Record<string, unknown>, pinned = ""): NativeLaneView {
  return {
    lane: name,
    settings: { providerId: pinned || "inherit", modelId: "" },
    models: [],
    provider: provider as NativeLaneView["provider"],
    executionReady: ready,
    readinessMessage: ready ? `${name} is ready.` : `${name === "node" ? "ORVEL Node" : "Overwatch"} provider OpenAI is not authorised for execution. Open Settings and reconnect or verify it.`,
    inheritQuarn: !pinned,
  };
}
const heldLanes = (status: string): NativeLanesSnapshot => ({
  node: lane("node", false, { configured: true, provider: "OpenAI", status }),
  overwatch: lane("overwatch", false, { configured: true, provider: "OpenAI", status }),
});

function entry(fields: Partial<VaultEntry>): VaultEntry {
  return { entryId: "vault.entry.1", source: "local", status: "active", deviceAvailability: "local", priority: 10, providerId: "openai", providerLabel: "OpenAI", ...fields } as VaultEntry;
}
const vaultWith = (...entries: VaultEntry[]) => ({ accountRef: "account.7", localEntries: entries }) as unknown as VaultSnapshot;

describe("a Vault key that holds Quarn and the lanes", () => {
  const failed = entry({ friendlyLabel: "Work OpenAI", healthState: "degraded", quotaState: "unknown", lastVerifiedAt: "2026-12-29T02:10:00Z" });

  it("is named with its last check's reason on the Quarn panel, the lane cards and the Vault order, each pointing to Vault", () => {
    const coverage = coverageFrom(true, quarnOff, heldLanes("degraded"), vaultWith(entry({ entryId: "vault.voice", providerId: "elevenlabs", friendlyLabel: "Voice", healthState: "verified" }), failed), "OpenAI");
    expect(coverage.hold).toMatchObject({ label: "Work OpenAI", provider: "OpenAI" });
    const quarn = quarnReadinessText(coverage);
    expect(quarn?.toVault).toBe(true);
    expect(quarn?.body).toMatch(
      /^Quarn is off\. The Vault key "Work OpenAI" \(OpenAI\) failed its last check \(.+\): the provider refused the key or could not be reached\. While it is in Vault, Quarn waits for it instead of OpenAI from Settings\. Open Vault to verify it again or delete it\.$/,
    );
    const node = laneReadinessText(coverage, "node", coverage.lanes!.node);
    expect(node).toMatch(/^ORVEL Node is off\. The Vault key "Work OpenAI" \(OpenAI\) failed its last check/);
    expect(node).not.toContain("Open Settings");
    expect(vaultOrderText(coverage)).toMatch(/^Quarn, ORVEL Node, and Overwatch are off\. The Vault key "Work OpenAI".*Verify it again or delete it here\.$/);
    expect(verifiedCoverageText("OpenAI", "OpenAI", coverage)).toMatch(/^OpenAI is live\. ORVEL Core is ready for Pellion\. Quarn, ORVEL Node, and Overwatch are off\. The Vault key "Work OpenAI"/);
    expect(quarnVoiceBlock(coverage)?.notice).toMatch(/^Quarn voice waits for the Vault key "Work OpenAI" \(OpenAI\), which failed its last check/);
  });

  it("reads each state a check can leave, and falls back to the lanes while the Vault is locked", () => {
    const cases: [Partial<VaultEntry>, RegExp][] = [
      [{ healthState: "unverified" }, /^has not been verified yet$/],
      [{ healthState: "degraded", quotaState: "exhausted" }, /^failed its last check: the provider reports its limit reached$/],
      [{ healthState: "degraded", quotaState: "limited" }, /^failed its last check: the provider is rate-limiting it$/],
      [{ status: "disabled", healthState: "verified" }, /^is disabled$/],
      [{ status: "cleanup_pending" }, /^is waiting for secure-storage cleanup$/],
      // Verified, but its secret is not on this device.
      [{ healthState: "verified", deviceAvailability: "unavailable" }, /^is not available on this device$/],
      [{ healthState: "verified", deviceAvailability: "remote_metadata_only" }, /^is stored on another device$/],
    ];
    for (const [fields, reason] of cases) expect(vaultHoldReason(entry(fields))).toMatch(reason);

    const locked = coverageFrom(true, quarnOff, heldLanes("unverified"), null, "OpenAI");
    expect(quarnReadinessText(locked)?.body).toBe(
      "Quarn is off. A Vault OpenAI key has not been verified yet. While it is in Vault, Quarn waits for it instead of OpenAI from Settings. Open Vault to verify it or delete it.",
    );
    // A verified key of a provider Quarn can call holds nothing; nor does a key of another provider.
    expect(coverageFrom(true, quarnOn("verified", "OpenAI"), heldLanes("verified"), vaultWith(failed, entry({ entryId: "vault.entry.2", healthState: "verified" }))).hold).toBeNull();
    expect(coverageFrom(true, quarnOn("legacy_verified", "OpenAI"), null, vaultWith(entry({ providerId: "elevenlabs", healthState: "unverified" }))).hold).toBeNull();
  });

  it("says to verify a key \"again\" only when its last check failed, and what else a held key needs", () => {
    // [the held key, the Vault's last sentence, the voice notice's last sentence]
    const cases: [Partial<VaultEntry>, string, string][] = [
      [{ healthState: "unverified" }, "Verify it or delete it here.", "Open Vault to verify it or delete it."],
      [{ healthState: "degraded", quotaState: "unknown" }, "Verify it again or delete it here.", "Open Vault to verify it again or delete it."],
      [{ healthState: "error" }, "Verify it again or delete it here.", "Open Vault to verify it again or delete it."],
      [{ healthState: "verified", deviceAvailability: "unavailable" }, "Add its key on this device or delete it here.", "Open Vault to add its key on this device or delete it."],
      [{ status: "disabled", healthState: "verified" }, "Delete it here.", "Open Vault to delete it."],
      [{ status: "cleanup_pending" }, "Retry its secure-storage cleanup here.", "Open Vault to retry its secure-storage cleanup."],
    ];
    for (const [fields, inVault, outside] of cases) {
      const coverage = coverageFrom(true, quarnOff, heldLanes("unverified"), vaultWith(entry({ friendlyLabel: "Key", ...fields })), "OpenAI");
      expect(vaultOrderText(coverage).endsWith(` ${inVault}`), `${JSON.stringify(fields)}: ${vaultOrderText(coverage)}`).toBe(true);
      expect(quarnVoiceBlock(coverage)?.notice.endsWith(` ${outside}`), JSON.stringify(fields)).toBe(true);
      expect(quarnReadinessText(coverage)?.body.endsWith(` ${outside}`), JSON.stringify(fields)).toBe(true);
      expect(vaultOrderText(coverage)).not.toMatch(/ is verified\./);
    }
    // A verified key that is not on this device is named for that, with the Vault locked too.
    const elsewhere: NativeLanesSnapshot = {
      node: lane("node", false, { configured: true, provider: "OpenAI", status: "verified", assistantAvailable: false }),
      overwatch: lane("overwatch", false, { configured: true, provider: "OpenAI", status: "verified", assistantAvailable: false }),
    };
    expect(quarnReadinessText(coverageFrom(true, quarnOff, elsewhere, null, "OpenAI"))?.body).toBe(
      "Quarn is off. A Vault OpenAI key is not available on this device. While it is in Vault, Quarn waits for it instead of OpenAI from Settings. Open Vault to add its key on this device or delete it.",
    );
  });

  it("lists a lane pinned to Grok as held by a Grok key, whether the Vault is open or locked", () => {
    const grokLanes: NativeLanesSnapshot = {
      node: lane("node", false, { configured: true, provider: "Grok / xAI", status: "unverified" }),
      overwatch: lane("overwatch", false, { configured: true, provider: "Grok / xAI", status: "unverified" }, "grok"),
    };
    const grokKey = entry({ providerId: "grok", providerLabel: "Grok / xAI", friendlyLabel: "xAI key", healthState: "unverified" });
    for (const vault of [vaultWith(grokKey), null]) {
      const coverage = coverageFrom(true, quarnOff, grokLanes, vault, "OpenAI");
      expect(coverage.hold?.providerId, vault ? "open" : "locked").toBe("grok");
      expect(vaultOrderText(coverage), vault ? "open" : "locked").toMatch(/^Quarn, ORVEL Node, and Overwatch are off\. /);
      expect(laneReadinessText(coverage, "overwatch", grokLanes.overwatch)).toMatch(/^Overwatch is off\. /);
    }
  });

  it("reports a failed Verify as a failure with its reason", () => {
    expect(vaultVerifyFailedText(failed)).toBe(
      'Provider verification failed for "Work OpenAI": the provider refused the key or could not be reached. Health and quota state were updated without exposing the key.',
    );
  });
});

describe("a verified provider Quarn cannot call", () => {
  const lanesOff: NativeLanesSnapshot = {
    node: lane("node", false, { configured: false, provider: "", status: "unconfigured" }),
    overwatch: lane("overwatch", false, { configured: false, provider: "", status: "unconfigured" }),
  };
  const coverage = coverageFrom(true, quarnOff, lanesOff, vaultWith(entry({ providerId: "elevenlabs", friendlyLabel: "Voice", healthState: "verified" })), "Anthropic");

  it("says nothing runs on it, neither Pellion nor Quarn nor the lanes, in the card, the notice, the Vault order and the orb", () => {
    // Pellion's direct route takes the same core-route key as Quarn: the key answered, but nothing carries it.
    expect(coverage.pellion).toBe(false);
    expect(coverage.hold).toBeNull();
    const waiting = "Pellion, Quarn, ORVEL Node, and Overwatch run only on OpenAI, OpenRouter, or Grok / xAI: connect one here or add a verified key in Vault.";
    expect(verifiedCoverageText("Anthropic", "Anthropic", coverage)).toBe(`Anthropic answered its live check, but ORVEL Core cannot run on it. ${waiting}`);
    expect(verificationNoticeText("Provider live verification succeeded against Anthropic with 3 usable models. ORVEL Core is ready.", "Anthropic", coverage)).toBe(
      `Provider live verification succeeded against Anthropic with 3 usable models. ${waiting}`,
    );
    expect(vaultOrderText(coverage)).toBe(
      "Pellion, Quarn, ORVEL Node, and Overwatch run only on OpenAI, OpenRouter, or Grok / xAI: add a verified key here or connect one in Settings.",
    );
    expect(quarnVoiceBlock(coverage)).toEqual({
      block: "Quarn runs only on OpenAI, OpenRouter, or Grok / xAI.",
      notice: "Quarn voice needs OpenAI, OpenRouter, or Grok / xAI: connect one in Settings or add a verified key in Vault.",
    });
    expect(quarnReadinessText(coverage)).toEqual({
      title: "Quarn runs only on OpenAI, OpenRouter, or Grok / xAI",
      body: "Connect one of these, or add a verified key in Vault, and the picker loads its models.",
      toVault: false,
    });
    // A core-route key in the Vault carries Pellion and Quarn both, whatever Settings holds.
    const withVaultKey = coverageFrom(true, quarnOn("verified", "OpenAI"), lanesOff, null, "Anthropic");
    expect([withVaultKey.pellion, withVaultKey.quarn]).toEqual([true, true]);
  });

  it("has the lane cards say, as the sheet does, that the lanes run only on the three providers", () => {
    const cores = { node: "ORVEL Node has no connected execution provider. Open Settings and connect one.", overwatch: "Overwatch has no connected execution provider. Open Settings and connect one." };
    for (const key of ["node", "overwatch"] as const) {
      const view = { ...lanesOff[key], readinessMessage: cores[key] };
      const name = key === "node" ? "ORVEL Node" : "Overwatch";
      expect(laneReadinessText(coverage, key, view)).toBe(`${name} runs only on OpenAI, OpenRouter, or Grok / xAI: connect one here or add a verified key in Vault.`);
      // Pinned to a provider of its own, the lane keeps the core's text.
      expect(laneReadinessText(coverage, key, { ...view, inheritQuarn: false, settings: { providerId: "openai", modelId: "gpt-4.1" } })).toBe(cores[key]);
    }
    // With no provider verified in Settings, nothing is connected: the core's text is true.
    const nothing = coverageFrom(false, quarnOff, lanesOff, null, "");
    expect(laneReadinessText(nothing, "node", { ...lanesOff.node, readinessMessage: cores.node })).toBe(cores.node);
  });

  it("keeps the core's texts where they are true", () => {
    const full = coverageFrom(true, quarnOn("legacy_verified", "OpenAI"), heldLanes("legacy_verified"), null, "OpenAI");
    const passed = "Provider live verification succeeded against OpenAI with 14 usable models. ORVEL Core is ready.";
    expect(verificationNoticeText(passed, "OpenAI", { ...full, node: true, overwatch: true })).toBe(passed);
    expect(quarnVoiceBlock({ ...full, node: true, overwatch: true })).toBeNull();
    const none = coverageFrom(false, quarnOff, null, null, "");
    expect(quarnVoiceBlock(none)).toEqual({
      block: "Connect and verify the ORVEL Core provider before voice dispatch.",
      notice: "Quarn voice is blocked until the ORVEL Core provider is connected and verified.",
    });
    expect(vaultOrderText(none)).toBe("No verified local provider is available to ORVEL Core.");
  });
});

describe("Pellion's model without a stored choice", () => {
  it("stays on the model its provider is seated on when the offered list changes", () => {
    const options = [{ id: "provider", label: "OpenAI", ready: true, availableModelIds: [], modelId: "gpt-5.5", modelLabel: "GPT-5.5" }] as never;
    const model = (modelId: string) => ({ modelId, label: modelId, executionReady: true });
    for (const models of [[model("gpt-5.5"), model("gpt-4.1")], [model("gpt-4.1"), model("gpt-5.5")], [model("gpt-4.1")]]) {
      const list = buildPickerList(options, models);
      expect(resolveSelection(null, list, "OpenAI", "gpt-5.5").modelId).toBe("gpt-5.5");
    }
    // A stored choice still wins.
    const list = buildPickerList(options, [model("gpt-4.1"), model("gpt-5.5")]);
    expect(resolveSelection({ runtimeId: "provider", runtimeLabel: "OpenAI", modelId: "gpt-4.1", modelLabel: "gpt-4.1" }, list, "OpenAI", "gpt-5.5").modelId).toBe("gpt-4.1");
  });
});
