#pragma once
// The memory schema: six ledgered versions, two repairs older databases may
// need, and the state row of the legacy memory claim. Runs on every opening of a
// memory database, the workspace's shared one and each account's own.
#include <cstdint>
#include <vector>

#include "core/database.h"
#include "core/result.h"

namespace orvel {

// Applies the pending versions and returns those applied by this call, in
// ascending order (empty when the database was current). A recorded checksum
// that differs from the shipped text stops everything with
// "memory migration checksum drift for version <v>". Any other failure is the
// database's text alone.
Result<std::vector<std::int64_t>> migrate_memory_store(db::Connection& connection);

}  // namespace orvel
