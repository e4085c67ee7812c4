/*
 * Moves Quarn's rows into tables keyed by owning account as schema version 4, and on later runs
 * checks that this was completed. The public migration function compares the ledger's checksum: a
 * known one leads to verification, none leads to one ledger step whose callback fills the new
 * tables from the staging copies. A store whose tables already carried owners is copied owner by
 * owner; otherwise its rows are listed in quarantine until an account claims them. Within the step
 * the order is copy, quarantine, reseal, authenticate, and last the state row that later
 * verification looks for.
 */
#include "quarn/migrations/quarn_account_binding.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "account/account_reference.h"
#include "ombrel/crypto/proven_within_start.h"
#include "quarn/migrations/quarn_legacy_claim.h"
#include "quarn/migrations/quarn_migrations.h"
#include "quarn/migrations/quarn_row_protection.h"
#include "quarn/migrations/quarn_schema_sql.h"
#include "quarn/store/quarn_field_cipher.h"

namespace orvel {

namespace {

// Selects the schema text and is the key in the ledger. The state row's SQL below writes and tests
// the same 4 as a literal, so both must agree.
constexpr std::int64_t kVersion = 4;
// This is SQL text, not a time: it is spliced into statements and SQLite evaluates it when they
// run, giving UTC with milliseconds and a closing Z.
constexpr std::string_view kNow = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

// Rows of the owned path are copied only under owners proven canonical. A
// message's run, a run's retry source and its history cutoff are kept only when
// the row they name was copied too (a cutoff falls back to the requester
// message); otherwise the deferred foreign keys would fail the COMMIT, and with
// it every later opening, for one dangling row. Nothing is lost by it: the row
// not copied is quarantined, and the staging copies keep every original link.
constexpr std::string_view kOwnedCopySql = R"(
INSERT INTO quarn_identity (owner_account_ref, id, display_name, avatar_uri, voice, personality, created_at,
    updated_at, presentation_ciphertext)
SELECT s.owner_account_ref, s.id, s.display_name, s.avatar_uri, s.voice, s.personality, s.created_at, s.updated_at,
    s.presentation_ciphertext
FROM quarn_identity_legacy_v4 s WHERE s.owner_account_ref IN (SELECT owner_account_ref FROM quarn_v4_valid_owners);
INSERT INTO quarn_runtime_settings (owner_account_ref, id, model, max_context_messages, updated_at)
SELECT s.owner_account_ref, s.id, s.model, s.max_context_messages, s.updated_at
FROM quarn_runtime_settings_legacy_v4 s
WHERE s.owner_account_ref IN (SELECT owner_account_ref FROM quarn_v4_valid_owners);
INSERT INTO quarn_tool_permissions (owner_account_ref, tool_id, enabled, approval_mode, updated_at)
SELECT s.owner_account_ref, s.tool_id, s.enabled, s.approval_mode, s.updated_at
FROM quarn_tool_permissions_legacy_v4 s
WHERE s.owner_account_ref IN (SELECT owner_account_ref FROM quarn_v4_valid_owners);
INSERT INTO quarn_conversations (owner_account_ref, conversation_id, title, status, created_at, updated_at,
    title_ciphertext)
SELECT s.owner_account_ref, s.conversation_id, s.title, s.status, s.created_at, s.updated_at, s.title_ciphertext
FROM quarn_conversations_legacy_v4 s
WHERE s.owner_account_ref IN (SELECT owner_account_ref FROM quarn_v4_valid_owners);
INSERT INTO quarn_messages (owner_account_ref, message_id, conversation_id, run_id, request_id, role, content,
    status, metadata_json, created_at, payload_ciphertext, provider_order)
SELECT s.owner_account_ref, s.message_id, s.conversation_id, NULL, s.request_id, s.role, s.content, s.status,
    s.metadata_json, s.created_at, s.payload_ciphertext, s.provider_order
FROM quarn_messages_legacy_v4 s
WHERE s.owner_account_ref IN (SELECT owner_account_ref FROM quarn_v4_valid_owners)
  AND EXISTS (SELECT 1 FROM quarn_conversations c
              WHERE c.owner_account_ref = s.owner_account_ref AND c.conversation_id = s.conversation_id);
INSERT INTO quarn_runs (owner_account_ref, run_id, conversation_id, requester_message_id, attempt, provider, model,
    status, cancellation_requested, provider_response_id, error_code, error_message, started_at, finished_at,
    created_at, updated_at, allow_memory_read, error_message_ciphertext, provider_method, credential_ref,
    privacy_policy, history_cutoff_message_id, retry_of_run_id)
SELECT s.owner_account_ref, s.run_id, s.conversation_id, s.requester_message_id, s.attempt, s.provider, s.model,
    s.status, s.cancellation_requested, s.provider_response_id, s.error_code, s.error_message, s.started_at,
    s.finished_at, s.created_at, s.updated_at, s.allow_memory_read, s.error_message_ciphertext, s.provider_method,
    s.credential_ref, s.privacy_policy,
    CASE WHEN EXISTS (SELECT 1 FROM quarn_messages m WHERE m.owner_account_ref = s.owner_account_ref
                      AND m.message_id = s.history_cutoff_message_id)
         THEN s.history_cutoff_message_id ELSE s.requester_message_id END,
    NULL
FROM quarn_runs_legacy_v4 s
WHERE s.owner_account_ref IN (SELECT owner_account_ref FROM quarn_v4_valid_owners)
  AND EXISTS (SELECT 1 FROM quarn_conversations c
              WHERE c.owner_account_ref = s.owner_account_ref AND c.conversation_id = s.conversation_id)
  AND EXISTS (SELECT 1 FROM quarn_messages m
              WHERE m.owner_account_ref = s.owner_account_ref AND m.message_id = s.requester_message_id)
  AND (s.retry_of_run_id IS NULL
       OR EXISTS (SELECT 1 FROM quarn_runs_legacy_v4 p
                  WHERE p.owner_account_ref = s.owner_account_ref AND p.run_id = s.retry_of_run_id));
UPDATE quarn_runs AS r SET retry_of_run_id = (
    SELECT s.retry_of_run_id FROM quarn_runs_legacy_v4 s
    WHERE s.owner_account_ref = r.owner_account_ref AND s.run_id = r.run_id)
WHERE EXISTS (SELECT 1 FROM quarn_runs_legacy_v4 s JOIN quarn_runs p
                  ON p.owner_account_ref = s.owner_account_ref AND p.run_id = s.retry_of_run_id
              WHERE s.owner_account_ref = r.owner_account_ref AND s.run_id = r.run_id);
UPDATE quarn_messages AS m SET run_id = (
    SELECT s.run_id FROM quarn_messages_legacy_v4 s
    WHERE s.owner_account_ref = m.owner_account_ref AND s.message_id = m.message_id)
WHERE EXISTS (SELECT 1 FROM quarn_messages_legacy_v4 s JOIN quarn_runs r
                  ON r.owner_account_ref = s.owner_account_ref AND r.run_id = s.run_id
              WHERE s.owner_account_ref = m.owner_account_ref AND s.message_id = m.message_id);
INSERT INTO quarn_tool_calls (owner_account_ref, tool_call_id, run_id, provider_call_id, tool_id, arguments_json,
    status, output_json, error_message, requested_at, completed_at, payload_ciphertext)
SELECT s.owner_account_ref, s.tool_call_id, s.run_id, s.provider_call_id, s.tool_id, s.arguments_json, s.status,
    s.output_json, s.error_message, s.requested_at, s.completed_at, s.payload_ciphertext
FROM quarn_tool_calls_legacy_v4 s
WHERE s.owner_account_ref IN (SELECT owner_account_ref FROM quarn_v4_valid_owners)
  AND EXISTS (SELECT 1 FROM quarn_runs r WHERE r.owner_account_ref = s.owner_account_ref AND r.run_id = s.run_id);
INSERT INTO quarn_receipts (owner_account_ref, receipt_id, run_id, tool_call_id, kind, status, summary, proof_json,
    created_at, payload_ciphertext)
SELECT s.owner_account_ref, s.receipt_id, s.run_id, s.tool_call_id, s.kind, s.status, s.summary, s.proof_json,
    s.created_at, s.payload_ciphertext
FROM quarn_receipts_legacy_v4 s
WHERE s.owner_account_ref IN (SELECT owner_account_ref FROM quarn_v4_valid_owners)
  AND (s.run_id IS NULL OR EXISTS (SELECT 1 FROM quarn_runs r
                                   WHERE r.owner_account_ref = s.owner_account_ref AND r.run_id = s.run_id))
  AND (s.tool_call_id IS NULL OR EXISTS (SELECT 1 FROM quarn_tool_calls t
                                         WHERE t.owner_account_ref = s.owner_account_ref
                                           AND t.tool_call_id = s.tool_call_id));
INSERT INTO quarn_legacy_memory_documents (owner_account_ref, document_id, title, scope, content, content_hash,
    source_ref, updated_at, payload_ciphertext, transfer_status, transferred_memory_id, transferred_at)
SELECT s.owner_account_ref, s.document_id, s.title, s.scope, s.content, s.content_hash, s.source_ref, s.updated_at,
    s.payload_ciphertext, s.transfer_status, s.transferred_memory_id, s.transferred_at
FROM quarn_legacy_memory_documents_legacy_v4 s
WHERE s.owner_account_ref IN (SELECT owner_account_ref FROM quarn_v4_valid_owners);
INSERT INTO quarn_request_id_reconciliations (owner_account_ref, original_request_id, canonical_message_id,
    duplicate_message_id, reconciled_at)
SELECT s.owner_account_ref, s.original_request_id, s.canonical_message_id, s.duplicate_message_id, s.reconciled_at
FROM quarn_request_id_reconciliations_legacy_v4 s
WHERE s.owner_account_ref IN (SELECT owner_account_ref FROM quarn_v4_valid_owners)
  AND EXISTS (SELECT 1 FROM quarn_messages m WHERE m.owner_account_ref = s.owner_account_ref
              AND m.message_id = s.canonical_message_id)
  AND EXISTS (SELECT 1 FROM quarn_messages m WHERE m.owner_account_ref = s.owner_account_ref
              AND m.message_id = s.duplicate_message_id);
INSERT INTO quarn_provider_history_repairs (owner_account_ref, tool_message_id, assistant_message_id,
    provider_call_id, repaired_at)
SELECT s.owner_account_ref, s.tool_message_id, s.assistant_message_id, s.provider_call_id, s.repaired_at
FROM quarn_provider_history_repairs_legacy_v4 s
WHERE s.owner_account_ref IN (SELECT owner_account_ref FROM quarn_v4_valid_owners)
  AND EXISTS (SELECT 1 FROM quarn_messages m WHERE m.owner_account_ref = s.owner_account_ref
              AND m.message_id = s.tool_message_id)
  AND EXISTS (SELECT 1 FROM quarn_messages m WHERE m.owner_account_ref = s.owner_account_ref
              AND m.message_id = s.assistant_message_id);
)";

// Describes a table that is quarantined beside those in kQuarnProtectedTables, with one fixed
// reason instead of one chosen row by row.
struct OtherTable {
    std::string_view table;
    std::string_view key_column;
    // Put between single quotes in the SQL text by quarantine_owned, so it must not contain a
    // quote itself.
    std::string_view owned_reason;
};

// The reasons follow the filters in kOwnedCopySql: settings and tool permissions are dropped for
// their owner alone, while the other two tables also need both messages they name to have been
// copied. A table copied there but listed neither here nor in kQuarnProtectedTables would lose
// rows without a quarantine record.
constexpr OtherTable kOtherTables[] = {
    {"quarn_runtime_settings", "id", "owner_invalid"},
    {"quarn_tool_permissions", "tool_id", "owner_invalid"},
    {"quarn_request_id_reconciliations", "duplicate_message_id", "owner_or_relationship_invalid"},
    {"quarn_provider_history_repairs", "tool_message_id", "owner_or_relationship_invalid"},
};

// Names the copy that holds a table's rows from before the bind. The suffix has to agree with the
// names spelled out in kOwnedCopySql, such as quarn_runs_legacy_v4.
std::string staging(std::string_view table) { return std::string(table) + std::string(kQuarnStagingSuffix); }

// Finds the rows that were not copied by their absence from the new table, so the statement is
// only meaningful after the copy. A NULL owner equals nothing in SQL, so unowned rows are found as
// well. Table and key names are spliced in because SQL parameters cannot stand for identifiers;
// both must come from the constant lists.
std::string owned_quarantine_sql(std::string_view table, std::string_view key, std::string_view reason_sql) {
    const std::string t(table), k(key);
    // The owner is part of the key because two accounts may use the same id. A row with id 7 and
    // no owner is recorded as "[unowned]:7"; without the COALESCE the NULL owner would turn the
    // whole key into NULL.
    return "INSERT OR IGNORE INTO quarn_account_quarantine (source_table, source_key, reason, quarantined_at) "
           "SELECT ?1, COALESCE(s.owner_account_ref, '[unowned]') || ':' || CAST(s." + k + " AS TEXT), " +
           std::string(reason_sql) + ", " + std::string(kNow) + " FROM " + staging(table) +
           " s WHERE NOT EXISTS (SELECT 1 FROM " + t + " n WHERE n.owner_account_ref = s.owner_account_ref AND n." +
           k + " = s." + k + ")";
}

// Lists every staged row without comparing it to the new table, since nothing is copied on this
// path. The key is the bare id, as there is no owner to put before it. The reason text is matched
// literally by the claim code, which rewrites it once an account takes over, so both places must
// change together.
std::string pending_quarantine_sql(std::string_view table, std::string_view key) {
    return "INSERT OR IGNORE INTO quarn_account_quarantine (source_table, source_key, reason, quarantined_at) "
           "SELECT ?1, CAST(s." + std::string(key) + " AS TEXT), 'legacy_owner_pending_authentication', " +
           std::string(kNow) + " FROM " + staging(table) + " s";
}

// Must run after kOwnedCopySql in the same transaction; run earlier, it would find the new tables
// unfilled and quarantine rows that are about to be copied.
Status quarantine_owned(db::Connection& connection) {
    // Only a NULL owner can be told apart here. A malformed owner and a missing parent row both
    // end as owner_or_relationship_invalid, because the query sees just that the row was not
    // copied.
    for (const auto& table : kQuarnProtectedTables)
        TRY(connection.run(owned_quarantine_sql(table.table, table.id_column,
                                                "CASE WHEN s.owner_account_ref IS NULL THEN 'legacy_owner_missing' "
                                                "ELSE 'owner_or_relationship_invalid' END"),
                           table.table));
    for (const auto& table : kOtherTables)
        TRY(connection.run(owned_quarantine_sql(table.table, table.key_column, "'" + std::string(table.owned_reason) + "'"),
                           table.table));
    return {};
}

// Serves the store without owners: the rows stay in the staging tables, and these records mark
// them as waiting for an account.
Status quarantine_all_pending(db::Connection& connection) {
    for (const auto& table : kQuarnProtectedTables)
        TRY(connection.run(pending_quarantine_sql(table.table, table.id_column), table.table));
    for (const auto& table : kOtherTables)
        TRY(connection.run(pending_quarantine_sql(table.table, table.key_column), table.table));
    return {};
}

// Gathers the owners that kOwnedCopySql accepts. The test for a canonical reference is C++ code
// that SQL cannot call, so its outcome is handed over through a temporary table.
Status collect_valid_owners(db::Connection& connection) {
    // A temporary table belongs to this connection and stays out of the database file. The copy
    // script names it literally, so renaming it means changing both.
    TRY(connection.execute("CREATE TEMP TABLE IF NOT EXISTS quarn_v4_valid_owners (owner_account_ref TEXT PRIMARY KEY)"));
    for (std::string_view table : kQuarnAccountBoundTables) {
        // NULL owners are filtered out here, which lets the row reader take plain text; their rows
        // reach quarantine later as legacy_owner_missing.
        auto owners = TRY(connection.query_all(
            "SELECT DISTINCT owner_account_ref FROM " + staging(table) + " WHERE owner_account_ref IS NOT NULL",
            [](const db::Statement& row) { return row.column_text(0); }));
        // A reference that does not parse is skipped without failing the migration, and its rows
        // are then left out of the copy and quarantined. An owner found in several tables is
        // stored once through OR IGNORE.
        for (const auto& owner : owners)
            if (parse_account_authority_ref(owner))
                TRY(connection.run("INSERT OR IGNORE INTO quarn_v4_valid_owners (owner_account_ref) VALUES (?1)", owner));
    }
    return {};
}

// Tells whether the store was already split by account before this step. One table without the
// owner column, or one lookup that fails, makes the answer no for the whole store, as the copy
// script reads that column from all the staging tables.
bool all_tables_owned(db::Connection& connection) {
    for (std::string_view table : kQuarnAccountBoundTables) {
        auto has = quarn_table_has_column(connection, table, "owner_account_ref");
        if (!has || !*has) return false;
    }
    return true;
}

// The data steps of version 4, inside its transaction after its SQL text.
Status bind_rows_to_accounts(db::Connection& connection, ContinuityDataKeyStore& keys, bool owned) {
    // The two paths differ in what fills the new tables: here the rows move at once under their
    // own owners, below they stay staged until the claim copies them.
    if (owned) {
        TRY(collect_valid_owners(connection));
        // The script inserts messages with no run and runs with no retry source, because these
        // rows refer to each other, and two updates restore the links once both sides exist. A run
        // whose retry source is staged but was not copied keeps NULL; a run whose retry source is
        // not even staged is not copied and goes to quarantine.
        if (auto copied = connection.execute(kOwnedCopySql); !copied)
            return fail("Unable to copy owned Quarn rows into v4: " + copied.error());
        TRY(quarantine_owned(connection));
    } else {
        TRY(quarantine_all_pending(connection));
    }
    // Resealing works on the rows as they stand after the copy, and authentication then reads back
    // what was resealed. A failure in either returns before the state row is written.
    const std::int64_t resealed = TRY(reseal_quarn_protected_rows(connection, keys));
    TRY(authenticate_quarn_protected_rows(connection, keys));
    // Counted after the quarantine statements so that the state row holds the final number;
    // records already in the table are included.
    const auto quarantined = TRY(connection.query_scalar<std::int64_t>("SELECT COUNT(*) FROM quarn_account_quarantine"));
    // Written last, since verify_account_binding takes this row with phase 'complete' as the sign
    // that all the steps above succeeded.
    if (auto recorded = connection.run(
            "INSERT INTO quarn_account_crypto_binding_state (id, migration_version, phase, resealed_field_count, "
            "quarantined_row_count, updated_at) VALUES ('default', 4, 'complete', ?1, ?2, " + std::string(kNow) + ")",
            resealed, quarantined);
        !recorded)
        return fail("Unable to record Quarn crypto binding state: " + recorded.error());
    return {};
}

// Checks a store whose version 4 is already recorded: the claim state, then the completion row,
// then the protected rows. Whether a claim is importing must be known before the rows are checked,
// as that case ends with a check of owners alone.
Status verify_account_binding(db::Connection& connection, ContinuityDataKeyStore& keys,
                              bool authenticates_sealed_fields, bool earlier_edition) {
    // The tables have their owner columns by now, so their shape no longer tells whether the store
    // was owned before the bind; hence undetermined. A claim row that already exists is left as it
    // is.
    TRY(ensure_quarn_legacy_claim_state(connection, QuarnOwnedState::undetermined, earlier_edition));
    auto complete = connection.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM quarn_account_crypto_binding_state "
        "WHERE id = 'default' AND migration_version = 4 AND phase = 'complete'");
    if (!complete) return fail("Unable to verify Quarn crypto binding state: " + complete.error());
    // Zero means the ledger knows the version but the bind never recorded its completion; going on
    // would treat half-bound data as finished.
    if (*complete != 1) return fail("Quarn account-bound crypto migration state is incomplete");
    // Claimed rows may still wait for their sealed values while a claim imports.
    if (TRY(quarn_legacy_claim_is_importing(connection))) return check_quarn_staged_claim_owners(connection);
    // An earlier step of this start proved every row; the later ones take that proof.
    if (proven_within_start(connection, "quarn", "", authenticates_sealed_fields)) return {};
    // The start's history repair then takes what this proof opened.
    if (authenticates_sealed_fields && keeps_for_start(connection))
        TRY(check_quarn_protected_rows_for_repair(connection, keys));
    else
        TRY(check_quarn_protected_rows(connection, keys, authenticates_sealed_fields));
    // Reached only when the check above passed, since TRY returns on failure. The same arguments
    // as in the lookup must be given here, or the proof would not be found again.
    record_proven_within_start(connection, "quarn", "", authenticates_sealed_fields, 0);
    return {};
}

}  // namespace

// Applies version 4 or verifies it, depending on the recorded checksum. None means the step has to
// run, the current or the earlier checksum leads to verification, and another one is reported as
// drift without touching the tables.
Status apply_quarn_account_binding_migration(db::Connection& connection, MigrationLedger& ledger,
                                             ContinuityDataKeyStore& keys, bool authenticates_sealed_fields) {
    const std::string_view sql = quarn_schema_sql(kVersion);
    const std::string checksum = quarn_migration_checksum(sql);
    const auto recorded = TRY(ledger.recorded_checksum(kVersion));
    if (recorded) {
        if (*recorded == checksum) return verify_account_binding(connection, keys, authenticates_sealed_fields, false);
        // The earlier schema text is accepted too, but the flag makes a newly created claim row
        // start as repair_required instead of being decided from the data.
        if (*recorded == kQuarnV4EarlierChecksum)
            return verify_account_binding(connection, keys, authenticates_sealed_fields, true);
        return fail(ledger.drift_message(kVersion));
    }

    // Must be read before the step: afterwards the new tables have the owner column in either
    // case, and an unowned store would look owned.
    const bool owned = all_tables_owned(connection);
    static constexpr std::string_view kEarlier[] = {kQuarnV4EarlierChecksum};
    MigrationStep step{.version = kVersion,
                       .sql = sql,
                       // The claim's state is recorded with the bind: decided again by a later
                       // open, an owned store's rows would read as one account's to claim.
                       .after =
                           [&](db::Connection& c) -> Status {
                               // Binding comes first because the claim state is derived from the
                               // staged rows and from the quarantine count that the bind leaves
                               // behind.
                               TRY(bind_rows_to_accounts(c, keys, owned));
                               return ensure_quarn_legacy_claim_state(
                                   c, owned ? QuarnOwnedState::yes : QuarnOwnedState::no, false);
                           },
                       .defer_foreign_keys = true,
                       .earlier_checksums = kEarlier};
    const auto outcome = TRY(ledger.apply_step(step));
    // The version can be recorded between the first ledger read and the step, for instance by
    // another process opening the same database. Our callback did not decide anything then, so the
    // checksum is read again to choose the right edition for verification.
    if (outcome == MigrationOutcome::already_recorded) {
        const auto now_recorded = TRY(ledger.recorded_checksum(kVersion));
        return verify_account_binding(connection, keys, authenticates_sealed_fields,
                                      now_recorded && *now_recorded == kQuarnV4EarlierChecksum);
    }
    // The callback has already inserted the claim row in the transaction, so after a successful
    // step this call finds it and changes nothing.
    return ensure_quarn_legacy_claim_state(connection, owned ? QuarnOwnedState::yes : QuarnOwnedState::no, false);
}

// A store without the claims table answers false instead of failing on the query, so callers can
// ask before the claim state has been set up.
Result<bool> quarn_legacy_claim_is_importing(db::Connection& connection) {
    if (!TRY(quarn_table_exists(connection, "quarn_legacy_account_claims"))) return false;
    auto count = TRY(connection.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM quarn_legacy_account_claims WHERE claim_id = 'legacy-v4' AND status = 'importing'"));
    return count == 1;
}

// Despite the error text, this reads the account-bound tables themselves and not the staging
// copies. Owners are tested once per table through DISTINCT, an empty table passes, and a NULL
// owner is read as an empty optional so that it is rejected like a malformed one.
Status check_quarn_staged_claim_owners(db::Connection& connection) {
    for (std::string_view table : kQuarnAccountBoundTables) {
        auto owners = TRY(connection.query_all("SELECT DISTINCT owner_account_ref FROM " + std::string(table),
                                               [](const db::Statement& row) { return row.column_optional_text(0); }));
        for (const auto& owner : owners)
            if (!owner || !parse_account_authority_ref(*owner))
                return fail("Quarn legacy claim staging has invalid owner in " + std::string(table));
    }
    return {};
}

}  // namespace orvel
