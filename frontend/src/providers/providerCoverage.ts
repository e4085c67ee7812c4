import { useEffect, useRef, useState } from "react";
import { quarnCommands, type QuarnRuntimeSnapshot } from "../shell/commands/quarnCommands";
import { overwatchCommands, type NativeLanesSnapshot } from "../shell/commands/overwatchCommands";
import { subscribeExecutionAvailability } from "../pellion/presence/executionAvailability";
import { isProviderReady } from "../settings/quarnSettingsRules";
import { isXaiProviderName } from "./providerCatalogue";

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
}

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
  const name = providerName.trim().toLowerCase();
  return name.includes("openai") || name.includes("codex") || name.includes("openrouter") || isXaiProviderName(name);
}

export function coverageFrom(pellionReady: boolean, quarn: QuarnRuntimeSnapshot | null, lanes: NativeLanesSnapshot | null): ProviderCoverage {
  return {
    pellion: pellionReady,
    quarn: isProviderReady(quarn),
    node: Boolean(lanes?.node?.executionReady),
    overwatch: Boolean(lanes?.overwatch?.executionReady),
    quarnProvider: String(quarn?.provider?.provider ?? ""),
    quarnFromSettings: quarn?.provider?.status === "legacy_verified",
  };
}

// The verified card's text: the full claim only when every consumer would run.
export function verifiedCoverageText(name: string, providerName: string, coverage: ProviderCoverage | null): string {
  if (!coverage) return `${name} is live.`;
  const ready = readyConsumers(coverage);
  const waiting = waitingConsumers(coverage);
  if (waiting.length === 0) return `${name} is live. ORVEL Core is ready across ${joinNames(ready)}.`;
  const readyPart = ready.length > 0 ? ` ORVEL Core is ready for ${joinNames(ready)}.` : "";
  const waitingPart =
    !hasCoreRoute(providerName) && !coverage.quarn
      ? ` ${joinNames(waiting)} ${waiting.length === 1 ? "runs" : "run"} only on OpenAI, OpenRouter, or Grok / xAI: connect one here or add a verified key in Vault.`
      : ` ${joinNames(waiting)} ${waiting.length === 1 ? "needs" : "need"} setup below.`;
  return `${name} is live.${readyPart}${waitingPart}`;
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
  if (ready.length === 0) return "Connect ORVEL Core";
  if (isFullyCovered(coverage)) return "ORVEL Core ready";
  return `Ready for ${joinNames(ready)}`;
}

// Reads Quarn's and the lanes' readiness from the core; again whenever provider readiness may
// have moved (the Settings provider changed, or a notice of execution availability), dropping
// answers overtaken by a later read.
export function useProviderCoverage(enabled: boolean, pellionReady: boolean, providerKey: string): ProviderCoverage | null {
  // Which provider state a reading was made for: one made before a save or verify is not shown against the new state.
  const [read, setRead] = useState<{ key: string; quarn: QuarnRuntimeSnapshot | null; lanes: NativeLanesSnapshot | null } | null>(null);
  const latest = useRef(0);

  useEffect(() => {
    if (!enabled) {
      setRead(null);
      return;
    }
    let live = true;
    const load = () => {
      const run = ++latest.current;
      void Promise.allSettled([quarnCommands.readQuarnRuntimeSnapshot(), overwatchCommands.readNativeLanesSnapshot()]).then(([quarn, lanes]) => {
        if (!live || run !== latest.current) return;
        setRead({
          key: providerKey,
          quarn: quarn.status === "fulfilled" ? quarn.value : null,
          lanes: lanes.status === "fulfilled" ? lanes.value : null,
        });
      });
    };
    load();
    const unsubscribe = subscribeExecutionAvailability(load);
    return () => {
      live = false;
      unsubscribe();
    };
  }, [enabled, providerKey]);

  return read && read.key === providerKey ? coverageFrom(pellionReady, read.quarn, read.lanes) : null;
}

// What identifies the Settings provider's readiness: a change of any of these re-reads everything that shows it.
export function providerReadinessKey(provider: { status?: unknown; assistantAvailable?: unknown; credentialRef?: unknown; updatedAt?: unknown; provider?: unknown; method?: unknown } | null | undefined): string {
  if (!provider) return "";
  return [provider.provider, provider.method, provider.status, provider.assistantAvailable, provider.credentialRef, provider.updatedAt].map((part) => String(part ?? "")).join("\u0000");
}
