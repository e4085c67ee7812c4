import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../shell/bridge/commandBridge";
import type { NoticeTone } from "../shell/frame/MessageStrips";
import { maintenanceCommands, type UpdateManifest } from "../shell/commands/maintenanceCommands";
import {
  attemptMarker,
  autoUpdatesEnabled,
  creepProgress,
  currentVersion,
  isNewerVersion,
  manifestVerificationText,
  overlayStagedProgress,
  overlayStartProgress,
  overlayTickMs,
  storedChannel,
  updateSettings,
  updateStorageKeys,
  verificationPending,
  waitingForManifest,
} from "./updateRules";
import { readLocal, writeLocal } from "../shell/primitives/localPreferences";

export interface UpdateOverlayState {
  version: string;
  progress: number;
  detail: string;
}

export type InstallMode = "manual" | "automatic";

export interface UpdateControl {
  latestVersion: string;
  verification: string;
  autoEnabled: boolean;
  channel: string;
  overlay: UpdateOverlayState | null;
  checking: boolean;
  installing: InstallMode | null;
  // Why the last check or manual install failed: the Updates sheet's own, not the shell's strip, so
  // it is not shown again on another sheet.
  failure: string | null;
  dismissFailure(): void;
  check(): Promise<void>;
  install(mode: InstallMode): Promise<void>;
  setAutoEnabled(on: boolean): void;
  setChannel(channel: string): void;
}

const currentNotice = `ORVEL OS is current at ${currentVersion}.`;
const automaticFailure = "Automatic update check could not complete. Open Settings to try again.";

interface UpdateControlOptions {
  // Booting is over and the workspace snapshot is loaded.
  ready: boolean;
  setNotice(text: string | null, tone?: NoticeTone): void;
  // The shell's error strip, cleared when a check or manual install starts.
  setError(text: string | null): void;
}

// The update check and installer hand-off live with the App: the automatic attempt runs once per run, wherever the operator is.
export function useUpdateControl({ ready, setNotice, setError }: UpdateControlOptions): UpdateControl {
  const [latestVersion, setLatestVersion] = useState(waitingForManifest);
  const [verification, setVerification] = useState(verificationPending);
  const [autoEnabled, setAutoEnabledState] = useState(() => autoUpdatesEnabled(readLocal(updateStorageKeys.autoEnabled)));
  const [channel, setChannelState] = useState(() => storedChannel(readLocal(updateStorageKeys.channel)));
  const [overlay, setOverlay] = useState<UpdateOverlayState | null>(null);
  const [checking, setChecking] = useState(false);
  const [installing, setInstalling] = useState<InstallMode | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const installRunning = useRef(false);
  const autoStarted = useRef(false);

  const readManifest = useCallback(async (): Promise<UpdateManifest> => {
    const manifest = await maintenanceCommands.checkUpdateManifest(updateSettings.manifestUrl);
    const version = typeof manifest?.version === "string" && manifest.version.trim() ? manifest.version.trim() : "";
    setLatestVersion(version || waitingForManifest);
    setVerification(manifestVerificationText(manifest));
    return manifest;
  }, []);

  const check = useCallback(async () => {
    setNotice(null);
    setError(null);
    setFailure(null);
    setChecking(true);
    try {
      const manifest = await readManifest();
      if (isNewerVersion(manifest?.version)) {
        setNotice(`ORVEL OS ${manifest.version.trim()} is available.`);
      } else {
        writeLocal(updateStorageKeys.autoAttempt, null);
        setNotice(currentNotice);
      }
    } catch (rejection) {
      setFailure(errorText(rejection));
    } finally {
      setChecking(false);
    }
  }, [readManifest, setNotice, setError]);

  const install = useCallback(
    async (mode: InstallMode) => {
      if (installRunning.current) return;
      installRunning.current = true;
      const manual = mode === "manual";
      if (manual) {
        setNotice(null);
        setError(null);
        setFailure(null);
      }
      setInstalling(mode);
      try {
        const manifest = await readManifest();
        const manifestVersion = typeof manifest?.version === "string" ? manifest.version.trim() : "";
        if (!isNewerVersion(manifestVersion)) {
          writeLocal(updateStorageKeys.autoAttempt, null);
          if (manual) setNotice(currentNotice);
          return;
        }
        if (!manual && readLocal(updateStorageKeys.autoAttempt) === attemptMarker(manifestVersion)) {
          setVerification(`Automatic update for ORVEL OS ${manifestVersion} was already started from ${currentVersion}. Use Install Update to retry manually.`);
          return;
        }
        setOverlay({ version: manifestVersion || "latest", progress: overlayStartProgress, detail: "Downloading and verifying the ORVEL OS update." });
        const result = await maintenanceCommands.installUpdateFromManifest(updateSettings.manifestUrl);
        const answered = typeof result?.version === "string" && result.version.trim() ? result.version.trim() : "";
        const status = typeof result?.status === "string" ? result.status : "";
        if (status.startsWith("current")) {
          writeLocal(updateStorageKeys.autoAttempt, null);
          setOverlay(null);
          if (answered || manifestVersion) setLatestVersion(answered || manifestVersion);
          setVerification(currentNotice);
          if (manual) setNotice(currentNotice);
          return;
        }
        if (!manual) writeLocal(updateStorageKeys.autoAttempt, attemptMarker(answered || manifestVersion));
        if (answered || manifestVersion) setLatestVersion(answered || manifestVersion);
        const hash = typeof result?.sha256 === "string" ? result.sha256.trim() : "";
        setVerification(hash ? `Update package verified by SHA-256 ${hash}.` : "Update package verified and staged.");
        setOverlay((shown) => ({ version: shown?.version ?? (manifestVersion || "latest"), progress: overlayStagedProgress, detail: "ORVEL OS will restart when installation finishes." }));
      } catch (rejection) {
        setOverlay(null);
        if (manual) setFailure(errorText(rejection));
        else setNotice(automaticFailure, "warning");
      } finally {
        installRunning.current = false;
        setInstalling(null);
      }
    },
    [readManifest, setNotice, setError],
  );

  const dismissFailure = useCallback(() => setFailure(null), []);

  useEffect(() => {
    if (!ready || !autoEnabled || autoStarted.current) return;
    autoStarted.current = true;
    void install("automatic");
  }, [ready, autoEnabled, install]);

  const overlayShown = overlay !== null;
  useEffect(() => {
    if (!overlayShown) return;
    const timer = setInterval(() => setOverlay((shown) => (shown ? { ...shown, progress: creepProgress(shown.progress) } : shown)), overlayTickMs);
    return () => clearInterval(timer);
  }, [overlayShown]);

  const setAutoEnabled = useCallback(
    (on: boolean) => {
      setAutoEnabledState(on);
      writeLocal(updateStorageKeys.autoEnabled, on ? "true" : "false");
      setNotice(on ? "Automatic update preference enabled." : "Automatic update preference disabled.");
      if (on) {
        autoStarted.current = true;
        void install("automatic");
      }
    },
    [install, setNotice],
  );

  const setChannel = useCallback((next: string) => {
    const chosen = storedChannel(next);
    setChannelState(chosen);
    writeLocal(updateStorageKeys.channel, chosen);
  }, []);

  return { latestVersion, verification, autoEnabled, channel, overlay, checking, installing, failure, dismissFailure, check, install, setAutoEnabled, setChannel };
}
