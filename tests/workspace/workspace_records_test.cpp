/*
 * Checks the readers and writers of the workspace database against real rows. The fixture
 * initializes a temporary workspace and opens its database; the tests then change rows with plain
 * SQL or the insert helpers and read them back through the functions under test. Project reads
 * depend on the signed-in account, so tests that expect projects call sign_in first. The last test
 * filters receipts in memory and needs no database.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fixtures/workspace_template.h"
#include "snapshot/initialize_workspace.h"
#include "snapshot/project_records.h"
#include "snapshot/workspace_snapshot_reader.h"
#include "workspace/action_templates.h"
#include "workspace/dashboard_records.h"
#include "workspace/memory_vault_record.h"
#include "workspace/receipts.h"
#include "workspace/workspace_registry_rows.h"
#include "workspace/workspace_db.h"
#include "workspace_test_root.h"

namespace orvel {
namespace {

using testing::TemporaryWorkspaceRoot;

class WorkspaceRecords : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests can use db_ without
    // checking that it opened.
    void SetUp() override {
        auto snapshot = testing::initialize_test_workspace(root_.path());
        ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
        auto db = open_workspace_db(root_.path());
        ASSERT_TRUE(db.has_value()) << db.error();
        db_ = std::move(*db);
    }

    // Signing in takes both tables: account_state gets the numeric id, and the authority row gets
    // the matching text, such as "account.7" for 7. Each call also raises authority_revision by
    // one, which the snapshot test counts on.
    void sign_in(std::int64_t account_id) {
        ASSERT_TRUE(db_.run("INSERT OR REPLACE INTO account_state VALUES ('default', 'signed_in', ?1, 'a@b.c', "
                            "'A', 'cred', 'Signed in.', 1, '2025-01-01T00:00:00Z')",
                            account_id)
                        .has_value());
        ASSERT_TRUE(db_.run("UPDATE ombrel_account_authority SET active_account_ref = ?1, transition_state = "
                            "'active', authority_revision = authority_revision + 1",
                            "account." + std::to_string(account_id))
                        .has_value());
    }

    // A null owner or origin device is stored as SQL NULL, which is how the tests make ownerless
    // and broken rows. Columns not listed, such as the revision, are left to the table's defaults.
    void insert_project(const std::string& id, const std::string& name, const char* owner, int tombstone,
                        const char* origin_device = "device-1") {
        ASSERT_TRUE(db_.run("INSERT INTO projects (id, name, kind, status, owner_account_ref, origin_device_id, "
                            "source_device_id, tombstone, updated_at) VALUES (?1, ?2, 'local', 'active', ?3, ?4, "
                            "'device-1', ?5, '2025-01-01T00:00:00Z')",
                            id, name, owner ? std::optional<std::string>(owner) : std::nullopt,
                            origin_device ? std::optional<std::string>(origin_device) : std::nullopt, tombstone)
                        .has_value());
    }

    std::vector<std::string> owned_project_names() {
        auto projects = read_owned_projects(db_);
        // EXPECT is used because ASSERT cannot return from a function with a result. Without this
        // check a failed read would look like an empty list, and the signed-out test would pass on
        // an error.
        EXPECT_TRUE(projects.has_value()) << projects.error();
        std::vector<std::string> names;
        for (const auto& project : projects.value_or(std::vector<ProjectRecord>{})) names.push_back(project.name);
        return names;
    }

    // Declared before db_, so it is destroyed after it: the database handle goes before the folder
    // that holds its file is removed.
    TemporaryWorkspaceRoot root_;
    WorkspaceDatabase db_;
};

TEST_F(WorkspaceRecords, ReceiptIsWrittenOnceAndADuplicateIdFails) {
    const Receipt receipt{"receipt-1", "2025-01-01T00:00:00Z", "Sync Memory Vault", "vault", "Synced.", "mode=x"};
    ASSERT_TRUE(insert_receipt(db_, receipt).has_value());
    auto duplicate = insert_receipt(db_, receipt);
    ASSERT_FALSE(duplicate.has_value());
    EXPECT_NE(duplicate.error().find("UNIQUE constraint failed: receipts.id"), std::string::npos) << duplicate.error();

    // Inside a transaction that is not committed, the receipt goes with it.
    {
        // The block ends without a commit, so the transaction's destructor rolls receipt-2 back
        // and the count below stays at 1.
        auto transaction = db::Transaction::immediate(db_);
        ASSERT_TRUE(transaction.has_value());
        ASSERT_TRUE(insert_receipt(db_, Receipt{"receipt-2", "t", "a", "b", "c", "d"}).has_value());
    }
    EXPECT_EQ(db_.query_scalar<std::int64_t>("SELECT COUNT(*) FROM receipts").value(), 1);
}

// Timestamps have whole seconds, so a sign-in and a reset a moment later can share one.
TEST_F(WorkspaceRecords, RecentReceiptsPutTheLaterWrittenFirstWithinOneSecond) {
    ASSERT_TRUE(db_.run("DELETE FROM receipts").has_value());
    // The last two share 18:00:05, so time alone cannot order them, and the one inserted last must
    // come first. Sorting ties by descending id would put m-sign-in ahead of a-start-fresh and
    // fail.
    for (const auto* id : {"z-older", "m-sign-in", "a-start-fresh"})
        ASSERT_TRUE(insert_receipt(db_, Receipt{id, std::string(id) == "z-older" ? "2026-12-29T18:00:00Z"
                                                                                   : "2026-12-29T18:00:05Z",
                                                id, "target", "completed", "proof"})
                        .has_value());
    auto receipts = read_recent_receipts(db_);
    ASSERT_TRUE(receipts.has_value()) << receipts.error();
    std::vector<std::string> ids;
    for (const auto& receipt : *receipts) ids.push_back(receipt.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a-start-fresh", "m-sign-in", "z-older"}));
}

TEST_F(WorkspaceRecords, DefaultActionsAreSeededOnlyIntoAnEmptyTable) {
    auto actions = query_action_rows(db_);
    ASSERT_TRUE(actions.has_value()) << actions.error();
    ASSERT_EQ(actions->size(), 3u);
    std::vector<std::string> ids;
    for (const auto& action : *actions) {
        ids.push_back(action.id);
        EXPECT_TRUE(action.requires_confirmation);
        EXPECT_EQ(action.created_at, (*actions)[0].created_at);
        // Twenty characters is the length of a whole-second UTC time such as 2025-01-01T00:00:00Z.
        EXPECT_EQ(action.created_at.size(), 20u);
    }
    // Sorted here so that the test does not depend on the order in which the rows are read.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"action-file-index", "action-ssh-status", "action-stack-health"}));

    // One row left is enough to stop the seeding, so deleted templates do not come back until the
    // table is completely empty.
    ASSERT_TRUE(db_.run("DELETE FROM actions WHERE id != 'action-ssh-status'").has_value());
    ASSERT_TRUE(seed_default_actions(db_).has_value());
    EXPECT_EQ(query_action_rows(db_)->size(), 1u);

    ASSERT_TRUE(db_.run("DELETE FROM actions").has_value());
    ASSERT_TRUE(seed_default_actions(db_).has_value());
    EXPECT_EQ(query_action_rows(db_)->size(), 3u);
}

// The snapshot the front end lists the templates from: only a stored 1 asks for
// confirmation, and a column of the wrong kind fails the read instead of reading empty.
TEST_F(WorkspaceRecords, SnapshotActionsRequireConfirmationOnlyWhenOne) {
    ASSERT_TRUE(db_.run("UPDATE actions SET requires_confirmation = 0 WHERE id = 'action-file-index'").has_value());
    // A 2 tells "equal to one" apart from "not zero": it must read as false, although it is a true
    // value in C++.
    ASSERT_TRUE(db_.run("UPDATE actions SET requires_confirmation = 2 WHERE id = 'action-ssh-status'").has_value());
    const auto snapshot = read_workspace_snapshot(db_, root_.path());
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    std::map<std::string, bool> confirmation;
    for (const auto& action : snapshot->actions) confirmation[action.id] = action.requires_confirmation;
    EXPECT_EQ(confirmation, (std::map<std::string, bool>{
                                {"action-file-index", false}, {"action-ssh-status", false}, {"action-stack-health", true}}));

    // The replacement table has no NOT NULL or CHECK rule, so it takes the NULL name and the text
    // flag that the reads below must reject.
    ASSERT_TRUE(db_.run("DROP TABLE actions").has_value());
    ASSERT_TRUE(db_.run("CREATE TABLE actions (id TEXT, name TEXT, scope TEXT, target TEXT, mode TEXT, risk TEXT, "
                        "requires_confirmation, created_at TEXT)").has_value());
    ASSERT_TRUE(db_.run("INSERT INTO actions VALUES ('a0', NULL, 's', 't', 'm', 'r', 1, 'c')").has_value());
    auto rows = query_action_rows(db_);
    ASSERT_FALSE(rows.has_value());
    // Column indexes count from zero: id is 0, name is 1 and requires_confirmation is 6.
    EXPECT_EQ(rows.error(), "Invalid column type Null at index: 1, name: name");
    // The name is repaired in the same step, which leaves the flag as the only column of the wrong
    // kind.
    ASSERT_TRUE(db_.run("UPDATE actions SET name = 'n', requires_confirmation = 'yes'").has_value());
    rows = query_action_rows(db_);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error(), "Invalid column type Text at index: 6, name: requires_confirmation");
}

TEST_F(WorkspaceRecords, OwnedProjectsAreEmptyWhenSignedOut) {
    // The row is live and has an owner, so only the missing sign-in can keep it out of the list.
    insert_project("p1", "Mine", "account.7", 0);
    EXPECT_TRUE(owned_project_names().empty());
}

TEST_F(WorkspaceRecords, OwnedProjectsSkipTombstonedForeignAndOwnerlessRowsAndSortByBytes) {
    sign_in(7);
    insert_project("p1", "beta", "account.7", 0);
    insert_project("p2", "Alpha", "account.7", 0);
    insert_project("p3", "alpha", "account.7", 0);
    insert_project("p4", "Deleted", "account.7", 1);
    insert_project("p5", "Foreign", "account.8", 0);
    insert_project("p6", "Ownerless", nullptr, 0);
    // Upper-case letters have lower byte values than lower-case ones, so "Alpha" (A is 65) comes
    // before "alpha" (a is 97), and "beta" follows. The rows were inserted in another order, so
    // insertion order would not pass.
    EXPECT_EQ(owned_project_names(), (std::vector<std::string>{"Alpha", "alpha", "beta"}));

    auto projects = read_owned_projects(db_);
    ASSERT_TRUE(projects.has_value());
    // The first project is "Alpha". The insert names neither a revision nor a goal, so these
    // checks cover the column defaults: revision 1 and no goal text.
    EXPECT_EQ(projects->front().revision, 1);
    EXPECT_EQ(projects->front().owner_account_ref, "account.7");
    EXPECT_FALSE(projects->front().goal_md.has_value());
}

TEST_F(WorkspaceRecords, SnapshotOfASignedInAccountShowsItsProjectsAndProviderOwner) {
    sign_in(7);
    insert_project("p1", "Mine", "account.7", 0);
    insert_project("p2", "Theirs", "account.8", 0);
    // The action text makes this receipt count as a tool execution too, so it must show up in both
    // receipt lists of the snapshot.
    ASSERT_TRUE(insert_receipt(db_, Receipt{"receipt-1", "2025-01-02T00:00:00Z", "Update Agent Tool Policy", "seat",
                                            "Updated.", "mode=x"})
                    .has_value());
    auto snapshot = read_workspace_snapshot(db_, root_.path());
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    EXPECT_TRUE(snapshot->account.signed_in);
    // The revision starts at 1 and the single sign_in raised it to 2.
    EXPECT_EQ(snapshot->account.authority_revision, 2);
    ASSERT_EQ(snapshot->projects.size(), 1u);
    EXPECT_EQ(snapshot->projects[0].id, "p1");
    EXPECT_EQ(snapshot->provider.owner_account_id, 7);
    EXPECT_EQ(snapshot->provider.status, "not_configured");
    ASSERT_EQ(snapshot->tool_execution_receipts.size(), 1u);
    EXPECT_EQ(snapshot->tool_execution_receipts[0].user_approved, true);
    EXPECT_EQ(snapshot->receipts.size(), 1u);
    // The test adds no seats; these two come with the initialized workspace.
    EXPECT_EQ(snapshot->agent_seats.size(), 2u);
    EXPECT_EQ(snapshot->agent_seats[0].tool_policy.allowed_capability_ids.size(), 3u);
}

TEST_F(WorkspaceRecords, OwnedProjectWithoutDeviceIdsFailsTheRead) {
    sign_in(7);
    // One owned row without an origin device makes the whole read fail with the column's name; it
    // is not skipped silently.
    insert_project("p1", "Broken", "account.7", 0, nullptr);
    auto projects = read_owned_projects(db_);
    ASSERT_FALSE(projects.has_value());
    EXPECT_NE(projects.error().find("origin_device_id"), std::string::npos) << projects.error();
}

TEST_F(WorkspaceRecords, OwnedProjectsPassOnAuthorityRepairErrors) {
    // Only the authority table is changed here, without the account_state row that sign_in would
    // write, so the two disagree about account 9. The read must report this and not return an
    // empty list.
    ASSERT_TRUE(db_.run("UPDATE ombrel_account_authority SET transition_state = 'active', active_account_ref = "
                        "'account.9'")
                    .has_value());
    auto projects = read_owned_projects(db_);
    ASSERT_FALSE(projects.has_value());
    EXPECT_TRUE(projects.error().starts_with("account_authority_repair_required")) << projects.error();
}

TEST_F(WorkspaceRecords, DashboardsOfOneNameAreOrderedByUrl) {
    for (auto [id, name, url] : {std::tuple{"d1", "Grafana", "https://z.example"},
                                 std::tuple{"d2", "Grafana", "https://a.example"},
                                 std::tuple{"d3", "Alerts", "https://m.example"}}) {
        ASSERT_TRUE(db_.run("INSERT INTO dashboards VALUES (?1, ?2, 'web', NULL, ?3, 'direct', 'manual', 'ready', "
                            "'2025-01-01T00:00:00Z')",
                            id, name, url)
                        .has_value());
    }
    auto dashboards = read_dashboard_rows(db_);
    ASSERT_TRUE(dashboards.has_value()) << dashboards.error();
    std::vector<std::string> ids;
    for (const auto& dashboard : *dashboards) ids.push_back(dashboard.id);
    // Name comes first, so Alerts (d3) leads although it was inserted last. The two Grafana rows
    // tie and fall back to the URL: a.example (d2) before z.example (d1).
    EXPECT_EQ(ids, (std::vector<std::string>{"d3", "d2", "d1"}));
    EXPECT_FALSE(dashboards->front().host_id.has_value());
}

TEST_F(WorkspaceRecords, MissingDefaultVaultRowReadsAsTheDefaultWithoutWritingIt) {
    ASSERT_TRUE(db_.run("DELETE FROM memory_vault").has_value());
    auto vault = read_default_memory_vault(db_, root_.path());
    ASSERT_TRUE(vault.has_value()) << vault.error();
    EXPECT_EQ(vault->id, "default");
    EXPECT_EQ(vault->name, "ORVEL Local Vault");
    EXPECT_EQ(vault->connector_kind, "local_folder");
    EXPECT_EQ(vault->status, "ready");
    EXPECT_EQ(vault->root_path, (root_.path() / "memory" / "vault").string());
    // The values above were made up for the missing row; the count of 0 shows that reading did not
    // store them.
    EXPECT_EQ(db_.query_scalar<std::int64_t>("SELECT COUNT(*) FROM memory_vault").value(), 0);
}

TEST(ToolExecutionReceipts, KeepsTheFirstFiftyPreviewAndPolicyReceiptsInOrder) {
    const auto receipt = [](std::string id, std::string action) { return Receipt{id, "t", action, "x", "r", "p"}; };
    // Matching is case-sensitive: "Preview Tool:" counts even with no tool name after it, while
    // both lower-case spellings and "Save Machine" are dropped.
    std::vector<Receipt> given = {receipt("bare", "Preview Tool:"), receipt("lower", "preview tool: Read"),
                                  receipt("policy", "Update Agent Tool Policy"),
                                  receipt("policy-case", "update agent tool policy"), receipt("other", "Save Machine")};
    for (int i = 0; i < 60; ++i) given.push_back(receipt("match-" + std::to_string(i), "Preview Tool: Read Memory"));
    const auto kept = collect_tool_execution_receipts(given);
    ASSERT_EQ(kept.size(), 50u);
    EXPECT_EQ(kept[0].receipt.id, "bare");
    EXPECT_EQ(kept[1].receipt.id, "policy");
    EXPECT_EQ(kept[2].receipt.id, "match-0");
    // Of the 65 receipts given, 62 match. "bare" and "policy" take the first two places, which
    // leaves 48 of the 50 for match-0 to match-47.
    EXPECT_EQ(kept[49].receipt.id, "match-47");
    EXPECT_EQ(kept[0].user_approved, true);
    EXPECT_EQ(kept[0].simulated, true);
    // Details the receipt does not carry stay unset.
    EXPECT_FALSE(kept[0].seat_id || kept[0].capability_id || kept[0].approval_mode);
}

}  // namespace
}  // namespace orvel
