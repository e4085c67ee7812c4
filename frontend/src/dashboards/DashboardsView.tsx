import { PendingView } from "../shell/frame/PendingView";

export interface DashboardsViewProps {
  active: boolean;
  [key: string]: unknown;
}

export function DashboardsView({ active }: DashboardsViewProps) {
  return (
    <div className="dashboards-host" data-active={active}>
      <PendingView viewKey="Dashboards" />
    </div>
  );
}
