/*
 * Queues a session in a fixed order: derive its reference from account id and access token, write
 * the credential entries under that reference, then write the row. The entries are taken back when
 * the row fails or turns out to be already cleaned. The staged path puts this sequence between
 * writing a staging record and releasing its slot, so the record covers the time in which the work
 * is only partly done.
 */
#include "account/session_cleanup/durable_queueing.h"

#include "account/session_cleanup/account_session_cleanup_status.h"
#include "account/session_cleanup/cleanup_credentials.h"
#include "account/session_cleanup/cleanup_references.h"
#include "account/session_cleanup/crash_points.h"
#include "account/session_cleanup/staging_database.h"

namespace orvel {
namespace {

// The revocation already happened, so the entries just written are removed again.
Status remove_entries_of_cleaned_row(WorkspaceDatabase& db, std::int64_t owner, const std::string& cleanup_ref,
                                     bool has_backup) {
    // The failure is put on the row before the error is returned; otherwise a row counted as
    // cleaned would stand beside a secret that is still stored.
    if (!delete_account_session_cleanup_secret(cleanup_ref)) {
        TRY(record_account_session_cleanup_outcome(db, owner, cleanup_ref, kStatusCleanupFailed,
                                                   kDetailLocalSecretDeleteFailed));
        return fail("account_session_cleanup_secret_delete_failed");
    }
    // The token-only path never writes a backup, so it passes false here.
    if (has_backup) return delete_account_session_cleanup_backup(cleanup_ref);
    return {};
}

Status queue_session(WorkspaceDatabase& db, const AccountSessionSecret& session, std::string_view reason,
                     const std::optional<AccountSessionCleanupDelegation>& delegation) {
    const std::string cleanup_ref = TRY(derive_account_session_cleanup_ref(session.account_id, session.access_token));
    TRY(store_account_session_cleanup_secret(cleanup_ref, session.access_token));
    // A secret without its backup is half a pair, so it is removed. The caller gets the error of
    // the backup, not that of the removal.
    if (auto stored = store_account_session_cleanup_backup(cleanup_ref, session); !stored) {
        (void)delete_account_session_cleanup_secret(cleanup_ref);
        return stored;
    }
    auto outcome = queue_account_session_cleanup(db, session.account_id, cleanup_ref, reason, delegation);
    if (!outcome) {
        (void)delete_account_session_cleanup_secret(cleanup_ref);
        (void)delete_account_session_cleanup_backup(cleanup_ref);
        return fail(std::move(outcome).error());
    }
    // This outcome is a success of the queue call, so it needs its own check: the row needs no
    // retry, and the entries written above would stay behind.
    if (*outcome == AccountSessionCleanupQueueOutcome::already_cleaned)
        return remove_entries_of_cleaned_row(db, session.account_id, cleanup_ref, true);
    return {};
}

// The record must be complete before the first step that can be interrupted, so it carries the
// reason, session and delegation as well as the reference.
Status stage_and_queue(WorkspaceDatabase& db, const AccountSessionSecret& session, std::string_view reason,
                       const std::optional<AccountSessionCleanupDelegation>& delegation) {
    AccountSessionCleanupStagingRecord record{AccountSessionCleanupStagingRecord::BoundFull{
        TRY(derive_account_session_cleanup_ref(session.account_id, session.access_token)), std::string(reason),
        session, delegation}};
    const std::uint32_t slot = TRY(stage_account_session_cleanup_record(record));
    crash_point("staged_queue_after_stage");
    // A failed queue leaves the record staged for the worker's next pass.
    TRY(queue_session(db, session, reason, delegation));
    // From here both the row and the record exist. The result of the release is dropped because
    // the revocation is already queued.
    crash_point("staged_queue_after_queue");
    (void)release_cleanup_staging_slot_locked(slot, record);
    return {};
}

}  // namespace

// With only an access token there is no full session to back up, so just the secret is stored and
// undone.
Status queue_account_session_cleanup_from_token(WorkspaceDatabase& db, std::int64_t owner_account_id,
                                                std::string_view access_token, std::string_view reason) {
    const std::string cleanup_ref = TRY(derive_account_session_cleanup_ref(owner_account_id, access_token));
    TRY(store_account_session_cleanup_secret(cleanup_ref, access_token));
    auto outcome = queue_account_session_cleanup(db, owner_account_id, cleanup_ref, reason, std::nullopt);
    if (!outcome) {
        (void)delete_account_session_cleanup_secret(cleanup_ref);
        return fail(std::move(outcome).error());
    }
    if (*outcome == AccountSessionCleanupQueueOutcome::already_cleaned)
        return remove_entries_of_cleaned_row(db, owner_account_id, cleanup_ref, false);
    return {};
}

Status queue_account_session_cleanup_from_session(WorkspaceDatabase& db, const AccountSessionSecret& session,
                                                  std::string_view reason) {
    return queue_session(db, session, reason, std::nullopt);
}

Status queue_delegated_account_session_cleanup(WorkspaceDatabase& db, const AccountSessionSecret& session,
                                               std::string_view reason,
                                               const AccountSessionCleanupDelegation& delegation) {
    return queue_session(db, session, reason, delegation);
}

Status stage_and_queue_delegated_account_session_cleanup(WorkspaceDatabase& db, const AccountSessionSecret& successor,
                                                         std::string_view reason,
                                                         const AccountSessionCleanupDelegation& delegation) {
    return stage_and_queue(db, successor, reason, delegation);
}

// The session passed in is the one to be revoked, not the one that takes its place.
Status stage_and_queue_displaced_account_session(WorkspaceDatabase& db, const AccountSessionSecret& session) {
    return stage_and_queue(db, session, kReasonPostLoginAbort, std::nullopt);
}

}  // namespace orvel
