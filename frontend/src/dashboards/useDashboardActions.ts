import { useCallback, useEffect, useRef, useState } from "react";
import { agentsMachinesCommands, type DashboardCandidate, type DashboardInput } from "../shell/commands/agentsMachinesCommands";
import { systemCommands } from "../shell/bridge/systemCommands";
import { errorText } from "../shell/bridge/commandBridge";
import type { RunAction } from "../shell/viewProps";
import { isWorkspaceSnapshot, type WorkspaceSnapshot } from "../shell/workspace";
import {
  candidateInput,
  dashboardKey,
  dashboardsOf,
  discoveryNotice,
  emptyDashboardForm,
  formInput,
  routeNotice,
  savedDashboard,
  upkeepDiscoveryMachine,
  upkeepSelectedDashboard,
  type Dashboard,
  type DashboardDiscovery,
  type DashboardForm,
} from "./dashboardRules";

export interface RouteOptions {
  forceSessionTunnel?: boolean;
  grantTailscaleOperator?: boolean;
}

const text = (value: unknown) => (typeof value === "string" ? value : "");

// The dashboard state and the actions the Dashboards page offers; every action answers with a new snapshot.
const shellCannotShowDashboards = "Dashboards open in the ORVEL OS desktop window only";

export function useDashboardActions({ snapshot, onSnapshot, runAction, showError }: {
  snapshot: WorkspaceSnapshot;
  onSnapshot(next: WorkspaceSnapshot): void;
  runAction: RunAction;
  showError(text: string): void;
}) {
  const dashboards = dashboardsOf(snapshot);
  const machines = snapshot.machines ?? [];
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [discoveryMachineId, setDiscoveryMachineId] = useState("");
  const [discoveries, setDiscoveries] = useState<Record<string, DashboardDiscovery>>({});
  const [form, setForm] = useState<DashboardForm>(emptyDashboardForm);
  const [password, setPassword] = useState("");
  const [passwordVisible, setPasswordVisible] = useState(false);
  const latest = useRef(snapshot);
  latest.current = snapshot;

  const dashboardIds = dashboards.map((dashboard) => dashboard.id).join("\n");
  const machineKeys = machines.map((machine) => `${machine.id}|${text(machine.sshHost)}|${machine.status}`).join("\n");
  useEffect(() => {
    setSelectedId((current) => upkeepSelectedDashboard(current, dashboardsOf(latest.current)));
  }, [dashboardIds]);
  useEffect(() => {
    setDiscoveryMachineId((current) => upkeepDiscoveryMachine(current, latest.current.machines ?? []));
  }, [machineKeys]);

  const take = useCallback(
    (next: unknown): WorkspaceSnapshot | null => {
      if (!isWorkspaceSnapshot(next)) return null;
      latest.current = next;
      onSnapshot(next);
      return next;
    },
    [onSnapshot],
  );

  const discover = useCallback(
    async (machineId: string) => {
      const machine = (latest.current.machines ?? []).find((entry) => entry.id === machineId);
      if (!machine) return;
      const result = await runAction(`discover-dashboards-${machineId}`, () => agentsMachinesCommands.discoverMachineDashboards(machineId), (answer) =>
        discoveryNotice(machine.name, Array.isArray(answer?.discovery?.dashboards) ? answer.discovery.dashboards.length : 0),
      );
      if (!result) return;
      take(result.state);
      const found = result.discovery;
      setDiscoveries((current) => ({
        ...current,
        [machineId]: { machineId, status: text(found?.status), dashboards: Array.isArray(found?.dashboards) ? found.dashboards : [] },
      }));
    },
    [runAction, take],
  );

  // The one save the three ways share; nothing comes back on failure, so a form stays filled.
  const save = useCallback(
    async (busyKey: string, input: DashboardInput, notice: string): Promise<Dashboard | undefined> => {
      const next = await runAction(busyKey, () => agentsMachinesCommands.saveDashboard(input), notice);
      const taken = take(next);
      if (!taken) return undefined;
      const saved = savedDashboard(input, dashboardsOf(taken));
      if (saved) setSelectedId(saved.id);
      return saved ?? ({ id: input.id ?? "", name: input.name, url: input.url } as Dashboard);
    },
    [runAction, take],
  );

  const saveForm = useCallback(async () => {
    const input = formInput(form);
    const saved = await save("save-dashboard", input, `Dashboard saved: ${input.name}.`);
    if (saved) setForm(emptyDashboardForm());
  }, [form, save]);

  const saveCandidate = useCallback(
    (discovery: DashboardDiscovery, candidate: DashboardCandidate) =>
      save(`add-dashboard-${dashboardKey(discovery.machineId, candidate.runtime, candidate.url)}`, candidateInput(discovery.machineId, candidate), `Dashboard added: ${candidate.name}.`),
    [save],
  );

  const resolveRoute = useCallback(
    async (dashboard: Dashboard, options: RouteOptions = {}) => {
      const next = await runAction(
        `resolve-dashboard-${dashboard.id}`,
        () => agentsMachinesCommands.resolveDashboardRoute(dashboard.id, options.forceSessionTunnel === true, options.grantTailscaleOperator === true),
        (answer) => {
          const resolved = isWorkspaceSnapshot(answer) ? dashboardsOf(answer).find((entry) => entry.id === dashboard.id) : undefined;
          return routeNotice(resolved?.routeMode ?? "", dashboard.name);
        },
      );
      if (take(next)) setSelectedId(dashboard.id);
    },
    [runAction, take],
  );

  const openWindow = useCallback(
    async (dashboard: Dashboard) => {
      await runAction(
        `open-dashboard-${dashboard.id}`,
        async () => {
          try {
            await systemCommands.openDashboardWindow(dashboard.url, dashboard.name, dashboard.id);
          } catch (rejection) {
            // A shell that cannot show dashboards says so itself; its address is not the problem then.
            const reason = errorText(rejection);
            if (reason.startsWith(shellCannotShowDashboards)) throw new Error(reason);
            throw new Error(`We couldn't open ${dashboard.name}. Check that its address is reachable, then try again.`);
          }
        },
        `Opened ${dashboard.name} in an ORVEL dashboard window.`,
      );
    },
    [runAction],
  );

  const grantAdminMode = useCallback(
    async (dashboard: Dashboard) => {
      const machine = (latest.current.machines ?? []).find((entry) => entry.id === dashboard.hostId);
      if (!machine) {
        showError("Dashboard must be linked to a machine before ORVEL can grant Admin Mode.");
        return;
      }
      if (!password.trim()) {
        showError("Enter the machine admin password once so ORVEL can save Admin Mode for this host.");
        return;
      }
      const sshHost = text(machine.sshHost).trim();
      const outcome = await runAction(
        `grant-admin-${dashboard.id}`,
        async () => {
          const saved = await agentsMachinesCommands.saveMachine({
            id: machine.id,
            name: machine.name,
            role: text(machine.role),
            os: text(machine.os),
            connectionMode: sshHost ? "ssh" : "local",
            sshHost: sshHost || null,
            accessPassword: password,
            tags: Array.isArray(machine.tags) ? (machine.tags as string[]) : [],
          });
          take(saved);
          const found = (isWorkspaceSnapshot(saved) ? dashboardsOf(saved) : []).find((entry) => entry.id === dashboard.id) ?? dashboard;
          const resolved = await agentsMachinesCommands.resolveDashboardRoute(found.id, false, true);
          return { resolved, found };
        },
        ({ resolved, found }) => {
          const now = isWorkspaceSnapshot(resolved) ? dashboardsOf(resolved).find((entry) => entry.id === found.id) : undefined;
          return now?.routeMode === "tailscale"
            ? `Admin Mode granted and durable route resolved for ${found.name}.`
            : `Admin Mode saved for ${machine.name}. Route repair still needs attention.`;
        },
      );
      if (!outcome) return;
      take(outcome.resolved);
      setSelectedId(outcome.found.id);
      setPassword("");
      setPasswordVisible(false);
    },
    [password, runAction, showError, take],
  );

  return {
    dashboards,
    machines,
    selectedId,
    setSelectedId,
    discoveryMachineId,
    setDiscoveryMachineId,
    discoveries,
    form,
    setForm,
    password,
    setPassword,
    passwordVisible,
    setPasswordVisible,
    discover,
    saveForm,
    saveCandidate,
    resolveRoute,
    openWindow,
    grantAdminMode,
  };
}
