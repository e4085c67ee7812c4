import { invokeCommand, type InvokeFn } from "../bridge/commandBridge";
import type { LooseRecord } from "./commandTypes";


// Every vault and agent key call names the account and authority it was made under, so the core can
// refuse a call that another account or a newer authority has overtaken.
export interface VaultBinding {
  expectedAccountRef: string;
  expectedAuthorityRevision: number;
}

export interface VaultEntry extends LooseRecord {
  entryId: string;
  source?: string;
  friendlyLabel?: string;
  providerLabel?: string;
  credentialKind?: string;
  localSecretState?: string;
  deviceAvailability?: unknown;
  revision?: number;
  providerId?: string;
  status?: string;
  healthState?: string;
  quotaState?: string;
  isDefault?: boolean;
  priority?: number;
  syncPolicy?: string;
  capabilities?: unknown;
  // Set on another trusted device's metadata.
  deviceId?: string;
}

export interface VaultSnapshot {
  accountRef?: string;
  localEntries: VaultEntry[];
  remoteMetadata: VaultEntry[];
  legacyCandidates?: LooseRecord[];
  receipts?: LooseRecord[];
  cleanupPendingCount?: number;
}

export interface VaultMutation {
  snapshot: VaultSnapshot;
}

export interface VaultEntryTarget {
  // "request.vault.<action>.<hex>", reused when the same submission is retried.
  requestId: string;
  entryId: string;
  expectedRevision: number;
}

export interface VaultEntryCreate {
  requestId: string;
  provider: string | null;
  friendlyLabel: string;
  secret: string;
  priority: number;
  isDefault: boolean;
  syncPolicy: string;
}

export interface VaultEntryUpdate extends VaultEntryTarget {
  friendlyLabel: string;
  priority: number;
  isDefault: boolean;
  syncPolicy: string;
}

export interface VaultLegacyClaim {
  requestId: string;
  quarantineId: string;
  userConfirmed: boolean;
  friendlyLabel: string;
  priority: number;
  isDefault: boolean;
  syncPolicy: string;
}

export type NodeAgentKeyScope = "node:read" | "node:write" | "node:health";

export interface NodeAgentKey {
  keyId: string;
  agentId: string;
  label: string;
  state: string;
  scopes: NodeAgentKeyScope[];
  lastUsedAt?: string | null;
  revision: number;
}

export interface NodeAgentKeyList {
  accountRef: string;
  keys: NodeAgentKey[];
  receipts: LooseRecord[];
}

// Shown once; the core keeps only its hash.
export interface RevealedNodeAgentKey extends LooseRecord {
  revealedKey: string;
}

export interface NodeAgentKeyTarget {
  requestId: string;
  keyId: string;
  expectedRevision: number;
}

export function createVaultCommands(invoke: InvokeFn = invokeCommand) {
  const call = <T,>(command: string, binding: VaultBinding, fields: object = {}) => invoke<T>(command, { input: { ...binding, ...fields } });
  return {
    readApiVaultLockState: (binding: VaultBinding) => call<{ unlocked: boolean }>("read_api_vault_lock_state", binding),
    unlockApiVault: (binding: VaultBinding) => call<{ unlocked: boolean }>("unlock_api_vault", binding),
    lockApiVault: (binding: VaultBinding) => call("lock_api_vault", binding),
    revealApiVaultEntry: (binding: VaultBinding, entryId: string) => call<{ entryId: string; value: string }>("reveal_api_vault_entry", binding, { entryId }),
    readApiVault: (binding: VaultBinding) => call<VaultSnapshot>("read_api_vault", binding),
    createApiVaultEntry: (binding: VaultBinding, entry: VaultEntryCreate) => call<VaultMutation>("create_api_vault_entry", binding, entry),
    updateApiVaultEntry: (binding: VaultBinding, entry: VaultEntryUpdate) => call<VaultMutation>("update_api_vault_entry", binding, entry),
    verifyApiVaultEntry: (binding: VaultBinding, target: VaultEntryTarget) => call<VaultMutation>("verify_api_vault_entry", binding, target),
    selectApiVaultEntry: (binding: VaultBinding, target: VaultEntryTarget) => call<VaultMutation>("select_api_vault_entry", binding, target),
    deleteApiVaultEntry: (binding: VaultBinding, target: VaultEntryTarget) => call<VaultMutation>("delete_api_vault_entry", binding, target),
    retryApiVaultCleanup: (binding: VaultBinding, requestId: string, entryId: string) =>
      call<VaultMutation>("retry_api_vault_cleanup", binding, { requestId, entryId }),
    claimApiVaultLegacyEntry: (binding: VaultBinding, claim: VaultLegacyClaim) => call<VaultMutation>("claim_api_vault_legacy_entry", binding, claim),
    listNodeAgentKeys: (binding: VaultBinding, requestId: string) => call<NodeAgentKeyList>("list_node_agent_keys", binding, { requestId }),
    mintNodeAgentKey: (binding: VaultBinding, requestId: string, agentId: string, label: string, scopes: NodeAgentKeyScope[]) =>
      call<RevealedNodeAgentKey>("mint_node_agent_key", binding, { requestId, agentId, label, scopes }),
    regenerateNodeAgentKey: (binding: VaultBinding, target: NodeAgentKeyTarget) => call<RevealedNodeAgentKey>("regenerate_node_agent_key", binding, target),
    revokeNodeAgentKey: (binding: VaultBinding, target: NodeAgentKeyTarget) => call("revoke_node_agent_key", binding, target),
  };
}

export const vaultCommands = createVaultCommands();
