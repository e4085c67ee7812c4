/*
 * Checks that queueing a displaced session leaves either everything a later retry needs or nothing
 * half done. Each test queues one fixed session of account 7 and then looks at its row, retry
 * secret, backup and, where staging is used, slot 0. The failing cases show which writes are taken
 * back and which record stays for another try.
 */
#include <gtest/gtest.h>

#include "account/session_cleanup/cleanup_test_support.h"
#include "account/session_cleanup/durable_queueing.h"

namespace orvel::testing {
namespace {

using Record = AccountSessionCleanupStagingRecord;

class DurableQueueing : public ::testing::Test {
protected:
    CleanupWorkspace ws;
    // The session and the reference below must use the same account and token, or the checks would
    // look at another row.
    const AccountSessionSecret session = cleanup_session(7, "displaced");
    const std::string ref = bound_ref(7, "displaced");
};

TEST_F(DurableQueueing, StagedQueueLeavesRowSecretAndBackupAndReleasesTheSlot) {
    ASSERT_TRUE(stage_and_queue_displaced_account_session(ws.db(), session));
    auto row = ws.row(7, ref).value();
    EXPECT_EQ(row.status, "pending");
    EXPECT_EQ(row.reason, "post_login_abort");
    EXPECT_TRUE(ws.has_retry_secret(ref));
    EXPECT_EQ(load_account_session_cleanup_backup(ref).value(), session);
    // The slot is free again because the row and the entries now hold all that the record held.
    EXPECT_EQ(read_cleanup_staging_slot(0).value(), std::nullopt);
}

TEST_F(DurableQueueing, QueueFromTokenKeepsNoBackup) {
    ASSERT_TRUE(queue_account_session_cleanup_from_token(ws.db(), 7, "displaced", "post_login_abort"));
    EXPECT_EQ(ws.row(7, ref)->status, "pending");
    EXPECT_TRUE(ws.has_retry_secret(ref));
    // A bare token has no refresh token or expiry to go with it, so there is no full session to
    // back up.
    EXPECT_FALSE(ws.has_backup(ref));
}

TEST_F(DurableQueueing, AnAlreadyCleanedRowLeavesNoEntriesBehind) {
    ws.insert_row(7, ref, "cleaned", "server_revocation_complete");
    // Queueing succeeds but must not reopen a finished row, as that would revoke the session a
    // second time.
    ASSERT_TRUE(queue_account_session_cleanup_from_session(ws.db(), session, "sign_out"));
    ASSERT_TRUE(queue_account_session_cleanup_from_token(ws.db(), 7, "displaced", "sign_out"));
    EXPECT_FALSE(ws.has_retry_secret(ref));
    EXPECT_FALSE(ws.has_backup(ref));
    EXPECT_EQ(ws.row(7, ref)->status, "cleaned");
}

TEST_F(DurableQueueing, AFailedBackupWritesNoRowAndRemovesTheSecret) {
    {
        // The current store is fetched before the wrapper takes its place. Only backup writes
        // fail, so a retry secret can be stored and has to be removed again.
        platform::ScopedCredentialStoreForTesting scope(std::make_shared<FailingServiceStore>(
            platform::credential_store(), std::string(kAccountSessionPreparedService)));
        EXPECT_EQ(queue_account_session_cleanup_from_session(ws.db(), session, "sign_out").error(),
                  "account_session_cleanup_backup_storage_failed");
    }
    EXPECT_FALSE(ws.row(7, ref).has_value());
    EXPECT_FALSE(ws.has_retry_secret(ref));
    EXPECT_FALSE(ws.has_backup(ref));
}

TEST_F(DurableQueueing, AMissingPredecessorRollsBackAndLeavesTheRecordStaged) {
    // No row exists for account 5, so the new row cannot be linked to a predecessor.
    const auto delegation = AccountSessionCleanupDelegation::bound(5, bound_ref(5, "gone"));
    EXPECT_EQ(stage_and_queue_delegated_account_session_cleanup(ws.db(), session, "sign_out", delegation).error(),
              "account_session_cleanup_delegation_predecessor_missing");
    EXPECT_FALSE(ws.row(7, ref).has_value());
    EXPECT_FALSE(ws.has_retry_secret(ref));
    EXPECT_FALSE(ws.has_backup(ref));
    // The slot keeps the delegation along with the session, so a later attempt has the full
    // request.
    EXPECT_EQ(read_cleanup_staging_slot(0).value(), (Record{Record::BoundFull{ref, "sign_out", session, delegation}}));
}

}  // namespace
}  // namespace orvel::testing
