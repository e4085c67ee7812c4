import "./CodingDomain.css";
import { PendingView } from "../shell/frame/PendingView";

export interface CodingDomainProps {
  active: boolean;
  [key: string]: unknown;
}

export function CodingDomain({ active }: CodingDomainProps) {
  return (
    <div className="coding-host" data-active={active}>
      <PendingView viewKey="Coding" />
    </div>
  );
}
