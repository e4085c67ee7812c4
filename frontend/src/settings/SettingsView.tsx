import { useEffect, useRef, useState } from "react";
import { Cpu, Palette, UserRound } from "lucide-react";
import type { ViewProps } from "../shell/viewProps";
import { PanelHeader } from "../shell/primitives/ViewPrimitives";
import { Modal } from "../shell/kit/Modal";
import { MessageStrips } from "../shell/frame/MessageStrips";
import { AppearanceControls } from "../shell/themes/AppearanceControls";
import { errorText } from "../shell/bridge/commandBridge";
import { accountCommands } from "../shell/commands/accountCommands";
import { providerCommands } from "../shell/commands/providerCommands";
import { workspaceCommands } from "../shell/commands/workspaceCommands";
import { ProviderPanel } from "../providers/ProviderPanel";
import type { ProviderConnection } from "../providers/useProviderConnection";
import { isWorkspaceSnapshot } from "../shell/workspace";
import { QuarnSettings } from "./QuarnSettings";

export interface SettingsViewProps extends ViewProps {
  providerConnection: ProviderConnection;
  shellError: string | null;
  shellNotice: string | null;
  dismissError(): void;
  dismissNotice(): void;
}

export function SettingsView({ snapshot, onSnapshot, theme, runAction, busyAction, showError, providerConnection, shellError, shellNotice, dismissError, dismissNotice }: SettingsViewProps) {
  const [appearanceOpen, setAppearanceOpen] = useState(false);
  const [providersOpen, setProvidersOpen] = useState(false);
  const account = snapshot.account;
  const signedIn = Boolean(account?.signedIn);

  // Each visit while signed in reads the provider's recovery state once.
  const refreshed = useRef(false);
  useEffect(() => {
    if (!signedIn || refreshed.current) return;
    refreshed.current = true;
    providerCommands
      .refreshProviderRecoveryState()
      .then((next) => {
        if (isWorkspaceSnapshot(next)) onSnapshot(next);
      })
      .catch((rejection) => showError(errorText(rejection)));
  }, [signedIn, onSnapshot, showError]);

  const storeSnapshot = (next: unknown) => {
    if (isWorkspaceSnapshot(next)) onSnapshot(next);
    return next;
  };

  return (
    <div className="settings-grid">
      <section className="panel">
        <PanelHeader title="Appearance" icon={Palette} />
        <button type="button" className="settings-row" onClick={() => setAppearanceOpen(true)}>
          <span>Theme</span>
          <strong>{theme.theme.name}</strong>
        </button>
        <button type="button" className="settings-row" onClick={() => setAppearanceOpen(true)}>
          <span>Surface opacity</span>
          <strong>
            Cards {theme.opacity.cardOpacity}% · Sidebar {theme.opacity.sidebarOpacity}%
          </strong>
        </button>
      </section>
      <section className="panel" id="orvel-core-provider-setup">
        <PanelHeader title="Providers" icon={Cpu} />
        <button type="button" className="settings-row" onClick={() => setProvidersOpen(true)}>
          <span>ORVEL Core</span>
          <strong>{snapshot.provider?.assistantAvailable ? "ORVEL Core ready" : "Connect ORVEL Core"}</strong>
          <span className="settings-row-action">Open</span>
        </button>
      </section>
      <section className="panel">
        <PanelHeader title="Account" icon={UserRound} />
        <p className="settings-account">{account.email || account.displayName || "Signed in"}</p>
        <div className="hero-actions">
          <button
            type="button"
            className="ghost-button"
            disabled={busyAction !== null}
            onClick={() =>
              runAction("refresh-workspace", async () => storeSnapshot(await workspaceCommands.bootstrapWorkspace()), "Workspace state refreshed.")
            }
          >
            {busyAction === "refresh-workspace" ? "Refreshing…" : "Refresh workspace"}
          </button>
          <button
            type="button"
            className="ghost-button"
            disabled={busyAction !== null}
            onClick={() =>
              runAction(
                "reconnect-account",
                async () => storeSnapshot(await accountCommands.reconnectAccount()),
                "Account session cleared. Sign in again; workspace files, Memory, ORVEL Node records, configured provider credentials, and phone data were preserved.",
              )
            }
          >
            {busyAction === "reconnect-account" ? "Reconnecting…" : "Reconnect account"}
          </button>
          <button
            type="button"
            className="ghost-button"
            disabled={busyAction !== null}
            onClick={() =>
              runAction("sign-out", async () => storeSnapshot(await workspaceCommands.signOutAccount()), "Signed out of the local ORVEL OS account session.")
            }
          >
            {busyAction === "sign-out" ? "Signing out…" : "Sign Out"}
          </button>
        </div>
      </section>
      {signedIn ? (
        <div className="settings-quarn">
          <QuarnSettings />
        </div>
      ) : null}
      <Modal open={appearanceOpen} title="Appearance" onClose={() => setAppearanceOpen(false)}>
        <AppearanceControls state={theme} />
      </Modal>
      <Modal open={providersOpen} title="Providers" width="lg" onClose={() => setProvidersOpen(false)}>
        {/* The sheet covers the shell's strips, so it repeats them. */}
        {shellError || shellNotice ? (
          <div className="sheet-strips">
            <MessageStrips error={shellError} notice={shellNotice} onDismissError={dismissError} onDismissNotice={dismissNotice} />
          </div>
        ) : null}
        <ProviderPanel snapshot={snapshot} connection={providerConnection} busyAction={busyAction} error={shellError} />
      </Modal>
    </div>
  );
}
