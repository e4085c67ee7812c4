// A count and its noun: "1 node", "2 nodes".
export function plural(count: number, one: string, many: string): string {
  return `${count} ${count === 1 ? one : many}`;
}

const statusLabels: Record<string, string> = {
  "tailscale-operator-required": "Operator needed",
  "tailscale-setup-required": "Setup needed",
  "session-tunnel": "Session tunnel",
  "needs-tunnel": "Connection needed",
  "tailscale serve active": "Tailscale ready",
  "tailscale reachable": "Tailscale ready",
  "tailscale operator required": "Operator needed",
  "tailscale operator sudo required": "Admin approval needed",
  "tailscale operator sudo failed": "Admin setup failed",
  "admin credential unavailable": "Admin approval needed",
  ready_to_pair: "Ready to pair",
  sync_recent: "Recently synced",
  sync_error: "Sync needs attention",
  "provider required": "Provider needed",
  cleanup_pending: "Cleanup needed",
  contract_ready: "Connection available",
  pull_ready: "Ready to receive",
};

const goodStatuses = new Set([
  "active", "available", "completed", "configured", "connected", "healthy", "local", "online", "paired",
  "pull_ready", "ready", "ready_to_pair", "saved", "success", "sync_recent", "verified",
]);

const warnStatuses = new Set([
  "blocked", "cleanup_pending", "error", "expired", "failed", "missing", "needs_host", "needs_tunnel",
  "provider_required", "session_error", "skipped", "sync_error", "tailscale_operator_required", "tailscale_setup_required",
]);

export type StatusTone = "good" | "warn" | "neutral";

export function humanizeLabel(text: string | null | undefined): string {
  const trimmed = (text ?? "").trim();
  if (!trimmed) return "Not available";
  const words = trimmed
    .replace(/([a-z0-9])([A-Z])/g, "$1 $2")
    .replace(/[._/-]+/g, " ")
    .replace(/\s+/g, " ")
    .trim()
    .toLowerCase();
  return words.charAt(0).toUpperCase() + words.slice(1);
}

export function statusLabel(status: string | null | undefined): string {
  const key = (status ?? "").trim().toLowerCase();
  return statusLabels[key] ?? humanizeLabel(status);
}

export function statusTone(status: string | null | undefined): StatusTone {
  const key = (status ?? "").trim().toLowerCase().replace(/[\s-]+/g, "_");
  if (goodStatuses.has(key)) return "good";
  if (warnStatuses.has(key)) return "warn";
  return "neutral";
}

export function runtimeEmblemPath(runtimeName: string | null | undefined): string {
  const name = (runtimeName ?? "").toLowerCase();
  if (name.includes("openclaw")) return "/runtime-art/openclaw.png";
  if (name.includes("agent zero") || name.includes("agentzero") || name.includes("agent0")) return "/runtime-art/agent-zero.png";
  if (name.includes("openhands")) return "/runtime-art/openhands.png";
  if (name.includes("codex")) return "/runtime-art/codex.png";
  if (name.includes("hermes")) return "/runtime-art/hermes.png";
  if (name.includes("claude") || name.includes("anthropic")) return "/runtime-art/claude.png";
  if (name.includes("orvel")) return "/runtime-art/orvel-native.png";
  return "/runtime-art/custom-runtime.png";
}
