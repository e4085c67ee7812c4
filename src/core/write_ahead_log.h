#pragma once
// Turning a database's write-ahead log on. The first switch of a new file
// needs it alone for a moment, and SQLite answers a connection that meets
// another's switch at once with "database is locked" instead of waiting for
// it; the switch is tried again, as a busy wait would, for up to five seconds.
#include <filesystem>

#include "core/database.h"
#include "core/result.h"

namespace orvel {

Status enable_write_ahead_log(db::Connection& connection);

// Writes every frame of a database's write-ahead log back into the file and
// empties the log. A process keeps its connections open to its end, and SQLite
// folds the log in only at the last one's close: without this, every frame
// written since the last automatic checkpoint is left for the next start to read
// back. Busy (a reader still in a transaction) is an error; nothing is lost by it.
Status checkpoint_write_ahead_log(const std::filesystem::path& database);

}  // namespace orvel
