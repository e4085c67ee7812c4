/*
 * Hands the staged rows of a store without owners to one account, at most once, and keeps the
 * progress in a single claim row named 'legacy-v4'. That row is created with a status derived from
 * the staged data; staging then copies the rows under the claiming account and seals them in one
 * transaction, leaving the status at 'importing'. Completion checks the protected rows, counts
 * them and stores a receipt hash with the status 'complete'. The calls have to come in this order,
 * and a repeated call finds its way by the stored status.
 */
#include "quarn/migrations/quarn_legacy_claim.h"

#include <array>
#include <optional>

#include "account/account_reference.h"
#include "core/sha256.h"
#include "quarn/migrations/quarn_account_binding.h"
#include "quarn/migrations/quarn_migrations.h"
#include "quarn/migrations/quarn_row_protection.h"
#include "quarn/migrations/quarn_schema_sql.h"

namespace orvel {

namespace {

// A macro rather than a constant, because adjacent string literals are joined at compile time and
// the constexpr statement tables below need finished text.
#define QUARN_NOW "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')"

// Staged rows that carry data of their own (not the untouched version 1 seed).
constexpr std::string_view kMeaningfulRowsSql = R"(
SELECT (SELECT COUNT(*) FROM quarn_conversations_legacy_v4)
     + (SELECT COUNT(*) FROM quarn_messages_legacy_v4)
     + (SELECT COUNT(*) FROM quarn_runs_legacy_v4)
     + (SELECT COUNT(*) FROM quarn_tool_calls_legacy_v4)
     + (SELECT COUNT(*) FROM quarn_receipts_legacy_v4)
     + (SELECT COUNT(*) FROM quarn_legacy_memory_documents_legacy_v4)
     + (SELECT COUNT(*) FROM quarn_identity_legacy_v4
        WHERE display_name IS NOT 'Quarn' OR avatar_uri IS NOT NULL OR voice IS NOT NULL
           OR personality IS NOT 'Direct, proof-first, local-control oriented.')
     + (SELECT COUNT(*) FROM quarn_runtime_settings_legacy_v4
        WHERE model IS NOT 'openai/gpt-4.1-mini' OR max_context_messages IS NOT 24)
)";

// Pairs a statement with its own error text, so that a failure in the long copy names the kind of
// data it stopped at.
struct ClaimStep {
    std::string_view sql;
    // Ends in a colon and a space because run_claim_copy appends the database error directly.
    std::string_view failure;
};

// The claim copy after the bind, in order. ?1 is the claiming account; sealed
// columns stay NULL until the store seals the claimed plain values.
constexpr ClaimStep kClaimCopy[] = {
    {"INSERT OR IGNORE INTO quarn_identity (owner_account_ref, id, display_name, avatar_uri, voice, personality, "
     "created_at, updated_at, presentation_ciphertext) SELECT ?1, id, display_name, avatar_uri, voice, personality, "
     "created_at, updated_at, NULL FROM quarn_identity_legacy_v4",
     "Unable to claim Quarn identity: "},
    {"INSERT OR IGNORE INTO quarn_runtime_settings (owner_account_ref, id, model, max_context_messages, updated_at) "
     "SELECT ?1, id, model, max_context_messages, updated_at FROM quarn_runtime_settings_legacy_v4",
     "Unable to claim Quarn settings: "},
    {"INSERT OR IGNORE INTO quarn_tool_permissions (owner_account_ref, tool_id, enabled, approval_mode, updated_at) "
     "SELECT ?1, tool_id, enabled, approval_mode, updated_at FROM quarn_tool_permissions_legacy_v4",
     "Unable to claim Quarn tool permissions: "},
    {"INSERT OR IGNORE INTO quarn_conversations (owner_account_ref, conversation_id, title, status, created_at, "
     "updated_at, title_ciphertext) SELECT ?1, conversation_id, title, status, created_at, updated_at, NULL "
     "FROM quarn_conversations_legacy_v4",
     "Unable to claim Quarn conversations: "},
    {"INSERT OR IGNORE INTO quarn_messages (owner_account_ref, message_id, conversation_id, run_id, request_id, role, "
     "content, status, metadata_json, created_at, payload_ciphertext, provider_order) "
     "SELECT ?1, s.message_id, s.conversation_id, NULL, s.request_id, s.role, s.content, s.status, s.metadata_json, "
     "s.created_at, NULL, s.provider_order FROM quarn_messages_legacy_v4 s "
     "WHERE EXISTS (SELECT 1 FROM quarn_conversations c WHERE c.owner_account_ref = ?1 "
     "AND c.conversation_id = s.conversation_id)",
     "Unable to claim Quarn messages: "},
    {"INSERT OR IGNORE INTO quarn_runs (owner_account_ref, run_id, conversation_id, requester_message_id, attempt, "
     "provider, model, status, cancellation_requested, provider_response_id, error_code, error_message, started_at, "
     "finished_at, created_at, updated_at, allow_memory_read, error_message_ciphertext, provider_method, "
     "credential_ref, privacy_policy, history_cutoff_message_id, retry_of_run_id) "
     "SELECT ?1, s.run_id, s.conversation_id, s.requester_message_id, s.attempt, s.provider, s.model, s.status, "
     "s.cancellation_requested, s.provider_response_id, s.error_code, s.error_message, s.started_at, s.finished_at, "
     "s.created_at, s.updated_at, s.allow_memory_read, NULL, s.provider_method, s.credential_ref, s.privacy_policy, "
     "CASE WHEN EXISTS (SELECT 1 FROM quarn_messages m WHERE m.owner_account_ref = ?1 "
     "AND m.message_id = s.history_cutoff_message_id AND m.conversation_id = s.conversation_id) "
     "THEN s.history_cutoff_message_id ELSE s.requester_message_id END, NULL "
     "FROM quarn_runs_legacy_v4 s "
     "WHERE EXISTS (SELECT 1 FROM quarn_conversations c WHERE c.owner_account_ref = ?1 "
     "AND c.conversation_id = s.conversation_id) "
     "AND EXISTS (SELECT 1 FROM quarn_messages m WHERE m.owner_account_ref = ?1 "
     "AND m.message_id = s.requester_message_id AND m.conversation_id = s.conversation_id)",
     "Unable to claim Quarn runs: "},
    // Only runs that came from the staging tables are touched.
    {"UPDATE quarn_runs AS r SET retry_of_run_id = (SELECT CASE WHEN s.retry_of_run_id IS NOT NULL AND EXISTS "
     "(SELECT 1 FROM quarn_runs p WHERE p.owner_account_ref = ?1 AND p.run_id = s.retry_of_run_id) "
     "THEN s.retry_of_run_id ELSE NULL END FROM quarn_runs_legacy_v4 s WHERE s.run_id = r.run_id) "
     "WHERE r.owner_account_ref = ?1 AND EXISTS (SELECT 1 FROM quarn_runs_legacy_v4 s WHERE s.run_id = r.run_id)",
     "Unable to repair Quarn retry relationships: "},
    {"UPDATE quarn_messages AS m SET run_id = (SELECT CASE WHEN s.run_id IS NOT NULL AND EXISTS "
     "(SELECT 1 FROM quarn_runs r WHERE r.owner_account_ref = ?1 AND r.run_id = s.run_id "
     "AND r.conversation_id = m.conversation_id) THEN s.run_id ELSE NULL END "
     "FROM quarn_messages_legacy_v4 s WHERE s.message_id = m.message_id) "
     "WHERE m.owner_account_ref = ?1 AND EXISTS (SELECT 1 FROM quarn_messages_legacy_v4 s "
     "WHERE s.message_id = m.message_id)",
     "Unable to repair Quarn message/run relationships: "},
    {"INSERT OR IGNORE INTO quarn_tool_calls (owner_account_ref, tool_call_id, run_id, provider_call_id, tool_id, "
     "arguments_json, status, output_json, error_message, requested_at, completed_at, payload_ciphertext) "
     "SELECT ?1, s.tool_call_id, s.run_id, s.provider_call_id, s.tool_id, s.arguments_json, s.status, s.output_json, "
     "s.error_message, s.requested_at, s.completed_at, NULL FROM quarn_tool_calls_legacy_v4 s "
     "WHERE EXISTS (SELECT 1 FROM quarn_runs r WHERE r.owner_account_ref = ?1 AND r.run_id = s.run_id)",
     "Unable to claim Quarn tool calls: "},
    {"INSERT OR IGNORE INTO quarn_receipts (owner_account_ref, receipt_id, run_id, tool_call_id, kind, status, "
     "summary, proof_json, created_at, payload_ciphertext) "
     "SELECT ?1, s.receipt_id, "
     "CASE WHEN EXISTS (SELECT 1 FROM quarn_runs r WHERE r.owner_account_ref = ?1 AND r.run_id = s.run_id) "
     "THEN s.run_id END, "
     "CASE WHEN EXISTS (SELECT 1 FROM quarn_tool_calls t WHERE t.owner_account_ref = ?1 "
     "AND t.tool_call_id = s.tool_call_id) THEN s.tool_call_id END, "
     "s.kind, s.status, s.summary, s.proof_json, s.created_at, NULL FROM quarn_receipts_legacy_v4 s",
     "Unable to claim Quarn receipts: "},
    {"INSERT OR IGNORE INTO quarn_legacy_memory_documents (owner_account_ref, document_id, title, scope, content, "
     "content_hash, source_ref, updated_at, payload_ciphertext, transfer_status, transferred_memory_id, "
     "transferred_at) SELECT ?1, document_id, title, scope, content, content_hash, source_ref, updated_at, NULL, "
     "transfer_status, transferred_memory_id, transferred_at FROM quarn_legacy_memory_documents_legacy_v4",
     "Unable to claim Quarn legacy memory: "},
    {"INSERT OR IGNORE INTO quarn_request_id_reconciliations (owner_account_ref, original_request_id, "
     "canonical_message_id, duplicate_message_id, reconciled_at) SELECT ?1, s.original_request_id, "
     "s.canonical_message_id, s.duplicate_message_id, s.reconciled_at "
     "FROM quarn_request_id_reconciliations_legacy_v4 s "
     "WHERE EXISTS (SELECT 1 FROM quarn_messages m WHERE m.owner_account_ref = ?1 "
     "AND m.message_id = s.canonical_message_id) "
     "AND EXISTS (SELECT 1 FROM quarn_messages m WHERE m.owner_account_ref = ?1 "
     "AND m.message_id = s.duplicate_message_id)",
     "Unable to claim Quarn idempotency repairs: "},
    {"INSERT OR IGNORE INTO quarn_provider_history_repairs (owner_account_ref, tool_message_id, assistant_message_id, "
     "provider_call_id, repaired_at) SELECT ?1, s.tool_message_id, s.assistant_message_id, s.provider_call_id, "
     "s.repaired_at FROM quarn_provider_history_repairs_legacy_v4 s "
     "WHERE EXISTS (SELECT 1 FROM quarn_messages m WHERE m.owner_account_ref = ?1 "
     "AND m.message_id = s.tool_message_id) "
     "AND EXISTS (SELECT 1 FROM quarn_messages m WHERE m.owner_account_ref = ?1 "
     "AND m.message_id = s.assistant_message_id)",
     "Unable to claim Quarn history repairs: "},
};

// Shared opening of the relationship records. OR IGNORE skips a record that would violate a
// uniqueness constraint, so finding the same broken link again does not fail the claim.
#define QUARN_QUARANTINE "INSERT OR IGNORE INTO quarn_account_quarantine (source_table, source_key, reason, quarantined_at) "

// Records what the claim copy dropped or altered, by comparing staged rows with the rows now owned
// by ?1; it must therefore run after the whole copy. The source name carries the kind of link, so
// one run can be listed both as quarn_runs.retry and as quarn_runs.history_cutoff. The reasons
// have to start with "relationship_", as completion counts them by that prefix.
constexpr std::string_view kRelationshipQuarantine[] = {
    QUARN_QUARANTINE "SELECT 'quarn_messages.relationship', s.message_id, 'relationship_conversation_missing', " QUARN_NOW
    " FROM quarn_messages_legacy_v4 s WHERE NOT EXISTS (SELECT 1 FROM quarn_conversations c "
    "WHERE c.owner_account_ref = ?1 AND c.conversation_id = s.conversation_id)",
    QUARN_QUARANTINE "SELECT 'quarn_messages.run_relationship', s.message_id, "
    "'relationship_run_missing_or_cross_conversation', " QUARN_NOW
    " FROM quarn_messages_legacy_v4 s WHERE s.run_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM quarn_runs r "
    "WHERE r.owner_account_ref = ?1 AND r.run_id = s.run_id AND r.conversation_id = s.conversation_id)",
    QUARN_QUARANTINE "SELECT 'quarn_runs.relationship', s.run_id, 'relationship_conversation_or_requester_missing', "
    QUARN_NOW " FROM quarn_runs_legacy_v4 s WHERE NOT EXISTS (SELECT 1 FROM quarn_runs r "
    "WHERE r.owner_account_ref = ?1 AND r.run_id = s.run_id)",
    QUARN_QUARANTINE "SELECT 'quarn_runs.history_cutoff', s.run_id, "
    "'relationship_history_cutoff_repaired_to_requester', " QUARN_NOW
    " FROM quarn_runs_legacy_v4 s WHERE EXISTS (SELECT 1 FROM quarn_runs r WHERE r.owner_account_ref = ?1 "
    "AND r.run_id = s.run_id) AND NOT EXISTS (SELECT 1 FROM quarn_messages m WHERE m.owner_account_ref = ?1 "
    "AND m.message_id = s.history_cutoff_message_id AND m.conversation_id = s.conversation_id)",
    QUARN_QUARANTINE "SELECT 'quarn_runs.retry', s.run_id, 'relationship_retry_reference_removed', " QUARN_NOW
    " FROM quarn_runs_legacy_v4 s WHERE s.retry_of_run_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM quarn_runs p "
    "WHERE p.owner_account_ref = ?1 AND p.run_id = s.retry_of_run_id)",
    QUARN_QUARANTINE "SELECT 'quarn_tool_calls.relationship', s.tool_call_id, 'relationship_run_missing', " QUARN_NOW
    " FROM quarn_tool_calls_legacy_v4 s WHERE NOT EXISTS (SELECT 1 FROM quarn_runs r "
    "WHERE r.owner_account_ref = ?1 AND r.run_id = s.run_id)",
    QUARN_QUARANTINE "SELECT 'quarn_receipts.relationship', s.receipt_id, 'relationship_reference_removed', " QUARN_NOW
    " FROM quarn_receipts_legacy_v4 s WHERE (s.run_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM quarn_runs r "
    "WHERE r.owner_account_ref = ?1 AND r.run_id = s.run_id)) OR (s.tool_call_id IS NOT NULL AND NOT EXISTS "
    "(SELECT 1 FROM quarn_tool_calls t WHERE t.owner_account_ref = ?1 AND t.tool_call_id = s.tool_call_id))",
};

// Yields the account that may claim the rows, or nothing when the authority table does not exist,
// no default row is in the active state, or that row names no account. None of these is an error:
// the claim row is then stored without a claimable account.
Result<std::optional<std::string>> claimable_account(db::Connection& connection) {
    if (!TRY(quarn_table_exists(connection, "ombrel_account_authority"))) return std::optional<std::string>();
    auto row = TRY(connection.query_optional(
        "SELECT active_account_ref FROM ombrel_account_authority WHERE id = 'default' AND transition_state = 'active'",
        [](const db::Statement& r) { return r.column_optional_text(0); }));
    // The row is an optional inside an optional: the outer one says whether a row was found, the
    // inner one whether its column was NULL. Both end as "no account".
    if (!row) return std::optional<std::string>();
    return *row;
}

// EXISTS yields 0 or 1, which is why the caller compares with 1. It lets an opened store skip the
// write when nothing is pending.
constexpr const char* kPendingQuarantineSql =
    "SELECT EXISTS (SELECT 1 FROM quarn_account_quarantine WHERE reason = 'legacy_owner_pending_authentication')";
// Only the reason changes, so the records remain as a trace of what was once waiting. The old text
// must equal the one written by pending_quarantine_sql in the account binding.
constexpr const char* kSettlePendingQuarantineSql =
    "UPDATE quarn_account_quarantine SET reason = 'claimed_by_authenticated_account' "
    "WHERE reason = 'legacy_owner_pending_authentication'";

// Runs inside the caller's transaction and returns at the first failure, leaving the rollback to
// the caller. The order is fixed: take the claim, copy, record broken links, settle the pending
// records.
Status run_claim_copy(db::Connection& connection, std::string_view account) {
    // The WHERE clause tests the authority again under the write lock, as the caller read the
    // claim before its transaction began. An account that already holds the claim may pass again
    // while it is importing, and COALESCE then keeps the first start time.
    auto bound = connection.run(
        "UPDATE quarn_legacy_account_claims SET claimed_account_ref = ?1, status = 'importing', "
        "started_at = COALESCE(started_at, " QUARN_NOW "), updated_at = " QUARN_NOW " "
        "WHERE claim_id = 'legacy-v4' AND claimable_account_ref = ?1 "
        "AND (claimed_account_ref IS NULL OR claimed_account_ref = ?1) AND status IN ('pending', 'importing')",
        account);
    if (!bound) return fail("Unable to bind Quarn legacy claim: " + bound.error());
    // An UPDATE that matches no row still succeeds, so the number of changed rows is what shows
    // that the claim was taken. Zero means that status or account changed after the caller read
    // them.
    if (connection.changes() != 1) return fail("Quarn legacy claim authority changed before import");
    // The steps go from parents to children: conversations, messages, runs, then tool calls and
    // receipts, whose EXISTS tests look for rows copied before them. Messages and runs go in
    // without their run and retry links, and two updates add these later. Rows the account already
    // has are kept by OR IGNORE, so a repeated import does not overwrite them.
    for (const auto& step : kClaimCopy)
        if (auto done = connection.run(step.sql, account); !done) return fail(std::string(step.failure) + done.error());
    for (std::string_view sql : kRelationshipQuarantine)
        if (auto done = connection.run(sql, account); !done)
            return fail("Unable to quarantine invalid Quarn relationships: " + done.error());
    // Settles the pending records without regard to table, including those whose rows the copy
    // dropped; the dropped links have their own records from the loop above.
    if (auto done = connection.execute(kSettlePendingQuarantineSql); !done)
        return fail("Unable to receipt Quarn legacy claim: " + done.error());
    return {};
}

// Writes the lowest byte first at a fixed width of eight, so the bytes do not depend on the
// machine or on the size of the number. For 258 it appends 02 01 and then six zero bytes.
void append_u64_le(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

// Creates the claim row once and never decides again: a row that exists is left untouched whatever
// the arguments say. This lets the migration and each later verification call it freely.
Status ensure_quarn_legacy_claim_state(db::Connection& connection, QuarnOwnedState owned, bool earlier_edition) {
    if (auto created = connection.execute(kQuarnLegacyClaimTableSql); !created)
        return fail("Unable to initialize Quarn legacy claim state: " + created.error());
    auto existing = TRY(connection.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM quarn_legacy_account_claims WHERE claim_id = 'legacy-v4'"));
    if (existing > 0) return {};
    // The query for meaningful rows names staging tables directly, and a later claim copies from
    // them. Testing them first gives one clear error before a status is stored that the data could
    // not support.
    for (std::string_view table : kQuarnAccountBoundTables) {
        auto exists = quarn_table_exists(connection, std::string(table) + std::string(kQuarnStagingSuffix));
        if (!exists || !*exists) return fail("Quarn legacy claim staging tables are incomplete");
    }
    // Zero means that the staging tables hold no more than the seed. The SQL compares with IS NOT,
    // under which NULL counts as different from the seed text. A seed identity and settings with
    // one conversation of two messages give 0 + 1 + 2 = 3; tool permissions and the two repair
    // tables are not counted.
    const auto meaningful = TRY(connection.query_scalar<std::int64_t>(kMeaningfulRowsSql));
    // While the bind runs, its quarantine statements have already finished, so this is the full
    // count; it also decides the status of an owned store below.
    const auto quarantined = TRY(connection.query_scalar<std::int64_t>("SELECT COUNT(*) FROM quarn_account_quarantine"));
    const auto claimable = TRY(claimable_account(connection));
    std::string_view status;
    // The first match wins. With 3 meaningful rows, a store that had no owners becomes pending,
    // while an owned one becomes no_data if nothing was quarantined, since its rows were copied
    // already, and repair_required if even one row was. An earlier edition needs repair even when
    // no meaningful rows exist.
    if (earlier_edition) status = "repair_required";
    else if (meaningful == 0) status = "no_data";
    else if (owned == QuarnOwnedState::undetermined) status = "pending";
    else if (owned == QuarnOwnedState::yes) status = quarantined == 0 ? "no_data" : "repair_required";
    else status = "pending";
    // A missing claimable account is stored as NULL, and staging then declines every account. The
    // quarantine count is a first value that completion replaces with the number of relationship
    // records.
    auto inserted = connection.run(
        "INSERT INTO quarn_legacy_account_claims (claim_id, claimable_account_ref, claimed_account_ref, status, "
        "claimed_row_count, quarantined_relationship_count, receipt_hash, started_at, completed_at, updated_at) "
        "VALUES ('legacy-v4', ?1, NULL, ?2, 0, ?3, NULL, NULL, NULL, " QUARN_NOW ")",
        claimable, status, quarantined);
    if (!inserted) return fail("Unable to stage Quarn legacy account claim: " + inserted.error());
    return {};
}

// Returns true only when this call has committed an import, which
// complete_quarn_legacy_account_claim then has to finish. False means there is nothing for this
// account to do; errors are kept for states that need attention.
Result<bool> stage_quarn_legacy_account_claim(db::Connection& connection, std::string_view account_ref,
                                              const QuarnClaimSealer& sealer) {
    if (!parse_account_authority_ref(account_ref)) return fail("Quarn legacy claim requires canonical account authority");
    // Holds the claim as read before the transaction. It serves to choose a path early, while the
    // conditional UPDATE in run_claim_copy makes the binding decision.
    struct Claim {
        std::optional<std::string> claimable;
        std::optional<std::string> claimed;
        std::string status;
    };
    auto claim = TRY(connection.query_optional(
        "SELECT claimable_account_ref, claimed_account_ref, status FROM quarn_legacy_account_claims "
        "WHERE claim_id = 'legacy-v4'",
        [](const db::Statement& row) {
            return Claim{row.column_optional_text(0), row.column_optional_text(1), row.column_text(2)};
        }));
    // The row is created by ensure_quarn_legacy_claim_state, so that call must have come first;
    // its absence is not taken to mean that there is no data.
    if (!claim) return fail("Quarn legacy claim state is missing; repair is required");
    if (claim->status == "no_data") {
        // Nothing was worth claiming (a fresh store's seed rows): once an
        // authenticated account opens the store, they wait for no one.
        if (TRY(connection.query_scalar<std::int64_t>(kPendingQuarantineSql)) == 1)
            if (auto done = connection.execute(kSettlePendingQuarantineSql); !done)
                return fail("Unable to receipt Quarn legacy claim: " + done.error());
        return false;
    }
    // A finished claim is final, whichever account asks, so later openings by the same account do
    // not import again.
    if (claim->status == "complete") return false;
    // Tested before the accounts are compared, so every canonical account gets this error, not
    // just the claimable one.
    if (claim->status == "repair_required")
        return fail("Quarn legacy data is preserved but requires explicit ownership repair");
    // Another account may open the store normally; it is told that it has no claim and not that
    // something failed. The same holds when no claimable account was recorded.
    if (!claim->claimable || *claim->claimable != account_ref) return false;
    // Once an account has started the import, no other one can take it over. The account that
    // started it goes on and repeats the import while the status is 'importing'.
    if (claim->claimed && *claim->claimed != account_ref) return false;
    if (claim->status != "pending" && claim->status != "importing") return fail("Quarn legacy claim has an invalid state");

    // Called before BEGIN, so a failure here leaves no transaction to undo. Both callbacks are
    // optional and an empty one is skipped.
    if (sealer.prepare) TRY(sealer.prepare());
    if (auto begun = connection.execute("BEGIN IMMEDIATE; PRAGMA defer_foreign_keys = ON;"); !begun)
        return fail("Unable to begin Quarn legacy claim: " + begun.error());
    auto copied = run_claim_copy(connection, account_ref);
    // Sealing shares the transaction with the copy because the copy inserts its plain values with
    // the sealed columns NULL. A failed seal thus takes the copied rows back with it.
    if (copied && sealer.seal) copied = sealer.seal();
    if (!copied) {
        (void)connection.execute("ROLLBACK");
        // The result of the rollback is ignored on purpose, so that the caller sees the error that
        // stopped the import.
        return fail(copied.error());
    }
    // Deferred foreign keys are checked here, so a dangling link shows up only now. SQLite keeps
    // the transaction open after such a failure, hence the explicit rollback.
    if (auto committed = connection.execute("COMMIT"); !committed) {
        (void)connection.execute("ROLLBACK");
        return fail("Unable to commit Quarn legacy claim staging: " + committed.error());
    }
    // The claim is committed but still 'importing'. Until it is completed, verification of the
    // account binding checks the owners alone.
    return true;
}

// Closes an import that was committed earlier. Calling it when there is nothing to finish is a
// success, so it can follow staging whatever staging returned.
Status complete_quarn_legacy_account_claim(db::Connection& connection, ContinuityDataKeyStore& keys,
                                           std::string_view account_ref, bool authenticates_sealed_fields) {
    // The filter on the claimed account means that another account, or a claim not yet taken,
    // finds no row and leaves through the next line without an error.
    auto status = TRY(connection.query_optional(
        "SELECT status FROM quarn_legacy_account_claims WHERE claim_id = 'legacy-v4' AND claimed_account_ref = ?1",
        [](const db::Statement& row) { return row.column_text(0); }, account_ref));
    if (!status || *status == "no_data" || *status == "complete") return {};
    if (*status != "importing") return fail("Quarn legacy claim cannot be completed for this account");

    // Comes before the status change: if a row does not pass, the claim stays 'importing' and
    // completion can be tried again.
    TRY(check_quarn_protected_rows(connection, keys, authenticates_sealed_fields));
    std::int64_t claimed = 0;
    // Counts what the account owns now in the bound tables, not what the import inserted. Rows it
    // already had are included: 2 conversations of its own and 5 claimed ones count as 7.
    for (std::string_view table : kQuarnAccountBoundTables)
        claimed += TRY(connection.query_scalar<std::int64_t>(
            "SELECT COUNT(*) FROM " + std::string(table) + " WHERE owner_account_ref = ?1", account_ref));
    // Matches only reasons that begin with the word, so owner_or_relationship_invalid from the
    // account binding is not counted.
    const auto relationships = TRY(connection.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM quarn_account_quarantine WHERE reason LIKE 'relationship_%'"));
    // The hash takes the same two counts that are written to the row below, so it can be computed
    // again from the stored columns and the account.
    const std::string hash = compute_quarn_legacy_claim_receipt_hash(account_ref, static_cast<std::uint64_t>(claimed),
                                                                      static_cast<std::uint64_t>(relationships));
    // Repeats account and status in the WHERE clause so that a claim changed since the first read
    // is not marked complete. Status, counts and hash go in with one statement, so none of them is
    // stored without the others.
    auto updated = connection.run(
        "UPDATE quarn_legacy_account_claims SET status = 'complete', claimed_row_count = ?2, "
        "quarantined_relationship_count = ?3, receipt_hash = ?4, completed_at = COALESCE(completed_at, " QUARN_NOW "), "
        "updated_at = " QUARN_NOW " WHERE claim_id = 'legacy-v4' AND claimable_account_ref = ?1 "
        "AND claimed_account_ref = ?1 AND status = 'importing'",
        account_ref, claimed, relationships, hash);
    if (!updated) return fail("Unable to complete Quarn legacy claim: " + updated.error());
    // No changed row means that the claim no longer matched, which the UPDATE itself does not
    // report as an error.
    if (connection.changes() != 1) return fail("Quarn legacy claim completion lost its authority");
    return {};
}

// Hashes a fixed label, the account and the two counts, separated by zero bytes. For an account
// reference of 10 characters that is 27 + 1 + 10 + 1 + 8 + 1 + 8 = 56 bytes. Changing the label,
// the order or a width changes the result, and receipts already stored could no longer be
// reproduced.
std::string compute_quarn_legacy_claim_receipt_hash(std::string_view account_ref, std::uint64_t claimed_row_count,
                                                    std::uint64_t quarantined_relationship_count) {
    std::string bytes = "orvel.quarn.legacy-claim.v1";
    // Added on its own because a string built from a literal stops before the terminating zero.
    // The separator marks where the label ends and the account begins.
    bytes.push_back('\0');
    bytes += account_ref;
    bytes.push_back('\0');
    append_u64_le(bytes, claimed_row_count);
    bytes.push_back('\0');
    append_u64_le(bytes, quarantined_relationship_count);
    return sha256_hex(bytes);
}

}  // namespace orvel
