#pragma once
// Protection of the seven Quarn tables whose sensitive text lives in one sealed
// column per row: the reseal pass of the account binding, and the full and
// envelope-only checks that every row is owned and bound to its owner. Both
// checks visit every row of every account on each call, through the shared
// sealed-value proof, and stop at the first failing row in table and rowid
// order.
#include <cstdint>
#include <functional>

#include "core/database.h"
#include "core/result.h"
#include "ombrel/crypto/continuity_data_key.h"

namespace orvel {

// Rewrites every sealed value that is not yet in the account-bound form; the
// number of rewritten values.
Result<std::int64_t> reseal_quarn_protected_rows(db::Connection& connection, ContinuityDataKeyStore& keys);

// Every row: canonical owner, a sealed value, a valid envelope bound to the
// owner, and a value that authenticates under its binding. `threads`: as the
// proof takes them (0: the cores at hand).
Status authenticate_quarn_protected_rows(db::Connection& connection, ContinuityDataKeyStore& keys,
                                         unsigned threads = 0);

// The full check when authenticates_sealed_fields, else the envelope check.
// `between_ranges` runs on the walking thread after each range of rows passed.
Status check_quarn_protected_rows(db::Connection& connection, ContinuityDataKeyStore& keys,
                                  bool authenticates_sealed_fields, const std::function<void()>& between_ranges = {});

// The full check, keeping what the history repair reads of each assistant and
// tool message it opened, for the repair of the same start to take.
Status check_quarn_protected_rows_for_repair(db::Connection& connection, ContinuityDataKeyStore& keys);

}  // namespace orvel
