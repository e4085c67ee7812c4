/*
 * Finishes session revocations that earlier work left open, in a background thread or called
 * directly. A pass first empties the staging slots into durable rows, then retries bound rows,
 * then unbound ones, and last deletes backups of cleaned rows; this order lets sessions recovered
 * from staging be retried in the same pass. Failures are collected as codes, so one bad slot or
 * row does not stop the rest. The worker flags admit one background thread at a time and remember
 * requests that arrive meanwhile. Within a bound retry, each outcome is recorded before the
 * credential needed to repeat the step is given up.
 */
#include "account/session_cleanup/cleanup_retry_worker.h"

#include <atomic>

#include "account/account_authority.h"
#include "account/account_service_client.h"
#include "account/account_state.h"
#include "account/session_cleanup/account_session_cleanup_status.h"
#include "account/session_cleanup/cleanup_credentials.h"
#include "account/session_cleanup/cleanup_references.h"
#include "account/session_cleanup/crash_points.h"
#include "account/session_cleanup/durable_queueing.h"
#include "account/session_cleanup/staging_database.h"
#include "account/session_cleanup/unbound_session_cleanup.h"
#include "core/background_start_hold.h"
#include "core/worker_threads.h"

namespace orvel {
namespace {

using Record = AccountSessionCleanupStagingRecord;
using Failures = std::vector<std::string>;

constexpr int kBatchSize = 8;

// One set of flags for the whole process, built on first use; the spawn and rerun functions must
// see the same object for the single-thread rule to hold.
AccountSessionCleanupWorkerFlags& worker_flags() {
    static AccountSessionCleanupWorkerFlags flags;
    return flags;
}

std::atomic<std::uint64_t> passes_finished{0};


// Keeps the error and drops a success, so a pass can carry on and report everything at its end.
template <class T>
void add(Failures& failures, const Result<T>& result) {
    if (!result) failures.push_back(result.error());
}

// Keyset paging by cleanup_ref, 8 rows a read; a phase ends at the first empty batch.
// The SQL takes the cursor (NULL first) as ?1 and selects cleanup_ref as column 1
// for the bound tables, column 0 for the unbound one.
template <class Row, class Reader, class Handle>
bool page_through(WorkspaceDatabase& db, std::string_view sql, Reader&& read, Handle&& handle) {
    // The cursor starts empty, which the queries take as NULL and so begin at the lowest
    // reference. With 20 matching rows the reads return 8, 8, 4 and 0 rows.
    std::optional<std::string> cursor;
    while (true) {
        auto batch = db.query_all(sql, read, cursor);
        // Batches handled before a failed read stay handled; the caller adds one code for the
        // phase and moves on.
        if (!batch) return false;
        if (batch->empty()) return true;
        for (const Row& row : *batch) handle(row);
        // The cursor moves past every row of the batch, whatever its handling did. A row that
        // fails again still matches the status filter, and without the cursor it would be read
        // forever. An offset would not do either, since cleaned rows leave the result while
        // paging.
        cursor = batch->back().cleanup_ref;
    }
}

AccountSessionCleanupRow read_bound_row(const db::Statement& row) {
    return {row.column_int64(0), row.column_text(1), row.column_text(2), row.column_text(3)};
}

// A sign-in that staged its new session before committing it.
void recover_sign_in_candidate(WorkspaceDatabase& db, std::uint32_t slot, const Record& record,
                               const Record::SignInCandidate& candidate, Failures& failures) {
    bool in_flight = false;
    {
        // The set of sign-ins in progress is copied into a single flag inside this scope, so its
        // lock is released before the database and credential reads below.
        auto candidates = sign_in_candidate_cleanup_refs().lock();
        if (!candidates) {
            failures.emplace_back("account_sign_in_candidate_lock_failed");
            return;
        }
        in_flight = (*candidates)->contains(candidate.cleanup_ref);
    }
    auto state = read_account_state(db);
    if (!state) {
        failures.emplace_back("account_sign_in_candidate_authority_load_failed");
        return;
    }
    auto local = load_account_session_secret_if_present();
    if (!local) {
        failures.emplace_back("account_sign_in_candidate_local_session_load_failed");
        return;
    }
    bool predecessor_prepared = false;
    if (candidate.predecessor) {
        auto status = db.query_optional(
            "SELECT status FROM account_session_cleanup_status WHERE owner_account_id = ?1 AND cleanup_ref = ?2",
            [](const db::Statement& row) { return row.column_text(0); }, candidate.predecessor->account_id,
            candidate.predecessor->cleanup_ref);
        if (!status) {
            failures.emplace_back("account_sign_in_candidate_predecessor_state_load_failed");
            return;
        }
        // A predecessor still in 'prepared' means the new sign-in never armed the old session's
        // revocation, so the switch did not complete. A missing row does not count as prepared.
        predecessor_prepared = *status && **status == "prepared";
    }
    // The sign-in that owns this candidate is still running and will settle it, so the slot stays
    // as it is.
    if (in_flight) return;
    // Committed takes all of these together: the predecessor is no longer prepared, the database
    // is signed in to the candidate's account, and the local secret equals the whole candidate
    // session. If account 7 is signed in but the local secret holds another session of account 7,
    // the candidate counts as abandoned.
    const bool committed = !predecessor_prepared && state->signed_in && state->account_id &&
                           *state->account_id == candidate.session.account_id && *local &&
                           **local == candidate.session;
    if (!committed) {
        // Abandoned after the service issued the session: it must be revoked.
        if (auto queued = queue_account_session_cleanup_from_session(db, candidate.session, kReasonPostLoginAbort);
            !queued) {
            failures.push_back(std::move(queued).error());
            return;
        }
        // The local secret is read again after queueing and deleted only if it is this candidate;
        // a different session found there must survive.
        auto again = load_account_session_secret_if_present();
        if (!again) {
            failures.emplace_back("account_sign_in_candidate_local_session_load_failed");
            return;
        }
        if (*again && **again == candidate.session) {
            if (auto deleted = delete_account_session_secret(); !deleted) {
                failures.push_back(map_sign_in_candidate_delete_error(deleted.error()));
                return;
            }
        }
    }
    // Reached for a committed candidate, or once an abandoned one is queued and gone locally. The
    // early returns above leave the slot filled, so a later pass tries again.
    add(failures, release_cleanup_staging_slot(slot, record));
}

// Turns one staged record into a durable queue entry according to its type. The slot is released
// only after queueing succeeded, since until then it may hold the only record of the session.
void recover_staged_record(WorkspaceDatabase& db, std::uint32_t slot, const Record& record, Failures& failures) {
    Status handled = std::visit(
        [&](const auto& r) -> Status {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, Record::SignInCandidate>) {
                recover_sign_in_candidate(db, slot, record, r, failures);
                return {};
            } else if constexpr (std::is_same_v<R, Record::BoundFull>) {
                if (r.delegated_from) return queue_delegated_account_session_cleanup(db, r.session, r.reason, *r.delegated_from);
                return queue_account_session_cleanup_from_session(db, r.session, r.reason);
            } else if constexpr (std::is_same_v<R, Record::BoundToken>) {
                return queue_account_session_cleanup_from_token(db, r.account_id, r.access_token, r.reason);
            } else {
                return queue_unbound_account_session_cleanup(db, r.secret);
            }
        },
        record.value);
    // A candidate reports its own failures and releases its own slot, so the empty status from the
    // visit must not lead to the release below.
    if (std::holds_alternative<Record::SignInCandidate>(record.value)) return;
    if (!handled) {
        failures.push_back(std::move(handled).error());
        return;
    }
    add(failures, release_cleanup_staging_slot(slot, record));
}

void recover_staging_slots(WorkspaceDatabase& db, Failures& failures) {
    // The authority lock is taken before the staging lock, and both are held until every slot is
    // done. The first keeps sign-in and sign-out transitions from changing the account while
    // candidates are judged against it; code that needs both locks must keep this order to avoid a
    // deadlock.
    auto transition = lock_account_authority_transition();
    if (!transition) {
        failures.emplace_back("account_sign_in_candidate_authority_lock_failed");
        return;
    }
    auto staging = account_session_cleanup_staging_lock().lock();
    if (!staging) {
        failures.emplace_back("account_session_cleanup_staging_lock_failed");
        return;
    }
    for (std::uint32_t slot = 0; slot < ACCOUNT_SESSION_CLEANUP_STAGING_SLOTS; ++slot) {
        auto read = read_cleanup_staging_slot(slot);
        if (!read) {
            failures.push_back(std::move(read).error());
            // An unreadable slot is reported and left in place, and the remaining slots are still
            // recovered.
            continue;
        }
        if (*read) recover_staged_record(db, slot, **read, failures);
    }
}

// Catches backups left when a pass recorded a row as cleaned but stopped or failed before deleting
// its backup. Rows whose backup is already gone add no failure, because a missing entry counts as
// deleted.
void remove_backups_of_cleaned_rows(WorkspaceDatabase& db, Failures& failures) {
    struct CleanedRow {
        std::int64_t owner_account_id;
        std::string cleanup_ref;
    };
    const bool read = page_through<CleanedRow>(
        db,
        "SELECT owner_account_id, cleanup_ref FROM account_session_cleanup_status "
        "WHERE status = 'cleaned' AND (?1 IS NULL OR cleanup_ref > ?1) ORDER BY cleanup_ref ASC LIMIT 8",
        [](const db::Statement& row) { return CleanedRow{row.column_int64(0), row.column_text(1)}; },
        [&](const CleanedRow& row) {
            // The reference serves as the user name of a credential entry, so one that does not
            // fit its owner is reported and nothing is deleted for it.
            if (!validate_account_session_cleanup_ref(row.owner_account_id, row.cleanup_ref)) {
                failures.emplace_back("account_session_cleanup_backup_housekeeping_identity_invalid");
                return;
            }
            add(failures, delete_account_session_cleanup_backup(row.cleanup_ref));
        });
    if (!read) failures.emplace_back("account_session_cleanup_backup_housekeeping_query_failed");
}

// The recording's own error replaces the code the caller would return.
Status record_then_fail(WorkspaceDatabase& db, const AccountSessionCleanupRow& row, std::string_view status,
                        std::string_view detail, std::string_view failure) {
    TRY(record_account_session_cleanup_outcome(db, row.owner_account_id, row.cleanup_ref, status, detail));
    return fail(failure);
}

}  // namespace

void request_account_session_cleanup_rerun() { worker_flags().rerun_requested.store(true); }

bool is_account_session_cleanup_worker_running_for_testing() { return worker_flags().running.load(); }

std::uint64_t account_session_cleanup_worker_passes_for_testing() { return passes_finished.load(); }

// Returns success both when it starts a thread and when one is already running; in the second case
// the request stays in the flag.
Status spawn_account_session_cleanup_worker(const std::filesystem::path& root) {
    auto& flags = worker_flags();
    // The request is set before the test for a running thread, so a caller that loses the exchange
    // has already left its mark.
    flags.rerun_requested.store(true);
    bool idle = false;
    if (!flags.running.compare_exchange_strong(idle, true)) return {};
    // This call won the exchange, and the pass it is about to start answers the request, so the
    // flag is cleared before the thread exists. Clearing it later could wipe out a request made
    // during the pass.
    flags.rerun_requested.store(false);
    auto started = spawn_named_thread("orvel-account-session-cleanup", [root, &flags] {
        run_account_session_cleanup_thread(
            flags,
            [root] {
                wait_for_background_starts();
                (void)run_account_session_cleanup_worker(root);
                // Counted after the worker has returned, so a test that sees the number rise knows
                // that the pass is over.
                passes_finished.fetch_add(1);
            },
            [root] { (void)spawn_account_session_cleanup_worker(root); });
    });
    // No thread will reset the flags here, so running is cleared to let a later call start one,
    // and the request is put back.
    if (!started) {
        flags.running.store(false);
        flags.rerun_requested.store(true);
        return fail("account_session_cleanup_retry_worker_unavailable");
    }
    return {};
}

std::vector<std::string> run_account_session_cleanup_worker(const std::filesystem::path& root) {
    auto db = open_workspace_db(root);
    if (!db) return {"account_session_cleanup_retry_database_unavailable"};
    Failures failures;
    // Runs before the queries below so that the rows it queues are already there to be read.
    recover_staging_slots(*db, failures);

    if (!page_through<AccountSessionCleanupRow>(
            *db,
            "SELECT owner_account_id, cleanup_ref, reason, detail FROM account_session_cleanup_status "
            "WHERE status IN ('pending', 'cleanup_failed') AND (?1 IS NULL OR cleanup_ref > ?1) "
            "ORDER BY cleanup_ref ASC LIMIT 8",
            read_bound_row, [&](const AccountSessionCleanupRow& row) { add(failures, retry_account_session_cleanup(*db, row)); }))
        failures.emplace_back("account_session_cleanup_retry_query_failed");

    if (!page_through<UnboundCleanupRow>(
            *db,
            "SELECT cleanup_ref, detail FROM unbound_account_session_cleanup_status "
            "WHERE status IN ('pending', 'cleanup_failed') AND (?1 IS NULL OR cleanup_ref > ?1) "
            "ORDER BY cleanup_ref ASC LIMIT 8",
            read_unbound_session_cleanup_row,
            [&](const UnboundCleanupRow& row) { add(failures, retry_unbound_account_session_cleanup(*db, row)); }))
        failures.emplace_back("unbound_account_session_cleanup_retry_query_failed");

    remove_backups_of_cleaned_rows(*db, failures);
    return failures;
}

// Takes one bound row as far as it can go: check identity, count the attempt, revoke on the server
// if still needed, delete the retry secret, record the row as cleaned, delete the backup. The row
// is the caller's copy from before the attempt, and its old detail decides which steps are left.
Status retry_account_session_cleanup(WorkspaceDatabase& db, const AccountSessionCleanupRow& row) {
    const std::optional<AccountSessionSecret> backup = TRY(load_account_session_cleanup_backup(row.cleanup_ref));
    // Checked before the attempt starts, so a backup of another session leaves the row untouched
    // and its tokens unused.
    if (backup && (backup->account_id != row.owner_account_id || !session_derives_cleanup_ref(*backup, row.cleanup_ref)))
        return fail("account_session_cleanup_backup_identity_mismatch");
    TRY(validate_account_session_cleanup_ref(row.owner_account_id, row.cleanup_ref));
    TRY(validate_account_session_cleanup_reason(row.reason));
    TRY(start_account_session_cleanup_retry(db, row.owner_account_id, row.cleanup_ref, row.reason));

    // Uses the detail read before the retry start moved the row to pending. For example, a row
    // with "server_revocation_complete_secret_delete_pending" skips the server call and goes on to
    // the secret.
    const bool server_done = is_settled_cleanup_detail(row.detail);
    bool delegated = row.detail == kDetailRevocationDelegated;
    const RetrySecretRead secret = read_account_session_cleanup_secret(row.cleanup_ref);
    bool recorded_clean = false;
    switch (secret.kind) {
        case RetrySecretRead::Kind::unreadable:
            // A settled detail is written back unchanged, so the next pass still knows that the
            // server side is done; otherwise it would ask for a revocation again.
            return record_then_fail(db, row, kStatusCleanupFailed,
                                    server_done ? std::string_view(row.detail) : kDetailRetrySecretUnavailable,
                                    "account_session_cleanup_retry_secret_unavailable");
        case RetrySecretRead::Kind::absent:
            // Without the secret there is nothing to send to the server, so an unsettled row stays
            // failed. For a settled row the absence means that the deletion already happened, and
            // only the outcome is still to be recorded.
            if (!server_done)
                return record_then_fail(db, row, kStatusCleanupFailed, kDetailRetrySecretUnavailable,
                                        "account_session_cleanup_retry_secret_unavailable");
            TRY(record_account_session_cleanup_outcome(db, row.owner_account_id, row.cleanup_ref, kStatusCleaned,
                                                       delegated ? kDetailRevocationDelegated
                                                                 : kDetailRevocationComplete));
            recorded_clean = true;
            break;
        case RetrySecretRead::Kind::present:
            // The token must derive exactly this reference; otherwise the retry would sign out
            // some other session and mark this row as done.
            if (TRY(derive_account_session_cleanup_ref(row.owner_account_id, secret.access_token)) != row.cleanup_ref)
                return record_then_fail(db, row, kStatusCleanupFailed, kDetailRetrySecretIdentityMismatch,
                                        "account_session_cleanup_retry_secret_identity_mismatch");
            break;
    }

    if (!recorded_clean) {
        if (!server_done) {
            auto revoked = revoke_account_session_for_cleanup(db, backup, row, secret.access_token);
            // This error is a signal, not a failure: the successor's own clean-up now carries the
            // revocation, and this row only has to drop its secret.
            if (!revoked && revoked.error() == kCleanupDelegatedToSuccessor) {
                delegated = true;
            } else if (!revoked) {
                return record_then_fail(db, row, kStatusCleanupFailed, kDetailRevocationFailed,
                                        "account_session_cleanup_server_revocation_failed_retry_queued");
            }
            crash_point("cleanup_retry_after_server_revocation");
        }
        // Checkpoint before the secret is touched: a crash or a failed deletion from
        // here on never repeats a server call that succeeded.
        if (!delegated)
            TRY(record_account_session_cleanup_outcome(db, row.owner_account_id, row.cleanup_ref, kStatusCleanupFailed,
                                                       kDetailSecretDeletePending));
        // Both details written on failure keep what is known about the server side: a delegated
        // row stays delegated, and any other row says that just the local deletion failed.
        if (!delete_account_session_cleanup_secret(row.cleanup_ref))
            return record_then_fail(db, row, kStatusCleanupFailed,
                                    delegated ? kDetailRevocationDelegated : kDetailLocalSecretDeleteFailed,
                                    "account_session_cleanup_secret_delete_failed");
        TRY(record_account_session_cleanup_outcome(db, row.owner_account_id, row.cleanup_ref, kStatusCleaned,
                                                   delegated ? kDetailRevocationDelegated : kDetailRevocationComplete));
    }
    // The backup goes last, when the row no longer needs it. If this fails the row is already
    // cleaned and will not be retried, but the housekeeping phase tries the deletion again.
    return delete_account_session_cleanup_backup(row.cleanup_ref);
}

// Signs the session out with the retry secret. An expired token is exchanged through the backup
// for a successor session, whose revocation is queued in its place; the caller then gets
// kCleanupDelegatedToSuccessor instead of success.
Status revoke_account_session_for_cleanup(WorkspaceDatabase& db, const std::optional<AccountSessionSecret>& backup,
                                          const AccountSessionCleanupRow& row, const std::string& retry_secret) {
    if (backup && backup->access_token != retry_secret) return fail("account_session_cleanup_backup_identity_mismatch");
    const AccountSignOutOutcome outcome = TRY(request_account_sign_out(retry_secret));
    switch (outcome.kind) {
        case AccountSignOutOutcome::Kind::revoked: return {};
        case AccountSignOutOutcome::Kind::rejected: return fail(outcome.message);
        case AccountSignOutOutcome::Kind::access_token_expired: break;
    }
    // The retry secret is an access token alone; refreshing needs the whole session, which only
    // the backup holds.
    if (!backup) return fail("Vaskerune access token expired before sign-out.");
    const AccountSessionSecret successor = TRY(refresh_account_session_for_sign_out(*backup));
    // The refresh created a live session, so it is staged and queued before anything else is tried
    // with it. The delegation names the old row, which ties the new clean-up to the one it
    // replaces.
    auto handed_over = stage_and_queue_delegated_account_session_cleanup(
        db, successor, row.reason, AccountSessionCleanupDelegation::bound(backup->account_id, row.cleanup_ref));
    // Asked for before the hand-over result is checked, so another pass is requested even when
    // queueing failed. The current pass may already have paged beyond the successor's reference.
    request_account_session_cleanup_rerun();
    TRY(handed_over);
    (void)request_account_sign_out(successor.access_token);
    // The sign-out just above is only an early attempt and its result is ignored, because the
    // successor is already queued and a later pass will revoke it.
    return fail(kCleanupDelegatedToSuccessor);
}

}  // namespace orvel
