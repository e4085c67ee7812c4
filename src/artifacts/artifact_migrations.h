#pragma once
// The artifact schema: four versions recorded in artifact_schema_migrations.
// Version 4 partitions every table by owner account and moves each legacy row
// that cannot prove an authenticated owner into a quarantine table, so a later
// sign-in can never claim it.
#include <span>
#include <string_view>

#include "core/database.h"
#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel::artifacts {

// The texts of versions 1 to 4, in order.
std::span<const std::string_view> artifact_schema_scripts();

// Brings the artifact tables to version 4; idempotent. A version whose recorded
// checksum differs fails "artifact migration checksum drift for version N" and
// no later version is looked at; any other failure is the database's text alone.
Status initialize_schema(db::Connection& connection);

}  // namespace orvel::artifacts

namespace orvel {

// What the workspace initialisation runs.
Status migrate_artifact_store(WorkspaceDatabase& db);

}  // namespace orvel
