import { humanizeLabel } from "../shell/primitives/labels";
import { newUuid } from "../shell/primitives/uuid";
import type { NodeAgentKeyList, VaultEntry, VaultSnapshot } from "../shell/commands/vaultCommands";
import { formatDate } from "../shell/primitives/dateFormat";

export const revealLifetimeMs = 20_000;
export const labelLimit = 120;
export const priorityLimit = 10_000;
export const agentScopes = ["node:read", "node:write", "node:health"] as const;

export type VaultAction =
  | "agent-key-list" | "agent-key-mint" | "agent-key-regenerate" | "agent-key-revoke"
  | "create" | "update" | "verify" | "select" | "delete" | "cleanup" | "claim";

export function vaultRequestId(action: VaultAction): string {
  return `request.vault.${action}.${newUuid().replace(/-/g, "")}`;
}

export const syncPolicyLabels: Record<string, string> = {
  "local-device-only": "This device only",
  "desktop-only": "Desktop devices only",
  "shared-metadata": "Share redacted metadata",
  "encrypted-trusted-device-sync-pending-grant": "Trusted-device encryption (grant required)",
  "mobile-only": "Mobile devices only",
};

// Policies this screen may send; "mobile-only" is shown when an entry carries it but never written back.
export const offeredSyncPolicies = ["local-device-only", "desktop-only", "shared-metadata", "encrypted-trusted-device-sync-pending-grant"] as const;

export function sendableSyncPolicy(policy: string | undefined): string {
  return (offeredSyncPolicies as readonly string[]).includes(policy ?? "") ? (policy as string) : "local-device-only";
}

// The first choice sends no provider: the core names it from the key's published prefix.
export const providerChoices: readonly { value: string; label: string }[] = [
  { value: "", label: "Detect from key" },
  { value: "elevenlabs", label: "ElevenLabs · voice" },
  { value: "openai", label: "OpenAI · AI + voice" },
  { value: "deepgram", label: "Deepgram · speech" },
  { value: "openrouter", label: "OpenRouter" },
  { value: "grok", label: "Grok / xAI" },
  { value: "anthropic", label: "Anthropic" },
  { value: "gemini", label: "Google Gemini" },
  { value: "honcho", label: "Honcho" },
  { value: "mem0", label: "mem0" },
  { value: "brave-search", label: "Brave Search" },
  { value: "custom-service", label: "Custom service" },
];

export function statusBadgeLabel(entry: { status?: unknown; source?: unknown; healthState?: unknown }): string {
  if (entry.status === "cleanup_pending") return "Cleanup required";
  if (entry.source === "remote-metadata") return "Metadata only";
  if (entry.healthState === "verified") return "Verified";
  if (entry.healthState === "degraded") return "Verification failed";
  return "Not verified";
}

const quotaLabels: Record<string, string> = {
  unknown: "Not checked",
  available: "Available",
  healthy: "Available",
  limited: "Limited",
  exhausted: "Limit reached",
  unavailable: "Unavailable",
};

export function quotaLabel(state: unknown): string {
  const text = typeof state === "string" ? state : "";
  return quotaLabels[text] ?? humanizeLabel(text);
}

export function availabilityLabel(availability: unknown): string {
  const text = typeof availability === "string" ? availability : "";
  if (text === "local") return "This desktop";
  if (text === "remote_metadata_only") return "Trusted device metadata";
  return humanizeLabel(text);
}

export function shortId(id: string): string {
  return id.length > 34 ? `${id.slice(0, 22)}…${id.slice(-8)}` : id;
}

export function shortTime(value: unknown): string {
  const date = typeof value === "string" || typeof value === "number" ? new Date(value) : null;
  if (!date || Number.isNaN(date.getTime())) return "Date unavailable";
  return formatDate(date, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });
}

export function lastUsedText(value: string | null | undefined): string {
  if (!value) return "Never";
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? "Never" : formatDate(date);
}

// The id an outside agent is known by; an empty result means the name cannot be sent.
export function agentIdFor(name: string): string {
  return name
    .trim()
    .toLowerCase()
    .replace(/[^a-z0-9._:-]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, 80);
}

const routeProviders = new Set(["openai", "openrouter", "grok"]);

function numberOr(value: unknown, fallback: number): number {
  return typeof value === "number" && Number.isFinite(value) ? value : fallback;
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

// The entries the core may run, in the order it tries them.
export function verifiedRoute(entries: readonly VaultEntry[]): VaultEntry[] {
  return entries
    .filter((entry) => entry.status === "active")
    .sort((a, b) => {
      if (Boolean(a.isDefault) !== Boolean(b.isDefault)) return a.isDefault ? -1 : 1;
      const byPriority = numberOr(a.priority, 0) - numberOr(b.priority, 0);
      if (byPriority !== 0) return byPriority;
      const byProvider = text(a.providerId).localeCompare(text(b.providerId));
      return byProvider !== 0 ? byProvider : a.entryId.localeCompare(b.entryId);
    })
    .filter(
      (entry) =>
        entry.source === "local" && entry.healthState === "verified" && entry.deviceAvailability === "local" && routeProviders.has(text(entry.providerId)),
    );
}

export function belongsTo(accountRef: string | null, result: VaultSnapshot | NodeAgentKeyList | null | undefined): boolean {
  return Boolean(result && accountRef && result.accountRef === accountRef);
}

export function entryCountText(count: number): string {
  return `${count} ${count === 1 ? "secure entry" : "secure entries"}`;
}
