#pragma once
// The companion-store schema of the workspace database.
#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Brings the companion store up to date. So far it creates the migration ledger
// and the account scoping tables with the durable account authority row, seeded
// once from account_state (every account check reads that row), then the
// account-scoped companion tables and the installation identity table when
// missing, recording no version for them. A continuity data key table of an
// older workspace is then moved into its full shape (see continuity_data_key.h),
// and the continuity crypto migrations 7 and 9 run, or once recorded their
// start-up gate (continuity_crypto_migrations.h). Both need the OS keyring: without
// it they fail closed and the workspace does not open. The gate opens every
// sealed value, so callers run this once per workspace (set_up_workspace).
Status run_ombrel_schema_migrations(WorkspaceDatabase& db);

}  // namespace orvel
