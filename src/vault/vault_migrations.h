#pragma once
// The vault schema: its own migration ledger, the device identity and, when the
// schema is created, the staging of the legacy provider credential pointer.
#include <string>

#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

inline constexpr std::string_view kVaultMigrationLedgerTable = "vault_schema_migrations";

// Brings the vault schema up to date and ensures the device identity. Runs at
// workspace initialisation and whenever a vault command opens its context; rows
// already in the quarantine are left as they are.
Status migrate_api_vault_store(WorkspaceDatabase& db);

// The vault device id ("orvel.desktop." + 32 hex), created on first use.
Result<std::string> ensure_vault_device_identity(WorkspaceDatabase& db);

}  // namespace orvel
