import "./settings.css";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { Cpu, Palette, ServerCog, UserRound } from "lucide-react";
import type { ViewProps } from "../shell/viewProps";
import { PanelHeader } from "../shell/primitives/ViewPrimitives";
import { humanizeLabel, statusLabel } from "../shell/primitives/labels";
import { Modal } from "../shell/kit/Modal";
import { InfoButton, useExplainer } from "../shell/kit/Explainer";
import { AppearanceControls } from "../shell/themes/AppearanceControls";
import { errorText } from "../shell/bridge/commandBridge";
import { providerCommands } from "../shell/commands/providerCommands";
import { workspaceCommands } from "../shell/commands/workspaceCommands";
import { ProviderPanel } from "../providers/ProviderPanel";
import type { ProviderConnection } from "../providers/useProviderConnection";
import { coverageRowText, providerReadinessKey, useProviderCoverage, vaultBindingOf } from "../providers/providerCoverage";
import { keptReading } from "../shell/primitives/keptReading";
import { routeProviderName } from "../providers/providerRules";
import { accountReference, isWorkspaceSnapshot, type WorkspaceSnapshot } from "../shell/workspace";
import { QuarnSettings } from "./QuarnSettings";
import { AccountSheet } from "./AccountSheet";
import { UpdatesSheet } from "./UpdatesSheet";
import { LocalResetSheet, useLocalReset } from "./LocalResetSheet";
import { SheetStrips } from "./SheetStrips";
import type { NoticeTone } from "../shell/frame/MessageStrips";
import type { UpdateControl } from "./useUpdateControl";
import "../styles/pageIntro.css";

export interface SettingsViewProps extends ViewProps {
  providerConnection: ProviderConnection;
  updates: UpdateControl;
  shellError: string | null;
  shellNotice: string | null;
  shellNoticeTone: NoticeTone;
  dismissError(): void;
  dismissNotice(): void;
  onStartedFresh(): void;
}

type Sheet = "account" | "providers" | "appearance" | "updates" | "reset";

function latestReceiptText(snapshot: WorkspaceSnapshot): string {
  const receipts = Array.isArray(snapshot.receipts) ? snapshot.receipts : [];
  if (receipts.length === 0) return "No proof captured yet";
  const when = (receipt: (typeof receipts)[number]) => Date.parse(String(receipt?.timestamp ?? "")) || 0;
  const newest = receipts.reduce((best, receipt) => (when(receipt) > when(best) ? receipt : best), receipts[0]);
  return `${humanizeLabel(String(newest?.action ?? ""))} · ${statusLabel(String(newest?.result ?? ""))}`;
}

function Row({ label, value, explain, onOpen, action }: { label: string; value: ReactNode; explain?: string; onOpen?(): void; action?: ReactNode }) {
  const { askPellion } = useExplainer();
  const info = explain ? <InfoButton topic={explain} onAsk={askPellion} /> : null;
  if (onOpen) {
    return (
      <div className="settings-row-line">
        <button type="button" className="settings-row" onClick={onOpen}>
          <span>{label}</span>
          <strong>{value}</strong>
          <span className="settings-row-action">Open</span>
        </button>
        {info}
      </div>
    );
  }
  return (
    <div className="settings-row-line">
      <div className="settings-row settings-row-static">
        <span>{label}</span>
        <strong>{value}</strong>
        {action}
      </div>
      {info}
    </div>
  );
}

export function SettingsView(props: SettingsViewProps) {
  const { snapshot, onSnapshot, theme, runAction, busyAction, showError, providerConnection, updates, shellError, shellNotice, shellNoticeTone, dismissError, dismissNotice, onStartedFresh } = props;
  const [sheet, setSheet] = useState<Sheet | null>(null);
  const account = snapshot.account;
  const signedIn = Boolean(account?.signedIn);
  const reset = useLocalReset({ runAction, onSnapshot, showError, onStartedFresh });
  const pellionReady = snapshot.provider?.assistantAvailable === true;
  const coverage = useProviderCoverage(signedIn, pellionReady, providerReadinessKey(snapshot.provider), {
    providerName: routeProviderName(snapshot.provider),
    binding: vaultBindingOf(snapshot),
  });

  // The row shows the last reading for the same account and provider while a later visit reads
  // again; the sheets act on the fresh one only.
  const shownCoverage = keptReading(
    "settings.coverage",
    `${accountReference(snapshot)}#${account?.authorityRevision ?? 0}#${providerReadinessKey(snapshot.provider)}`,
    coverage,
  );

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

  const close = () => setSheet(null);
  const strips = <SheetStrips error={shellError} notice={shellNotice} noticeTone={shellNoticeTone} dismissError={dismissError} dismissNotice={dismissNotice} />;
  const folders = Array.isArray(snapshot.folders) ? snapshot.folders.length : 0;

  return (
    <>
    <p className="page-intro settings-intro">Account, theme, provider, and update controls.</p>
    <div className="settings-grid settings-page">
      <section className="panel" aria-label="Account">
        <PanelHeader title="Account" icon={UserRound} />
        <Row label="Account" value={signedIn ? account.email || account.displayName || "Signed in" : "Signed out"} onOpen={() => setSheet("account")} />
      </section>
      <section className="panel" id="orvel-core-provider-setup" aria-label="Providers">
        <PanelHeader title="Providers" icon={Cpu} />
        <Row
          label="ORVEL Core"
          value={coverageRowText(pellionReady, shownCoverage)}
          explain="ORVEL Core and native lane providers"
          onOpen={() => setSheet("providers")}
        />
        <Row label="ORVEL Node" value="Follows ORVEL Core unless pinned" explain="ORVEL Node provider selection" onOpen={() => setSheet("providers")} />
        <Row label="Overwatch" value="Follows ORVEL Core unless pinned" explain="Overwatch provider selection" onOpen={() => setSheet("providers")} />
      </section>
      <section className="panel" aria-label="Appearance">
        <PanelHeader title="Appearance" icon={Palette} />
        <Row label="Theme" value={theme.theme.name || theme.theme.slug} onOpen={() => setSheet("appearance")} />
        <Row label="Surface opacity" value={`Cards ${theme.opacity.cardOpacity}% · Sidebar ${theme.opacity.sidebarOpacity}%`} onOpen={() => setSheet("appearance")} />
      </section>
      <section className="panel" aria-label="System">
        <PanelHeader title="System" icon={ServerCog} />
        <Row
          label="Workspace"
          value={snapshot.rootPath}
          action={
            <button
              type="button"
              className="ghost-button"
              disabled={busyAction !== null}
              onClick={() =>
                runAction(
                  "refresh-workspace",
                  async () => {
                    const next = await workspaceCommands.bootstrapWorkspace();
                    if (isWorkspaceSnapshot(next)) onSnapshot(next);
                    return next;
                  },
                  "Workspace state refreshed.",
                )
              }
            >
              {busyAction === "refresh-workspace" ? "Refreshing…" : "Refresh workspace"}
            </button>
          }
        />
        <Row label="Local data" value="Protected ORVEL workspace" />
        <Row label="Workspace folders" value={`${folders} available`} />
        <Row label="Safety" value="Review before changes" explain="ORVEL OS safety and receipts" />
        <Row label="Latest receipt" value={latestReceiptText(snapshot)} />
        <Row label="Updates" value="Release channel and installer" onOpen={() => setSheet("updates")} />
        <Row label="Local reset" value="Backup before clearing" explain="Start fresh and wipe everything" onOpen={() => setSheet("reset")} />
      </section>

      <Modal open={sheet === "account"} title="Vaskerune Account" onClose={close}>
        {strips}
        <AccountSheet snapshot={snapshot} busyAction={busyAction} runAction={runAction} onSnapshot={onSnapshot} showError={showError} />
      </Modal>
      <Modal open={sheet === "providers"} title="Providers" width="lg" onClose={close}>
        {strips}
        <ProviderPanel snapshot={snapshot} connection={providerConnection} busyAction={busyAction} error={shellError} coverage={coverage} />
        {signedIn ? (
          <div className="settings-quarn">
            <QuarnSettings
              coverage={coverage}
              onOpenVault={() => {
                close();
                props.switchView("Vault");
              }}
            />
          </div>
        ) : null}
      </Modal>
      <Modal open={sheet === "appearance"} title="Appearance" width="lg" onClose={close}>
        <AppearanceControls state={theme} />
      </Modal>
      <Modal open={sheet === "updates"} title="Updates" onClose={close}>
        {strips}
        <UpdatesSheet updates={updates} showError={showError} />
      </Modal>
      <Modal open={sheet === "reset"} title="Local reset" width="lg" onClose={close}>
        {strips}
        <LocalResetSheet reset={reset} busyAction={busyAction} />
      </Modal>
    </div>
    </>
  );
}
