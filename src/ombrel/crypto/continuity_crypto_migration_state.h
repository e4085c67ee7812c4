#pragma once
// The crypto migration's one-row state table: its phase between the staging
// transaction, the scrub and the completion transaction, the code of its last
// failure, and the documents describing the protection. And the start-up gate
// that refuses to go on while the migration is not complete.
#include <string_view>

#include "core/database.h"
#include "core/result.h"
#include "ombrel/crypto/continuity_data_key.h"

namespace orvel {

extern const std::string_view kContinuityCryptoMigrationStateTableSql;

// "schema_staged", "backfilled", "verified", "sanitized" or "complete". Every
// phase after "schema_staged" verifies the whole store first. started_at is
// kept from the first write. No transaction of its own.
Status record_continuity_crypto_phase(db::Connection& connection, ContinuityDataKeyStore& keys, std::string_view phase);

// Phase "repair_required" with the code of the error text; counts, the
// verification document and started_at stay. Nothing happens before the table exists.
Status record_continuity_crypto_repair_required(db::Connection& connection, std::string_view error);

// 'complete' that still verifies passes; 'repair_required' that verifies again
// becomes 'complete'; anything else is migration_incomplete.
Status require_continuity_crypto_migration_complete(db::Connection& connection, ContinuityDataKeyStore& keys);

}  // namespace orvel
