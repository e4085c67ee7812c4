#pragma once
// How far a check that proves stored rows has got, per table: the highest
// rowid it proved. A start proves the rows written since, not the whole store
// again; every row is still proven whenever it is read.
//
//   auto through = TRY(read_verified_through(db, "quarn", "quarn_messages"));
//   ... prove the rows whose rowid is above `through` ...
//   TRY(record_verified_through(db, "quarn", "quarn_messages", highest));
#include <cstdint>
#include <string_view>

#include "core/database.h"
#include "core/result.h"

namespace orvel {

// 0 when nothing was recorded for the check and table (or the record table is missing).
Result<std::int64_t> read_verified_through(db::Connection& connection, std::string_view check, std::string_view table);

// Creates the record table on first use; the error is the database's text.
Status record_verified_through(db::Connection& connection, std::string_view check, std::string_view table,
                               std::int64_t rowid);

}  // namespace orvel
