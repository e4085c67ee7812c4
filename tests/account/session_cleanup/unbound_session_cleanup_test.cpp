#include <gtest/gtest.h>

#include "account/session_cleanup/cleanup_test_support.h"
#include "fixtures/fake_account_service.h"

namespace orvel::testing {
namespace {

class UnboundCleanup : public ::testing::Test {
protected:
    CleanupWorkspace ws;
    FakeAccountService service;
    ScopedEnvironment url{"ORVEL_ACCOUNT_SERVICE_URL", service.base_url()};

    bool has_secret(const std::string& ref) { return ws.credentials().contains(kUnboundCleanupService, ref); }
    UnboundCleanupRow row_of(const std::string& ref) { return {ref, ws.unbound_row(ref)->detail}; }
};

TEST_F(UnboundCleanup, QueueingWritesTheSecretTheRowAndAReceipt) {
    EXPECT_EQ(queue_unbound_account_session_cleanup(ws.db(), {" \t", std::nullopt}).error(),
              "unbound_account_session_cleanup_identity_invalid");
    EXPECT_EQ(ws.credentials().entry_count(), 0u);

    const UnboundAccountSessionCleanupSecret secret{"access", "refresh"};
    const std::string ref = derive_unbound_cleanup_ref("access").value();
    ASSERT_TRUE(queue_unbound_account_session_cleanup(ws.db(), secret));
    ASSERT_TRUE(queue_unbound_account_session_cleanup(ws.db(), secret));
    auto row = ws.unbound_row(ref).value();
    EXPECT_EQ(row.status, "pending");
    EXPECT_EQ(row.detail, "server_revocation_queued");
    EXPECT_EQ(row.attempt_count, 2);
    EXPECT_EQ(ws.credentials().load(kUnboundCleanupService, ref).value(),
              R"({"access_token":"access","refresh_token":"refresh"})");
    auto receipts = ws.receipts("Queue Unbound Account Session Revocation");
    ASSERT_EQ(receipts.size(), 2u);
    EXPECT_EQ(receipts[0].target, "unbound Vaskerune server session");
    EXPECT_EQ(receipts[0].proof, "cleanup_ref=" + ref + "\nraw_tokens_logged=false");

    // A cleaned row: the secret just written is not needed.
    const std::string cleaned = derive_unbound_cleanup_ref("done").value();
    ws.insert_unbound_row(cleaned, "cleaned", "server_revocation_complete");
    ASSERT_TRUE(queue_unbound_account_session_cleanup(ws.db(), {"done", std::nullopt}));
    EXPECT_FALSE(has_secret(cleaned));
    // A server-done row keeps the written secret for the worker.
    const std::string settled = derive_unbound_cleanup_ref("settled").value();
    ws.insert_unbound_row(settled, "cleanup_failed", "local_secret_delete_failed");
    ASSERT_TRUE(queue_unbound_account_session_cleanup(ws.db(), {"settled", std::nullopt}));
    EXPECT_TRUE(has_secret(settled));
    EXPECT_EQ(ws.unbound_row(settled)->attempt_count, 1);
}

TEST_F(UnboundCleanup, RetryRevokesThenDeletesTheSecret) {
    const FakeSession session = service.issue_session(42);
    const UnboundAccountSessionCleanupSecret secret{session.access_token, session.refresh_token};
    const std::string ref = derive_unbound_cleanup_ref(secret.access_token).value();
    ASSERT_TRUE(queue_unbound_account_session_cleanup(ws.db(), secret));
    ASSERT_TRUE(retry_unbound_account_session_cleanup(ws.db(), row_of(ref)));
    EXPECT_FALSE(service.is_live(session.access_token));
    auto row = ws.unbound_row(ref).value();
    EXPECT_EQ(row.status, "cleaned");
    EXPECT_EQ(row.detail, "server_revocation_complete");
    EXPECT_EQ(row.attempt_count, 2);
    EXPECT_FALSE(has_secret(ref));
    auto outcomes = ws.receipts("Unbound Account Session Revocation");
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].proof, "cleanup_ref=" + ref +
                                     "\ndetail=server_revocation_complete_secret_delete_pending\nraw_tokens_logged=false");
    EXPECT_EQ(outcomes[1].result, "cleaned");
    // A cleaned row is never claimed again.
    EXPECT_EQ(retry_unbound_account_session_cleanup(ws.db(), row_of(ref)).error(),
              "unbound_account_session_cleanup_not_staged");
}

TEST_F(UnboundCleanup, RetryWithoutSecret) {
    const std::string queued = derive_unbound_cleanup_ref("queued").value();
    ws.insert_unbound_row(queued, "pending", "server_revocation_queued");
    EXPECT_EQ(retry_unbound_account_session_cleanup(ws.db(), row_of(queued)).error(),
              "unbound_account_session_cleanup_retry_secret_unavailable");
    EXPECT_EQ(ws.unbound_row(queued)->detail, "retry_secret_unavailable");
    EXPECT_EQ(retry_unbound_account_session_cleanup(ws.db(), row_of(queued)).error(),
              "unbound_account_session_cleanup_retry_secret_unavailable");

    const std::string done = derive_unbound_cleanup_ref("done").value();
    ws.insert_unbound_row(done, "cleanup_failed", "local_secret_delete_failed");
    ASSERT_TRUE(retry_unbound_account_session_cleanup(ws.db(), row_of(done)));
    EXPECT_EQ(ws.unbound_row(done)->status, "cleaned");
    EXPECT_EQ(ws.unbound_row(done)->detail, "server_revocation_complete");
    EXPECT_EQ(service.server().request_count(), 0u);
}

TEST_F(UnboundCleanup, ExpiredTokenWhoseRefreshBindsNoAccountIsRetriedLater) {
    const std::string accounts[] = {R"({"id":0})", R"({"id":-4})", R"({"id":1.5})", R"({"id":"42"})",
                                    R"({"id":9223372036854775808})", R"({})", R"("account")", R"([1])"};
    for (const auto& account : accounts) {
        const FakeSession session = service.issue_session(42);
        service.expire_access_token(session.access_token);
        service.server().enqueue("POST", kFakeRefreshPath,
                                 LoopbackResponse::json(200, R"({"ok":true,"access_token":"a2","refresh_token":"r2",)"
                                                             R"("account":)" + account + "}"));
        const UnboundAccountSessionCleanupSecret secret{session.access_token, session.refresh_token};
        const std::string ref = derive_unbound_cleanup_ref(secret.access_token).value();
        ASSERT_TRUE(queue_unbound_account_session_cleanup(ws.db(), secret));
        EXPECT_EQ(retry_unbound_account_session_cleanup(ws.db(), row_of(ref)).error(),
                  "unbound_account_session_cleanup_server_revocation_failed_retry_queued")
            << account;
        EXPECT_EQ(ws.unbound_row(ref)->detail, "server_revocation_failed");
        EXPECT_TRUE(has_secret(ref));
    }
    EXPECT_EQ(ws.count_rows("account_session_cleanup_status"), 0);
}

TEST_F(UnboundCleanup, AFailedRefreshTellsAnUnreachableServiceFromAnUnreadAnswer) {
    const FakeSession session = service.issue_session(42);
    service.expire_access_token(session.access_token);
    const UnboundAccountSessionCleanupSecret secret{session.access_token, session.refresh_token};
    LoopbackResponse dropped;
    dropped.drop_connection = true;
    auto broken = LoopbackResponse::json(200, R"({"ok":true,"access_token":"a2","refresh_token":"r2"})");
    broken.cut_body_after = 8;
    const std::pair<LoopbackResponse, std::string_view> cases[] = {
        {dropped, "Unable to refresh unbound Vaskerune session for sign-out: "},
        {broken, "Unable to read Vaskerune response: "},
    };
    for (const auto& [answer, start] : cases) {
        service.server().enqueue("POST", kFakeRefreshPath, answer);
        const auto error = revoke_unbound_account_session(ws.db(), secret).error();
        EXPECT_TRUE(error.starts_with(start)) << error;
    }
}

TEST_F(UnboundCleanup, ExpiredTokenWhoseRefreshBindsAnAccountIsDelegated) {
    const FakeSession session = service.issue_session(42);
    service.expire_access_token(session.access_token);
    const UnboundAccountSessionCleanupSecret secret{session.access_token, session.refresh_token};
    const std::string ref = derive_unbound_cleanup_ref(secret.access_token).value();
    ASSERT_TRUE(queue_unbound_account_session_cleanup(ws.db(), secret));
    ASSERT_TRUE(retry_unbound_account_session_cleanup(ws.db(), row_of(ref)));
    auto row = ws.unbound_row(ref).value();
    EXPECT_EQ(row.status, "cleaned");
    EXPECT_EQ(row.detail, "server_revocation_delegated");
    EXPECT_FALSE(has_secret(ref));
    const auto successor = ws.db().query_one(
        "SELECT owner_account_id, status, reason FROM account_session_cleanup_status",
        [](const db::Statement& r) { return std::tuple(r.column_int64(0), r.column_text(1), r.column_text(2)); });
    EXPECT_EQ(successor.value(), std::tuple(std::int64_t{42}, std::string("pending"), std::string("post_login_abort")));
    EXPECT_EQ(read_cleanup_staging_slot(0).value(), std::nullopt);
    EXPECT_TRUE(service.live_sessions().empty());
}

TEST_F(UnboundCleanup, OutcomeChecksOnlyTheAcceptedLists) {
    const std::string ref = derive_unbound_cleanup_ref("x").value();
    ws.insert_unbound_row(ref, "pending", "server_revocation_queued");
    EXPECT_TRUE(record_unbound_account_session_cleanup_outcome(ws.db(), ref, "cleaned", "server_revocation_failed"));
    EXPECT_EQ(record_unbound_account_session_cleanup_outcome(ws.db(), ref, "cleaned", "mystery").error(),
              "unbound_account_session_cleanup_outcome_invalid");
    EXPECT_EQ(record_unbound_account_session_cleanup_outcome(ws.db(), derive_unbound_cleanup_ref("y").value(),
                                                             "cleaned", "server_revocation_complete")
                  .error(),
              "unbound_account_session_cleanup_not_staged");
}

}  // namespace
}  // namespace orvel::testing
