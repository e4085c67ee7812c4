/*
 * Runs the clean-up retry worker against a fake account service and checks what a pass leaves
 * behind in rows, credential entries, receipts and staging slots. Tests first queue or stage
 * sessions, then either run a pass directly and read the codes it returns, or spawn the background
 * worker and count its passes. The pass counter carries on from test to test, so counts are taken
 * as differences from a starting value. Background passes must end before the workspace and the
 * service go away.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "account/account_authority.h"
#include "account/session_cleanup/cleanup_retry_worker.h"
#include "account/session_cleanup/cleanup_test_support.h"
#include "account/session_cleanup/durable_queueing.h"
#include "core/worker_threads.h"
#include "fixtures/fake_account_service.h"
#include "fixtures/wait_until.h"

namespace orvel::testing {
namespace {

using Record = AccountSessionCleanupStagingRecord;

// Members are built in the order written: the service must exist before its base URL is put into
// the environment.
class RetryWorker : public ::testing::Test {
protected:
    CleanupWorkspace ws;
    FakeAccountService service;
    ScopedEnvironment url{"ORVEL_ACCOUNT_SERVICE_URL", service.base_url()};

    // The destructor body runs before the members are destroyed, so a worker that is still running
    // keeps its database and service until it is done.
    ~RetryWorker() override { wait_until_idle(); }

    // A live session at the service, queued for revocation as sign-out leaves it.
    std::pair<AccountSessionSecret, std::string> queued_session(std::int64_t account_id) {
        AccountSessionSecret session = issued_session(service, account_id);
        EXPECT_TRUE(queue_account_session_cleanup_from_session(ws.db(), session, "sign_out"));
        return {session, bound_ref(account_id, session.access_token)};
    }

    // Runs in the foreground and returns the codes of what went wrong; an empty list means the
    // pass met no problem.
    std::vector<std::string> pass() { return run_account_session_cleanup_worker(ws.root()); }

    // A worker's thread is listed from before it starts until after it has
    // started the one that follows it, so an empty list means no pass is left.
    static void wait_until_idle() {
        wait_until([] {
            const auto names = running_thread_names_for_testing();
            return std::ranges::count(names, std::string("orvel-account-session-cleanup")) == 0 &&
                   !is_account_session_cleanup_worker_running_for_testing();
        });
    }
    // Waits for `count` more passes and for the worker to end; any pass that
    // followed them has been counted by then.
    std::uint64_t passes_after(std::uint64_t start, std::uint64_t count) {
        // The wait accepts more passes than asked for, and the returned difference then shows the
        // surplus. An unwanted third pass makes a test that expects 2 fail.
        EXPECT_TRUE(wait_until([&] { return account_session_cleanup_worker_passes_for_testing() >= start + count; }));
        wait_until_idle();
        return account_session_cleanup_worker_passes_for_testing() - start;
    }
};

TEST_F(RetryWorker, RevokesThenCleansAndRemovesBothEntries) {
    auto [session, ref] = queued_session(7);
    EXPECT_TRUE(pass().empty());
    EXPECT_FALSE(service.is_live(session.access_token));
    auto row = ws.row(7, ref).value();
    EXPECT_EQ(row.status, "cleaned");
    EXPECT_EQ(row.detail, "server_revocation_complete");
    // One pass leaves 2 here, the same as a refused pass does, although this one also writes two
    // outcome receipts.
    EXPECT_EQ(row.attempt_count, 2);
    EXPECT_FALSE(ws.has_retry_secret(ref));
    EXPECT_FALSE(ws.has_backup(ref));
    auto retries = ws.receipts("Retry Account Session Revocation");
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_EQ(retries[0].proof, "cleanup_ref=" + ref + "\nreason=sign_out\nraw_tokens_logged=false");
    auto outcomes = ws.receipts("Account Session Revocation");
    ASSERT_EQ(outcomes.size(), 2u);
    // The interim outcome is recorded once the server has revoked the session but before the local
    // entries are gone. A run that stops in between can finish from that row without needing the
    // token again.
    EXPECT_EQ(outcomes[0].result, "cleanup_failed");
    EXPECT_EQ(outcomes[0].proof,
              "cleanup_ref=" + ref + "\ndetail=server_revocation_complete_secret_delete_pending\nraw_tokens_logged=false");
    EXPECT_EQ(outcomes[1].result, "cleaned");
    // Cleaned rows are not retried again.
    EXPECT_TRUE(pass().empty());
    EXPECT_EQ(ws.receipts("Retry Account Session Revocation").size(), 1u);
}

// The unbound batch reads both columns as required texts: a detail of another
// storage class fails the batch's query, never reads as a text and is retried.
TEST_F(RetryWorker, AnUnboundRowWhoseDetailIsNoTextFailsTheUnboundBatch) {
    // SQLite keeps a blob literal as a BLOB even in a text column, so the row can be inserted and
    // the strict read is what fails.
    ASSERT_TRUE(ws.db().execute(
        "INSERT INTO unbound_account_session_cleanup_status (cleanup_ref, status, detail, attempt_count, updated_at) "
        "VALUES ('unbound.blob', 'pending', X'6162', 1, '2026-01-01T00:00:00Z')"));
    EXPECT_EQ(pass(), std::vector<std::string>{"unbound_account_session_cleanup_retry_query_failed"});
    EXPECT_EQ(ws.unbound_row("unbound.blob")->status, "pending");
}

TEST_F(RetryWorker, ADeletePendingRowWithoutSecretIsCleanedWithoutAServerCall) {
    auto [session, ref] = queued_session(7);
    // Puts the row in the state that a pass leaves when it stops between the server's revocation
    // and the removal of the entries.
    ASSERT_TRUE(record_account_session_cleanup_outcome(ws.db(), 7, ref, "cleanup_failed",
                                                       "server_revocation_complete_secret_delete_pending"));
    ASSERT_TRUE(delete_account_session_cleanup_secret(ref));
    EXPECT_TRUE(pass().empty());
    // The session was issued and queued before this check, so a count of 0 also shows that neither
    // step sends a request to the server.
    EXPECT_EQ(service.server().request_count(), 0u);
    EXPECT_EQ(ws.row(7, ref)->status, "cleaned");
    EXPECT_EQ(ws.row(7, ref)->detail, "server_revocation_complete");
    EXPECT_FALSE(ws.has_backup(ref));
}

TEST_F(RetryWorker, ASecretOfAnotherReferenceFailsOnEveryPass) {
    const std::string ref = bound_ref(7, "real");
    ws.insert_row(7, ref, "pending", "server_revocation_queued");
    // The reference contains a hash of the token "real", so deriving it again from "impostor"
    // gives a different text. The mismatch shows without asking the service.
    ASSERT_TRUE(store_account_session_cleanup_secret(ref, "impostor"));
    // The inserted row starts with one attempt, so the first pass brings it to 2 and the second to
    // 3. A permanent mismatch still counts every try.
    for (std::int64_t attempt = 2; attempt <= 3; ++attempt) {
        EXPECT_EQ(pass(), (std::vector<std::string>{"account_session_cleanup_retry_secret_identity_mismatch"}));
        auto row = ws.row(7, ref).value();
        EXPECT_EQ(row.detail, "retry_secret_identity_mismatch");
        EXPECT_EQ(row.attempt_count, attempt);
    }
    EXPECT_EQ(service.server().request_count(), 0u);
}

TEST_F(RetryWorker, AServerRefusalKeepsTheEntriesForTheNextPass) {
    auto [session, ref] = queued_session(7);
    // Just one 503 reply is queued. The first pass uses it up, and the second gets the service's
    // ordinary answer and succeeds with the entries that were kept.
    service.server().enqueue("POST", kFakeLogoutPath, LoopbackResponse::json(503, R"({"ok":false,"error":"busy"})"));
    EXPECT_EQ(pass(), (std::vector<std::string>{"account_session_cleanup_server_revocation_failed_retry_queued"}));
    auto row = ws.row(7, ref).value();
    EXPECT_EQ(row.status, "cleanup_failed");
    EXPECT_EQ(row.detail, "server_revocation_failed");
    EXPECT_EQ(row.attempt_count, 2);
    EXPECT_TRUE(ws.has_retry_secret(ref));
    EXPECT_TRUE(ws.has_backup(ref));
    EXPECT_TRUE(pass().empty());
    EXPECT_FALSE(service.is_live(session.access_token));
}

TEST_F(RetryWorker, AnExpiredTokenIsHandedToTheRefreshedSessionAndAsksForAnotherPass) {
    auto [session, ref] = queued_session(7);
    service.expire_access_token(session.access_token);
    // Read before the spawn, because a pass that ended before the reading would be missing from
    // the difference.
    const std::uint64_t start = account_session_cleanup_worker_passes_for_testing();
    ASSERT_TRUE(spawn_account_session_cleanup_worker(ws.root()));
    // One pass hands the expired session over and the further pass it asks for follows, so the
    // worker stops after exactly two.
    EXPECT_EQ(passes_after(start, 2), 2u);
    auto row = ws.row(7, ref).value();
    EXPECT_EQ(row.status, "cleaned");
    EXPECT_EQ(row.detail, "server_revocation_delegated");
    // The refreshed session has a new access token and therefore its own reference. Leaving out
    // the original reference must yield that single row.
    const auto rows = ws.db()
                          .query_all("SELECT cleanup_ref, status FROM account_session_cleanup_status WHERE cleanup_ref != ?1",
                                     [](const db::Statement& r) { return std::pair(r.column_text(0), r.column_text(1)); },
                                     ref)
                          .value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].second, "cleaned");
    EXPECT_EQ(ws.receipts("Delegate Account Session Revocation").size(), 1u);
    EXPECT_TRUE(service.live_sessions().empty());
}

TEST_F(RetryWorker, TenRequestsDuringAPassGiveExactlyOneMore) {
    const std::uint64_t start = account_session_cleanup_worker_passes_for_testing();
    {
        // The pass waits for the transition lock in its staging recovery.
        auto transition = lock_account_authority_transition().value();
        ASSERT_TRUE(spawn_account_session_cleanup_worker(ws.root()));
        // These requests arrive while a pass is under way and merge into one follow-up: 1 running
        // pass + 1 more = 2, not 11.
        for (int n = 0; n < 10; ++n) ASSERT_TRUE(spawn_account_session_cleanup_worker(ws.root()));
        EXPECT_TRUE(is_account_session_cleanup_worker_running_for_testing());
    }
    EXPECT_EQ(passes_after(start, 2), 2u);
}

TEST_F(RetryWorker, NineRowsAreAllRetriedAcrossBatches) {
    std::vector<std::string> refs;
    // Each issued session has its own token, so the same account gets nine separate references and
    // rows.
    for (int n = 0; n < 9; ++n) refs.push_back(queued_session(7).second);
    EXPECT_TRUE(pass().empty());
    for (const auto& ref : refs) EXPECT_EQ(ws.row(7, ref)->status, "cleaned");
    EXPECT_TRUE(service.live_sessions().empty());
    // Nine receipts for nine rows show that moving from batch to batch neither skips a row nor
    // retries one twice.
    EXPECT_EQ(ws.receipts("Retry Account Session Revocation").size(), 9u);
}

TEST_F(RetryWorker, StagedRecordsAreQueuedThenReleased) {
    const FakeSession issued = service.issue_session(7);
    const Record token{Record::BoundToken{bound_ref(7, issued.access_token), "post_login_abort", 7, issued.access_token}};
    // Staging returns the number of the slot it used. Slots fill from 0 upwards here, which the
    // checks after the pass rely on.
    ASSERT_EQ(stage_account_session_cleanup_record(token), 0u);
    const FakeSession unbound = service.issue_session(9);
    const Record unbound_record{Record::Unbound{derive_unbound_cleanup_ref(unbound.access_token).value(),
                                                {unbound.access_token, unbound.refresh_token}}};
    ASSERT_EQ(stage_account_session_cleanup_record(unbound_record), 1u);
    // Written straight to the store, since staging a record could not produce a payload that fails
    // to parse. The other two slots must still be processed in the same pass.
    ASSERT_TRUE(ws.credentials().store(kCleanupStagingService, "slot:2", "damaged"));
    EXPECT_EQ(pass(), (std::vector<std::string>{"account_session_cleanup_staging_payload_invalid"}));
    EXPECT_EQ(read_cleanup_staging_slot(0).value(), std::nullopt);
    EXPECT_EQ(read_cleanup_staging_slot(1).value(), std::nullopt);
    EXPECT_EQ(ws.row(7, token.cleanup_ref())->status, "cleaned");
    EXPECT_EQ(ws.unbound_row(unbound_record.cleanup_ref())->status, "cleaned");
    EXPECT_TRUE(service.live_sessions().empty());
}

// Three candidates show the three ways a staged sign-in can end in a pass: released because it was
// committed, kept because it is in flight, or revoked because it was abandoned.
TEST_F(RetryWorker, SignInCandidatesAreKeptInFlightAndRevokedWhenAbandoned) {
    ws.sign_in(7);
    const FakeSession current = service.issue_session(7);
    AccountSessionSecret committed = cleanup_session(7, current.access_token);
    // Makes this candidate the stored session of the account. The pass must then empty its slot
    // and leave the session live, or the user would be signed out.
    ASSERT_TRUE(store_account_session_secret(committed));
    const Record committed_record{Record::SignInCandidate{bound_ref(7, current.access_token), committed, std::nullopt}};
    ASSERT_EQ(stage_account_session_cleanup_record(committed_record), 0u);

    const FakeSession in_flight = service.issue_session(7);
    const Record in_flight_record{Record::SignInCandidate{bound_ref(7, in_flight.access_token),
                                                         cleanup_session(7, in_flight.access_token), std::nullopt}};
    // The second argument marks the candidate as in flight, so the pass leaves its slot untouched
    // even though it is not the stored session.
    ASSERT_EQ(stage_account_session_cleanup_record(in_flight_record, true), 1u);

    // Its predecessor row is still prepared: the sign-in never committed.
    const FakeSession abandoned = service.issue_session(7);
    const std::string predecessor = bound_ref(7, "predecessor");
    // The prepared row is what tells an abandoned sign-in apart, so it must exist before the pass
    // looks at the candidate.
    ws.insert_row(7, predecessor, "prepared", "local_authority_transition_prepared");
    const Record abandoned_record{Record::SignInCandidate{bound_ref(7, abandoned.access_token),
                                                         cleanup_session(7, abandoned.access_token),
                                                         AccountSessionCleanupPredecessor{7, predecessor}}};
    ASSERT_EQ(stage_account_session_cleanup_record(abandoned_record), 2u);

    EXPECT_TRUE(pass().empty());
    EXPECT_EQ(read_cleanup_staging_slot(0).value(), std::nullopt);
    EXPECT_TRUE(service.is_live(current.access_token));
    EXPECT_EQ(read_cleanup_staging_slot(1).value(), in_flight_record);
    EXPECT_EQ(read_cleanup_staging_slot(2).value(), std::nullopt);
    EXPECT_FALSE(service.is_live(abandoned.access_token));
    // The revocation is queued under the candidate's own reference with the reason for an aborted
    // sign-in, not under its predecessor's.
    EXPECT_EQ(ws.row(7, abandoned_record.cleanup_ref())->reason, "post_login_abort");
    EXPECT_EQ(load_account_session_secret_if_present().value(), committed);
    ASSERT_TRUE(forget_sign_in_candidate(in_flight_record.cleanup_ref()));
}

TEST_F(RetryWorker, HousekeepingRemovesBackupsOfCleanedRows) {
    const std::string ref = bound_ref(7, "old");
    ws.insert_row(7, ref, "cleaned", "server_revocation_complete");
    ASSERT_TRUE(store_account_session_cleanup_backup(ref, cleanup_session(7, "old")));
    // The last part is no 43-character digest, so this row is reported. The valid row's backup
    // must still be removed in the same pass.
    ws.insert_row(7, "account:7:session:revocation:bad", "cleaned", "server_revocation_complete");
    EXPECT_EQ(pass(), (std::vector<std::string>{"account_session_cleanup_backup_housekeeping_identity_invalid"}));
    EXPECT_FALSE(ws.has_backup(ref));
}

}  // namespace
}  // namespace orvel::testing
