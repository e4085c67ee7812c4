/*
 * Reduces the legacy snapshot's receipt to its id; an absent database stays an empty optional, and
 * errors pass through.
 */
#include "maintenance/pre_migration_backup.h"

#include "maintenance/legacy_database_backup.h"

namespace orvel {

Result<std::optional<std::string>> ensure_pre_migration_backup(const std::filesystem::path& root) {
    auto receipt = TRY(ensure_legacy_database_backup(root));
    if (!receipt) return std::optional<std::string>();
    return std::optional<std::string>(receipt->receipt_id);
}

}  // namespace orvel
