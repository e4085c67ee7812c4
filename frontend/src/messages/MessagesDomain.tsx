import "./MessagesDomain.css";
import { PendingView } from "../shell/frame/PendingView";

export interface MessagesDomainProps {
  active: boolean;
  [key: string]: unknown;
}

export function MessagesDomain({ active }: MessagesDomainProps) {
  return (
    <div className="messages-host" data-active={active}>
      <PendingView viewKey="Messages" />
    </div>
  );
}
