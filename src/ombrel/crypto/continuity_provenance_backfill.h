#pragma once
// The 'backfilled' phase of the crypto migration: every message projection row
// gets the entity and device of the ledger event that produced it (or a
// fallback), then every plaintext value of the store is sealed as version 2.
// Already sealed values are left as they are, so a second run changes only
// what is still plain. Runs inside the caller's write transaction.
#include "core/database.h"
#include "core/result.h"
#include "ombrel/crypto/continuity_data_key.h"

namespace orvel {

Status backfill_continuity_provenance_and_seal(db::Connection& connection, ContinuityDataKeyStore& keys);

}  // namespace orvel
