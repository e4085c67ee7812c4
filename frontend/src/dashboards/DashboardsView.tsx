import { useState, type FormEvent } from "react";
import { Copy, ExternalLink, LayoutDashboard, Plus, Search, ShieldCheck, Wrench } from "lucide-react";
import { EmptyState } from "../shell/kit/EmptyState";
import { humanizeLabel } from "../shell/primitives/labels";
import { ChoiceField, PanelHeader, RuntimeEmblemImage, SecretField, StatusBadge, TextField } from "../shell/primitives/ViewPrimitives";
import type { ViewProps } from "../shell/viewProps";
import { candidateAdded, dashboardKey, repairRoutes, routeChoices, routeLabels, runtimeChoices, searchableMachines, setupRoutes, type Dashboard } from "./dashboardRules";
import { useDashboardActions } from "./useDashboardActions";
import "./dashboards.css";

export interface DashboardsViewProps extends ViewProps {
  // True while anything is drawn over the page, when the embedded dashboard must stay hidden.
  embedHidden?: boolean;
}

type Actions = ReturnType<typeof useDashboardActions>;

function DashboardRow({ dashboard, actions, busyAction, hostName }: { dashboard: Dashboard; actions: Actions; busyAction: string | null; hostName: string }) {
  const needsSetup = setupRoutes.has(dashboard.routeMode);
  const repair = repairRoutes.has(dashboard.routeMode);
  const resolving = busyAction === `resolve-dashboard-${dashboard.id}`;
  const opening = busyAction === `open-dashboard-${dashboard.id}`;
  const selected = actions.selectedId === dashboard.id;
  return (
    <li className={`dashboard-row${selected ? " selected" : ""}`} data-dashboard-id={dashboard.id} aria-label={dashboard.name} onClick={() => actions.setSelectedId(dashboard.id)}>
      <RuntimeEmblemImage runtime={dashboard.runtime} size={32} />
      <div className="dashboard-main">
        <div className="dashboard-title">
          <strong>{dashboard.name}</strong>
          <StatusBadge status={dashboard.routeMode || "manual"} />
        </div>
        <p className="dashboard-url">{dashboard.url}</p>
        <dl className="dashboard-facts">
          <div>
            <dt>Runtime</dt>
            <dd>{dashboard.runtime || "Other"}</dd>
          </div>
          <div>
            <dt>Host</dt>
            <dd>{hostName}</dd>
          </div>
          <div>
            <dt>Last known status</dt>
            <dd>{humanizeLabel(dashboard.status)}</dd>
          </div>
        </dl>
        {needsSetup ? <p className="dashboard-hint">Finish route setup or open a temporary tunnel before launching this dashboard.</p> : null}
        {dashboard.routeMode === "tailscale-operator-required" ? (
          <div className="dashboard-admin">
            <SecretField
              label="Machine admin password"
              value={actions.password}
              visible={actions.passwordVisible}
              onToggle={() => actions.setPasswordVisible((visible) => !visible)}
              onChange={actions.setPassword}
            />
            <button type="button" className="ghost-button" disabled={busyAction === `grant-admin-${dashboard.id}`} onClick={() => void actions.grantAdminMode(dashboard)}>
              <ShieldCheck size={14} aria-hidden="true" />
              Grant Admin Mode
            </button>
          </div>
        ) : null}
      </div>
      <div className="dashboard-actions">
        {needsSetup ? (
          <button type="button" className="ghost-button" disabled={resolving} onClick={() => void actions.resolveRoute(dashboard, { forceSessionTunnel: true })}>
            <Wrench size={14} aria-hidden="true" />
            {resolving ? "Working…" : "Open temporary tunnel"}
          </button>
        ) : repair ? (
          <button type="button" className="ghost-button" disabled={resolving} onClick={() => void actions.resolveRoute(dashboard)}>
            <Wrench size={14} aria-hidden="true" />
            {resolving ? "Working…" : "Repair route"}
          </button>
        ) : null}
        <button type="button" className="ghost-button" onClick={() => void navigator.clipboard?.writeText(dashboard.url).catch(() => undefined)}>
          <Copy size={14} aria-hidden="true" />
          Copy URL
        </button>
        <button type="button" className="primary-button" disabled={needsSetup || opening} onClick={() => void actions.openWindow(dashboard)}>
          <ExternalLink size={14} aria-hidden="true" />
          {opening ? "Opening…" : "Open dashboard"}
        </button>
      </div>
    </li>
  );
}

function FindDashboards({ actions, busyAction }: { actions: Actions; busyAction: string | null }) {
  const usable = searchableMachines(actions.machines);
  const machineId = actions.discoveryMachineId;
  const discovery = machineId ? actions.discoveries[machineId] : undefined;
  const searching = busyAction === `discover-dashboards-${machineId}`;
  return (
    <section className="panel dashboards-find">
      <PanelHeader title="Find Dashboards" icon={Search} />
      {usable.length === 0 ? (
        <EmptyState title="No paired machines" body="Add a machine with SSH access first." icon={Search} />
      ) : (
        <>
          <div className="dashboards-find-bar">
            <ChoiceField
              label="Machine"
              value={machineId}
              options={usable.map((machine) => machine.id)}
              optionLabels={Object.fromEntries(usable.map((machine) => [machine.id, machine.name]))}
              onChange={actions.setDiscoveryMachineId}
            />
            <button type="button" className="ghost-button" disabled={!machineId || searching} onClick={() => void actions.discover(machineId)}>
              <Search size={14} aria-hidden="true" />
              Search
            </button>
          </div>
          {!discovery ? (
            <EmptyState title="No dashboard search yet" body="Pick a paired machine and search." icon={Search} />
          ) : discovery.dashboards.length === 0 ? (
            <div className="dashboards-none">
              <strong>{humanizeLabel(discovery.status)}</strong>
              <p>No dashboard listeners were found on that machine.</p>
            </div>
          ) : (
            <ul className="candidate-list">
              {discovery.dashboards.map((candidate) => {
                const key = dashboardKey(discovery.machineId, candidate.runtime, candidate.url);
                const added = candidateAdded(discovery.machineId, candidate, actions.dashboards);
                return (
                  <li key={key} className="candidate-row" aria-label={candidate.name}>
                    <RuntimeEmblemImage runtime={candidate.runtime} size={26} />
                    <div className="dashboard-main">
                      <strong>{candidate.name}</strong>
                      <p className="dashboard-url">{candidate.url}</p>
                    </div>
                    <StatusBadge status={candidate.routeMode} />
                    <button type="button" className="ghost-button" disabled={added || busyAction === `add-dashboard-${key}`} onClick={() => void actions.saveCandidate(discovery, candidate)}>
                      <Plus size={14} aria-hidden="true" />
                      {added ? "Added" : "Add"}
                    </button>
                  </li>
                );
              })}
            </ul>
          )}
        </>
      )}
    </section>
  );
}

function AddDashboard({ actions, busyAction }: { actions: Actions; busyAction: string | null }) {
  const { form, setForm } = actions;
  const set = (field: keyof typeof form) => (value: string) => setForm((current) => ({ ...current, [field]: value }));
  const submit = (event: FormEvent) => {
    event.preventDefault();
    void actions.saveForm();
  };
  return (
    <section className="panel dashboards-add">
      <PanelHeader title="Add Dashboard" icon={Plus} />
      <form className="dashboard-form" onSubmit={submit}>
        <TextField label="Name" value={form.name} onChange={set("name")} required />
        <div className="dashboard-runtime-field">
          <RuntimeEmblemImage runtime={form.runtime} size={28} />
          <ChoiceField label="Runtime" value={form.runtime} options={runtimeChoices} onChange={set("runtime")} />
        </div>
        <ChoiceField
          label="Host"
          value={form.hostId}
          options={["", ...actions.machines.map((machine) => machine.id)]}
          optionLabels={{ "": "Unassigned", ...Object.fromEntries(actions.machines.map((machine) => [machine.id, machine.name])) }}
          onChange={set("hostId")}
        />
        <TextField label="URL" value={form.url} onChange={set("url")} required />
        <ChoiceField label="Route" value={form.routeMode} options={routeChoices} optionLabels={routeLabels} onChange={set("routeMode")} />
        <button type="submit" className="primary-button" disabled={busyAction === "save-dashboard"}>
          Save Dashboard
        </button>
      </form>
    </section>
  );
}

export function DashboardsView(props: DashboardsViewProps) {
  const { active, busyAction } = props;
  const actions = useDashboardActions(props);
  const [setupOpen, setSetupOpen] = useState(false);
  const machineName = (id: string) => actions.machines.find((machine) => machine.id === id)?.name ?? "Unassigned";

  if (actions.dashboards.length === 0 && !setupOpen) {
    return (
      <div className="dashboards-host dashboards-page" data-active={active}>
        <section className="panel">
          <EmptyState
            title="No dashboards yet"
            body="Discover a runtime dashboard or add its address to open it in a dedicated window."
            icon={LayoutDashboard}
            action={
              <button type="button" className="primary-button" onClick={() => setSetupOpen(true)}>
                Set up a dashboard
              </button>
            }
          />
        </section>
      </div>
    );
  }

  return (
    <div className="dashboards-host dashboards-page" data-active={active} data-embed-hidden={props.embedHidden ? "true" : "false"}>
      <section className="panel dashboards-saved">
        <PanelHeader title="Dashboards" icon={LayoutDashboard} />
        {actions.dashboards.length === 0 ? (
          <EmptyState title="Set up your first dashboard" body="Search a paired machine or enter a dashboard address." icon={LayoutDashboard} />
        ) : (
          <ul className="dashboard-list">
            {actions.dashboards.map((dashboard) => (
              <DashboardRow key={dashboard.id} dashboard={dashboard} actions={actions} busyAction={busyAction} hostName={dashboard.hostId ? machineName(dashboard.hostId) : "Unassigned"} />
            ))}
          </ul>
        )}
      </section>
      <div className="dashboards-tools">
        <FindDashboards actions={actions} busyAction={busyAction} />
        <AddDashboard actions={actions} busyAction={busyAction} />
      </div>
    </div>
  );
}
