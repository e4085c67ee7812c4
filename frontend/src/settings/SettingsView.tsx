import { useState } from "react";
import { Palette, UserRound } from "lucide-react";
import type { ViewProps } from "../shell/viewProps";
import { PanelHeader } from "../shell/primitives/ViewPrimitives";
import { Modal } from "../shell/kit/Modal";
import { AppearanceControls } from "../shell/themes/AppearanceControls";
import { workspaceCommands } from "../shell/commands/workspaceCommands";

export function SettingsView({ snapshot, onSnapshot, theme, runAction, busyAction }: ViewProps) {
  const [appearanceOpen, setAppearanceOpen] = useState(false);
  const account = snapshot.account;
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
      <section className="panel">
        <PanelHeader title="Account" icon={UserRound} />
        <p className="settings-account">{account.email || account.displayName || "Signed in"}</p>
        <div className="hero-actions">
        <button
          type="button"
          className="ghost-button"
          disabled={busyAction !== null}
          onClick={() =>
            runAction(
              "refresh-workspace",
              async () => {
                const next = await workspaceCommands.bootstrapWorkspace();
                onSnapshot(next);
                return next;
              },
              "Workspace state refreshed.",
            )
          }
        >
          {busyAction === "refresh-workspace" ? "Refreshing…" : "Refresh workspace"}
        </button>
        <button
          type="button"
          className="ghost-button"
          disabled={busyAction !== null}
          onClick={() =>
            runAction("sign-out-account", async () => {
              const next = await workspaceCommands.signOutAccount();
              onSnapshot(next);
              return next;
            })
          }
        >
          {busyAction === "sign-out-account" ? "Signing out…" : "Sign Out"}
        </button>
        </div>
      </section>
      <Modal open={appearanceOpen} title="Appearance" onClose={() => setAppearanceOpen(false)}>
        <AppearanceControls state={theme} />
      </Modal>
    </div>
  );
}
