#pragma once
// length() and substr() exactly as SQLite defines them, with text of ASCII
// characters alone answered by its byte count and offsets. SQLite's own walk
// every character, and a partial index condition that measures and cuts a long
// sealed value several times costs more per checked row than the rest of an
// integrity check.
#include "core/database.h"
#include "core/result.h"

namespace orvel::db {

// Replaces length(X), substr(X, Y) and substr(X, Y, Z) on this connection.
Status use_ascii_text_functions(Connection& connection);
// The same on a connection opened without the wrapper; SQLite's error text on failure.
Status use_ascii_text_functions(sqlite3* handle);

}  // namespace orvel::db
