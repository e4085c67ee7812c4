#include "memory/memory_migrations.h"

namespace orvel {

Result<std::vector<std::int64_t>> migrate_memory_store(WorkspaceDatabase&) {
    return std::vector<std::int64_t>{};
}

}  // namespace orvel
