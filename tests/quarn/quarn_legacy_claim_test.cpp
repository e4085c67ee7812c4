#include "quarn/migrations/quarn_legacy_claim.h"

#include <gtest/gtest.h>

#include "quarn/migrations/quarn_migrations.h"
#include "quarn/quarn_test_workspace.h"
#include "quarn/store/quarn_plaintext_sealing.h"
#include "quarn/store/quarn_runs.h"

namespace orvel {
namespace {

using testing::QuarnTestWorkspace;
using testing::count;
using testing::text;



TEST(QuarnLegacyClaimHash, MatchesIndependentVectors) {
    // SHA-256 over the label, NUL, account, NUL, u64 LE count, NUL, u64 LE count.
    EXPECT_EQ(compute_quarn_legacy_claim_receipt_hash("account.42", 5, 2),
              "bb912fb722727649a90e2f3b4c9e5b4b2db8cc4b0303cbe05274aabd51c99597");
    EXPECT_EQ(compute_quarn_legacy_claim_receipt_hash("account.4", 5, 2),
              "00456eb423d6a958215a546b0308e9d4fe8d32776adbb36ea7867399334a9ecd");
    EXPECT_EQ(compute_quarn_legacy_claim_receipt_hash("account.42", 6, 2),
              "d7e3ff8ce369f647bc80560b45797c7dd981797f0806af40db1d42a462bcb364");
}

class QuarnLegacyClaimTest : public ::testing::Test {
protected:
    QuarnTestWorkspace workspace;
    db::Connection db = workspace.connection();
    ContinuityDataKeyStore keys{workspace.credentials(), true};

    // Rows of the single-user schema: c1 with a run, c2 whose message names
    // c1's run, a run whose history cutoff was lost, a tool call and receipts.
    void write_old_schema_rows() {
        for (std::int64_t version : {1, 2, 3}) ASSERT_TRUE(testing::apply_quarn_schema_version(db, version));
        ASSERT_TRUE(db.execute(R"(
INSERT INTO quarn_conversations VALUES ('c1', 'First', 'open', 't', 't', NULL), ('c2', 'Second', 'open', 't', 't', NULL);
INSERT INTO quarn_messages (message_id, conversation_id, run_id, request_id, role, content, status, created_at)
VALUES ('m1', 'c1', NULL, 'req-1', 'user', 'hello', 'completed', 't1'),
       ('m2', 'c1', 'r1', NULL, 'assistant', 'hi there', 'completed', 't2'),
       ('m3', 'c2', 'r1', NULL, 'assistant', 'stray', 'completed', 't3');
UPDATE quarn_messages SET provider_order = rowid * 10;
INSERT INTO quarn_runs (run_id, conversation_id, requester_message_id, attempt, model, status, created_at,
    updated_at, history_cutoff_message_id, error_message)
VALUES ('r1', 'c1', 'm1', 1, 'm', 'completed', 't', 't', 'm1', NULL),
       ('r2', 'c1', 'm1', 2, 'm', 'failed', 't', 't', 'm-lost', 'old failure');
INSERT INTO quarn_tool_calls (tool_call_id, run_id, tool_id, arguments_json, status, requested_at)
VALUES ('t1', 'r1', 'fs.read', '{}', 'completed', 't');
INSERT INTO quarn_receipts (receipt_id, run_id, tool_call_id, kind, status, summary, proof_json, created_at)
VALUES ('rc1', 'r1', 't1', 'tool', 'completed', 'Read', '{}', 't'),
       ('rc2', 'r-gone', NULL, 'run', 'failed', 'Gone', '{}', 't');
)"));
        ASSERT_TRUE(db.execute("PRAGMA foreign_keys = OFF; "
                               "UPDATE quarn_receipts SET run_id = 'r-gone' WHERE receipt_id = 'rc2'; "
                               "PRAGMA foreign_keys = ON;"));
    }

    Result<bool> stage(std::string_view account) { return stage_quarn_legacy_account_claim(db, account); }
};

TEST_F(QuarnLegacyClaimTest, ClaimableAccountStagesOnceSealsAndCompletes) {
    write_old_schema_rows();
    ASSERT_TRUE(migrate_quarn_store(db, keys, true)) << migrate_quarn_store(db, keys, true).error();
    EXPECT_EQ(text(db, "SELECT status || '/' || claimable_account_ref FROM quarn_legacy_account_claims"),
              "pending/account.42");

    // Another account, and a reference that is not canonical.
    EXPECT_EQ(stage("account.43").value(), false);
    EXPECT_EQ(stage("account.042").error(), "Quarn legacy claim requires canonical account authority");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM quarn_messages"), 0);

    ASSERT_EQ(stage("account.42").value(), true);
    const auto quarantined = count(db, "SELECT COUNT(*) FROM quarn_account_quarantine");
    const auto messages = count(db, "SELECT COUNT(*) FROM quarn_messages");
    ASSERT_EQ(stage("account.42").value(), true);  // an interrupted open stages again
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM quarn_account_quarantine"), quarantined);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM quarn_messages"), messages);
    EXPECT_EQ(messages, 3);
    EXPECT_EQ(text(db, "SELECT status FROM quarn_legacy_account_claims"), "importing");

    EXPECT_EQ(text(db, "SELECT coalesce(run_id, 'null') FROM quarn_messages WHERE message_id = 'm3'"), "null");
    EXPECT_EQ(text(db, "SELECT run_id FROM quarn_messages WHERE message_id = 'm2'"), "r1");
    EXPECT_EQ(text(db, "SELECT history_cutoff_message_id FROM quarn_runs WHERE run_id = 'r2'"), "m1");
    EXPECT_EQ(text(db, "SELECT coalesce(run_id, 'null') FROM quarn_receipts WHERE receipt_id = 'rc2'"), "null");
    EXPECT_EQ(text(db, "SELECT group_concat(source_table || ':' || source_key || '=' || reason, ',') FROM "
                       "(SELECT * FROM quarn_account_quarantine WHERE reason LIKE 'relationship_%' ORDER BY 1, 2)"),
              "quarn_messages.run_relationship:m3=relationship_run_missing_or_cross_conversation,"
              "quarn_receipts.relationship:rc2=relationship_reference_removed,"
              "quarn_runs.history_cutoff:r2=relationship_history_cutoff_repaired_to_requester");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM quarn_account_quarantine "
                        "WHERE reason = 'legacy_owner_pending_authentication'"),
              0);

    // An open while the claim imports checks owners only.
    ASSERT_TRUE(migrate_quarn_store(db, keys, true));

    // Completion before the claimed rows are sealed fails the protection check.
    EXPECT_EQ(complete_quarn_legacy_account_claim(db, keys, "account.42", true).error(),
              "Quarn v4 row has no protected representation: quarn_identity:quarn");
    EXPECT_EQ(text(db, "SELECT status FROM quarn_legacy_account_claims"), "importing");

    auto store = connect_quarn_store(workspace.shared(), workspace.shared().field_cipher, workspace.authority());
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE(seal_quarn_plaintext_rows(*store));
    EXPECT_EQ(read_quarn_run(*store, "r2")->error_message, "old failure");
    ASSERT_TRUE(complete_quarn_legacy_account_claim(db, keys, "account.42", true));

    std::int64_t claimed = 0;
    for (std::string_view table : {"quarn_identity", "quarn_runtime_settings", "quarn_tool_permissions",
                                   "quarn_conversations", "quarn_messages", "quarn_runs", "quarn_tool_calls",
                                   "quarn_receipts", "quarn_legacy_memory_documents",
                                   "quarn_request_id_reconciliations", "quarn_provider_history_repairs"})
        claimed += count(db, "SELECT COUNT(*) FROM " + std::string(table) + " WHERE owner_account_ref = 'account.42'");
    EXPECT_EQ(claimed, 1 + 1 + 4 + 2 + 3 + 2 + 1 + 2);
    EXPECT_EQ(text(db, "SELECT status || '/' || claimed_row_count || '/' || quarantined_relationship_count "
                       "FROM quarn_legacy_account_claims"),
              "complete/16/3");
    EXPECT_EQ(text(db, "SELECT receipt_hash FROM quarn_legacy_account_claims"),
              compute_quarn_legacy_claim_receipt_hash("account.42", 16, 3));
    // Later stagings and completions change nothing.
    EXPECT_EQ(stage("account.42").value(), false);
    EXPECT_TRUE(complete_quarn_legacy_account_claim(db, keys, "account.42", true));
}

TEST_F(QuarnLegacyClaimTest, NoActiveAccountLeavesTheClaimPendingForEveryone) {
    workspace.sign_in(42, "signed_out", 0);
    write_old_schema_rows();
    ASSERT_TRUE(migrate_quarn_store(db, keys, true));
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM quarn_legacy_account_claims WHERE claimable_account_ref IS NULL"), 1);
    EXPECT_EQ(stage("account.42").value(), false);
    EXPECT_EQ(text(db, "SELECT status FROM quarn_legacy_account_claims"), "pending");
}

TEST_F(QuarnLegacyClaimTest, RepairRequiredClaimRefusesStaging) {
    ASSERT_TRUE(migrate_quarn_store(db, keys, true));
    ASSERT_TRUE(db.execute("UPDATE quarn_legacy_account_claims SET status = 'repair_required'"));
    EXPECT_EQ(stage("account.42").error(), "Quarn legacy data is preserved but requires explicit ownership repair");
    ASSERT_TRUE(db.execute("DELETE FROM quarn_legacy_account_claims"));
    EXPECT_EQ(stage("account.42").error(), "Quarn legacy claim state is missing; repair is required");
}

TEST_F(QuarnLegacyClaimTest, StoreOpenClaimsSealsAndCompletesInOneGo) {
    write_old_schema_rows();
    auto store = open_quarn_store(workspace.shared(), workspace.authority());
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(text(db, "SELECT status FROM quarn_legacy_account_claims"), "complete");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM quarn_conversations WHERE title <> '[sealed]'"), 0);
    auto reopened = open_quarn_store(workspace.shared(), workspace.authority());
    ASSERT_TRUE(reopened) << reopened.error();
}

}  // namespace
}  // namespace orvel
