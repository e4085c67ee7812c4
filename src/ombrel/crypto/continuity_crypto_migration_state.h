#pragma once
// The crypto migration's one-row state table: its phase between the staging
// transaction, the scrub and the completion transaction, the code of its last
// failure, and the documents describing the protection. And the start-up gate
// that refuses to go on while the migration is not complete.
#include <optional>
#include <string_view>

#include "core/database.h"
#include "core/result.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/crypto/continuity_protection_documents.h"

namespace orvel {

extern const std::string_view kContinuityCryptoMigrationStateTableSql;

// "schema_staged", "backfilled", "verified", "sanitized" or "complete". Every
// phase after "schema_staged" verifies the whole store first. started_at is
// kept from the first write. No transaction of its own. `verified`, when given,
// is a verification the caller made of the store as it is now, recorded as is.
Status record_continuity_crypto_phase(db::Connection& connection, ContinuityDataKeyStore& keys, std::string_view phase,
                                      const ContinuityCryptoVerification* verified = nullptr);

// Phase "repair_required" with the code of the error text; counts, the
// verification document and started_at stay. Nothing happens before the table exists.
Status record_continuity_crypto_repair_required(db::Connection& connection, std::string_view error);

// Every run proves the whole store: 'complete' that still verifies passes;
// 'repair_required' that verifies again becomes 'complete'; a store that does
// not verify becomes 'repair_required' with the failure's code; anything else
// is migration_incomplete. `proven` receives the verification it made.
Status require_continuity_crypto_migration_complete(db::Connection& connection, ContinuityDataKeyStore& keys,
                                                  std::optional<ContinuityCryptoVerification>* proven = nullptr);

}  // namespace orvel
