#pragma once
// Turning a database's write-ahead log on. The first switch of a new file
// needs it alone for a moment, and SQLite answers a connection that meets
// another's switch at once with "database is locked" instead of waiting for
// it; the switch is tried again, as a busy wait would, for up to five seconds.
#include "core/database.h"
#include "core/result.h"

namespace orvel {

Status enable_write_ahead_log(db::Connection& connection);

}  // namespace orvel
