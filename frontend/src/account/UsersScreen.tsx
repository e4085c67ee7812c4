import { useCallback, useEffect, useRef, useState } from "react";
import { Plus, UserRound, X } from "lucide-react";
import { errorText } from "../shell/bridge/commandBridge";
import { systemCommands } from "../shell/bridge/systemCommands";
import { userProfileCommands, type UserProfile } from "../shell/commands/userProfileCommands";
import { orderUserProfiles, removeConfirmationWord, userProfileName } from "./userProfiles";
import { onThisPlatform } from "../shell/primitives/platformWords";

export interface UsersScreenProps {
  error: string | null;
  notice: string | null;
  busyAction: string | null;
  setBusyAction(key: string | null): void;
  setError(text: string | null): void;
  setNotice(text: string | null): void;
  onBack(): void;
}

const userBusy = "switch-user";
const removeBusy = "remove-user";

// The user chooser: every profile of this computer, opened from the sign-in screen.
export function UsersScreen({ error, notice, busyAction, setBusyAction, setError, setNotice, onBack }: UsersScreenProps) {
  const [profiles, setProfiles] = useState<UserProfile[] | null>(null);
  const [confirming, setConfirming] = useState<string | null>(null);
  const [typed, setTyped] = useState("");
  const readCounter = useRef(0);
  const busy = busyAction !== null;

  const readProfiles = useCallback(async () => {
    const request = ++readCounter.current;
    try {
      const list = await userProfileCommands.listUserProfiles();
      if (request === readCounter.current) setProfiles(Array.isArray(list) ? orderUserProfiles(list) : []);
    } catch (rejection) {
      if (request !== readCounter.current) return;
      setProfiles([]);
      setError(errorText(rejection));
    }
  }, [setError]);

  useEffect(() => {
    void readProfiles();
  }, [readProfiles]);

  const restartInto = async (step: () => Promise<unknown>) => {
    setNotice(null);
    setError(null);
    setBusyAction(userBusy);
    try {
      await step();
      // On success the application restarts into the chosen profile and this page goes away.
      await systemCommands.restartApp();
    } catch (rejection) {
      setError(errorText(rejection));
      setBusyAction(null);
    }
  };

  const toggleConfirmation = (profileId: string) => {
    setTyped("");
    setConfirming((current) => (current === profileId ? null : profileId));
  };

  const remove = async (profile: UserProfile) => {
    setNotice(null);
    setError(null);
    setBusyAction(removeBusy);
    try {
      // The confirmation reaches the core exactly as typed.
      const result = await userProfileCommands.removeUserProfile(profile.id, typed);
      setConfirming(null);
      setTyped("");
      await readProfiles();
      const label = typeof result?.label === "string" && result.label.trim() ? result.label.trim() : "that user";
      setNotice(onThisPlatform(`Removed ${label} and their workspace from this PC.`));
    } catch (rejection) {
      setError(errorText(rejection));
    } finally {
      setBusyAction(null);
    }
  };

  return (
    <main className="startup-screen">
      <div className="panel users-panel">
        <img className="startup-logo" src="/orvel-os-logo.png" alt="ORVEL OS" width={96} height={96} />
        <p className="sign-in-lede">{onThisPlatform("Choose a user, or add an account to this PC.")}</p>
        <div role="group" aria-label={onThisPlatform("Users on this PC")} className="users-list">
          {profiles === null ? (
            <p role="status">{onThisPlatform("Reading the users on this PC…")}</p>
          ) : profiles.length === 0 ? (
            <p>{onThisPlatform("No accounts have signed in on this PC yet.")}</p>
          ) : (
            profiles.map((profile) => {
              const name = userProfileName(profile);
              const open = confirming === profile.id;
              return (
                <div key={profile.id} className={`user-row${profile.isActive ? " active" : ""}`} data-profile-id={profile.id}>
                  <div className="user-row-main">
                    <button type="button" className="user-open" disabled={busy} onClick={() => void restartInto(() => userProfileCommands.switchUserProfile(profile.id))}>
                      <UserRound size={18} aria-hidden="true" />
                      <span className="user-name">{name}</span>
                      {profile.isActive ? <span className="user-tag">Current</span> : null}
                      {!profile.claimed ? <span className="user-tag">Not signed in</span> : null}
                    </button>
                    {profile.isActive ? null : (
                      <button
                        type="button"
                        className="icon-button"
                        aria-label={onThisPlatform(`Remove ${name} from this PC`)}
                        aria-expanded={open}
                        disabled={busy}
                        onClick={() => toggleConfirmation(profile.id)}
                      >
                        <X size={16} aria-hidden="true" />
                      </button>
                    )}
                  </div>
                  {open ? (
                    <div className="user-remove-confirm">
                      <p>
                        {onThisPlatform(`Removing ${name} erases that account's workspace on this PC — its memory, projects, agents, and vault entries. The account itself is untouched.`)}
                      </p>
                      <label className="field-label">
                        Type {removeConfirmationWord} to confirm
                        <input
                          type="text"
                          value={typed}
                          autoComplete="off"
                          autoCapitalize="characters"
                          spellCheck={false}
                          disabled={busy}
                          onChange={(event) => setTyped(event.target.value)}
                        />
                      </label>
                      <div className="hero-actions">
                        <button type="button" className="ghost-button" disabled={busy} onClick={() => toggleConfirmation(profile.id)}>
                          Keep
                        </button>
                        <button type="button" className="primary-button danger" disabled={busy || typed !== removeConfirmationWord} onClick={() => void remove(profile)}>
                          Remove
                        </button>
                      </div>
                    </div>
                  ) : null}
                </div>
              );
            })
          )}
        </div>
        {error ? (
          <p className="form-error" role="alert">
            {error}
          </p>
        ) : null}
        {notice ? (
          <p className="form-notice" role="status">
            {notice}
          </p>
        ) : busyAction === userBusy || busyAction === removeBusy ? (
          // The change waits for the running work to stop first.
          <p className="form-notice" role="status">
            {busyAction === userBusy
              ? "Switching users: waiting for this account's running work to stop, then ORVEL OS restarts."
              : "Removing the user: waiting for running work to stop."}
          </p>
        ) : null}
        <div className="hero-actions">
          <button type="button" className="ghost-button" disabled={busy} onClick={() => void restartInto(() => userProfileCommands.addUserProfile())}>
            <Plus size={16} aria-hidden="true" />
            Add another account
          </button>
          <button
            type="button"
            className="ghost-button"
            disabled={busy}
            onClick={() => {
              setError(null);
              onBack();
            }}
          >
            Back
          </button>
        </div>
      </div>
    </main>
  );
}
