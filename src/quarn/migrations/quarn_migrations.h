#pragma once
// The Quarn schema migrations: versions 1 to 12 (kQuarnLatestSchemaVersion) recorded in the ledger
// quarn_schema_migrations, run on every open of the Quarn store.
#include <string_view>

#include "core/database.h"
#include "core/migration_ledger.h"
#include "core/result.h"
#include "ombrel/crypto/continuity_data_key.h"

namespace orvel {

// Applies what is missing and verifies what is there (checksums of every
// version, and the rows version 4 protects: every sealed value opened when
// authenticates_sealed_fields, else their envelopes only).
Status migrate_quarn_store(db::Connection& connection, ContinuityDataKeyStore& keys,
                           bool authenticates_sealed_fields);
// The same with the process-wide credential store holding the data key.
Status migrate_quarn_store(db::Connection& connection, bool authenticates_sealed_fields);

Status run_ledger_step_for_testing(MigrationLedger& ledger, std::int64_t version);

std::string quarn_migration_checksum(std::string_view sql);

// Both take names that are constants of the Quarn store; the database's error text on failure.
Result<bool> quarn_table_exists(db::Connection& connection, std::string_view table);
Result<bool> quarn_table_has_column(db::Connection& connection, std::string_view table, std::string_view column);

}  // namespace orvel
