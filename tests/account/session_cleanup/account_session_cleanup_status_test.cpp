/*
 * Follows the revocation record of an old account session through its states: prepared, then armed
 * to pending or cancelled, queued again, delegated to a successor, or given an outcome. The tests
 * call the cleanup functions on a workspace database and then read back the status rows, the
 * receipts and the stored secrets, since a step may touch all three. Rows are found by owner
 * account and cleanup ref, and the ref is derived from the session's access token. The last test
 * rebuilds an older table layout and checks that its rows survive.
 */
#include <gtest/gtest.h>

#include <limits>

#include "account/session_cleanup/account_session_cleanup_schema.h"
#include "account/session_cleanup/cleanup_test_support.h"

namespace orvel::testing {
namespace {

// Builds the exact proof text of a receipt, one key=value pair per line. With name "reason" and
// value "sign_out" the middle line is "reason=sign_out"; outcome receipts use "detail" there
// instead.
std::string proof(const std::string& ref, const std::string& name, const std::string& value) {
    return "cleanup_ref=" + ref + "\n" + name + "=" + value + "\nraw_tokens_logged=false";
}

// GoogleTest constructs this fixture anew for each test, so rows and receipts do not carry over.
// The ref is built from the same account id and access token as the session, which lets a test
// look up the row that prepare creates.
class CleanupStatus : public ::testing::Test {
protected:
    CleanupWorkspace ws;
    const AccountSessionSecret session = cleanup_session(7, "old-access");
    const std::string ref = bound_ref(7, "old-access");
};

TEST_F(CleanupStatus, PrepareArmAndCancelMoveTheRowWithReceipts) {
    auto prepared = prepare_account_session_cleanup(ws.db(), session, "sign_out").value();
    EXPECT_EQ(prepared, (PreparedAccountSessionCleanup{ref, "sign_out", 7}));
    auto row = ws.row(7, ref).value();
    EXPECT_EQ(row.status, "prepared");
    EXPECT_EQ(row.detail, "local_authority_transition_prepared");
    // Preparing already counts as the first attempt; arming below leaves the count at 1.
    EXPECT_EQ(row.attempt_count, 1);
    EXPECT_TRUE(ws.has_retry_secret(ref));
    // The backup returns the entire session, not just the token needed for a retry.
    EXPECT_EQ(load_account_session_cleanup_backup(ref).value(), session);
    auto receipts = ws.receipts("Prepare Account Session Revocation");
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts[0].target, "account.7");
    EXPECT_EQ(receipts[0].result, "prepared");
    EXPECT_EQ(receipts[0].proof, proof(ref, "reason", "sign_out"));
    EXPECT_TRUE(receipts[0].id.starts_with("receipt-"));

    // The same session twice: a conflict, the first row untouched.
    EXPECT_EQ(prepare_account_session_cleanup(ws.db(), session, "sign_out").error(),
              "account_session_cleanup_prepare_conflict");
    EXPECT_EQ(ws.row(7, ref)->status, "prepared");
    // The row for this session still exists, yet the answer is the reason error and not the
    // conflict: the reason is checked first.
    EXPECT_EQ(prepare_account_session_cleanup(ws.db(), session, "logout").error(),
              "account_session_cleanup_reason_invalid");

    ASSERT_TRUE(arm_account_session_cleanup(ws.db(), prepared).has_value());
    row = ws.row(7, ref).value();
    EXPECT_EQ(row.status, "pending");
    EXPECT_EQ(row.detail, "server_revocation_queued");
    EXPECT_EQ(row.attempt_count, 1);
    ASSERT_EQ(ws.receipts("Arm Account Session Revocation").size(), 1u);
    EXPECT_EQ(ws.receipts("Arm Account Session Revocation")[0].result, "pending");
    // Arming works once, because it looks for a prepared row and this one is now pending.
    // Cancelling is refused for the same cause, under a different error.
    EXPECT_EQ(arm_account_session_cleanup(ws.db(), prepared).error(), "account_session_cleanup_prepare_not_found");
    EXPECT_EQ(cancel_account_session_cleanup(ws.db(), prepared).error(), "account_session_cleanup_not_prepared");

    // Same account, different access token, hence a different ref: it does not conflict with the
    // pending row above.
    auto other = prepare_account_session_cleanup(ws.db(), cleanup_session(7, "other"), "superseded_session").value();
    ASSERT_TRUE(cancel_account_session_cleanup(ws.db(), other).has_value());
    // Cancel removes the row, the retry secret and the backup together. Only the receipts remain
    // as a trace.
    EXPECT_FALSE(ws.row(7, other.cleanup_ref).has_value());
    EXPECT_FALSE(ws.has_retry_secret(other.cleanup_ref));
    EXPECT_FALSE(ws.has_backup(other.cleanup_ref));
    auto cancels = ws.receipts("Cancel Prepared Account Session Revocation");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].result, "cancelled");
    EXPECT_EQ(cancels[0].proof, proof(other.cleanup_ref, "reason", "superseded_session"));
}

TEST_F(CleanupStatus, PrepareWhoseBackupCannotBeStoredLeavesNothing) {
    // Wraps the store in use at this point, before the scope below replaces it, and is given the
    // service name of the prepared backups as the one to fail.
    auto failing = std::make_shared<FailingServiceStore>(platform::credential_store(),
                                                         std::string(kAccountSessionPreparedService));
    platform::ScopedCredentialStoreForTesting scope(failing);
    EXPECT_EQ(prepare_account_session_cleanup(ws.db(), session, "sign_out").error(),
              "account_session_cleanup_prepare_storage_failed");
    EXPECT_FALSE(ws.row(7, ref).has_value());
    EXPECT_FALSE(ws.has_retry_secret(ref));
    EXPECT_FALSE(ws.has_backup(ref));
    // One receipt of each kind shows that the prepare was recorded first and then undone by a
    // cancel, rather than vanishing in a rollback.
    EXPECT_EQ(ws.receipts("Prepare Account Session Revocation").size(), 1u);
    EXPECT_EQ(ws.receipts("Cancel Prepared Account Session Revocation").size(), 1u);
}

TEST_F(CleanupStatus, QueueInsertsReopensOrReportsTheRow) {
    using Outcome = AccountSessionCleanupQueueOutcome;
    EXPECT_EQ(queue_account_session_cleanup(ws.db(), 7, ref, "sign_out", std::nullopt).value(), Outcome::queued);
    EXPECT_EQ(ws.row(7, ref)->attempt_count, 1);
    // Queuing a ref that is already pending is not a conflict: it raises the count from 1 to 2,
    // replaces the reason and writes another receipt.
    EXPECT_EQ(queue_account_session_cleanup(ws.db(), 7, ref, "post_login_abort", std::nullopt).value(),
              Outcome::queued);
    auto row = ws.row(7, ref).value();
    EXPECT_EQ(row.attempt_count, 2);
    EXPECT_EQ(row.reason, "post_login_abort");
    auto receipts = ws.receipts("Queue Account Session Revocation");
    ASSERT_EQ(receipts.size(), 2u);
    EXPECT_EQ(receipts[1].proof, proof(ref, "reason", "post_login_abort"));

    struct Case {
        std::string status, detail;
        // A Result rather than a bare outcome, so that a row can also expect an error, as the
        // prepared one does.
        Result<Outcome> expected;
        std::int64_t attempts_after;
    };
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // Status alone does not decide. A cleanup_failed row reopens when the server revocation failed
    // or the retry secret was unavailable, but counts as settled when only a local delete is left.
    // A pending row whose detail says delegated is settled too. Every row starts at 3 attempts, so
    // 4 marks a reopened one.
    const Case cases[] = {
        {"cleanup_failed", "server_revocation_failed", Outcome::queued, 4},
        {"cleanup_failed", "retry_secret_unavailable", Outcome::queued, 4},
        {"cleaned", "server_revocation_complete", Outcome::already_cleaned, 3},
        {"cleaned", "server_revocation_delegated", Outcome::already_cleaned, 3},
        {"cleanup_failed", "server_revocation_complete_secret_delete_pending", Outcome::already_settled, 3},
        {"cleanup_failed", "local_secret_delete_failed", Outcome::already_settled, 3},
        {"pending", "server_revocation_delegated", Outcome::already_settled, 3},
        {"prepared", "local_authority_transition_prepared", fail("account_session_cleanup_not_armed"), 3},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string case_ref = bound_ref(8, "case-" + std::to_string(n++));
        ws.insert_row(8, case_ref, c.status, c.detail, "sign_out", 3);
        // Receipts pile up over the loop, so the count is taken before the call and compared
        // afterwards.
        const auto queue_receipts = ws.receipts("Queue Account Session Revocation").size();
        EXPECT_EQ(queue_account_session_cleanup(ws.db(), 8, case_ref, "sign_out", std::nullopt), c.expected)
            << c.status << "/" << c.detail;
        auto after = ws.row(8, case_ref).value();
        EXPECT_EQ(after.attempt_count, c.attempts_after) << c.detail;
        // The expected value is tested before it is dereferenced, since the prepared case holds an
        // error.
        const bool reopened = c.expected && *c.expected == Outcome::queued;
        EXPECT_EQ(after.status, reopened ? "pending" : c.status) << c.detail;
        EXPECT_EQ(ws.receipts("Queue Account Session Revocation").size(), queue_receipts + (reopened ? 1 : 0));
    }
    const std::string saturated = bound_ref(8, "saturated");
    // Adding one to the largest int64 would overflow. The queue call still succeeds, and the count
    // stays at the maximum.
    ws.insert_row(8, saturated, "pending", "server_revocation_queued", "sign_out", max);
    ASSERT_TRUE(queue_account_session_cleanup(ws.db(), 8, saturated, "sign_out", std::nullopt).has_value());
    EXPECT_EQ(ws.row(8, saturated)->attempt_count, max);
    EXPECT_EQ(queue_account_session_cleanup(ws.db(), 8, saturated + "x", "sign_out", std::nullopt).error(),
              "account_session_cleanup_authority_invalid");
}

TEST_F(CleanupStatus, DelegationHandsThePredecessorOverInTheSameTransaction) {
    const std::string predecessor = bound_ref(5, "predecessor");
    ws.insert_row(5, predecessor, "pending", "server_revocation_queued");
    ASSERT_TRUE(queue_account_session_cleanup(ws.db(), 7, ref, "sign_out",
                                              AccountSessionCleanupDelegation::bound(5, predecessor))
                    .has_value());
    auto before = ws.row(5, predecessor).value();
    // The handed-over row reads cleanup_failed although nothing failed for it; the detail is what
    // marks the delegation. Its attempt count is not raised.
    EXPECT_EQ(before.status, "cleanup_failed");
    EXPECT_EQ(before.detail, "server_revocation_delegated");
    EXPECT_EQ(before.attempt_count, 1);
    auto receipts = ws.receipts("Delegate Account Session Revocation");
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts[0].target, "account.5");
    EXPECT_EQ(receipts[0].result, "delegated");
    EXPECT_EQ(receipts[0].proof, "predecessor_ref=" + predecessor + "\nsuccessor_ref=" + ref + "\nraw_tokens_logged=false");
    // Delegating again to a predecessor already delegated still counts as applied.
    EXPECT_TRUE(queue_account_session_cleanup(ws.db(), 7, ref, "sign_out",
                                              AccountSessionCleanupDelegation::bound(5, predecessor))
                    .has_value());

    // An unbound session has no owner account, so its ref comes from the token alone and its row
    // is read without an account id. The receipt then names a fixed target text in place of
    // "account.N".
    const std::string unbound = derive_unbound_cleanup_ref("unbound-token").value();
    ws.insert_unbound_row(unbound, "pending", "server_revocation_queued");
    const std::string successor = bound_ref(7, "successor-of-unbound");
    ASSERT_TRUE(queue_account_session_cleanup(ws.db(), 7, successor, "post_login_abort",
                                              AccountSessionCleanupDelegation::unbound(unbound))
                    .has_value());
    EXPECT_EQ(ws.unbound_row(unbound)->detail, "server_revocation_delegated");
    EXPECT_EQ(ws.receipts("Delegate Account Session Revocation").back().target, "unbound Vaskerune server session");
}

TEST_F(CleanupStatus, FailedDelegationRollsBackTheSuccessor) {
    // A cleaned row has nothing left to hand over, so it is reported as a missing predecessor even
    // though it exists.
    const std::string cleaned = bound_ref(5, "cleaned");
    ws.insert_row(5, cleaned, "cleaned", "server_revocation_complete");
    EXPECT_EQ(queue_account_session_cleanup(ws.db(), 7, ref, "sign_out", AccountSessionCleanupDelegation::bound(5, cleaned))
                  .error(),
              "account_session_cleanup_delegation_predecessor_missing");
    // The successor's row and its queue receipt must both be absent: they share a transaction with
    // the delegation, and a leftover of either would claim work that was never queued.
    EXPECT_FALSE(ws.row(7, ref).has_value());
    EXPECT_TRUE(ws.receipts("Queue Account Session Revocation").empty());

    // A row cannot be its own predecessor; here owner and ref are both identical to the
    // successor's.
    EXPECT_EQ(queue_account_session_cleanup(ws.db(), 7, ref, "sign_out", AccountSessionCleanupDelegation::bound(7, ref))
                  .error(),
              "account_session_cleanup_delegation_invalid");
    EXPECT_FALSE(ws.row(7, ref).has_value());
}

TEST_F(CleanupStatus, OutcomeRecording) {
    // An outcome is refused while the row is only prepared; it has to be armed or queued before a
    // result can be recorded.
    ws.insert_row(7, ref, "prepared", "local_authority_transition_prepared");
    EXPECT_EQ(record_account_session_cleanup_outcome(ws.db(), 7, ref, "cleaned", "server_revocation_complete").error(),
              "account_session_cleanup_not_staged");
    const std::string open = bound_ref(7, "open");
    ws.insert_row(7, open, "pending", "server_revocation_queued", "sign_out", 4);
    // "pending" is a valid row status but not an outcome, and "mystery" below is not a known
    // detail. Both give the same error.
    EXPECT_EQ(record_account_session_cleanup_outcome(ws.db(), 7, open, "pending", "server_revocation_complete").error(),
              "account_session_cleanup_outcome_invalid");
    EXPECT_EQ(record_account_session_cleanup_outcome(ws.db(), 7, open, "cleaned", "mystery").error(),
              "account_session_cleanup_outcome_invalid");
    // Status and detail are not checked against each other.
    ASSERT_TRUE(record_account_session_cleanup_outcome(ws.db(), 7, open, "cleaned", "server_revocation_failed"));
    auto row = ws.row(7, open).value();
    EXPECT_EQ(row.status, "cleaned");
    // Recording an outcome leaves the attempt count alone; queuing is what raises it.
    EXPECT_EQ(row.attempt_count, 4);
    auto receipts = ws.receipts("Account Session Revocation");
    // One receipt after four calls: the three refused ones wrote none.
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts[0].result, "cleaned");
    EXPECT_EQ(receipts[0].proof, proof(open, "detail", "server_revocation_failed"));
}

TEST_F(CleanupStatus, MigrationRebuildsAnOldTableAndKeepsItsRows) {
    // Recreates a table whose CHECK does not allow 'prepared', so preparing a cleanup could not
    // insert its row until the table is migrated.
    ASSERT_TRUE(ws.db().execute(R"(
DROP TABLE account_session_cleanup_status;
CREATE TABLE account_session_cleanup_status (
    owner_account_id INTEGER NOT NULL, cleanup_ref TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pending', 'cleaned', 'cleanup_failed')),
    reason TEXT NOT NULL, detail TEXT NOT NULL, attempt_count INTEGER NOT NULL, updated_at TEXT NOT NULL,
    PRIMARY KEY (owner_account_id, cleanup_ref));
)"));
    // Inserted as pending, which the old CHECK accepts, with 3 attempts so that the copied value
    // can be recognised afterwards.
    ws.insert_row(7, ref, "pending", "server_revocation_queued", "sign_out", 3);
    ASSERT_TRUE(migrate_account_session_cleanup_schema(ws.db()).has_value());
    // SQLite keeps the CREATE statement in sqlite_master and cannot alter a CHECK in place, so
    // finding 'prepared' in that text shows the table was really rebuilt.
    auto sql = ws.db().query_scalar<std::string>(
        "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'account_session_cleanup_status'");
    EXPECT_NE(sql.value().find("'prepared'"), std::string::npos);
    EXPECT_EQ(ws.row(7, ref)->attempt_count, 3);
    // A current table is left as it is.
    ASSERT_TRUE(migrate_account_session_cleanup_schema(ws.db()).has_value());
    // Still one row after the second run: nothing was lost or copied twice.
    EXPECT_EQ(ws.count_rows("account_session_cleanup_status"), 1);
}

}  // namespace
}  // namespace orvel::testing
