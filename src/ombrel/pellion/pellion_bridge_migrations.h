#pragma once
// Versions 15 to 17 of the Ombrel migration ledger: the Pellion bridge tables.
#include <cstdint>
#include <span>

#include "core/migration_ledger.h"

#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Versions 15, 16 and 17 as the companion-store runner applies them.
std::span<const MigrationStep> pellion_bridge_migration_steps();

// Applies each missing version up to through_version in its own immediate
// transaction, recorded in ombrel_schema_migrations with its versioned checksum;
// recorded drift stops it. Only tests stop short of the last version.
Status run_pellion_bridge_migrations(WorkspaceDatabase& db, std::int64_t through_version = 17);

}  // namespace orvel
