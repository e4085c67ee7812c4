#pragma once
// The proof that the main database was backed up before any schema change.
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace orvel {

// Proves (or takes) the legacy snapshot of system/orvel.db; the receipt id of
// the proof, or nothing while the workspace has no database yet. An error
// stops the initialisation before any migration.
Result<std::optional<std::string>> ensure_pre_migration_backup(const std::filesystem::path& root);

}  // namespace orvel
