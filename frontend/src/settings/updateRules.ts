import { frontendSetting } from "../shell/frontendSettings";
import type { UpdateManifest, UpdatePackage } from "../shell/commands/maintenanceCommands";

export const currentVersion = "0.2.7";

export const updateSettings = {
  // The website manifest, on the "www." form of the core's update host under its release channel
  // (the core adds the bare host as a fallback); the installer it names is downloaded and checked by the core.
  manifestUrl: frontendSetting("ORVEL_FRONTEND_UPDATE_MANIFEST_URL", "https://www.vaskerune.com/orvel-os-downloads/latest.json"),
  releasePageUrl: frontendSetting("ORVEL_FRONTEND_RELEASE_PAGE_URL", "https://vaskerune.com/orvel-os/releases"),
};

export const updateStorageKeys = {
  autoEnabled: "orvel_update_auto_enabled",
  channel: "orvel_update_channel",
  autoAttempt: "orvel_update_auto_attempt",
};

export const updateChannels = ["Stable", "Preview", "Development"] as const;

export const waitingForManifest = "waiting for website manifest";
export const verificationPending = "Installer verification will appear after the website manifest is available.";

export function updateSourceHost(url: string = updateSettings.manifestUrl): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

function versionParts(version: string): number[] {
  return version
    .trim()
    .split(".")
    .map((part) => (/^\d+$/.test(part.trim()) ? Number(part.trim()) : 0));
}

// Dot-separated parts compared as integers from the left; a missing or non-numeric part counts as 0.
export function isNewerVersion(candidate: string | null | undefined, current: string = currentVersion): boolean {
  if (!candidate || !candidate.trim()) return false;
  const next = versionParts(candidate);
  const base = versionParts(current);
  for (let index = 0; index < Math.max(next.length, base.length); index += 1) {
    const a = next[index] ?? 0;
    const b = base[index] ?? 0;
    if (a !== b) return a > b;
  }
  return false;
}

const hasUrl = (entry: UpdatePackage | undefined): entry is UpdatePackage => typeof entry?.url === "string" && entry.url.trim() !== "";

export function installerEntry(manifest: UpdateManifest | null | undefined): UpdatePackage | null {
  if (!manifest || typeof manifest !== "object") return null;
  const listed = manifest.platforms && typeof manifest.platforms === "object" ? manifest.platforms["linux-x64"] : undefined;
  if (hasUrl(listed)) return listed;
  const platform = typeof manifest.platform === "string" ? manifest.platform.trim().toLowerCase() : "";
  if (!["", "linux-x64", "linux"].includes(platform) || !hasUrl(manifest)) return null;
  return {
    url: manifest.url,
    sha256: manifest.sha256,
    size: manifest.size,
    sizeBytes: manifest.sizeBytes,
    fileName: manifest.fileName ?? manifest.package,
    package: manifest.package,
  };
}

export function shortHash(hash: string): string {
  return hash.length > 18 ? `${hash.slice(0, 8)}...${hash.slice(-8)}` : hash;
}

export function manifestVerificationText(manifest: UpdateManifest | null | undefined, sourceHost: string = updateSourceHost()): string {
  const entry = installerEntry(manifest);
  if (entry && typeof entry.sha256 === "string" && entry.sha256.trim()) return `Linux x64 installer verified by SHA-256 ${shortHash(entry.sha256.trim())}.`;
  if (entry) return `Manifest loaded from ${sourceHost}. Linux installer checksum is not published yet.`;
  return "Manifest loaded, but no Linux x64 installer entry was found.";
}

export function attemptMarker(targetVersion: string | null | undefined, current: string = currentVersion): string {
  const target = targetVersion && targetVersion.trim() ? targetVersion.trim() : "unknown";
  return `${current}->${target}`;
}

export const overlayStartProgress = 8;
export const overlayStagedProgress = 96;
export const overlayTickMs = 420;

// One step of the overlay's creep: quick at first, slower later, never past 92 by itself.
export function creepProgress(progress: number): number {
  if (progress >= 92) return progress;
  const step = progress < 42 ? 7 : progress < 74 ? 4 : 2;
  return Math.min(92, progress + step);
}

export function autoUpdatesEnabled(stored: string | null): boolean {
  return stored !== "false";
}

export function storedChannel(stored: string | null): string {
  return stored && (updateChannels as readonly string[]).includes(stored) ? stored : "Stable";
}
