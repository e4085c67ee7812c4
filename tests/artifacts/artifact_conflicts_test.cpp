/*
 * Runs conflict resolution against a real store in a temporary workspace. The fixture first stores
 * a record, then sends a write with an outdated expected revision, which yields a conflict id; the
 * tests resolve that id and inspect the returned record, the conflict listing and the revision
 * history. Some tests edit the conflict table directly through SQL to reach states that ordinary
 * writes would not produce. Refusals are checked twice, by their message and by the store being
 * unchanged afterwards.
 */
#include "artifacts/artifact_conflicts.h"

#include <limits>
#include <tuple>

#include <gtest/gtest.h>

#include "artifact_test_workspace.h"

namespace orvel::artifacts {
namespace {

using testing::hashed_record;
using testing::TestWorkspace;

// The owner used by default; account.7 stands for a different account in the tests below.
const std::string kOwner = "account.42";
constexpr std::string_view kResolvedAt = "2024-05-01T00:00:00.000Z";

class ArtifactConflicts : public ::testing::Test {
protected:
    ArtifactConflicts() : store_(open_artifact_store(workspace_.root()).value()) {}

    // Stores `title` at `stored_revision`, then a stale write of `incoming_title`
    // at `incoming_revision`; the conflict's id.
    std::string conflict(std::string_view id, std::int64_t stored_revision, std::int64_t incoming_revision,
                         std::string incoming_title = "incoming") {
        // Looked up first so that the helper can be called again for the same artifact: the second
        // call keeps the stored record and just adds another conflict.
        const auto current = load_artifact_record(store_, id, kOwner).value();
        auto stored = hashed_record(std::string(id), "current", stored_revision);
        // A fixed early creation time lets the tests see that a resolved record keeps the stored
        // side's created_at.
        stored.created_at = "2023-01-01T00:00:00.000Z";
        stored.content_hash = compute_artifact_content_hash(stored).value();
        if (!current) {
            EXPECT_TRUE(apply_artifact_write(store_, {stored, std::nullopt, std::nullopt}, kOwner));
        }
        // One below the stored revision, so the expectation cannot match. With a stored revision
        // of 5 the write expects 4 and is recorded as a conflict.
        const auto expected = (current ? current->revision : stored_revision) - 1;
        auto outcome = apply_artifact_write(
            store_, {hashed_record(std::string(id), std::move(incoming_title), incoming_revision), expected, std::nullopt},
            kOwner);
        // A stale write is a successful outcome that carries a conflict id, not an error.
        EXPECT_TRUE(outcome.has_value()) << outcome.error();
        return outcome->conflict_id.value();
    }

    // A count of history rows across all artifacts, compared before and after a refusal to show
    // that no revision was added.
    std::int64_t revision_rows() {
        return store_.connection.query_scalar<std::int64_t>("SELECT count(*) FROM artifact_revisions").value();
    }

    // Passing std::nullopt as the owner stands for having no account at all, which is a different
    // refusal from having the wrong one.
    Result<ArtifactRecord> resolve(const std::string& id, ArtifactConflictResolution resolution,
                                   std::optional<std::string> owner = kOwner) {
        return resolve_artifact_conflict_in_store(store_, id, resolution, kResolvedAt, owner);
    }

    // Declared before store_ because members are built in this order and the store opens inside
    // the workspace root; destruction runs in reverse, so the store goes first.
    TestWorkspace workspace_;
    ArtifactStore store_;
};

TEST_F(ArtifactConflicts, KeepCurrentRisesAboveBothSides) {
    // The new revision is one above the higher side: max(5, 7) + 1 = 8, even though the content
    // kept is that of revision 5.
    const auto id = conflict("a", 5, 7);
    const auto record = resolve(id, ArtifactConflictResolution::keep_current).value();
    EXPECT_EQ(record.revision, 8);
    EXPECT_EQ(record.title, "current");
    EXPECT_EQ(record.created_at, "2023-01-01T00:00:00.000Z");
    EXPECT_EQ(record.updated_at, kResolvedAt);
    EXPECT_EQ(record.conflict_state, "clean");
    EXPECT_EQ(record.content_hash, compute_artifact_content_hash(record).value());
    // A resolved conflict stays in the listing with its outcome and time instead of disappearing.
    const auto listed = list_artifact_conflicts(store_, kOwner).value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].status, "resolved");
    EXPECT_EQ(listed[0].resolution, "keep-current");
    EXPECT_EQ(listed[0].resolved_at, kResolvedAt);

    // Counted after the first resolution, so the repeated call must be refused without adding a
    // row.
    const auto rows = revision_rows();
    EXPECT_EQ(resolve(id, ArtifactConflictResolution::keep_current).error(), "artifact conflict has already been resolved");
    EXPECT_EQ(revision_rows(), rows);
}

TEST_F(ArtifactConflicts, ApplyingTheCandidateTakesItsContent) {
    // Here the stored side is the higher one: max(9, 4) + 1 = 10. The title comes from the
    // candidate, the creation time from the stored record.
    const auto id = conflict("a", 9, 4, "candidate");
    const auto record = resolve(id, ArtifactConflictResolution::apply_incoming_as_new_revision).value();
    EXPECT_EQ(record.revision, 10);
    EXPECT_EQ(record.title, "candidate");
    EXPECT_EQ(record.created_at, "2023-01-01T00:00:00.000Z");
    // The returned record is exactly what a fresh load finds.
    EXPECT_EQ(load_artifact_record(store_, "a", kOwner).value(), record);
}

TEST_F(ArtifactConflicts, RefusalsLeaveEverythingAsItWas) {
    const auto id = conflict("a", 2, 3);
    // Gathers the conflict listing, the record and the history count, so one comparison covers all
    // three.
    const auto snapshot = [&] {
        return std::make_tuple(list_artifact_conflicts(store_, kOwner).value(), load_artifact_record(store_, "a", kOwner).value(),
                               revision_rows());
    };
    const auto before = snapshot();
    EXPECT_EQ(resolve(id, ArtifactConflictResolution::keep_current, "account.7").error(),
              "artifact conflict was not found for the active account");
    // Ids are matched exactly. An unknown id and another account's conflict give the same message,
    // so the caller cannot tell them apart.
    EXPECT_EQ(resolve(id + " ", ArtifactConflictResolution::keep_current).error(),
              "artifact conflict was not found for the active account");
    EXPECT_EQ(resolve(id, ArtifactConflictResolution::keep_current, std::nullopt).error(),
              "artifact operation requires an authenticated Vaskerune account");

    // No WHERE clause is needed, since this test has a single conflict row.
    ASSERT_TRUE(store_.connection.run("UPDATE artifact_conflicts SET incoming_record_json = NULL"));
    EXPECT_EQ(resolve(id, ArtifactConflictResolution::apply_incoming_as_new_revision).error(),
              "artifact conflict has no retained incoming candidate");

    // Right artifact, wrong owner; the next candidate is the reverse. Each breaks one rule, so
    // each reaches its own check.
    auto other_owner = hashed_record("a", "x", 3);
    other_owner.owner_account_ref = "account.7";
    ASSERT_TRUE(store_.connection.run("UPDATE artifact_conflicts SET incoming_record_json = ?1",
                                      ArtifactRecord_write_json(other_owner)));
    EXPECT_EQ(resolve(id, ArtifactConflictResolution::apply_incoming_as_new_revision).error(),
              "artifact conflict candidate owner binding is invalid");

    auto other_artifact = hashed_record("b", "x", 3);
    other_artifact.owner_account_ref = kOwner;
    ASSERT_TRUE(store_.connection.run("UPDATE artifact_conflicts SET incoming_record_json = ?1",
                                      ArtifactRecord_write_json(other_artifact)));
    EXPECT_EQ(resolve(id, ArtifactConflictResolution::apply_incoming_as_new_revision).error(),
              "artifact conflict candidate does not belong to the conflicted artifact");
    // The candidate column was changed by the test itself, so its old value is copied back into
    // the later snapshot before comparing. Everything else must be equal.
    ASSERT_TRUE(store_.connection.run("UPDATE artifact_conflicts SET incoming_record_json = NULL"));
    auto after = snapshot();
    std::get<0>(after)[0].incoming_record = std::get<0>(before)[0].incoming_record;
    EXPECT_EQ(after, before);

    // Without a candidate, keeping the current content still works.
    EXPECT_EQ(resolve(id, ArtifactConflictResolution::keep_current).value().revision, 4);
}

TEST_F(ArtifactConflicts, StateStaysConflictedUntilTheLastOpenOneIsResolved) {
    const auto first = conflict("a", 2, 3, "one");
    // Another stale write to the same artifact opens a second conflict beside the first instead of
    // replacing it.
    const auto second = conflict("a", 2, 5, "two");
    ASSERT_NE(first, second);
    const auto after_first = resolve(first, ArtifactConflictResolution::keep_current).value();
    EXPECT_EQ(after_first.conflict_state, "conflicted");
    const auto after_second = resolve(second, ArtifactConflictResolution::keep_current).value();
    EXPECT_EQ(after_second.conflict_state, "clean");
    // One above the second candidate's revision of 5.
    EXPECT_EQ(after_second.revision, 6);
}

TEST_F(ArtifactConflicts, ListingOrderAndOneUnreadableRow) {
    const auto a = conflict("a", 2, 3);
    const auto b = conflict("b", 2, 3);
    const auto c = conflict("c", 2, 3);
    // Equal times for a and b force the tie to be settled by id.
    ASSERT_TRUE(store_.connection.run("UPDATE artifact_conflicts SET created_at = 'T1' WHERE conflict_id IN (?1, ?2)", a, b));
    ASSERT_TRUE(store_.connection.run("UPDATE artifact_conflicts SET created_at = 'T0' WHERE conflict_id = ?1", c));
    ASSERT_TRUE(resolve(c, ArtifactConflictResolution::keep_current));
    std::vector<std::string> ids;
    const auto listed = list_artifact_conflicts(store_, kOwner).value();
    for (const auto& row : listed) ids.push_back(row.conflict_id);
    // The open rows with the later T1 come before c, which is resolved and has T0. Since the order
    // of the generated ids is not assumed, min and max give the ascending tie-break.
    EXPECT_EQ(ids, (std::vector<std::string>{std::min(a, b), std::max(a, b), c}));
    EXPECT_TRUE(list_artifact_conflicts(store_, std::string("account.7")).value().empty());

    // A lone brace is malformed JSON. One such row fails the whole listing rather than being
    // skipped.
    ASSERT_TRUE(store_.connection.run("UPDATE artifact_conflicts SET incoming_record_json = '{' WHERE conflict_id = ?1", a));
    const auto listing = list_artifact_conflicts(store_, kOwner);
    ASSERT_FALSE(listing.has_value());
    EXPECT_TRUE(listing.error().starts_with("Conversion error from type Text at index: 11, ")) << listing.error();
    // Resolving reads only its own row, so the other conflicts stay resolvable.
    EXPECT_TRUE(resolve(b, ArtifactConflictResolution::apply_incoming_as_new_revision).has_value());
}

TEST_F(ArtifactConflicts, ResolutionAtTheLargestRevisionWritesNothing) {
    // One above the largest signed 64-bit value would overflow, so even keeping the stored content
    // at revision 2 is refused.
    const auto id = conflict("a", 2, std::numeric_limits<std::int64_t>::max());
    const auto rows = revision_rows();
    EXPECT_EQ(resolve(id, ArtifactConflictResolution::keep_current).error(),
              "artifact revision cannot be raised past 9223372036854775807");
    // The refusal must come before any write: no history row is added and the conflict remains
    // open.
    EXPECT_EQ(revision_rows(), rows);
    EXPECT_EQ(list_artifact_conflicts(store_, kOwner).value()[0].status, "open");
}

}  // namespace
}  // namespace orvel::artifacts
