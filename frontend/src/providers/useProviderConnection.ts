import { useCallback, useEffect, useRef, useState, type Dispatch, type SetStateAction } from "react";
import { clearOAuthCallbackStorage, oauthCallbackStorageKey, readOAuthCallback } from "../account/oauthCallbackStorage";
import { errorText } from "../shell/bridge/commandBridge";
import { systemCommands } from "../shell/bridge/systemCommands";
import { useCoreEvent } from "../shell/bridge/useCoreEvent";
import { providerCommands, type ProviderVerification } from "../shell/commands/providerCommands";
import { quarnCommands } from "../shell/commands/quarnCommands";
import { workspaceCommands } from "../shell/commands/workspaceCommands";
import { accountReference, isWorkspaceSnapshot, type WorkspaceSnapshot } from "../shell/workspace";
import { announceExecutionAvailability } from "../pellion/presence/executionAvailability";
import { providerReadinessKey, readProviderCoverage, vaultBindingOf, verificationNoticeText } from "./providerCoverage";
import {
  defaultProviderForm,
  devicePollDelaySeconds,
  deviceVerificationPage,
  followStoredProvider,
  isTerminalDevicePhase,
  readOAuthStep,
  scopesText,
  withCatalogue,
  type ProviderForm,
  type XaiDeviceState,
} from "./providerRules";

export const oauthPollIntervalMs = 1500;

// The busy marker the login flow sets itself; background ticks and events clear only this one.
const completeOAuthBusy = "complete-provider-oauth";

export interface ProviderConnectionHost {
  snapshot: WorkspaceSnapshot | null;
  inShell: boolean;
  setSnapshot(next: WorkspaceSnapshot): void;
  setError(text: string | null): void;
  // The shell's one notice; a late reading replaces it only while it is still the one it refines.
  setNotice: Dispatch<SetStateAction<string | null>>;
  setBusyAction: Dispatch<SetStateAction<string | null>>;
}

export type ProviderConnection = ReturnType<typeof useProviderConnection>;

// The provider set-up handlers of the shell and the background work behind them (OAuth callback
// polling, the completion event, device-code polling and the model count).
export function useProviderConnection({ snapshot, inShell, setSnapshot, setError, setNotice: setShellNotice, setBusyAction }: ProviderConnectionHost) {
  const [form, setForm] = useState<ProviderForm>(defaultProviderForm);
  const [apiKeyVisible, setApiKeyVisible] = useState(false);
  const [lastVerification, setLastVerification] = useState<ProviderVerification | null>(null);
  const [modelCount, setModelCount] = useState<number | null>(null);
  const [device, setDevice] = useState<XaiDeviceState | null>(null);

  const provider = snapshot?.provider ?? null;
  const status = typeof provider?.status === "string" ? provider.status : "";
  const signedIn = Boolean(snapshot?.account?.signedIn);
  const binding = accountReference(snapshot);

  // Answers that arrive after the account changed belong to another account and are dropped.
  const bindingRef = useRef(binding);
  bindingRef.current = binding;
  const statusRef = useRef(status);
  statusRef.current = status;
  // Moves with each check, so a late reading refines only the notice of the check that made it.
  const verifyRun = useRef(0);
  // Moves with every notice this hook sets, whichever step set it (Save, Skip, a device step, a login's callback).
  const noticeRun = useRef(0);
  const setNotice = useCallback(
    (text: string | null) => {
      noticeRun.current += 1;
      setShellNotice(text);
    },
    [setShellNotice],
  );

  const store = useCallback(
    (next: unknown) => {
      if (isWorkspaceSnapshot(next)) setSnapshot(next);
    },
    [setSnapshot],
  );

  const releaseCompleteBusy = useCallback(() => setBusyAction((current) => (current === completeOAuthBusy ? null : current)), [setBusyAction]);

  // The form follows the stored provider whenever it has a method.
  const followKey = [provider?.provider, provider?.method, provider?.oauthAuthUrl, provider?.oauthRedirectUri, scopesText(provider)].map((part) => String(part ?? "")).join("\u0000");
  useEffect(() => {
    setForm((current) => followStoredProvider(current, provider));
  }, [followKey]);

  // Every screen that shows provider readiness reads it again once the stored provider moved,
  // whichever path moved it (save, verify, a login's completion, disconnect, a start-up read).
  const readinessKey = providerReadinessKey(provider);
  const announcedKey = useRef(readinessKey);
  useEffect(() => {
    if (announcedKey.current === readinessKey) return;
    announcedKey.current = readinessKey;
    announceExecutionAvailability();
  }, [readinessKey]);

  const chooseProvider = useCallback((name: string) => setForm((current) => withCatalogue({ ...current, provider: name })), []);
  const chooseMethod = useCallback((method: string) => setForm((current) => withCatalogue({ ...current, method })), []);
  const editForm = useCallback((changes: Partial<ProviderForm>) => setForm((current) => ({ ...current, ...changes })), []);

  const openAuthorization = useCallback(
    async (url: string, resuming: boolean) => {
      if (!inShell) {
        window.open(url, "_blank", "noopener,noreferrer");
        return;
      }
      try {
        const result = await providerCommands.openProviderOAuthAuthorization();
        store(result?.state);
        const reading = readOAuthStep(result, "oauth_pending");
        if (reading.error) {
          setError(reading.error);
        } else {
          setError(null);
          if (result?.message) setNotice(result.message);
        }
      } catch (rejection) {
        setError(resuming ? "ORVEL could not open the provider sign-in window." : errorText(rejection));
      }
    },
    [inShell, setError, setNotice, store],
  );

  const save = useCallback(async () => {
    setNotice(null);
    setError(null);
    setLastVerification(null);
    if (!inShell) clearOAuthCallbackStorage();
    if (!accountReference(snapshot)) {
      setError("Sign in with a confirmed Vaskerune account before connecting an AI provider.");
      return;
    }
    setBusyAction("save-provider");
    try {
      const next = await providerCommands.saveProviderSetup({ ...form });
      store(next);
      const saved = next?.provider;
      if (saved?.status === "oauth_pending" && saved.oauthAuthUrl) {
        await openAuthorization(String(saved.oauthAuthUrl), false);
      } else if (saved?.status === "oauth_pending") {
        setError(String(saved.oauthError || "") || "In-app provider authorization is unavailable. Start a new login or use pasted callback recovery.");
      } else {
        setNotice(saved?.assistantAvailable ? "Provider saved. ORVEL Core can use the credential reference across native agents." : "Provider setup saved.");
      }
    } catch (rejection) {
      setError(errorText(rejection));
    } finally {
      // The key lives only while typing.
      setForm((current) => ({ ...current, apiKey: "" }));
      setApiKeyVisible(false);
      setBusyAction(null);
    }
  }, [form, inShell, openAuthorization, setBusyAction, setError, setNotice, snapshot, store]);

  const resume = useCallback(async () => {
    const url = provider?.oauthAuthUrl;
    if (!url) return;
    setNotice(null);
    setBusyAction("resume-provider-oauth");
    try {
      await openAuthorization(String(url), true);
    } finally {
      setBusyAction(null);
    }
  }, [openAuthorization, provider?.oauthAuthUrl, setBusyAction, setNotice]);

  const verify = useCallback(async () => {
    verifyRun.current += 1;
    setNotice(null);
    setError(null);
    setBusyAction("verify-provider");
    try {
      const result = await providerCommands.verifyQuarnProvider();
      setLastVerification(result);
      const after = await workspaceCommands.bootstrapWorkspace();
      store(after);
      // A re-check that leaves the stored provider as it was still refreshes the model catalogues.
      announceExecutionAvailability();
      if (!result.ok) {
        setNotice(`Provider check blocked: ${result.message}`);
        return;
      }
      setNotice(result.message);
      // The check's own claim that ORVEL Core is ready holds only where Quarn and the lanes would run
      // too: once they are read, the notice says who runs, unless anything has spoken since (another
      // step here, or any other screen's notice, or the notice was dismissed or expired).
      const run = ++verifyRun.current;
      const spoken = noticeRun.current;
      const name = String(after?.provider?.provider ?? "");
      void readProviderCoverage(after?.provider?.assistantAvailable === true, name, vaultBindingOf(isWorkspaceSnapshot(after) ? after : null))
        .then((coverage) => {
          const refined = verificationNoticeText(result.message, name, coverage);
          if (run !== verifyRun.current || spoken !== noticeRun.current || refined === result.message) return;
          setShellNotice((shown) => (shown === result.message ? refined : shown));
        })
        .catch(() => undefined);
    } catch (rejection) {
      setLastVerification(null);
      setError(errorText(rejection));
    } finally {
      setBusyAction(null);
    }
  }, [setBusyAction, setError, setNotice, store]);

  const skip = useCallback(async () => {
    if (statusRef.current === "oauth_pending") {
      setError("OAuth authorization is in progress. Finish or cancel the provider login before continuing.");
      return;
    }
    setNotice(null);
    setError(null);
    setBusyAction("skip-provider");
    try {
      store(await providerCommands.skipProviderSetup());
      setNotice("Provider setup skipped. Structured local controls remain available.");
    } catch (rejection) {
      setError(errorText(rejection));
    } finally {
      setBusyAction(null);
    }
  }, [setBusyAction, setError, setNotice, store]);

  const startDevice = useCallback(async () => {
    setNotice(null);
    setError(null);
    setBusyAction("start-xai-device");
    try {
      const result = await providerCommands.startXaiDeviceAuthorization();
      store(result?.state);
      const started = result?.device;
      if (!started?.attemptId) throw new Error("xAI device sign-in did not return an attempt.");
      setDevice({ ...started, phase: "pending", message: "Waiting for xAI approval. Complete sign-in on the verification page." });
      setNotice("xAI device sign-in is ready. Copy the code or open the verification page.");
    } catch (rejection) {
      setError(errorText(rejection));
    } finally {
      setBusyAction(null);
    }
  }, [setBusyAction, setError, setNotice, store]);

  const copyDeviceCode = useCallback(async () => {
    if (!device) return;
    try {
      if (!navigator.clipboard?.writeText) throw new Error("no clipboard");
      await navigator.clipboard.writeText(device.userCode);
      setNotice("xAI sign-in code copied.");
    } catch {
      setError("Copy is not available in this desktop session. Select the code and copy it manually.");
    }
  }, [device, setError, setNotice]);

  const openDeviceVerification = useCallback(async () => {
    if (!device) return;
    try {
      await systemCommands.openExternalUrl(deviceVerificationPage(device));
      setNotice("xAI verification page opened. ORVEL will keep checking for approval.");
    } catch (rejection) {
      setError(errorText(rejection));
    }
  }, [device, setError, setNotice]);

  const closeDevice = useCallback(() => setDevice(null), []);

  const cancelDevice = useCallback(async () => {
    if (!device) return;
    setNotice(null);
    setError(null);
    setBusyAction("cancel-xai-device");
    try {
      store(await providerCommands.cancelXaiDeviceAuthorization(device.attemptId));
      setDevice(null);
      setNotice("xAI device sign-in cancelled. Polling stopped and the pending code was discarded.");
    } catch (rejection) {
      setError(errorText(rejection));
    } finally {
      setBusyAction(null);
    }
  }, [device, setBusyAction, setError, setNotice, store]);

  const completePastedCallback = useCallback(
    async (pasted: string): Promise<boolean> => {
      const value = pasted.trim();
      if (!value) return false;
      setNotice(null);
      setError(null);
      setBusyAction(completeOAuthBusy);
      try {
        store(await providerCommands.completeProviderOAuth(value));
        setNotice("Provider sign-in was received. Verify model execution to finish setup.");
        return true;
      } catch {
        setError("That callback could not complete this login. Check that it is the full URL from the current provider attempt.");
        return false;
      } finally {
        setBusyAction(null);
      }
    },
    [setBusyAction, setError, setNotice, store],
  );

  const cancelOrDisconnect = useCallback(async () => {
    const cancelling = statusRef.current === "oauth_pending";
    setNotice(null);
    setError(null);
    setBusyAction("disconnect-provider");
    try {
      store(await (cancelling ? providerCommands.cancelProviderOAuth() : providerCommands.disconnectProvider()));
      setLastVerification(null);
      setDevice(null);
      setNotice(
        cancelling
          ? "Provider login cancelled. The pending transaction, callback listener, and temporary OAuth records were cleared."
          : "Provider disconnected. Pending login, callback listener/record, sealed and legacy credentials, and provider configuration were cleared. Workspace files, Memory, ORVEL Node records, and phone data were preserved.",
      );
    } catch (rejection) {
      setError(errorText(rejection));
      try {
        store(await providerCommands.refreshProviderRecoveryState());
      } catch {
        // The first failure is the one shown.
      }
    } finally {
      setBusyAction(null);
    }
  }, [setBusyAction, setError, setNotice, store]);

  // OAuth callback polling while a login is pending: at once and every 1,500 ms, never two ticks at once.
  const pollingLogin = signedIn && status === "oauth_pending";
  useEffect(() => {
    if (!pollingLogin) return;
    let stopped = false;
    let running = false;
    const startedFor = bindingRef.current;
    const overtaken = () => stopped || bindingRef.current !== startedFor;

    const shellTick = async () => {
      try {
        const result = await providerCommands.pollProviderOAuthCallback();
        if (overtaken()) return;
        store(result?.state);
        const reading = readOAuthStep(result, "oauth_pending");
        if (reading.completed) {
          setNotice(reading.notice || "OAuth callback verified. Provider connected.");
          setError(null);
        } else if (reading.error) {
          setError(reading.error);
        }
      } catch (rejection) {
        if (!overtaken()) setError(errorText(rejection));
      }
    };

    const previewTick = async () => {
      try {
        const captured = readOAuthCallback();
        if (captured) {
          try {
            window.localStorage.removeItem(oauthCallbackStorageKey);
          } catch {
            // Storage errors are ignored.
          }
          setBusyAction(completeOAuthBusy);
          const next = await providerCommands.completeProviderOAuth(captured);
          if (overtaken()) return;
          store(next);
          setNotice("OAuth callback received. Review the provider connection, then continue.");
          return;
        }
        const next = await providerCommands.finalizeProviderOAuthCallback();
        if (overtaken()) return;
        store(next);
        const after = next?.provider;
        const completed =
          (after?.status === "oauth_connected" || after?.status === "stored_unverified") &&
          Boolean(after?.configured) &&
          (after?.status === "stored_unverified" || Boolean(after?.assistantAvailable));
        if (completed) {
          setNotice(after?.assistantAvailable ? "OAuth callback received. Provider connected." : "OAuth callback received and stored. Verify Provider before ORVEL Core can run.");
        }
      } catch {
        // Outside the shell a failing tick stays quiet; the next one tries again.
      }
    };

    const tick = async () => {
      if (running || stopped) return;
      running = true;
      try {
        await (inShell ? shellTick() : previewTick());
      } finally {
        running = false;
        if (!stopped) releaseCompleteBusy();
      }
    };

    void tick();
    const timer = setInterval(() => void tick(), oauthPollIntervalMs);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [pollingLogin, inShell, releaseCompleteBusy, setBusyAction, setError, setNotice, store]);

  // The core's sign-in window finished: read the outcome at once.
  useCoreEvent(
    "provider://oauth-completed",
    () => {
      const startedFor = bindingRef.current;
      providerCommands
        .pollProviderOAuthCallback()
        .then((result) => {
          if (bindingRef.current !== startedFor) return;
          store(result?.state);
          releaseCompleteBusy();
          const reading = readOAuthStep(result, "oauth_pending");
          if (reading.completed) {
            setNotice(reading.notice || "OAuth callback received. Provider connection is ready to verify.");
            setError(null);
          } else if (reading.error) {
            setError(reading.error);
          }
        })
        .catch((rejection) => {
          releaseCompleteBusy();
          if (bindingRef.current === startedFor) setError(errorText(rejection));
        });
    },
    true,
    (rejection) => setError(errorText(rejection)),
  );

  // Device-code polling: restarted when the attempt or the provider status changes, cancelled when either ends.
  const deviceAttempt = device?.attemptId ?? null;
  const deviceLive = device !== null && !isTerminalDevicePhase(device.phase);
  const deviceInterval = device?.intervalSeconds;
  useEffect(() => {
    if (!inShell || !deviceAttempt || !deviceLive || status !== "oauth_pending") return;
    let cancelled = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let waitSeconds = devicePollDelaySeconds(deviceInterval, 1);
    const startedFor = bindingRef.current;
    const poll = async () => {
      try {
        const result = await providerCommands.pollXaiDeviceAuthorization();
        if (cancelled || bindingRef.current !== startedFor) return;
        store(result?.state);
        const phase = typeof result?.phase === "string" ? result.phase : "";
        const message = typeof result?.message === "string" ? result.message : "";
        setDevice((current) => (current && current.attemptId === deviceAttempt ? { ...current, phase, message } : current));
        if (phase === "authorized") {
          setError(null);
          if (message) setNotice(message);
          return;
        }
        if (isTerminalDevicePhase(phase)) {
          if (message) setError(message);
          return;
        }
        waitSeconds = devicePollDelaySeconds(result?.retryAfterSeconds, waitSeconds);
        timer = setTimeout(() => void poll(), waitSeconds * 1000);
      } catch (rejection) {
        if (!cancelled) setError(errorText(rejection));
      }
    };
    timer = setTimeout(() => void poll(), waitSeconds * 1000);
    return () => {
      cancelled = true;
      if (timer) clearTimeout(timer);
    };
  }, [inShell, deviceAttempt, deviceLive, deviceInterval, status, setError, setNotice, store]);

  // The model count while the provider can run; read again when its credential or update time changes.
  const assistantAvailable = signedIn && Boolean(provider?.assistantAvailable);
  const credentialRef = String(provider?.credentialRef ?? "");
  const updatedAt = String(provider?.updatedAt ?? "");
  useEffect(() => {
    if (!assistantAvailable) return;
    let current = true;
    quarnCommands
      .listQuarnModels()
      .then((models) => {
        if (current) setModelCount(Array.isArray(models) ? models.length : null);
      })
      .catch(() => {
        if (current) setModelCount(null);
      });
    return () => {
      current = false;
    };
  }, [assistantAvailable, credentialRef, updatedAt]);

  return {
    form,
    apiKeyVisible,
    lastVerification,
    modelCount,
    device,
    chooseProvider,
    chooseMethod,
    editForm,
    toggleApiKeyVisible: () => setApiKeyVisible((visible) => !visible),
    save,
    resume,
    verify,
    skip,
    startDevice,
    copyDeviceCode,
    openDeviceVerification,
    closeDevice,
    cancelDevice,
    completePastedCallback,
    cancelOrDisconnect,
  };
}
