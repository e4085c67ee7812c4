import { PendingView } from "../shell/frame/PendingView";

export interface VaultDomainProps {
  active: boolean;
  [key: string]: unknown;
}

export function VaultDomain({ active }: VaultDomainProps) {
  return (
    <div className="vault-host" data-active={active}>
      <PendingView viewKey="Vault" />
    </div>
  );
}
