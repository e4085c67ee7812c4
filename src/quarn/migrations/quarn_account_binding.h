#pragma once
// Schema version 4: the single-user Quarn tables become account-bound tables.
// Applied once in one immediate transaction, verified on every later run.
#include <cstdint>

#include "core/database.h"
#include "core/migration_ledger.h"
#include "core/result.h"
#include "ombrel/crypto/continuity_data_key.h"

namespace orvel {

Status apply_quarn_account_binding_migration(db::Connection& connection, MigrationLedger& ledger,
                                             ContinuityDataKeyStore& keys, bool authenticates_sealed_fields);

// Whether the one claim row is "legacy-v4" in status "importing".
Result<bool> quarn_legacy_claim_is_importing(db::Connection& connection);

// "Quarn legacy claim staging has invalid owner in <table>" for the first of the
// eleven tables holding an owner that is not canonical.
Status check_quarn_staged_claim_owners(db::Connection& connection);

}  // namespace orvel
