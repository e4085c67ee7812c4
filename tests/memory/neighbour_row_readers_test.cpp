/*
 * Checks the functions that turn a query row into an action template or a cleanup entry. The
 * fixture gives each test its own database file with both tables, and the tests insert rows by
 * plain SQL, then hand the reader to query_all. Good rows come back as values, while a column of
 * the wrong type must surface as the error text of the whole query.
 */
#include "memory/store/neighbour_row_readers.h"

#include <gtest/gtest.h>

#include "fixtures/temp_folder.h"

namespace orvel {
namespace {

class NeighbourRowReaders : public ::testing::Test {
protected:
    void SetUp() override {
        // Members are destroyed in reverse order of declaration, so connection_ goes before
        // folder_, and the database is closed before its folder is torn down.
        connection_ = std::make_unique<db::Connection>(db::Connection::open(folder_.path() / "main.db").value());
        // Columns other than the keys carry no NOT NULL rule, which lets the tests store the nulls
        // that the readers must reject.
        ASSERT_TRUE(connection_->execute(R"(
            CREATE TABLE actions (id TEXT PRIMARY KEY, name TEXT, scope TEXT, target TEXT, mode TEXT, risk TEXT,
              requires_confirmation INTEGER, created_at TEXT);
            CREATE TABLE unbound_account_session_cleanup_status (cleanup_ref TEXT PRIMARY KEY, status TEXT, detail TEXT);
        )").has_value());
    }
    db::Connection& db() { return *connection_; }

    testing::TempFolder folder_;
    std::unique_ptr<db::Connection> connection_;
};

TEST_F(NeighbourRowReaders, ActionRequiresConfirmationOnlyWhenOne) {
    ASSERT_TRUE(db().execute(R"(
        INSERT INTO actions VALUES ('a0', 'Zero', 's', 't', 'read-only', 'low', 0, '2024-01-01T00:00:00Z');
        INSERT INTO actions VALUES ('a1', 'One', 's', 't', 'read-only', 'low', 1, '2024-01-02T00:00:00Z');
        INSERT INTO actions VALUES ('a2', 'Two', 's', 't', 'read-only', 'low', 2, '2024-01-03T00:00:00Z');
    )").has_value());
    const auto rows = db().query_all(
        "SELECT id, name, scope, target, mode, risk, requires_confirmation, created_at FROM actions ORDER BY created_at",
        read_action_row);
    ASSERT_TRUE(rows.has_value()) << rows.error();
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[0], (ActionTemplate{"a0", "Zero", "s", "t", "read-only", "low", false, "2024-01-01T00:00:00Z"}));
    EXPECT_TRUE((*rows)[1].requires_confirmation);
    // The flag is compared with 1, not with zero: 0 gives false, 1 gives true and 2 gives false
    // again.
    EXPECT_FALSE((*rows)[2].requires_confirmation);
}

TEST_F(NeighbourRowReaders, ActionWithNullOrTextColumnFails) {
    ASSERT_TRUE(db().execute(
        "INSERT INTO actions VALUES ('a0', NULL, 's', 't', 'm', 'r', 1, 'c')").has_value());
    auto rows = db().query_all(
        "SELECT id, name, scope, target, mode, risk, requires_confirmation, created_at FROM actions", read_action_row);
    ASSERT_FALSE(rows.has_value());
    // The index counts from zero in the select list, so name, the second column, is reported as 1.
    EXPECT_EQ(rows.error(), "Invalid column type Null at index: 1, name: name");

    // The same update fills in name, leaving the flag as the only bad column. The text 'yes' is
    // not a number, so it stays text even in an INTEGER column.
    ASSERT_TRUE(db().execute("UPDATE actions SET name = 'n', requires_confirmation = 'yes'").has_value());
    rows = db().query_all(
        "SELECT id, name, scope, target, mode, risk, requires_confirmation, created_at FROM actions", read_action_row);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error(), "Invalid column type Text at index: 6, name: requires_confirmation");
}

TEST_F(NeighbourRowReaders, CleanupRowsNeedBothTexts) {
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

    // The order puts the readable ref.a first, yet no partial list comes back: the null detail of
    // ref.b fails the whole query.
    rows = db().query_all("SELECT cleanup_ref, detail FROM unbound_account_session_cleanup_status ORDER BY cleanup_ref",
                          read_unbound_session_cleanup_row);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error(), "Invalid column type Null at index: 1, name: detail");
}

}  // namespace
}  // namespace orvel
