/*
 * Runs artifact writes against a real SQLite store in a temporary workspace and checks both the
 * answer and the rows left behind. A write carries a record plus optional expectations about the
 * stored revision and hash; it is applied, answered as a repeat, refused, or recorded as a
 * conflict, and the tables helper lets a case compare the database before and after. Later cases
 * add triggers, a second connection or a second thread to reach failures at begin, insert and
 * commit. The cases share no database, since each opens its store in its own workspace.
 */
#include "artifacts/artifact_writes.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "artifact_test_workspace.h"
#include "artifacts/artifact_conflicts.h"

namespace orvel::artifacts {
namespace {

using testing::hashed_record;
using testing::TestWorkspace;

constexpr std::string_view kWriter = "account.42";

struct Tables {
    std::vector<std::string> records, revisions, conflicts;
    bool operator==(const Tables&) const = default;
};

// Every row of the three tables, as text, so a case can compare them whole.
Tables tables(ArtifactStore& store) {
    const auto rows = [&](std::string_view sql) {
        return store.connection.query_all(sql, [](const db::Statement& row) { return row.column_text(0); }).value();
    };
    // The fixed orders keep snapshots comparable. Revisions also sort by hash, because one
    // artifact can have two rows with the same revision, and the last digit of a conflict line is
    // 1 when the incoming record won and 0 when the stored one did.
    return {rows("SELECT artifact_id || ' r' || revision || ' ' || conflict_state || ' ' || title FROM artifact_records "
                 "ORDER BY artifact_id"),
            rows("SELECT artifact_id || ' r' || revision || ' ' || substr(content_hash, 1, 8) FROM artifact_revisions "
                 "ORDER BY artifact_id, revision, content_hash"),
            rows("SELECT conflict_id || ' ' || rule || ' r' || incoming_revision || ' ' || status || ' ' || "
                 "(winner_hash = incoming_hash) FROM artifact_conflicts ORDER BY conflict_id")};
}

// The store fills in the writer as owner, so expected records need it too. Setting it after
// hashing keeps the hash valid, as the owner is not part of the hashed content.
ArtifactRecord owned(ArtifactRecord record) {
    record.owner_account_ref = std::string(kWriter);
    return record;
}

// A record at `revision` whose hash sorts above (or below) `than`.
ArtifactRecord record_with_hash_order(std::int64_t revision, const std::string& than, bool greater) {
    // Tries the titles "other 0", "other 1" and so on until the hash falls on the wanted side,
    // which takes few tries for a typical hash. The loop has no other exit, so `than` must leave
    // hashes on that side.
    for (int i = 0;; ++i) {
        auto record = hashed_record("a", "other " + std::to_string(i), revision);
        if ((record.content_hash > than) == greater) return record;
    }
}

TEST(ArtifactWrites, DecisionTableOneCasePerRow) {
    const auto stored = owned(hashed_record("a", "stored", 2));
    const auto h = [](const ArtifactRecord& r) { return r.content_hash.substr(0, 8); };
    const auto next = owned(hashed_record("a", "next", 3));
    const auto above = owned(record_with_hash_order(2, stored.content_hash, true));
    const auto below = owned(record_with_hash_order(2, stored.content_hash, false));
    // The conflict id depends on the incoming revision and on both hashes, stored first, so it can
    // be predicted before the write.
    const auto id_of = [&](const ArtifactRecord& incoming) {
        return artifact_conflict_id("a", incoming.revision, stored.content_hash, incoming.content_hash);
    };
    // When the incoming record wins at an equal revision, it is stored already marked as
    // conflicted; its hash stays the same.
    auto conflicted_above = above;
    conflicted_above.conflict_state = "conflicted";

    struct Case {
        const char* name;
        bool has_stored;
        ArtifactWriteRequest request;
        std::string error;
        ArtifactWriteOutcome outcome;
        Tables after;
    };
    const std::string stored_row = "a r2 clean stored", stored_revision = "a r2 " + h(stored);
    // The stored record is at revision 2. Expecting 0 goes with an artifact that does not exist
    // yet, and the hash expectation is then ignored. Expecting 1 loses to the stored 2 even though
    // the incoming revision 3 is higher, while a matching hash alone is enough for an update. At
    // an equal revision the greater hash wins, and a conflict is recorded whichever side wins.
    // When the stored side wins, the expected outcome holds the record without the conflicted mark
    // that its row receives.
    const Case cases[] = {
        {"new with a nonzero expectation", false, {next, 3, std::nullopt}, "artifact does not exist at the expected revision",
         {}, {}},
        {"new", false, {next, 0, "not looked at"}, "", {true, false, std::nullopt, next},
         {{"a r3 clean next"}, {"a r3 " + h(next)}, {}}},
        {"update without expectations", true, {next, std::nullopt, std::nullopt},
         "updates require an expected revision or content hash", {}, {{stored_row}, {stored_revision}, {}}},
        {"stale expectation", true, {next, 1, std::nullopt}, "", {false, false, id_of(next), stored},
         {{"a r2 conflicted stored"}, {stored_revision}, {id_of(next) + " optimistic-check-failed r3 open 0"}}},
        {"repeat", true, {stored, 2, stored.content_hash}, "", {false, true, std::nullopt, stored},
         {{stored_row}, {stored_revision}, {}}},
        {"higher revision", true, {next, std::nullopt, stored.content_hash}, "", {true, false, std::nullopt, next},
         {{"a r3 clean next"}, {stored_revision, "a r3 " + h(next)}, {}}},
        {"same revision, incoming hash greater", true, {above, 2, std::nullopt}, "",
         {true, false, id_of(above), conflicted_above},
         {{"a r2 conflicted " + above.title},
          [&] {
              // Both rows are revision 2 and the query orders them by hash, so the expected lines
              // are sorted the same way.
              std::vector<std::string> revisions{stored_revision, "a r2 " + h(above)};
              std::sort(revisions.begin(), revisions.end());
              return revisions;
          }(),
          {id_of(above) + " revision-hash-order r2 open 1"}}},
        {"same revision, stored hash greater", true, {below, 2, std::nullopt}, "", {false, false, id_of(below), stored},
         {{"a r2 conflicted stored"}, {stored_revision}, {id_of(below) + " revision-hash-order r2 open 0"}}},
    };
    for (const auto& c : cases) {
        TestWorkspace workspace;
        auto store = open_artifact_store(workspace.root()).value();
        if (c.has_stored) {
            ASSERT_TRUE(apply_artifact_write(store, {stored, std::nullopt, std::nullopt}, std::string(kWriter)));
        }
        auto outcome = apply_artifact_write(store, c.request, std::string(kWriter));
        if (c.error.empty()) {
            ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error();
            EXPECT_EQ(*outcome, c.outcome) << c.name;
        } else {
            ASSERT_FALSE(outcome.has_value()) << c.name;
            EXPECT_EQ(outcome.error(), c.error) << c.name;
        }
        // Also checked after an error, where the tables must be as they were.
        EXPECT_EQ(tables(store), c.after) << c.name;
    }
}

TEST(ArtifactWrites, ConflictIdAndRepeatedConflicts) {
    // hashlib.sha256(b"a1:3:" + b"1" * 64 + b":" + b"2" * 64).hexdigest()[:24]
    EXPECT_EQ(artifact_conflict_id("a1", 3, std::string(64, '1'), std::string(64, '2')),
              "conflict.artifact.26a5dfc35dcab2d3c76f8c14");

    TestWorkspace workspace;
    auto store = open_artifact_store(workspace.root()).value();
    const std::string owner(kWriter);
    ASSERT_TRUE(apply_artifact_write(store, {hashed_record("a", "s", 2), std::nullopt, std::nullopt}, owner));
    const auto incoming = hashed_record("a", "late", 3);
    const auto first = apply_artifact_write(store, {incoming, 1, std::nullopt}, owner).value();
    ASSERT_TRUE(resolve_artifact_conflict_in_store(store, *first.conflict_id, ArtifactConflictResolution::keep_current,
                                                   "2024-02-01T00:00:00.000Z", owner));
    // The record moved on (revision 4); the same stale write again is the same conflict.
    const auto second = apply_artifact_write(store, {incoming, 1, std::nullopt}, owner).value();
    // The id is built from the hashes and the incoming revision, not from the stored revision, so
    // keeping the current content leaves it unchanged.
    EXPECT_EQ(second.conflict_id, first.conflict_id);
    const auto listed = list_artifact_conflicts(store, owner).value();
    ASSERT_EQ(listed.size(), 1u);
    // Repeating the write does not reopen the resolved conflict, yet the record carries the
    // conflicted mark.
    EXPECT_EQ(listed[0].status, "resolved");
    EXPECT_EQ(load_artifact_record(store, "a", owner).value()->conflict_state, "conflicted");
}

TEST(ArtifactWrites, TombstonesAndTheRevisionHashOrder) {
    TestWorkspace workspace;
    auto store = open_artifact_store(workspace.root()).value();
    const std::string owner(kWriter);
    const auto live = owned(hashed_record("a", "t", 2));
    ASSERT_TRUE(apply_artifact_write(store, {live, std::nullopt, std::nullopt}, owner));

    const auto tombstoned = tombstone_stored_artifact(store, "a", 2, "2024-03-01T00:00:00.000Z", owner).value();
    EXPECT_TRUE(tombstoned.applied);
    EXPECT_EQ(tombstoned.record.revision, 3);
    EXPECT_TRUE(tombstoned.record.tombstone);
    EXPECT_EQ(tombstoned.record.updated_at, "2024-03-01T00:00:00.000Z");
    // A second tombstone raises the revision and the update time while the content hash stays
    // equal, so neither of the two is hashed.
    const auto again = tombstone_stored_artifact(store, "a", 3, "2024-03-02T00:00:00.000Z", owner).value();
    EXPECT_TRUE(again.applied);
    EXPECT_EQ(again.record.revision, 4);
    EXPECT_EQ(again.record.content_hash, tombstoned.record.content_hash);
    EXPECT_EQ(tombstone_stored_artifact(store, "none", 1, "t", owner).error(), "artifact was not found for the active account");
    // A stale expectation records a conflict instead of tombstoning.
    EXPECT_TRUE(tombstone_stored_artifact(store, "a", 1, "t", owner).value().conflict_id.has_value());

    // The arguments are stored, then incoming. The revision decides first, so a live record at 3
    // beats a tombstone at 2, and one at 1 loses to 2. At an equal revision a tombstone beats a
    // live record in either position.
    EXPECT_TRUE(incoming_artifact_wins(live, hashed_record("a", "t", 2, true)));
    EXPECT_FALSE(incoming_artifact_wins(hashed_record("a", "t", 2, true), hashed_record("a", "x", 2)));
    EXPECT_TRUE(incoming_artifact_wins(hashed_record("a", "t", 2, true), hashed_record("a", "x", 3)));
    EXPECT_FALSE(incoming_artifact_wins(live, hashed_record("a", "x", 1)));
    auto same = live;
    // A full tie keeps the stored record. After that the hashes are compared as text: the first 63
    // characters sort below the whole 64, and one extra character sorts above it.
    EXPECT_FALSE(incoming_artifact_wins(live, same));
    same.content_hash = live.content_hash.substr(0, 63);
    EXPECT_FALSE(incoming_artifact_wins(live, same));
    same.content_hash = live.content_hash + "0";
    EXPECT_TRUE(incoming_artifact_wins(live, same));
}

TEST(ArtifactWrites, RefusalsAndOwners) {
    TestWorkspace workspace;
    auto store = open_artifact_store(workspace.root()).value();
    const std::string owner(kWriter);
    auto zero = hashed_record("a", "t", 0);
    auto blank_title = hashed_record("a", "   ", 1);
    auto short_hash = hashed_record("a", "t", 1);
    auto empty_block = hashed_record("a", "t", 1);
    empty_block.blocks = {{" ", "k", "t", false, {}}};
    // The blocks changed after the hash was computed; without this the record would have a wrong
    // hash as well, and the case would no longer isolate the block id check.
    empty_block.content_hash = compute_artifact_content_hash(empty_block).value();
    auto wrong_hash = hashed_record("a", "t", 1);
    wrong_hash.content_hash = std::string(64, '0');
    auto upper_hash = hashed_record("a", "t", 1);
    for (auto& c : upper_hash.content_hash) c = static_cast<char>(std::toupper(c));
    const std::pair<ArtifactRecord, std::string> cases[] = {
        {zero, "artifact record has invalid required identity, revision, title, or content hash"},
        {blank_title, "artifact record has invalid required identity, revision, title, or content hash"},
        {empty_block, "artifact blocks must retain non-empty block ids"},
        {wrong_hash, "artifact content hash does not match canonical mutable content"},
        {upper_hash, "artifact content hash does not match canonical mutable content"},
    };
    for (const auto& [record, error] : cases)
        EXPECT_EQ(apply_artifact_write(store, {record, std::nullopt, std::nullopt}, owner).error(), error) << record.title;
    (void)short_hash;

    // A missing or blank account counts as not signed in, whereas a malformed one, including one
    // with a trailing space, is invalid and is not trimmed.
    const std::pair<std::optional<std::string>, std::string> owners[] = {
        {std::nullopt, "artifact operation requires an authenticated Vaskerune account"},
        {" ", "artifact operation requires an authenticated Vaskerune account"},
        {"account.0", "artifact owner account ref is invalid"},
        {"account.1 ", "artifact owner account ref is invalid"},
    };
    for (const auto& [who, error] : owners) {
        EXPECT_EQ(apply_artifact_write(store, {hashed_record("a", "t", 1), std::nullopt, std::nullopt}, who).error(), error);
        EXPECT_EQ(list_artifact_records(store, true, who).error(), error);
        EXPECT_EQ(list_artifact_conflicts(store, who).error(), error);
    }

    // Another account's owner is refused before any transaction: a writer
    // holding the database's write lock does not delay the refusal.
    auto other = db::Connection::open(workspace.database()).value();
    // If the write began a transaction first, it would wait for this lock and report a locked
    // database instead of the owner error.
    ASSERT_TRUE(other.execute("BEGIN IMMEDIATE"));
    auto foreign = hashed_record("a", "t", 1);
    foreign.owner_account_ref = "account.7";
    EXPECT_EQ(apply_artifact_write(store, {foreign, std::nullopt, std::nullopt}, owner).error(),
              "artifact owner substitution was rejected");
    ASSERT_TRUE(other.execute("ROLLBACK"));

    const auto written = apply_artifact_write(store, {hashed_record("a", "t", 1), std::nullopt, std::nullopt}, owner);
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(written->record.owner_account_ref, owner);
    // Another account's view is empty rather than an error, and the id is matched exactly, so a
    // leading space finds nothing.
    EXPECT_FALSE(load_artifact_record(store, "a", std::string("account.7")).value().has_value());
    EXPECT_FALSE(load_artifact_record(store, " a", owner).value().has_value());
}

TEST(ArtifactWrites, ListingOrderWithAndWithoutTombstones) {
    TestWorkspace workspace;
    auto store = open_artifact_store(workspace.root()).value();
    const std::string owner(kWriter);
    const auto with_project = [](ArtifactRecord record, std::optional<std::string> project) {
        record.project_id = std::move(project);
        // The project was set after hashing, so the hash is computed again to match.
        record.content_hash = compute_artifact_content_hash(record).value();
        return record;
    };
    for (const auto& record : {with_project(hashed_record("z", "B", 1), "p"), with_project(hashed_record("y", "b", 1), std::nullopt),
                               with_project(hashed_record("x", "B", 1), std::nullopt),
                               with_project(hashed_record("w", "A", 1), "p"), with_project(hashed_record("v", "a", 1, true), "p")})
        ASSERT_TRUE(apply_artifact_write(store, {record, std::nullopt, std::nullopt}, owner));
    const auto ids = [&](bool tombstones) {
        std::string out;
        const auto listed = list_artifact_records(store, tombstones, owner).value();
        for (const auto& record : listed) out += record.artifact_id;
        return out;
    };
    // Records without a project come first, then those of p: x and y, then w and z. The tombstone
    // v, titled "a", lands after z, titled "B", which agrees with byte order, where B is 66 and a
    // is 97.
    EXPECT_EQ(ids(false), "xywz");
    EXPECT_EQ(ids(true), "xywzv");
    EXPECT_TRUE(list_artifact_records(store, true, std::string("account.1")).value().empty());
}

TEST(ArtifactWrites, AFailureInsideTheTransactionLeavesNothing) {
    TestWorkspace workspace;
    auto store = open_artifact_store(workspace.root()).value();
    const std::string owner(kWriter);
    ASSERT_TRUE(apply_artifact_write(store, {hashed_record("a", "t", 1), std::nullopt, std::nullopt}, owner));
    // The expected 2 does not match the stored 1, which leaves a conflict row and a marked record
    // for the snapshot to cover.
    ASSERT_TRUE(apply_artifact_write(store, {hashed_record("a", "c", 3), 2, std::nullopt}, owner));  // a conflict row
    // RAISE(ABORT) undoes the failing statement but leaves the SQLite transaction open, so the
    // write has to roll back the rest itself.
    ASSERT_TRUE(store.connection.execute(
        "CREATE TRIGGER refuse_marker BEFORE INSERT ON artifact_revisions "
        "WHEN NEW.record_json LIKE '%\"title\":\"boom\"%' BEGIN SELECT RAISE(ABORT, 'marker refused'); END"));
    const auto before = tables(store);
    const auto failed = apply_artifact_write(store, {hashed_record("a", "boom", 2), 1, std::nullopt}, owner);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "marker refused");
    EXPECT_EQ(tables(store), before);
    // The connection is usable again: no transaction was left open.
    EXPECT_TRUE(apply_artifact_write(store, {hashed_record("a", "fine", 2), 1, std::nullopt}, owner).value().applied);
}

TEST(ArtifactWrites, AFailedCommitIsReportedAndRolledBack) {
    TestWorkspace workspace;
    auto store = open_artifact_store(workspace.root()).value();
    const std::string owner(kWriter);
    ASSERT_TRUE(apply_artifact_write(store, {hashed_record("a", "t", 1), std::nullopt, std::nullopt}, owner));
    // A dangling row of a deferred key, written by the revision insert, fails only the COMMIT.
    ASSERT_TRUE(store.connection.execute(
        "CREATE TABLE commit_guard_parent (x TEXT PRIMARY KEY);"
        "CREATE TABLE commit_guard (x TEXT REFERENCES commit_guard_parent (x) DEFERRABLE INITIALLY DEFERRED);"
        "CREATE TRIGGER fail_commit AFTER INSERT ON artifact_revisions "
        "WHEN NEW.record_json LIKE '%\"title\":\"late\"%' BEGIN INSERT INTO commit_guard VALUES ('none'); END"));
    const auto before = tables(store);
    // The inserts succeed here and the deferred key is checked at COMMIT. SQLite keeps the
    // transaction open when that check fails, so an explicit rollback is needed before the
    // connection can begin another.
    const auto failed = apply_artifact_write(store, {hashed_record("a", "late", 2), 1, std::nullopt}, owner);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "unable to commit artifact write: FOREIGN KEY constraint failed");
    EXPECT_EQ(tables(store), before);
    EXPECT_TRUE(apply_artifact_write(store, {hashed_record("a", "fine", 2), 1, std::nullopt}, owner).value().applied);
}

TEST(ArtifactWrites, TwoWritersFromOneRevision) {
    TestWorkspace workspace;
    const std::string owner(kWriter);
    {
        auto store = open_artifact_store(workspace.root()).value();
        ASSERT_TRUE(apply_artifact_write(store, {hashed_record("a", "t", 1), std::nullopt, std::nullopt}, owner));
    }
    // Sized before the threads start and never resized, so each thread can assign its own element
    // without a lock.
    std::vector<Result<ArtifactWriteOutcome>> outcomes(2, fail("not run"));
    std::vector<std::thread> writers;
    for (std::size_t i = 0; i < outcomes.size(); ++i)
        writers.emplace_back([&, i] {
            auto store = open_artifact_store(workspace.root());
            if (!store) {
                outcomes[i] = fail(store.error());
                return;
            }
            outcomes[i] = apply_artifact_write(*store, {hashed_record("a", "writer " + std::to_string(i), 2), 1, std::nullopt}, owner);
        });
    for (auto& writer : writers) writer.join();
    ASSERT_TRUE(outcomes[0].has_value()) << outcomes[0].error();
    ASSERT_TRUE(outcomes[1].has_value()) << outcomes[1].error();
    // Both expect revision 1. Whichever writes first moves the record to 2, so the other finds 2
    // where it expected 1 and records a conflict; exactly one is applied.
    EXPECT_NE(outcomes[0]->applied, outcomes[1]->applied);
    auto store = open_artifact_store(workspace.root()).value();
    const auto conflicts = list_artifact_conflicts(store, owner).value();
    ASSERT_EQ(conflicts.size(), 1u);
    EXPECT_EQ(conflicts[0].rule, "optimistic-check-failed");
    EXPECT_EQ(conflicts[0].conflict_id, (outcomes[0]->applied ? outcomes[1] : outcomes[0])->conflict_id);
}

TEST(ArtifactWrites, BeginWaitsFiveSecondsForTheWriteLock) {
    TestWorkspace workspace;
    auto store = open_artifact_store(workspace.root()).value();
    auto other = db::Connection::open(workspace.database()).value();
    // Held until the end of the case, so the store's own begin can never get the write lock.
    ASSERT_TRUE(other.execute("BEGIN IMMEDIATE"));
    const auto started = std::chrono::steady_clock::now();
    const auto blocked = apply_artifact_write(store, {hashed_record("a", "t", 1), std::nullopt, std::nullopt}, std::string(kWriter));
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error(), "unable to begin artifact write: database is locked");
    // The bound is 500 ms below the five seconds of the title, which leaves room for timer
    // inaccuracy and still rules out an immediate failure.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4500));
}

TEST(ArtifactWrites, TombstoneAtTheLargestRevisionWritesNothing) {
    TestWorkspace workspace;
    auto store = open_artifact_store(workspace.root()).value();
    const std::string owner(kWriter);
    ASSERT_TRUE(apply_artifact_write(
        store, {hashed_record("a", "t", std::numeric_limits<std::int64_t>::max()), std::nullopt, std::nullopt}, owner));
    const auto before = tables(store);
    // A tombstone would need revision 9223372036854775807 + 1, which std::int64_t cannot hold, so
    // it is refused instead of wrapping to a negative revision.
    EXPECT_EQ(tombstone_stored_artifact(store, "a", std::numeric_limits<std::int64_t>::max(), "t", owner).error(),
              "artifact revision cannot be raised past 9223372036854775807");
    EXPECT_EQ(tables(store), before);
}

}  // namespace
}  // namespace orvel::artifacts
