import { LockOpen } from "lucide-react";

// The core refuses every managing command (and a reveal) with these codes while the owner's vault is locked.
const lockedCodes = ["vault_locked_unlock_to_manage", "vault_locked_unlock_to_reveal"];

export function isVaultLockedError(message: string): boolean {
  return lockedCodes.includes(message.trim());
}

export interface VaultLockedProps {
  disabled: boolean;
  onUnlock(): void;
}

// The locked Vault's explanation and its unlock action, shown wherever a locked Vault is met.
export function VaultLocked({ disabled, onUnlock }: VaultLockedProps) {
  return (
    <>
      <p>
        Your provider keys stay encrypted in this desktop's secure credential store. Unlocking opens the owner view for this signed-in account; provider features
        use keys behind the scenes without rendering or logging them.
      </p>
      <button type="button" className="primary-button" disabled={disabled} onClick={onUnlock}>
        <LockOpen size={15} aria-hidden="true" /> Unlock this Vault
      </button>
      <p className="vault-fine">Account binding is the gate on this desktop. Lock again whenever you finish viewing or changing keys.</p>
    </>
  );
}
