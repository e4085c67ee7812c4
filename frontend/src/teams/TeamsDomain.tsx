import { PendingView } from "../shell/frame/PendingView";

export interface TeamsDomainProps {
  active: boolean;
  [key: string]: unknown;
}

export function TeamsDomain({ active }: TeamsDomainProps) {
  return (
    <div className="teams-host" data-active={active}>
      <PendingView viewKey="Teams" />
    </div>
  );
}
