#pragma once
// Protection of the seven Quarn tables whose sensitive text lives in one sealed
// column per row: the reseal pass of the account binding, and the full and
// envelope-only checks that every row is owned and bound to its owner.
#include <cstdint>

#include "core/database.h"
#include "core/result.h"
#include "ombrel/crypto/continuity_data_key.h"

namespace orvel {

// Rewrites every sealed value that is not yet in the account-bound form; the
// number of rewritten values.
Result<std::int64_t> reseal_quarn_protected_rows(db::Connection& connection, ContinuityDataKeyStore& keys);

// Every row: canonical owner, a sealed value, a valid envelope bound to the
// owner, and a value that authenticates under its binding.
Status authenticate_quarn_protected_rows(db::Connection& connection, ContinuityDataKeyStore& keys);

// Every row: canonical owner, a sealed value and a valid envelope naming the
// owner; nothing is opened. Rows already in the exact form the store writes are
// passed by the tables' partial indexes, so only the others are read.
Status check_quarn_protected_row_envelopes(db::Connection& connection);

// The full check when authenticates_sealed_fields, else the envelope check.
Status check_quarn_protected_rows(db::Connection& connection, ContinuityDataKeyStore& keys,
                                  bool authenticates_sealed_fields);

// What a start checks of a migrated store: the full check of the rows written
// since the last one recorded and of each table's newest row (which opens only
// with the store's own key), then the envelope check of every row. How far the
// full check got is recorded; older rows are authenticated when they are read.
Status check_quarn_protected_rows_at_start(db::Connection& connection, ContinuityDataKeyStore& keys);

}  // namespace orvel
