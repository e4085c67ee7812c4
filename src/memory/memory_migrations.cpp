/*
 * Brings a memory database up to schema version 8 and, where account_state exists, seeds the
 * legacy claim row. The ledger is offered the versions in ascending order, then the two repairs
 * run, and the seed comes last because it inserts into the table the second repair provides.
 * Whether version 4 needs repair is found in the loop and carried to the seed, where it decides
 * the status.
 */
#include "memory/memory_migrations.h"

#include <array>
#include <optional>
#include <string>

#include "core/migration_ledger.h"
#include "memory/migrations/memory_schema_versions.h"

namespace orvel {

namespace {

constexpr std::string_view kMemoryLedgerTable = "memory_schema_migrations";

// The claim status of a shared database seen for the first time.
Result<std::string> initial_legacy_claim_status(db::Connection& connection, bool needs_repair) {
    // Repair takes precedence over the count: even an empty memory_records gives
    // "repair_required".
    if (needs_repair) return std::string("repair_required");
    const auto records = TRY(connection.query_scalar<std::int64_t>("SELECT count(*) FROM memory_records"));
    return std::string(records == 0 ? "no_data" : "pending");
}

Result<std::optional<std::string>> claimable_account_ref(db::Connection& connection) {
    auto row = TRY(connection.query_optional(
        "SELECT signed_in, account_id FROM account_state WHERE id = 'default'",
        [](const db::Statement& r) { return std::pair{r.column_int64(0), r.column_int64(1)}; }));
    // signed_in 1 with account_id 42 gives "account.42"; a missing row, a signed-out state or an
    // id of 0 gives no claimable account.
    if (!row || row->first != 1 || row->second <= 0) return std::optional<std::string>();
    return std::optional<std::string>("account." + std::to_string(row->second));
}

// Only the shared workspace database carries account_state, and with it memory
// written before per-account stores existed; it gets the claim row once.
Status seed_legacy_claim_state(db::Connection& connection, bool needs_repair) {
    if (!TRY(connection.has_table("account_state"))) return {};
    const auto claimable = TRY(claimable_account_ref(connection));
    const auto status = TRY(initial_legacy_claim_status(connection, needs_repair));
    // Once the row exists, the account and status worked out on later openings have no effect on
    // it.
    return connection.run(
        "INSERT INTO memory_legacy_claim_state "
        "(claim_id, claimable_account_ref, claimed_account_ref, status, standard_record_count, "
        "retained_private_count, receipt_hash, started_at, completed_at, updated_at) "
        "VALUES ('legacy-v4', ?1, NULL, ?2, 0, 0, NULL, NULL, NULL, strftime('%Y-%m-%dT%H:%M:%fZ', 'now')) "
        "ON CONFLICT(claim_id) DO NOTHING",
        claimable, status);
}

}  // namespace

Result<std::vector<std::int64_t>> migrate_memory_store(db::Connection& connection) {
    MigrationLedger ledger(connection, std::string(kMemoryLedgerTable), "memory");
    ledger.with_texts(MigrationTexts::database_text_only());
    TRY(ledger.ensure_table());

    const std::array<std::string_view, 8> texts = {memory_schema_version_1, memory_schema_version_2,
                                                   memory_schema_version_3, memory_schema_version_4,
                                                   memory_schema_version_5, memory_schema_version_6,
                                                   memory_schema_version_7, memory_schema_version_8};
    std::vector<std::int64_t> applied;
    bool needs_repair = false;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // The version number is the array index plus one, so a new text goes at the end of the
        // array.
        MigrationStep step{.version = static_cast<std::int64_t>(i + 1), .sql = texts[i]};
        if (step.version == 4) {
            step.earlier_checksums = memory_version_4_earlier_checksums;
            // Read before apply_step, so it shows what the database had recorded on arrival; with
            // version 4 not yet recorded, needs_repair stays false.
            const auto recorded = TRY(ledger.recorded_checksum(4));
            needs_repair = recorded && *recorded == memory_version_4_repair_checksum;
        }
        if (TRY(ledger.apply_step(step)) == MigrationOutcome::applied) applied.push_back(step.version);
    }

    // Older databases recorded version 4 without its receipts column.
    TRY(db::ensure_column(connection, "memory_receipts", "proof_authority", memory_receipts_proof_authority_column,
                          db::ColumnErrorText::database_only));
    TRY(connection.execute(memory_legacy_claim_state_table));
    TRY(seed_legacy_claim_state(connection, needs_repair));
    return applied;
}

}  // namespace orvel
