#pragma once
// GLOB exactly as SQLite defines it, with one common pattern answered in one
// pass: "*[...]*" with a class of ASCII characters, "does the text hold a
// character of the class". SQLite's own matcher reads the class again for every
// character of the text, so a partial index whose condition checks a long
// sealed value that way costs more per written row than the rest of the write.
#include <string_view>

#include "core/database.h"
#include "core/result.h"

namespace orvel::db {

// Replaces glob(pattern, text), and so the GLOB operator, on this connection.
Status use_single_pass_glob(Connection& connection);
// The same on a connection opened without the wrapper; SQLite's error text on failure.
Status use_single_pass_glob(sqlite3* handle);

// 1 when the text matches the pattern, 0 when not; as X GLOB P on the bytes up
// to the first NUL.
int glob_matches(std::string_view pattern, std::string_view text);

}  // namespace orvel::db
