import { useEffect, useRef, useState } from "react";
import { quarnCommands, type QuarnRuntimeSnapshot } from "../shell/commands/quarnCommands";
import { overwatchCommands, type NativeLanesSnapshot } from "../shell/commands/overwatchCommands";
import { subscribeExecutionAvailability } from "../pellion/presence/executionAvailability";
import { vaultCommands, type VaultBinding, type VaultEntry, type VaultSnapshot } from "../shell/commands/vaultCommands";
import { isProviderReady } from "../settings/quarnSettingsRules";
import { accountReference, type WorkspaceSnapshot } from "../shell/workspace";
import { isXaiProviderName } from "./providerCatalogue";
import { formatDate } from "../shell/primitives/dateFormat";
import { failedForQuarnStore, quarnStoreRepairLabel } from "../pellion/presence/quarnStoreRefusal";

// Which of ORVEL Core's consumers would run now. Pellion runs on the provider connected in
// Settings; Quarn and the two lanes on the credential the Vault resolves for them, which is the
// Settings provider only while the Vault holds no key of a provider they can call.
export interface ProviderCoverage {
  pellion: boolean;
  quarn: boolean;
  node: boolean;
  overwatch: boolean;
  // Quarn's credential: its label, and whether it is the Settings provider.
  quarnProvider: string;
  quarnFromSettings: boolean;
  // The verified Settings provider's name ("" when none is verified).
  settingsProvider?: string;
  // A Vault key of a provider Quarn can call that is not usable: while it is kept, Quarn and the
  // lanes that follow ORVEL Core no longer fall back to the Settings provider.
  hold?: VaultHold | null;
  // The lanes as last read: whether each follows ORVEL Core or is pinned.
  lanes?: NativeLanesSnapshot | null;
  // Quarn's reading failed because its store needs repair, not for any provider.
  quarnStoreNeedsRepair?: boolean;
}

export interface VaultHold {
  // The entry's friendly label, when the Vault could be read.
  label: string | null;
  // The core route it serves: openai, openrouter or grok.
  providerId: string;
  provider: string;
  // Why its last check left it unusable, as a clause after the key's name.
  reason: string;
  // What the user can do about it: verify it (again, only when a check failed), or what else it needs.
  remedy: VaultHoldRemedy;
}

export type VaultHoldRemedy = "verify" | "verifyAgain" | "storeHere" | "retryCleanup" | "delete";

const consumerNames = [
  ["pellion", "Pellion"],
  ["quarn", "Quarn"],
  ["node", "ORVEL Node"],
  ["overwatch", "Overwatch"],
] as const;

export function joinNames(names: readonly string[]): string {
  if (names.length <= 1) return names.join("");
  if (names.length === 2) return `${names[0]} and ${names[1]}`;
  return `${names.slice(0, -1).join(", ")}, and ${names[names.length - 1]}`;
}

export function readyConsumers(coverage: ProviderCoverage): string[] {
  return consumerNames.filter(([key]) => coverage[key]).map(([, name]) => name);
}

export function waitingConsumers(coverage: ProviderCoverage): string[] {
  return consumerNames.filter(([key]) => !coverage[key]).map(([, name]) => name);
}

export function isFullyCovered(coverage: ProviderCoverage): boolean {
  return waitingConsumers(coverage).length === 0;
}

// The three providers Quarn and the lanes can call.
export function hasCoreRoute(providerName: string): boolean {
  return coreRouteId(providerName) !== "";
}

const coreRouteIds = new Set(["openai", "openrouter", "grok"]);

// The core route a provider's id or label names ("Grok / xAI" is grok), or "" for another provider.
export function coreRouteId(providerName: string): string {
  const name = providerName.trim().toLowerCase();
  if (name.includes("openrouter")) return "openrouter";
  if (name.includes("openai") || name.includes("codex")) return "openai";
  return isXaiProviderName(name) ? "grok" : "";
}

const capitalised = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function shortWhen(value: unknown): string {
  const date = new Date(text(value));
  if (!text(value) || Number.isNaN(date.getTime())) return "";
  return formatDate(date, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });
}

type HoldState = { status?: unknown; healthState?: unknown; quotaState?: unknown; lastVerifiedAt?: unknown; deviceAvailability?: unknown };

// Why a Vault key cannot run, from what its last check recorded.
export function vaultHoldReason(entry: HoldState): string {
  const status = text(entry.status);
  if (status && status !== "active") return status === "cleanup_pending" ? "is waiting for secure-storage cleanup" : `is ${status.replace(/[_-]+/g, " ")}`;
  const health = text(entry.healthState);
  if (health === "unverified" || !health) return "has not been verified yet";
  // Verified, yet its secret is not kept on this device.
  if (health === "verified") return text(entry.deviceAvailability) === "remote_metadata_only" ? "is stored on another device" : "is not available on this device";
  if (health !== "degraded") return `is ${health.replace(/[_-]+/g, " ")}`;
  const when = shortWhen(entry.lastVerifiedAt);
  return `failed its last check${when ? ` (${when})` : ""}: ${vaultCheckFailure(entry)}`;
}

// What can be done about a held key: "again" only for one whose last check failed.
export function vaultHoldRemedy(entry: HoldState): VaultHoldRemedy {
  const status = text(entry.status);
  if (status === "cleanup_pending") return "retryCleanup";
  if (status && status !== "active") return "delete";
  const health = text(entry.healthState);
  if (health === "unverified" || !health) return "verify";
  if (health === "verified") return "storeHere";
  return "verifyAgain";
}

const remedyWords: Record<VaultHoldRemedy, string> = {
  verify: "verify it or delete it",
  verifyAgain: "verify it again or delete it",
  storeHere: "add its key on this device or delete it",
  retryCleanup: "retry its secure-storage cleanup",
  delete: "delete it",
};

// The remedy as the last sentence: in Vault it is done "here", elsewhere it is done in Vault.
export function vaultHoldRemedyText(hold: VaultHold, inVault: boolean): string {
  const words = remedyWords[hold.remedy];
  return inVault ? `${capitalised(words)} here.` : `Open Vault to ${words}.`;
}

// Why a live check did not pass, from the provider limit it recorded.
export function vaultCheckFailure(entry: { quotaState?: unknown }): string {
  const quota = text(entry.quotaState);
  if (quota === "exhausted") return "the provider reports its limit reached";
  if (quota === "limited") return "the provider is rate-limiting it";
  return "the provider refused the key or could not be reached";
}

// A Verify that did not pass is reported as a failure, with its reason.
export function vaultVerifyFailedText(entry: { friendlyLabel?: unknown; quotaState?: unknown }): string {
  const label = text(entry.friendlyLabel);
  return `Provider verification failed${label ? ` for "${label}"` : ""}: ${vaultCheckFailure(entry)}. Health and quota state were updated without exposing the key.`;
}

// The owner's first Vault key of a provider Quarn can call, in the order the core tries them,
// when none of them can run.
function holdFromVault(vault: VaultSnapshot): VaultHold | null {
  const entries = (Array.isArray(vault.localEntries) ? vault.localEntries : []).filter(
    (entry) => entry.status !== "tombstoned" && entry.source !== "remote-metadata" && coreRouteIds.has(text(entry.providerId)),
  );
  if (entries.some((entry) => entry.status === "active" && entry.healthState === "verified" && entry.deviceAvailability === "local")) return null;
  const [first] = [...entries].sort((a, b) => {
    if (Boolean(a.isDefault) !== Boolean(b.isDefault)) return a.isDefault ? -1 : 1;
    const byPriority = (Number(a.priority) || 0) - (Number(b.priority) || 0);
    if (byPriority !== 0) return byPriority;
    const byProvider = text(a.providerId).localeCompare(text(b.providerId));
    return byProvider !== 0 ? byProvider : a.entryId.localeCompare(b.entryId);
  });
  if (!first) return null;
  return {
    label: text(first.friendlyLabel) || null,
    providerId: text(first.providerId),
    provider: text(first.providerLabel) || text(first.providerId),
    reason: vaultHoldReason(first),
    remedy: vaultHoldRemedy(first),
  };
}

// Without the Vault's contents: a lane that follows ORVEL Core names the key it resolved to and its state.
function holdFromLanes(lanes: NativeLanesSnapshot): VaultHold | null {
  for (const view of [lanes.node, lanes.overwatch]) {
    const provider = (view?.provider ?? {}) as Record<string, unknown>;
    if (!view?.inheritQuarn || view.executionReady || provider.configured !== true) continue;
    const status = text(provider.status);
    // A verified entry the lane cannot use is one whose key is not on this device.
    if (["legacy_verified", "oauth_connected"].includes(status) || (status === "verified" && provider.assistantAvailable === true)) continue;
    const name = text(provider.provider);
    const state = ["unverified", "verified", "degraded", "revoked", "unavailable", "error"].includes(status) ? { status: "active", healthState: status } : { status };
    return { label: null, providerId: coreRouteId(name) || name.toLowerCase(), provider: name, reason: vaultHoldReason(state), remedy: vaultHoldRemedy(state) };
  }
  return null;
}

export function coverageFrom(
  pellionReady: boolean,
  quarn: QuarnRuntimeSnapshot | null,
  lanes: NativeLanesSnapshot | null,
  vault: VaultSnapshot | null = null,
  settingsProviderName = "",
  quarnStoreNeedsRepair = false,
): ProviderCoverage {
  const quarnReady = isProviderReady(quarn);
  // Pellion's direct route resolves the same core-route key Quarn does: a Settings provider outside
  // those three passes its live check but carries neither unless Quarn has a key of its own.
  const offRoute = settingsProviderName.trim() !== "" && !hasCoreRoute(settingsProviderName);
  return {
    pellion: pellionReady && !(offRoute && !quarnReady),
    quarn: quarnReady,
    node: Boolean(lanes?.node?.executionReady),
    overwatch: Boolean(lanes?.overwatch?.executionReady),
    quarnProvider: String(quarn?.provider?.provider ?? ""),
    quarnFromSettings: quarn?.provider?.status === "legacy_verified",
    settingsProvider: pellionReady ? settingsProviderName.trim() : "",
    hold: quarnReady ? null : (vault ? holdFromVault(vault) : null) ?? (lanes ? holdFromLanes(lanes) : null),
    lanes,
    quarnStoreNeedsRepair,
  };
}

// The key as the user knows it, inside a sentence: its label when known, with its provider.
export function holdKeyName(hold: VaultHold): string {
  return hold.label ? `the Vault key "${hold.label}" (${hold.provider})` : `a Vault ${hold.provider} key`;
}

// Names the held consumers, the key and its reason, and points to the Vault.
export function vaultHoldText(hold: VaultHold, consumers: readonly string[], settingsProvider: string, inVault = false): string {
  const names = joinNames(consumers);
  const off = `${names} ${consumers.length === 1 ? "is" : "are"} off`;
  // The Settings provider is what they would run on otherwise only when they can call it.
  const fallback = settingsProvider && hasCoreRoute(settingsProvider) ? ` instead of ${settingsProvider} from Settings` : "";
  return `${off}. ${capitalised(holdKeyName(hold))} ${hold.reason}. While it is in Vault, ${names} ${consumers.length === 1 ? "waits" : "wait"} for it${fallback}. ${vaultHoldRemedyText(hold, inVault)}`;
}

// The consumers a hold switches off: Quarn, and each lane that follows ORVEL Core or is pinned to the held provider.
export function heldConsumers(coverage: ProviderCoverage): string[] {
  if (!coverage.hold) return [];
  const lanes = coverage.lanes ?? null;
  const held: string[] = coverage.quarn ? [] : ["Quarn"];
  for (const [key, name] of [["node", "ORVEL Node"], ["overwatch", "Overwatch"]] as const) {
    const view = lanes?.[key];
    if (coverage[key]) continue;
    if (!view || view.inheritQuarn || view.settings?.providerId === coverage.hold.providerId) held.push(name);
  }
  return held;
}

// What the Quarn panel says when Quarn has no provider it can use; null when it has one.
export function quarnReadinessText(coverage: ProviderCoverage | null): { title: string; body: string; toVault: boolean } | null {
  if (!coverage || coverage.quarn) return null;
  if (coverage.hold) return { title: "Quarn is waiting for a Vault key", body: vaultHoldText(coverage.hold, ["Quarn"], (coverage.settingsProvider ?? "")), toVault: true };
  if ((coverage.settingsProvider ?? "") && !hasCoreRoute((coverage.settingsProvider ?? "")))
    return {
      title: "Quarn runs only on OpenAI, OpenRouter, or Grok / xAI",
      body: coverage.pellion
        ? `${(coverage.settingsProvider ?? "")} is verified for Pellion. Connect one of these, or add a verified key in Vault, and the picker loads its models.`
        : "Connect one of these, or add a verified key in Vault, and the picker loads its models.",
      toVault: false,
    };
  return null;
}

// A lane card's readiness line: the core's message, unless a Vault key holds the lane or the
// lane follows ORVEL Core with nothing to run on but a Settings provider it cannot call.
export function laneReadinessText(coverage: ProviderCoverage | null, lane: "node" | "overwatch", view: NativeLanesSnapshot["node"]): string {
  const name = lane === "node" ? "ORVEL Node" : "Overwatch";
  if (coverage?.hold && !view.executionReady && (view.inheritQuarn || view.settings?.providerId === coverage.hold.providerId))
    return vaultHoldText(coverage.hold, [name], view.inheritQuarn ? (coverage.settingsProvider ?? "") : "");
  const settingsProvider = coverage?.settingsProvider ?? "";
  if (settingsProvider && !hasCoreRoute(settingsProvider) && !view.executionReady && view.inheritQuarn && (view.provider as { configured?: unknown } | undefined)?.configured !== true)
    return `${name} runs only on OpenAI, OpenRouter, or Grok / xAI: connect one here or add a verified key in Vault.`;
  return view.readinessMessage ?? "";
}

// The Vault's "ORVEL Core provider order" when no Vault key can run: what does run, and why the rest do not.
export function vaultOrderText(coverage: ProviderCoverage | null): string {
  if (coverage?.hold) return vaultHoldText(coverage.hold, heldConsumers(coverage), coverage.settingsProvider ?? "", true);
  if (coverage?.settingsProvider && !hasCoreRoute((coverage.settingsProvider ?? ""))) {
    const waiting = waitingConsumers(coverage);
    if (waiting.length > 0 && readyConsumers(coverage).length === 0)
      return `${joinNames(waiting)} run only on OpenAI, OpenRouter, or Grok / xAI: add a verified key here or connect one in Settings.`;
    if (waiting.length > 0)
      return `${(coverage.settingsProvider ?? "")} from Settings runs ${joinNames(readyConsumers(coverage))}. ${joinNames(waiting)} ${waiting.length === 1 ? "runs" : "run"} only on OpenAI, OpenRouter, or Grok / xAI: add a verified key here or connect one in Settings.`;
  }
  return "No verified local provider is available to ORVEL Core.";
}

// What a tap on the orb says when Quarn cannot take a voice turn; null while Quarn is ready.
export function quarnVoiceBlock(coverage: ProviderCoverage | null): { block: string; notice: string } | null {
  if (!coverage || coverage.quarn) return null;
  if (coverage.hold)
    return {
      block: vaultHoldText(coverage.hold, ["Quarn"], (coverage.settingsProvider ?? "")),
      notice: `Quarn voice waits for ${holdKeyName(coverage.hold)}, which ${coverage.hold.reason}. ${vaultHoldRemedyText(coverage.hold, false)}`,
    };
  if ((coverage.settingsProvider ?? "") && !hasCoreRoute((coverage.settingsProvider ?? "")) && !coverage.pellion)
    return {
      block: "Quarn runs only on OpenAI, OpenRouter, or Grok / xAI.",
      notice: "Quarn voice needs OpenAI, OpenRouter, or Grok / xAI: connect one in Settings or add a verified key in Vault.",
    };
  if ((coverage.settingsProvider ?? "") && !hasCoreRoute((coverage.settingsProvider ?? "")))
    return {
      block: `Quarn runs only on OpenAI, OpenRouter, or Grok / xAI; ${(coverage.settingsProvider ?? "")} runs Pellion only.`,
      notice: `Quarn voice needs OpenAI, OpenRouter, or Grok / xAI. ${(coverage.settingsProvider ?? "")} is verified for Pellion only: connect one in Settings or add a verified key in Vault.`,
    };
  return { block: "Connect and verify the ORVEL Core provider before voice dispatch.", notice: "Quarn voice is blocked until the ORVEL Core provider is connected and verified." };
}

// After the card's first sentence: who runs, and why the others do not.
export function coverageSentences(providerName: string, coverage: ProviderCoverage): string {
  const ready = readyConsumers(coverage);
  const waiting = waitingConsumers(coverage);
  if (waiting.length === 0) return `ORVEL Core is ready across ${joinNames(ready)}.`;
  const readyPart = ready.length > 0 ? `ORVEL Core is ready for ${joinNames(ready)}.` : "";
  const held = heldConsumers(coverage);
  const waitingPart = coverage.hold && held.length > 0
    ? vaultHoldText(coverage.hold, held, (coverage.settingsProvider ?? ""))
    : !hasCoreRoute(providerName) && !coverage.quarn
      ? `${joinNames(waiting)} ${waiting.length === 1 ? "runs" : "run"} only on OpenAI, OpenRouter, or Grok / xAI: connect one here or add a verified key in Vault.`
      : `${joinNames(waiting)} ${waiting.length === 1 ? "needs" : "need"} setup below.`;
  return [readyPart, waitingPart].filter(Boolean).join(" ");
}

// The verified card's text: the full claim only when every consumer would run.
export function verifiedCoverageText(name: string, providerName: string, coverage: ProviderCoverage | null): string {
  if (!coverage) return `${name} is live.`;
  // A key that answered but that nothing here can run on is not called live.
  if (readyConsumers(coverage).length === 0 && !hasCoreRoute(providerName))
    return `${name} answered its live check, but ORVEL Core cannot run on it. ${coverageSentences(providerName, coverage)}`;
  return `${name} is live. ${coverageSentences(providerName, coverage)}`;
}

// A passed live check's notice claims ORVEL Core is ready; that claim stands only while every consumer would run.
export function verificationNoticeText(message: string, providerName: string, coverage: ProviderCoverage | null): string {
  const claim = "ORVEL Core is ready.";
  if (!coverage || isFullyCovered(coverage) || !message.trimEnd().endsWith(claim)) return message;
  return `${message.trimEnd().slice(0, -claim.length).trimEnd()} ${coverageSentences(providerName, coverage)}`;
}

// Quarn's credential when it is not the provider shown above.
export function quarnVaultText(coverage: ProviderCoverage | null): string | null {
  if (!coverage?.quarn || coverage.quarnFromSettings || !coverage.quarnProvider) return null;
  return `Quarn uses ${coverage.quarnProvider} from Vault.`;
}

export const disconnectedText = "Connect ORVEL Core when you want provider-backed reasoning. Structured local controls remain available without one.";

// Without a Settings provider, consumers may still run on a Vault key; Pellion then does not.
export function disconnectedCoverageText(coverage: ProviderCoverage | null): string {
  const ready = coverage ? readyConsumers(coverage) : [];
  if (ready.length === 0) return disconnectedText;
  return `${joinNames(ready)} ${ready.length === 1 ? "runs" : "run"} on a verified Vault key. Pellion needs a provider connected here.`;
}

// The Settings row.
export function coverageRowText(pellionReady: boolean, coverage: ProviderCoverage | null): string {
  if (!coverage) return pellionReady ? "Checking ORVEL Core…" : "Connect ORVEL Core";
  const ready = readyConsumers(coverage);
  if (coverage.quarnStoreNeedsRepair) return ready.length === 0 ? quarnStoreRepairLabel : `Ready for ${joinNames(ready)} · ${quarnStoreRepairLabel}`;
  if (ready.length === 0) return "Connect ORVEL Core";
  if (isFullyCovered(coverage)) return "ORVEL Core ready";
  return `Ready for ${joinNames(ready)}`;
}

// One reading of what Quarn, the lanes and (when open) the Vault say; a locked or unreadable Vault reads as none.
export interface CoverageInputs {
  quarn: QuarnRuntimeSnapshot | null;
  lanes: NativeLanesSnapshot | null;
  vault: VaultSnapshot | null;
  quarnStoreNeedsRepair: boolean;
}

export async function readCoverageInputs(binding: VaultBinding | null): Promise<CoverageInputs> {
  const [quarn, lanes, vault] = await Promise.allSettled([
    quarnCommands.readQuarnRuntimeSnapshot(),
    overwatchCommands.readNativeLanesSnapshot(),
    binding ? vaultCommands.readApiVault(binding) : Promise.resolve(null),
  ]);
  const openVault = vault.status === "fulfilled" && vault.value && binding && vault.value.accountRef === binding.expectedAccountRef ? vault.value : null;
  return {
    quarn: quarn.status === "fulfilled" ? quarn.value : null,
    lanes: lanes.status === "fulfilled" ? lanes.value : null,
    vault: openVault,
    quarnStoreNeedsRepair: quarn.status === "rejected" && (await failedForQuarnStore(quarn.reason)),
  };
}

export async function readProviderCoverage(pellionReady: boolean, providerName: string, binding: VaultBinding | null): Promise<ProviderCoverage> {
  const { quarn, lanes, vault, quarnStoreNeedsRepair } = await readCoverageInputs(binding);
  return coverageFrom(pellionReady, quarn, lanes, vault, providerName, quarnStoreNeedsRepair);
}

// The account binding the Vault answers to, from the workspace snapshot.
export function vaultBindingOf(snapshot: WorkspaceSnapshot | null | undefined): VaultBinding | null {
  const accountRef = accountReference(snapshot);
  return accountRef ? { expectedAccountRef: accountRef, expectedAuthorityRevision: snapshot?.account?.authorityRevision ?? 0 } : null;
}

export interface CoverageSources {
  // The Settings provider's name, for the texts about a provider Quarn cannot call.
  providerName?: string;
  // Reads the Vault with this binding (it answers only while unlocked).
  binding?: VaultBinding | null;
  // A Vault snapshot the caller already holds, used instead of reading one.
  vault?: VaultSnapshot | null;
}

// Reads Quarn's and the lanes' readiness from the core; again whenever provider readiness may
// have moved (the Settings provider changed, or a notice of execution availability), dropping
// answers overtaken by a later read.
export function useProviderCoverage(enabled: boolean, pellionReady: boolean, providerKey: string, sources: CoverageSources = {}): ProviderCoverage | null {
  // Which provider state a reading was made for: one made before a save or verify is not shown against the new state.
  const [read, setRead] = useState<({ key: string } & CoverageInputs) | null>(null);
  const latest = useRef(0);
  const binding = sources.binding ?? null;
  const bindingKey = binding ? `${binding.expectedAccountRef}#${binding.expectedAuthorityRevision}` : "";
  const bindingRef = useRef(binding);
  bindingRef.current = binding;

  useEffect(() => {
    if (!enabled) {
      setRead(null);
      return;
    }
    let live = true;
    const load = () => {
      const run = ++latest.current;
      void readCoverageInputs(bindingRef.current).then((inputs) => {
        if (!live || run !== latest.current) return;
        setRead({ key: providerKey, ...inputs });
      });
    };
    load();
    const unsubscribe = subscribeExecutionAvailability(load);
    return () => {
      live = false;
      unsubscribe();
    };
  }, [enabled, providerKey, bindingKey]);

  if (!read || read.key !== providerKey) return null;
  const vault = sources.vault !== undefined ? sources.vault : read.vault;
  return coverageFrom(pellionReady, read.quarn, read.lanes, vault, sources.providerName ?? "", read.quarnStoreNeedsRepair);
}

// What identifies the Settings provider's readiness: a change of any of these re-reads everything that shows it.
export function providerReadinessKey(provider: { status?: unknown; assistantAvailable?: unknown; credentialRef?: unknown; updatedAt?: unknown; provider?: unknown; method?: unknown } | null | undefined): string {
  if (!provider) return "";
  return [provider.provider, provider.method, provider.status, provider.assistantAvailable, provider.credentialRef, provider.updatedAt].map((part) => String(part ?? "")).join("\u0000");
}
