#include "account/session_cleanup/unbound_session_cleanup.h"

#include <gtest/gtest.h>

#include "fixtures/temp_folder.h"

namespace orvel {
namespace {

class UnboundCleanupRows : public ::testing::Test {
protected:
    void SetUp() override {
        connection_ = std::make_unique<db::Connection>(db::Connection::open(folder_.path() / "main.db").value());
        ASSERT_TRUE(connection_->execute(R"(
            CREATE TABLE unbound_account_session_cleanup_status (cleanup_ref TEXT PRIMARY KEY, status TEXT, detail TEXT);
        )").has_value());
    }
    db::Connection& db() { return *connection_; }

    testing::TempFolder folder_;
    std::unique_ptr<db::Connection> connection_;
};

TEST_F(UnboundCleanupRows, CleanupRowsNeedBothTexts) {
    ASSERT_TRUE(db().execute(R"(
        INSERT INTO unbound_account_session_cleanup_status VALUES ('ref.a', 'pending', 'revocation_pending');
        INSERT INTO unbound_account_session_cleanup_status VALUES ('ref.b', 'cleanup_failed', NULL);
    )").has_value());
    auto rows = db().query_all(
        "SELECT cleanup_ref, detail FROM unbound_account_session_cleanup_status WHERE cleanup_ref = 'ref.a'",
        read_unbound_session_cleanup_row);
    ASSERT_TRUE(rows.has_value()) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].cleanup_ref, "ref.a");
    EXPECT_EQ((*rows)[0].detail, "revocation_pending");

    rows = db().query_all("SELECT cleanup_ref, detail FROM unbound_account_session_cleanup_status ORDER BY cleanup_ref",
                          read_unbound_session_cleanup_row);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error(), "Invalid column type Null at index: 1, name: detail");
}

}  // namespace
}  // namespace orvel
