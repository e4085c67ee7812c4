#pragma once
// The read model of an owner's vault, built after every change and on replay.
#include "core/result.h"
#include "vault/vault_command_frame.h"
#include "vault/vault_entry_records.h"

namespace orvel {

inline constexpr std::string_view kVaultSecretSyncMessage =
    "Secret transfer is unavailable until a trusted-device encryption grant is explicitly approved; only redacted "
    "metadata and tombstones sync now.";

Result<VaultSnapshot> read_vault_snapshot(VaultCommandContext& context);
Result<std::vector<VaultEntry>> read_remote_vault_metadata(VaultCommandContext& context);
Result<std::vector<VaultLegacyCandidate>> list_vault_legacy_candidates(VaultCommandContext& context);

// The current snapshot under an earlier receipt, `idempotent` true.
Result<VaultMutationResult> replay_vault_operation(VaultCommandContext& context, std::string receipt_id);
// The current snapshot under a new receipt.
Result<VaultMutationResult> vault_mutation_result(VaultCommandContext& context, std::string receipt_id);

}  // namespace orvel
