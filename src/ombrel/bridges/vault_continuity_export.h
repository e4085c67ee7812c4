#pragma once
// This desktop's vault metadata as signed "vault.metadata" events of its own
// stream, for paired devices to pull; and the vault's part of an accepted push.
#include <cstdint>

#include "account/account_authority.h"
#include "core/result.h"
#include "core/time.h"
#include "ombrel/doorbell/continuity_doorbell.h"
#include "ombrel/identity/installation_key_store.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Appends the events the ledger does not hold yet (an event id names an entry's
// revision), each with its export receipt, in one immediate transaction; the
// number appended. Nothing to export reads no identity and opens no transaction.
Result<std::int64_t> export_vault_sync_metadata(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                                OsKeyringKeyStore& signing_keys,
                                                const CapturedAccountAuthority& authority,
                                                const Clock& clock = system_clock());

// The doorbell preparation's vault step over the process's credential store, for
// install_continuity_materialisers.
ContinuityMaterialiser vault_metadata_materialiser();

}  // namespace orvel
