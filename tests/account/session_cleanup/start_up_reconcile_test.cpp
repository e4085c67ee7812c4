#include <gtest/gtest.h>

#include "account/session_cleanup/cleanup_test_support.h"
#include "account/session_cleanup/start_up_reconcile.h"

namespace orvel::testing {
namespace {

class StartUpReconcile : public ::testing::Test {
protected:
    CleanupWorkspace ws;
    const AccountSessionSecret old_session = cleanup_session(7, "old");
    const std::string old_ref = bound_ref(7, "old");

    // A transition interrupted after prepare: row, retry secret and backup.
    PreparedAccountSessionCleanup prepared(const AccountSessionSecret& session, const std::string& reason) {
        return prepare_account_session_cleanup(ws.db(), session, reason).value();
    }
    std::optional<AccountSessionSecret> local() { return load_account_session_secret_if_present().value(); }
    std::vector<std::string> reconcile() { return reconcile_account_session_cleanup(ws.root()); }
};

TEST_F(StartUpReconcile, SupersededWhileSignedOutArmsAndQueuesTheDisplacedSession) {
    prepared(old_session, "superseded_session");
    const AccountSessionSecret newer = cleanup_session(8, "newer");
    ASSERT_TRUE(store_account_session_secret(newer));
    EXPECT_TRUE(reconcile().empty());
    EXPECT_EQ(ws.row(7, old_ref)->status, "pending");
    EXPECT_EQ(ws.row(7, old_ref)->detail, "server_revocation_queued");
    EXPECT_EQ(ws.row(8, bound_ref(8, "newer"))->reason, "post_login_abort");
    EXPECT_EQ(local(), std::nullopt);
    EXPECT_EQ(ws.receipts("Arm Account Session Revocation").size(), 1u);
}

TEST_F(StartUpReconcile, SupersededWhileSignedInAsTheOwnerRestoresAndCancels) {
    ws.sign_in(7);
    prepared(old_session, "superseded_session");
    ASSERT_TRUE(store_account_session_secret(cleanup_session(7, "stored-by-the-transition")));
    EXPECT_TRUE(reconcile().empty());
    EXPECT_EQ(local(), old_session);
    EXPECT_FALSE(ws.row(7, old_ref).has_value());
    EXPECT_FALSE(ws.has_retry_secret(old_ref));
    EXPECT_FALSE(ws.has_backup(old_ref));
    EXPECT_EQ(ws.row(7, bound_ref(7, "stored-by-the-transition"))->status, "pending");
}

TEST_F(StartUpReconcile, SignOutWithoutBackupKeepsTheLocalSessionThatDerivesTheRow) {
    ws.sign_in(7);
    prepared(old_session, "sign_out");
    ASSERT_TRUE(delete_account_session_cleanup_backup(old_ref));
    ASSERT_TRUE(store_account_session_secret(old_session));
    EXPECT_TRUE(reconcile().empty());
    EXPECT_EQ(local(), old_session);
    EXPECT_FALSE(ws.row(7, old_ref).has_value());
    EXPECT_FALSE(ws.has_retry_secret(old_ref));
    EXPECT_EQ(ws.receipts("Cancel Prepared Account Session Revocation").size(), 1u);
}

// A reconnect interrupted before its commit left the owner signed in: its row
// would otherwise stay prepared, and be reported, at every start.
TEST_F(StartUpReconcile, AnInterruptedReconnectRestoresAndCancels) {
    ws.sign_in(7);
    prepared(old_session, "reconnect_account");
    EXPECT_TRUE(reconcile().empty());
    EXPECT_EQ(local(), old_session);
    EXPECT_FALSE(ws.row(7, old_ref).has_value());
    EXPECT_FALSE(ws.has_backup(old_ref));
    EXPECT_TRUE(reconcile().empty());
}

TEST_F(StartUpReconcile, RowsThatNoLongerMatchTheSignedInAccountStayPrepared) {
    struct Case {
        std::optional<std::int64_t> signed_in_as;
        std::string reason;
    };
    const Case cases[] = {
        {8, "sign_out"},           {8, "superseded_session"}, {std::nullopt, "sign_out"},
        {8, "reconnect_account"},  {7, "post_login_abort"},   {std::nullopt, "reconnect_account"},
    };
    for (const auto& c : cases) {
        CleanupWorkspace fresh;
        if (c.signed_in_as) fresh.sign_in(*c.signed_in_as);
        ASSERT_TRUE(prepare_account_session_cleanup(fresh.db(), old_session, c.reason).has_value());
        EXPECT_EQ(reconcile_account_session_cleanup(fresh.root()),
                  (std::vector<std::string>{"account_session_cleanup_reconcile_authority_changed"}))
            << c.reason;
        EXPECT_EQ(fresh.row(7, old_ref)->status, "prepared") << c.reason;
        EXPECT_TRUE(fresh.has_backup(old_ref));
    }
}

TEST_F(StartUpReconcile, ABackupOfAnotherAccountChangesNothing) {
    ws.sign_in(7);
    prepared(old_session, "sign_out");
    ASSERT_TRUE(store_account_session_cleanup_backup(old_ref, cleanup_session(9, "old")));
    EXPECT_EQ(reconcile(), (std::vector<std::string>{"account_session_cleanup_reconcile_backup_mismatch"}));
    EXPECT_EQ(ws.row(7, old_ref)->status, "prepared");
    EXPECT_EQ(local(), std::nullopt);
}

TEST_F(StartUpReconcile, NeitherBackupNorLocalSessionIsReportedAtEveryStart) {
    ws.sign_in(7);
    prepared(old_session, "sign_out");
    ASSERT_TRUE(delete_account_session_cleanup_backup(old_ref));
    for (int start = 0; start < 2; ++start)
        EXPECT_EQ(reconcile(), (std::vector<std::string>{"account_session_cleanup_reconcile_backup_missing"}));
}

TEST_F(StartUpReconcile, QuietStartsAndTheSignedOutLeftover) {
    ws.sign_in(7);
    ASSERT_TRUE(store_account_session_secret(old_session));
    EXPECT_TRUE(reconcile().empty());
    EXPECT_EQ(local(), old_session);

    // Signed out, the session's revocation already armed: the local copy goes.
    ws.sign_out();
    ws.insert_row(7, old_ref, "pending", "server_revocation_queued");
    EXPECT_TRUE(reconcile().empty());
    EXPECT_EQ(local(), std::nullopt);
}

TEST_F(StartUpReconcile, NinePreparedRowsAreAllExamined) {
    for (int n = 0; n < 9; ++n) prepared(cleanup_session(7, "row-" + std::to_string(n)), "reconnect_account");
    EXPECT_EQ(reconcile(), std::vector<std::string>(9, "account_session_cleanup_reconcile_authority_changed"));
}

TEST_F(StartUpReconcile, UnreadableStartingPointsEndAtOnce) {
    ws.credentials().inject_failure(platform::CredentialOperation::load,
                                    {platform::CredentialErrorKind::read_failed, "locked"});
    EXPECT_EQ(reconcile(), (std::vector<std::string>{"account_session_cleanup_reconcile_session_load_failed"}));
    ws.credentials().clear_failures();
    EXPECT_EQ(reconcile_account_session_cleanup(ws.root() / "missing"),
              (std::vector<std::string>{"account_session_cleanup_reconcile_database_unavailable"}));
}

}  // namespace
}  // namespace orvel::testing
