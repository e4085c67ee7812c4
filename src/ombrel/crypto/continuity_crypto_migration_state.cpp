/*
 * Keeps the single row that tells how far continuity encryption has come, and lets protected data
 * be used only once that row says complete and the fields have been proven to open. The gate reads
 * the phase, then accepts a proof made earlier in this start or verifies the fields anew, and
 * records completion or repair as needed. Both recording functions upsert the same row: one sets a
 * regular phase with fresh evidence, the other marks repair and keeps the evidence already there.
 */
#include "ombrel/crypto/continuity_crypto_migration_state.h"

#include <algorithm>
#include <array>

#include "core/json.h"
#include "core/time.h"
#include "ombrel/crypto/continuity_crypto_errors.h"
#include "ombrel/crypto/continuity_field_verification.h"
#include "ombrel/crypto/continuity_protection_documents.h"
#include "ombrel/crypto/proven_within_start.h"

namespace orvel {

// The check on id limits the table to one row, which the upserts below rely on for their conflict
// target. A phase missing from the CHECK list makes the write fail, and IF NOT EXISTS leaves an
// existing table's list as it was, so a new phase needs more than an edit here.
const std::string_view kContinuityCryptoMigrationStateTableSql = R"(
CREATE TABLE IF NOT EXISTS ombrel_continuity_crypto_migration_state (
    id TEXT PRIMARY KEY CHECK (id = 'default'),
    migration_version INTEGER NOT NULL CHECK (migration_version = 7),
    phase TEXT NOT NULL CHECK (phase IN ('schema_staged', 'backfilled', 'verified', 'sanitized', 'complete',
                                         'repair_required')),
    active_key_id TEXT,
    diagnostic_code TEXT,
    protected_field_count INTEGER NOT NULL DEFAULT 0,
    plaintext_field_count INTEGER NOT NULL DEFAULT 0,
    verification_json TEXT NOT NULL DEFAULT '{}',
    recovery_json TEXT NOT NULL DEFAULT '{}',
    export_json TEXT NOT NULL DEFAULT '{}',
    started_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    completed_at TEXT
);
)";

namespace {


// The phases record_continuity_crypto_phase accepts. repair_required is not among them because it
// has its own writer, which also stores a diagnostic code.
constexpr std::array<std::string_view, 5> kRegularPhases{"schema_staged", "backfilled", "verified", "sanitized",
                                                         "complete"};

// Both parts are compact JSON; metadata is the text that lands in the export_json column.
struct Documents {
    std::string recovery;
    std::string metadata;
};

Result<Documents> build_documents(db::Connection& connection) {
    auto metadata = TRY(build_sensitive_field_metadata(connection));
    return Documents{to_compact_json(build_continuity_recovery_document()), to_compact_json(metadata)};
}

}  // namespace

Status record_continuity_crypto_phase(db::Connection& connection, ContinuityDataKeyStore& keys,
                                      std::string_view phase, const ContinuityCryptoVerification* verified) {
    // An unknown phase is refused before anything is read or written.
    if (std::ranges::find(kRegularPhases, phase) == kRegularPhases.end()) return continuity_storage_unavailable();
    auto active = TRY(read_active_data_key_id(connection));
    if (!active) return continuity_crypto_failure(kContinuityKeyMissing);
    // What schema_staged records: both counts 0 and a pending status without a check time, as no
    // field is opened for that phase.
    ContinuityCryptoVerification verification{*active, 0, 0, ""};
    std::string verification_json = to_compact_json(
        nlohmann::json{{"activeKeyId", *active}, {"checkedAt", nullptr}, {"status", "pending"}});
    if (phase != "schema_staged") {
        // Later phases need evidence: the caller's proof if there is one, otherwise a full
        // verification now, whose failure leaves the row untouched.
        verification = verified ? *verified : TRY(verify_continuity_protected_fields(connection, keys));
        verification_json = to_compact_json(continuity_crypto_verification_to_json(verification));
    }
    const auto documents = TRY(build_documents(connection));
    const std::string now = now_rfc3339_utc();
    // Phases other than complete bind null here, which also clears a completion time left from
    // before.
    const std::optional<std::string> completed_at = phase == "complete" ? std::optional(now) : std::nullopt;
    // A new row gets the same time as started_at and updated_at. The update branch leaves
    // started_at out, so the first start time survives later phases, and it clears the diagnostic
    // code, so a repaired store drops its old one.
    auto written = connection.run(
        "INSERT INTO ombrel_continuity_crypto_migration_state (id, migration_version, phase, active_key_id, "
        "diagnostic_code, protected_field_count, plaintext_field_count, verification_json, recovery_json, export_json, "
        "started_at, updated_at, completed_at) VALUES ('default', 7, ?1, ?2, NULL, ?3, ?4, ?5, ?6, ?7, ?8, ?8, ?9) "
        "ON CONFLICT (id) DO UPDATE SET phase = excluded.phase, active_key_id = excluded.active_key_id, "
        "diagnostic_code = NULL, protected_field_count = excluded.protected_field_count, "
        "plaintext_field_count = excluded.plaintext_field_count, verification_json = excluded.verification_json, "
        "recovery_json = excluded.recovery_json, export_json = excluded.export_json, updated_at = excluded.updated_at, "
        "completed_at = excluded.completed_at",
        std::string(phase), *active, verification.protected_field_count, verification.plaintext_field_count,
        verification_json, documents.recovery, documents.metadata, now, completed_at);
    if (!written) return continuity_storage_unavailable();
    return {};
}

Status record_continuity_crypto_repair_required(db::Connection& connection, std::string_view error) {
    // Without the table there is no state to mark, and that counts as success; the table is not
    // created here.
    if (!TRY(continuity_table_exists(connection, "ombrel_continuity_crypto_migration_state"))) return {};
    const std::string now = now_rfc3339_utc();
    struct Kept {
        std::int64_t protected_count = 0, plaintext_count = 0;
        std::string verification_json = "{}", started_at;
    };
    // Two levels: an outer failure means the query failed, an empty inner value means that there
    // is no row yet.
    auto kept = connection.query_optional(
        "SELECT protected_field_count, plaintext_field_count, verification_json, started_at "
        "FROM ombrel_continuity_crypto_migration_state WHERE id = 'default'",
        [](const db::Statement& r) { return Kept{r.column_int64(0), r.column_int64(1), r.column_text(2), r.column_text(3)}; });
    if (!kept) return continuity_storage_unavailable();
    // Matters when the row is inserted: zero counts, an empty document and the current time as
    // start. On conflict the update leaves these columns alone, so the last evidence stays
    // readable during repair.
    const Kept row = kept->value_or(Kept{0, 0, "{}", now});
    std::optional<std::string> active;
    // A failed read leaves the key id null instead of returning, so the need for repair is
    // recorded even when the key id cannot be read.
    if (auto read = read_active_data_key_id(connection)) active = *read;
    const auto documents = TRY(build_documents(connection));
    auto written = connection.run(
        "INSERT INTO ombrel_continuity_crypto_migration_state (id, migration_version, phase, active_key_id, "
        "diagnostic_code, protected_field_count, plaintext_field_count, verification_json, recovery_json, export_json, "
        "started_at, updated_at, completed_at) VALUES ('default', 7, 'repair_required', ?1, ?2, ?3, ?4, ?5, ?6, ?7, "
        "?8, ?9, NULL) "
        "ON CONFLICT (id) DO UPDATE SET phase = 'repair_required', active_key_id = excluded.active_key_id, "
        "diagnostic_code = excluded.diagnostic_code, recovery_json = excluded.recovery_json, "
        "export_json = excluded.export_json, updated_at = excluded.updated_at, completed_at = NULL",
        active, sanitize_continuity_crypto_diagnostic_code(error), row.protected_count, row.plaintext_count,
        row.verification_json, documents.recovery, documents.metadata, row.started_at, now);
    if (!written) return continuity_storage_unavailable();
    return {};
}

Status require_continuity_crypto_migration_complete(db::Connection& connection, ContinuityDataKeyStore& keys,
                                                  std::optional<ContinuityCryptoVerification>* proven) {
    // Stays empty when the table or the row is missing, which leads to the failure at the end.
    std::optional<std::string> phase;
    if (TRY(continuity_table_exists(connection, "ombrel_continuity_crypto_migration_state"))) {
        auto read = connection.query_optional(
            "SELECT phase FROM ombrel_continuity_crypto_migration_state WHERE id = 'default'",
            [](const db::Statement& r) { return r.column_text(0); });
        if (!read) return continuity_storage_unavailable();
        phase = *read;
    }
    // The shortcut serves complete only; repair_required goes through a full verification. If the
    // key id cannot be read, or no proof is remembered for it, control falls through to that
    // verification as well.
    if (phase == "complete") {
        // Proven by an earlier step of this start, under the key still active.
        if (auto active = read_active_data_key_id(connection); active && *active)
            if (auto count = proven_within_start(connection, "continuity", **active, true)) {
                // Rebuilt from the remembered count: the plaintext count is set to 0 and the time
                // is that of this call, not of the check itself.
                if (proven) *proven = ContinuityCryptoVerification{**active, *count, 0, now_rfc3339_utc()};
                return {};
            }
    }
    if (phase == "complete" || phase == "repair_required") {
        // A store marked for repair is tried again on each call, so once its fields open, for
        // example after a key was restored, it returns to complete without a separate step.
        auto verified = verify_continuity_protected_fields(connection, keys);
        if (!verified) {
            (void)record_continuity_crypto_repair_required(connection, verified.error());
            // The caller gets the verification error itself, whether or not the repair mark could
            // be written.
            return std::unexpected(verified.error());
        }
        if (proven) *proven = *verified;
        // Remembered under the key id, so a later call in this start can take the shortcut above
        // while that key stays active.
        record_proven_within_start(connection, "continuity", verified->active_key_id, true,
                                   verified->protected_field_count);
        if (phase == "complete") return {};
        // Recorded with the proof just made: the store is not opened a second time.
        return record_continuity_crypto_phase(connection, keys, "complete", &*verified);
    }
    (void)record_continuity_crypto_repair_required(connection, kContinuityMigrationIncomplete);
    // Reached without a recorded phase or with one in between, such as backfilled. The call above
    // turns that row into repair_required, so this call fails, but the next one verifies the
    // fields and, if they open, records complete.
    return continuity_crypto_failure(kContinuityMigrationIncomplete);
}

}  // namespace orvel
