/*
 * Checks the stored bookkeeping for served cursors, sequence gaps and conflict receipts in a
 * workspace database. Rows go in through the ledger functions or raw SQL and are read back the
 * same two ways, so both the stored text and the decoded result are pinned. The calls act for the
 * account the fixture has signed in, which is why the second test signs out only as its last step.
 */
#include "ombrel/ledger/continuity_sync_bookkeeping.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "continuity_ledger_fixture.h"
#include "ombrel/crypto/continuity_field_bindings.h"

namespace orvel {
namespace {

using ContinuitySyncBookkeeping = testing::ContinuityLedgerWorkspace;

TEST_F(ContinuitySyncBookkeeping, ServedPagesReplaceAndDelete) {
    const ContinuityCursor cursor{"stream.a.one", 3, "evt.c", std::nullopt, "cursor_0123456789abcdef"};
    ASSERT_TRUE(record_served_cursor(db(), "device.phone", "stream.a.one", {cursor, {"evt.b", "evt.c"}, "t1", 3}));
    auto later = cursor;
    later.last_sequence = 5;
    ASSERT_TRUE(record_served_cursor(db(), "device.phone", "stream.a.one", {later, {"evt.e"}, "t2", 5}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_served_cursors"), 1);
    // The three columns are joined without a separator: the list ["evt.e"], then t2, then 5. The
    // first page's evt.b and evt.c are gone, so a later page replaces the list rather than adding
    // to it.
    EXPECT_EQ(db().query_scalar<std::string>("SELECT event_ids_json || served_at || served_through_sequence FROM "
                                             "ombrel_continuity_served_cursors")
                  .value(),
              R"(["evt.e"]t25)");
    EXPECT_EQ(db().query_scalar<std::string>("SELECT cursor_json FROM ombrel_continuity_served_cursors").value(),
              ContinuityCursor_write_json(later));
    // No row matches this device, yet the delete reports success and leaves the phone's row alone.
    ASSERT_TRUE(delete_served_cursor(db(), "device.never", "stream.a.one"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_served_cursors"), 1);
    ASSERT_TRUE(delete_served_cursor(db(), "device.phone", "stream.a.one"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_served_cursors"), 0);
}

TEST_F(ContinuitySyncBookkeeping, OpenGapsAndRecentConflicts) {
    struct Gap {
        const char* status;
        const char* at;
        int from;
    };
    // The third argument fills four columns: 1 gives expected 1, observed 4 and missing 1 through
    // 3. The status doubles as the gap id, and the times run backwards so that insertion order
    // cannot pass for sorted order.
    for (const auto& gap : {Gap{"requested", "t2", 1}, Gap{"abandoned", "t1", 7}, Gap{"repaired", "t0", 9}})
        ASSERT_TRUE(db().run("INSERT INTO ombrel_continuity_gaps (owner_account_ref, gap_id, device_id, stream_id, "
                             "expected_sequence, observed_sequence, missing_from, missing_through, status, "
                             "requested_at) VALUES ('account.42', ?1, 'device.phone', 'stream.a', ?3, ?3 + 3, ?3, "
                             "?3 + 2, ?1, ?2)",
                             gap.status, gap.at, gap.from));
    const auto gaps = read_ombrel_continuity_gaps(db()).value();
    ASSERT_EQ(gaps.size(), 2u);
    // The gap requested at t1 comes before the one at t2, and the repaired gap from t0 is left out
    // because it is no longer open.
    EXPECT_EQ(gaps[0].status, "abandoned");
    EXPECT_EQ(gaps[1], (OpenContinuityGap{"stream.a", "device.phone", 1, 3, "requested", "t2"}));

    for (int i = 0; i < 5; ++i) {
        const ContinuityConflictReceipt conflict{fmt::format("conflict.sequence.{}", i), "sequence", "entity.one", 1,
                                                 {"evt.x"}, "evt.x", "stream-sequence-out-of-order", true,
                                                 nlohmann::json{{"expectedSequence", i}}};
        ASSERT_TRUE(upsert_continuity_conflict(db(), data_keys_, conflict, fmt::format("2026-03-01T08:00:0{}Z", i)));
    }
    auto recent = read_recent_continuity_conflicts(db(), data_keys_).value();
    EXPECT_TRUE(recent.more);
    // Five conflicts were saved and four come back, newest first: 4, 3, 2, 1. Receipt 0 is the one
    // that the more flag stands for.
    ASSERT_EQ(recent.conflicts.size(), 4u);
    EXPECT_EQ(recent.conflicts[0].conflict_id, "conflict.sequence.4");
    EXPECT_EQ(recent.conflicts[3].detail["expectedSequence"], 1);

    // A detail sealed for another account fails the whole read.
    auto foreign = conflict_detail_binding("conflict.sequence.4", 1);
    foreign.account_ref = "account.7";
    const auto sealed = seal_field_at_rest(db(), data_keys_, foreign, "{}").value();
    ASSERT_TRUE(db().run("UPDATE ombrel_continuity_conflicts SET detail_json = ?1 WHERE conflict_id = "
                         "'conflict.sequence.4'",
                         sealed));
    EXPECT_EQ(read_recent_continuity_conflicts(db(), data_keys_).error(), kContinuityAuthenticationFailed);
    // Sealed for the right account, the field opens but its text is no receipt. The error must
    // therefore be the decoding one, distinct from the authentication failure above.
    auto own = conflict_detail_binding("conflict.sequence.4", 1);
    own.account_ref = "account.42";
    ASSERT_TRUE(db().run("UPDATE ombrel_continuity_conflicts SET detail_json = ?1 WHERE conflict_id = "
                         "'conflict.sequence.4'",
                         seal_field_at_rest(db(), data_keys_, own, "not a receipt").value()));
    const auto undecodable = read_recent_continuity_conflicts(db(), data_keys_);
    ASSERT_FALSE(undecodable);
    EXPECT_TRUE(undecodable.error().starts_with("Unable to decode continuity conflict receipt: "))
        << undecodable.error();

    workspace_.sign_out();
    EXPECT_EQ(read_ombrel_continuity_gaps(db()).error(), kAccountAuthoritySignInRequired);
    EXPECT_EQ(delete_served_cursor(db(), "device.phone", "stream.a").error(), kAccountAuthoritySignInRequired);
}

}  // namespace
}  // namespace orvel
