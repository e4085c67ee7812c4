/*
 * Keeps the ledger of server-side session revocations, rows keyed by owner and cleanup reference,
 * with a receipt for each change of state. A session can enter through prepare, which commits a
 * 'prepared' row and then saves its secrets, to be armed or cancelled later, or through queue,
 * which goes straight to 'pending'. Retry and outcome recording move rows on from there and refuse
 * a prepared one. Arm leaves the transaction to its caller; the other row changes run in an
 * immediate one, so that row and receipt stand or fall together.
 */
#include "account/session_cleanup/account_session_cleanup_status.h"

#include "account/account_reference.h"
#include "account/session_cleanup/cleanup_credentials.h"
#include "account/session_cleanup/cleanup_references.h"
#include "account/session_cleanup/crash_points.h"
#include "core/ids.h"
#include "core/time.h"
#include "workspace/receipts.h"

namespace orvel {
namespace {

constexpr std::string_view kUnboundTarget = "unbound Vaskerune server session";
constexpr std::string_view kPersistenceFailed = "account_session_cleanup_status_persistence_failed";


Status check_reference_and_reason(std::int64_t owner, std::string_view cleanup_ref, std::string_view reason) {
    TRY(validate_account_session_cleanup_ref(owner, cleanup_ref));
    TRY(validate_account_session_cleanup_reason(reason));
    return {};
}

Status write_bound_receipt(WorkspaceDatabase& db, std::int64_t owner, std::string action, std::string result,
                           std::string proof) {
    std::string target = TRY(format_account_authority_ref(owner));
    return write_cleanup_receipt(db, std::move(target), std::move(action), std::move(result), std::move(proof));
}

std::string reason_proof(const PreparedAccountSessionCleanup& prepared) {
    return cleanup_receipt_proof(prepared.cleanup_ref, "reason", prepared.reason);
}

// The predecessor hands its server revocation to the successor, inside the queue's
// transaction; any failure rolls the whole queue back.
Status apply_delegation(WorkspaceDatabase& db, std::int64_t owner, std::string_view successor_ref,
                        const AccountSessionCleanupDelegation& delegation, const std::string& now) {
    constexpr std::string_view persistence = "account_session_cleanup_delegation_persistence_failed";
    const bool is_bound = delegation.kind == AccountSessionCleanupDelegation::Kind::bound;
    Status updated;
    std::int64_t already_delegated = 0;
    if (is_bound) {
        TRY(validate_account_session_cleanup_ref(delegation.account_id, delegation.cleanup_ref));
        // A row can't be its own predecessor: the update below would mark the revocation just
        // queued as handed over, and no row would be left to carry it out.
        if (delegation.account_id == owner && delegation.cleanup_ref == successor_ref)
            return fail("account_session_cleanup_delegation_invalid");
        // Prepared and cleaned rows don't match. A row delegated earlier has status
        // 'cleanup_failed' and matches again, so repeating a delegation succeeds.
        updated = db.run(
            "UPDATE account_session_cleanup_status SET status = 'cleanup_failed', "
            "detail = 'server_revocation_delegated', updated_at = ?1 "
            "WHERE owner_account_id = ?2 AND cleanup_ref = ?3 AND status IN ('pending', 'cleanup_failed')",
            now, delegation.account_id, delegation.cleanup_ref);
        if (!updated) return fail(persistence);
        // The key allows one row at most, so anything but 1 means no match. A row whose detail
        // already records the delegation is still accepted, for instance one since recorded as
        // cleaned with that detail. A failed count reads as 0 and ends as a missing predecessor.
        if (db.changes() != 1)
            already_delegated = db.query_scalar<std::int64_t>(
                                      "SELECT count(*) FROM account_session_cleanup_status WHERE owner_account_id = ?1 "
                                      "AND cleanup_ref = ?2 AND detail = 'server_revocation_delegated'",
                                      delegation.account_id, delegation.cleanup_ref)
                                    .value_or(0);
        else
            already_delegated = 1;
    } else {
        // An unbound row has no owner, so the reference alone finds it. It lives in another table
        // than the successor, so the test for self-delegation isn't needed here.
        TRY(validate_unbound_cleanup_ref(delegation.cleanup_ref));
        updated = db.run(
            "UPDATE unbound_account_session_cleanup_status SET status = 'cleanup_failed', "
            "detail = 'server_revocation_delegated', updated_at = ?1 "
            "WHERE cleanup_ref = ?2 AND status IN ('pending', 'cleanup_failed')",
            now, delegation.cleanup_ref);
        if (!updated) return fail(persistence);
        if (db.changes() != 1)
            already_delegated = db.query_scalar<std::int64_t>(
                                      "SELECT count(*) FROM unbound_account_session_cleanup_status "
                                      "WHERE cleanup_ref = ?1 AND detail = 'server_revocation_delegated'",
                                      delegation.cleanup_ref)
                                    .value_or(0);
        else
            already_delegated = 1;
    }
    if (already_delegated == 0) return fail("account_session_cleanup_delegation_predecessor_missing");

    std::string target;
    if (is_bound) {
        auto formatted = format_account_authority_ref(delegation.account_id);
        if (!formatted) return fail(persistence);
        target = std::move(*formatted);
    } else {
        // With no account to name, the receipt's target is a fixed text.
        target = std::string(kUnboundTarget);
    }
    std::string proof = "predecessor_ref=" + delegation.cleanup_ref + "\nsuccessor_ref=" + std::string(successor_ref) +
                        "\nraw_tokens_logged=false";
    if (!write_cleanup_receipt(db, std::move(target), "Delegate Account Session Revocation", "delegated",
                               std::move(proof)))
        return fail(persistence);
    return {};
}

}  // namespace

// These details mean the server side needs no further work from this row. The conflict filter in
// queue_account_session_cleanup spells its three details as SQL literals; keep both lists in step,
// or a row that the filter refuses falls through to the persistence error instead of
// already_settled.
bool is_settled_cleanup_detail(std::string_view detail) {
    return detail == kDetailSecretDeletePending || detail == kDetailLocalSecretDeleteFailed ||
           detail == kDetailRevocationDelegated;
}

// Builds three lines of name=value. Callers here pass "reason" with why the cleanup began, or
// "detail" with how it ended.
std::string cleanup_receipt_proof(std::string_view cleanup_ref, std::string_view name, std::string_view value) {
    return "cleanup_ref=" + std::string(cleanup_ref) + "\n" + std::string(name) + "=" + std::string(value) +
           "\nraw_tokens_logged=false";
}

Status write_cleanup_receipt(WorkspaceDatabase& db, std::string target, std::string action, std::string result,
                             std::string proof) {
    // Receipt takes the action before the target, the reverse of this function's parameters. Both
    // are strings, so a swap would still compile.
    return insert_receipt(db, Receipt{new_prefixed_id("receipt"), now_rfc3339_utc(), std::move(action),
                                      std::move(target), std::move(result), std::move(proof)});
}

// Records the intent before touching the credential store. A crash in between leaves a prepared
// row without entries, which can be found from the database; the other order could leave a stored
// token that no row names.
Result<PreparedAccountSessionCleanup> prepare_account_session_cleanup(WorkspaceDatabase& db,
                                                                      const AccountSessionSecret& session,
                                                                      std::string_view reason) {
    constexpr std::string_view persistence = "account_session_cleanup_prepare_persistence_failed";
    TRY(validate_account_session_cleanup_reason(reason));
    // The reference is derived from the account id and the access token, so the row and receipt
    // can name the session without holding the token.
    PreparedAccountSessionCleanup prepared{
        TRY(derive_account_session_cleanup_ref(session.account_id, session.access_token)), std::string(reason),
        session.account_id};
    TRY(check_reference_and_reason(prepared.owner_account_id, prepared.cleanup_ref, prepared.reason));
    {
        // The inner block ends the transaction before the credential store is called, so the
        // database's write lock isn't held during those calls.
        auto transaction = db::Transaction::immediate(db);
        if (!transaction) return fail(persistence);
        // A plain INSERT without a conflict clause: a row already under this owner and reference,
        // whatever its status, makes the prepare fail and keeps its contents.
        if (!db.run("INSERT INTO account_session_cleanup_status "
                    "(owner_account_id, cleanup_ref, status, reason, detail, attempt_count, updated_at) "
                    "VALUES (?1, ?2, 'prepared', ?3, 'local_authority_transition_prepared', 1, ?4)",
                    prepared.owner_account_id, prepared.cleanup_ref, prepared.reason, now_rfc3339_utc()))
            return fail("account_session_cleanup_prepare_conflict");
        if (!write_bound_receipt(db, prepared.owner_account_id, "Prepare Account Session Revocation", "prepared",
                                 reason_proof(prepared)))
            return fail(persistence);
        if (!transaction->commit()) return fail(persistence);
    }
    crash_point("cleanup_prepare_row_committed");
    auto stored = store_account_session_cleanup_secret(prepared.cleanup_ref, session.access_token);
    // The backup is tried only once the secret is stored, so either failure reaches the one branch
    // below.
    if (stored) stored = store_account_session_cleanup_backup(prepared.cleanup_ref, session);
    // Undoes both entries, though one may never have been written, and the row last. The results
    // are dropped because the caller needs the storage failure; if the row can't be removed it
    // stays 'prepared'.
    if (!stored) {
        (void)delete_account_session_cleanup_secret(prepared.cleanup_ref);
        (void)delete_account_session_cleanup_backup(prepared.cleanup_ref);
        (void)delete_prepared_account_session_cleanup(db, prepared);
        return fail("account_session_cleanup_prepare_storage_failed");
    }
    return prepared;
}

// Moves a prepared row to 'pending', which opens it to retry and outcome recording. No transaction
// is opened here, so the update and its receipt are atomic only inside one the caller holds, where
// they can also commit with the caller's own changes.
Status arm_account_session_cleanup(WorkspaceDatabase& db, const PreparedAccountSessionCleanup& prepared) {
    constexpr std::string_view persistence = "account_session_cleanup_arm_persistence_failed";
    TRY(check_reference_and_reason(prepared.owner_account_id, prepared.cleanup_ref, prepared.reason));
    if (!db.run("UPDATE account_session_cleanup_status SET status = 'pending', detail = 'server_revocation_queued', "
                "updated_at = ?1 WHERE owner_account_id = ?2 AND cleanup_ref = ?3 AND status = 'prepared'",
                now_rfc3339_utc(), prepared.owner_account_id, prepared.cleanup_ref))
        return fail(persistence);
    // Zero rows means the row is gone or no longer 'prepared', so arming twice fails the second
    // time.
    if (db.changes() != 1) return fail("account_session_cleanup_prepare_not_found");
    if (!write_bound_receipt(db, prepared.owner_account_id, "Arm Account Session Revocation", "pending",
                             reason_proof(prepared)))
        return fail(persistence);
    return {};
}

Status cancel_account_session_cleanup(WorkspaceDatabase& db, const PreparedAccountSessionCleanup& prepared) {
    // The status is read before anything is deleted: an armed row may still need its stored token
    // for the revocation, and removing the entries would lose it.
    auto status = db.query_optional(
        "SELECT status FROM account_session_cleanup_status WHERE owner_account_id = ?1 AND cleanup_ref = ?2",
        [](const db::Statement& row) { return row.column_text(0); }, prepared.owner_account_id,
        prepared.cleanup_ref);
    if (!status) return fail("account_session_cleanup_cancel_persistence_failed");
    // The outer optional is empty without a row, the inner value is the status text; both cases
    // give the same answer.
    if (!*status || **status != "prepared") return fail("account_session_cleanup_not_prepared");
    // The entries go first: a failure between the two leaves a prepared row that
    // reconcile reports, never an entry without its row.
    TRY(delete_account_session_cleanup_secret(prepared.cleanup_ref));
    TRY(delete_account_session_cleanup_backup(prepared.cleanup_ref));
    return delete_prepared_account_session_cleanup(db, prepared);
}

// Shared by cancel and by the undo in prepare. It repeats the 'prepared' condition in the DELETE
// because cancel read the status before this transaction began, and the row may have been armed
// since.
Status delete_prepared_account_session_cleanup(WorkspaceDatabase& db, const PreparedAccountSessionCleanup& prepared) {
    constexpr std::string_view persistence = "account_session_cleanup_cancel_persistence_failed";
    auto transaction = db::Transaction::immediate(db);
    if (!transaction) return fail(persistence);
    if (!db.run("DELETE FROM account_session_cleanup_status "
                "WHERE owner_account_id = ?1 AND cleanup_ref = ?2 AND status = 'prepared'",
                prepared.owner_account_id, prepared.cleanup_ref))
        return fail(persistence);
    // Returning before the commit drops the transaction, so no receipt tells of a cancellation
    // that removed nothing.
    if (db.changes() != 1) return fail("account_session_cleanup_prepare_not_found");
    if (!write_bound_receipt(db, prepared.owner_account_id, "Cancel Prepared Account Session Revocation", "cancelled",
                             reason_proof(prepared)))
        return fail(persistence);
    if (!transaction->commit()) return fail(persistence);
    return {};
}

// Puts a revocation in the queue, or reports why an existing row stays as it is. A new row starts
// at attempt 1; queueing it again while it is open gives attempt 2 and the new reason.
Result<AccountSessionCleanupQueueOutcome> queue_account_session_cleanup(
    WorkspaceDatabase& db, std::int64_t owner_account_id, std::string_view cleanup_ref, std::string_view reason,
    const std::optional<AccountSessionCleanupDelegation>& delegation) {
    TRY(check_reference_and_reason(owner_account_id, cleanup_ref, reason));
    auto transaction = db::Transaction::immediate(db);
    if (!transaction) return fail(kPersistenceFailed);
    // One time is used for the row and for a delegated predecessor, so both show the same
    // updated_at.
    const std::string now = now_rfc3339_utc();
    // A row whose server revocation is done or handed over is never reopened, so a
    // revocation that happened is never repeated.
    if (!db.run("INSERT INTO account_session_cleanup_status "
                "(owner_account_id, cleanup_ref, status, reason, detail, attempt_count, updated_at) "
                "VALUES (?1, ?2, 'pending', ?3, 'server_revocation_queued', 1, ?4) "
                "ON CONFLICT (owner_account_id, cleanup_ref) DO UPDATE SET status = 'pending', "
                "reason = excluded.reason, detail = 'server_revocation_queued', "
                "attempt_count = CASE WHEN attempt_count = 9223372036854775807 THEN attempt_count "
                "ELSE attempt_count + 1 END, updated_at = excluded.updated_at "
                "WHERE status IN ('pending', 'cleanup_failed') AND detail NOT IN "
                "('server_revocation_complete_secret_delete_pending', 'local_secret_delete_failed', "
                "'server_revocation_delegated')",
                owner_account_id, cleanup_ref, reason, now))
        return fail(kPersistenceFailed);

    AccountSessionCleanupQueueOutcome outcome;
    // SQLite counts 1 for an insert and for a conflict update alike, and 0 when the update's WHERE
    // refuses the row.
    if (db.changes() == 1) {
        if (!write_bound_receipt(db, owner_account_id, "Queue Account Session Revocation", "pending",
                                 cleanup_receipt_proof(cleanup_ref, "reason", reason)))
            return fail(kPersistenceFailed);
        outcome = AccountSessionCleanupQueueOutcome::queued;
    } else {
        // Nothing changed, so a row with this key exists and was refused. Its status and detail,
        // read in the same transaction, tell which case it is.
        auto row = db.query_optional(
            "SELECT status, detail FROM account_session_cleanup_status WHERE owner_account_id = ?1 AND cleanup_ref = ?2",
            [](const db::Statement& r) { return std::pair(r.column_text(0), r.column_text(1)); }, owner_account_id,
            cleanup_ref);
        if (!row || !*row) return fail(kPersistenceFailed);
        const auto& [status, detail] = **row;
        // Tested before the detail because a cleaned row can carry a settled detail too, and then
        // counts as already cleaned.
        if (status == kStatusCleaned)
            outcome = AccountSessionCleanupQueueOutcome::already_cleaned;
        else if (is_settled_cleanup_detail(detail))
            outcome = AccountSessionCleanupQueueOutcome::already_settled;
        else if (status == "prepared")
            return fail("account_session_cleanup_not_armed");
        else
            return fail(kPersistenceFailed);
    }
    // Runs for the already cleaned and already settled outcomes as well, so the predecessor is
    // handed over even when the successor's row didn't change. An error here returns before the
    // commit and undoes the queueing too.
    if (delegation) TRY(apply_delegation(db, owner_account_id, cleanup_ref, *delegation, now));
    if (!transaction->commit()) return fail(kPersistenceFailed);
    return outcome;
}

Status record_account_session_cleanup_outcome(WorkspaceDatabase& db, std::int64_t owner_account_id,
                                              std::string_view cleanup_ref, std::string_view status,
                                              std::string_view detail) {
    TRY(validate_account_session_cleanup_ref(owner_account_id, cleanup_ref));
    // Status and detail are checked one by one, not as a pair, and before the transaction, so a
    // rejected outcome never takes the write lock.
    const bool status_accepted = status == kStatusCleaned || status == kStatusCleanupFailed;
    const bool detail_accepted = detail == kDetailRevocationFailed || detail == kDetailRetrySecretUnavailable ||
                                 detail == kDetailRevocationComplete || detail == kDetailLocalSecretDeleteFailed ||
                                 detail == kDetailRevocationDelegated || detail == kDetailRetrySecretIdentityMismatch ||
                                 detail == kDetailRevocationFailedWithoutRetrySecret ||
                                 detail == kDetailSecretDeletePending;
    if (!status_accepted || !detail_accepted) return fail("account_session_cleanup_outcome_invalid");
    auto transaction = db::Transaction::immediate(db);
    if (!transaction) return fail(kPersistenceFailed);
    // A prepared row is left out because its local transition is still undecided: it has to be
    // armed before an outcome can be recorded.
    if (!db.run("UPDATE account_session_cleanup_status SET status = ?1, detail = ?2, updated_at = ?3 "
                "WHERE owner_account_id = ?4 AND cleanup_ref = ?5 AND status != 'prepared'",
                status, detail, now_rfc3339_utc(), owner_account_id, cleanup_ref))
        return fail(kPersistenceFailed);
    // A missing row and a prepared one give the same error.
    if (db.changes() != 1) return fail("account_session_cleanup_not_staged");
    if (!write_bound_receipt(db, owner_account_id, "Account Session Revocation", std::string(status),
                             cleanup_receipt_proof(cleanup_ref, "detail", detail)))
        return fail(kPersistenceFailed);
    if (!transaction->commit()) return fail(kPersistenceFailed);
    return {};
}

// Counts another attempt on an open row. The given reason goes into the receipt only, and the row
// keeps its reason and detail, so a settled detail survives the return to 'pending' and still
// keeps queue from reopening the row.
Status start_account_session_cleanup_retry(WorkspaceDatabase& db, std::int64_t owner_account_id,
                                           std::string_view cleanup_ref, std::string_view reason) {
    auto transaction = db::Transaction::immediate(db);
    if (!transaction) return fail(kPersistenceFailed);
    // The count stops at the largest 64-bit integer. One more would turn into a floating-point
    // value in SQLite and fail the column's integer check, blocking the retry.
    if (!db.run("UPDATE account_session_cleanup_status SET status = 'pending', "
                "attempt_count = CASE WHEN attempt_count = 9223372036854775807 THEN attempt_count "
                "ELSE attempt_count + 1 END, updated_at = ?1 "
                "WHERE owner_account_id = ?2 AND cleanup_ref = ?3 AND status IN ('pending', 'cleanup_failed')",
                now_rfc3339_utc(), owner_account_id, cleanup_ref))
        return fail(kPersistenceFailed);
    if (db.changes() != 1) return fail("account_session_cleanup_not_staged");
    if (!write_bound_receipt(db, owner_account_id, "Retry Account Session Revocation", "pending",
                             cleanup_receipt_proof(cleanup_ref, "reason", reason)))
        return fail(kPersistenceFailed);
    if (!transaction->commit()) return fail(kPersistenceFailed);
    return {};
}

}  // namespace orvel
