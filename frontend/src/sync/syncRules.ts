import { humanizeLabel } from "../shell/primitives/labels";
import { defaultCompanionRoute, publicHttpsOrigin, type PairedDevice, type PairingServer, type PairingSession, type StreamGap, type SyncSummary } from "./ombrelRecords";
import { formatDate } from "../shell/primitives/dateFormat";

export const expiredText = "Pairing session expired. Refresh QR to create a new payload.";

export function countdownText(expiresAtEpochMs: number, clock: number): string {
  const remaining = expiresAtEpochMs - clock;
  if (!Number.isFinite(remaining) || remaining <= 0) return expiredText;
  const seconds = Math.ceil(remaining / 1000);
  return `Expires in ${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

export function sessionExpired(session: PairingSession | null, clock: number): boolean {
  return Boolean(session) && session!.expiresAtEpochMs <= clock;
}

export function setupCodeDisplay(code: string): string {
  const trimmed = code.trim();
  if (trimmed.length <= 4) return "Setup code ready";
  return `${trimmed.slice(0, 2)}...${trimmed.slice(-2)}`;
}

// The session's list while a session exists (even empty), else the server's; only private HTTPS survives.
export function phoneReachableUrls(session: PairingSession | null, server: PairingServer): string[] {
  const source = session ? session.allUrls : server.allUrls;
  return source.filter((url) => publicHttpsOrigin(url) !== null);
}

export function visibleDevices(devices: PairedDevice[]): PairedDevice[] {
  return devices.filter((device) => device.status !== "revoked");
}

export function pairingExists(devices: PairedDevice[], summary: SyncSummary | null): boolean {
  return visibleDevices(devices).length > 0 || summary?.pairingStatus === "paired" || (summary ? summary.syncMode !== "not_paired" : false);
}

// The rail's one-tap sync runs only once some pairing is evident.
export function pairingEvident(summary: SyncSummary | null): boolean {
  if (!summary) return false;
  return Boolean(summary.pairedDeviceName) || summary.pairingStatus === "paired" || (summary.syncMode !== "" && summary.syncMode !== "not_paired");
}

const statusLabels: Record<string, string> = {
  ready_to_pair: "Ready to pair",
  pairing: "Pairing",
  sync_recent: "Sync recent",
  sync_error: "Sync error",
  contract_ready: "Contract only",
  pull_ready: "Pull ready",
  paired: "Paired",
  blocked: "Blocked",
  planned: "Planned",
};

const directionLabels: Record<string, string> = {
  android_to_desktop: "Android to desktop",
  desktop_to_android: "Desktop to Android",
  two_way: "Two-way",
};

export const syncStatusLabel = (value: string) => statusLabels[value] ?? humanizeLabel(value);
export const directionLabel = (value: string) => directionLabels[value] ?? humanizeLabel(value);

export function syncModeLabel(mode: string): string {
  return { pull_only: "Pull only", two_way_pending: "Two-way pending", two_way: "Two-way", not_paired: "Not paired" }[mode] ?? "Awaiting backend";
}

export function syncSourceLabel(source: string): string {
  if (source === "unconfigured" || source === "none") return "Waiting for pairing";
  return { native: "This desktop", imported: "Imported snapshot", browser_mock: "Preview sample" }[source] ?? humanizeLabel(source);
}

export function pairingLabel(session: PairingSession | null, server: PairingServer, summary: SyncSummary | null): string {
  if (!server.phoneReady) return "Secure transport required";
  if ((session || summary?.bridgeBaseUrl) && summary?.pairingStatus) return syncStatusLabel(summary.pairingStatus);
  return "Ready to pair";
}

export function routeText(session: PairingSession | null, summary: SyncSummary | null): string {
  if (session?.serverUrl) return `${session.serverUrl}${session.syncRoutes.contract}`;
  const route = summary?.companionRoute || defaultCompanionRoute;
  return summary?.bridgeBaseUrl ? `${summary.bridgeBaseUrl}${route}` : route;
}

export interface StreamGapGroup {
  streamId: string;
  deviceId: string;
  status: string;
  gapCount: number;
  missingFrom: number;
  missingThrough: number;
}

export function groupStreamGaps(gaps: StreamGap[]): StreamGapGroup[] {
  const groups = new Map<string, StreamGapGroup>();
  for (const gap of gaps) {
    const group = groups.get(gap.streamId);
    if (!group) {
      groups.set(gap.streamId, { streamId: gap.streamId, deviceId: gap.deviceId, status: gap.status, gapCount: 1, missingFrom: gap.missingFrom, missingThrough: gap.missingThrough });
      continue;
    }
    group.gapCount += 1;
    if (gap.status === "requested") group.status = "requested";
    group.missingFrom = Math.min(group.missingFrom, gap.missingFrom);
    group.missingThrough = Math.max(group.missingThrough, gap.missingThrough);
  }
  return [...groups.values()];
}

// The HTTPS transport a phone reaches this desktop through: the one the server advertises as its
// address, else the first it lists.
function secureTransportKind(server: PairingServer): string {
  const secure = server.transports.filter((transport) => transport.tlsRequired || transport.baseUrl.startsWith("https://"));
  const first = [...secure].sort((a, b) => a.priority - b.priority)[0];
  return (secure.find((transport) => transport.baseUrl === server.serverUrl) ?? first)?.kind ?? "";
}

// What is ready, said of the transport that is: a LAN HTTPS proxy is no tailnet.
export function secureTransportReadyText(server: PairingServer): string {
  const kind = secureTransportKind(server);
  return kind === "tailscale" ? "Tailnet HTTPS ready" : kind === "lan" ? "LAN HTTPS ready" : "HTTPS ready";
}

export function pairingReadyLine(server: PairingServer): string {
  const kind = secureTransportKind(server);
  const transport = kind === "tailscale" ? "Secure tailnet HTTPS" : kind === "lan" ? "Secure LAN HTTPS" : "Secure HTTPS";
  return `${transport} is ready. Start pairing to generate a fresh-phone QR.`;
}

export function desktopConnectionText(server: PairingServer): string {
  if (!server.phoneReady || publicHttpsOrigin(server.serverUrl) === null) {
    return server.repair ?? "Secure transport required — configure Tailscale Serve or a trusted LAN HTTPS proxy.";
  }
  return server.emulatorUrl ? `${server.serverUrl} / local diagnostic ${server.emulatorUrl}` : server.serverUrl;
}

export function absoluteDate(value: string | null | undefined, now = new Date()): string {
  if (!value) return "Not yet";
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return "Time unavailable";
  return formatDate(date, {
    month: "short",
    day: "numeric",
    ...(date.getFullYear() === now.getFullYear() ? {} : { year: "numeric" }),
    hour: "numeric",
    minute: "2-digit",
  });
}

export function relativeTime(value: string | null | undefined, fallback = "Time unavailable", now = Date.now()): string {
  if (!value) return fallback;
  const time = Date.parse(value);
  if (!Number.isFinite(time)) return fallback;
  const elapsed = now - time;
  if (elapsed < 0) return absoluteDate(value, new Date(now));
  if (elapsed < 45_000) return "just now";
  const unit = (count: number, name: string) => `${count} ${name}${count === 1 ? "" : "s"} ago`;
  const minutes = Math.round(elapsed / 60_000);
  if (elapsed < 3_600_000) return unit(Math.max(1, minutes), "minute");
  if (elapsed < 86_400_000) return unit(Math.round(elapsed / 3_600_000), "hour");
  if (elapsed <= 7 * 86_400_000) return unit(Math.round(elapsed / 86_400_000), "day");
  return absoluteDate(value, new Date(now));
}

export function recoveryText(summary: SyncSummary | null): string | null {
  return summary?.status.startsWith("Sync recovered automatically:") ? summary.status : null;
}
