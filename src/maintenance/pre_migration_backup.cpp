#include "maintenance/pre_migration_backup.h"

namespace orvel {

Result<std::optional<std::string>> ensure_pre_migration_backup(const std::filesystem::path&) {
    return std::optional<std::string>();
}

}  // namespace orvel
