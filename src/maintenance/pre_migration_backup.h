#pragma once
// The proof that the main database was backed up before any schema change.
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace orvel {

// Proves (or takes) the pre-migration backup; returns a description of the
// backup taken or found. Until maintenance lands no backup is taken and
// nothing is returned.
Result<std::optional<std::string>> ensure_pre_migration_backup(const std::filesystem::path& root);

}  // namespace orvel
