#pragma once
// What this desktop publishes about its own vault: the redacted metadata of its
// exportable entries and the tombstones of the entries it deleted. Reads only.
#include "core/result.h"
#include "vault/vault_command_frame.h"
#include "vault/vault_sync_records.h"

namespace orvel {

// One row that breaks the mapping rules ends the whole export with its code.
Result<VaultSyncProjection> export_vault_sync_projection(VaultCommandContext& context);
// The same for a caller without a command context (the continuity producers).
Result<VaultSyncProjection> export_vault_sync_projection(WorkspaceDatabase& db, std::string_view owner_account_ref,
                                                         std::string_view device_id);

}  // namespace orvel
