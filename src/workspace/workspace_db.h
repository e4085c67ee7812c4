#pragma once
// The main database of a workspace, "system/orvel.db" under the root.
#include <filesystem>

#include "core/connection_pool.h"
#include "core/database.h"
#include "core/result.h"

namespace orvel {

// One connection per operation, used from one thread at a time, closed when dropped.
using WorkspaceDatabase = db::Connection;

// Opens root/system/orvel.db (read-write, create, URI names, no mutex), then sets
// foreign_keys=ON, a 5000 ms busy timeout and journal_mode=WAL, in that order.
// Errors are SQLite's own text; the system folder must exist.
Result<WorkspaceDatabase> open_workspace_db(const std::filesystem::path& root);

// The same, kept between operations (core/connection_pool.h), for short checks
// that would otherwise read the whole schema again.
Result<db::PooledConnection> take_workspace_db(const std::filesystem::path& root);

}  // namespace orvel
