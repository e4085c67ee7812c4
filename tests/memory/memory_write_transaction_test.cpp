#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/canonical_json.h"
#include "memory/store/memory_record_store.h"
#include "memory/store/memory_row_readers.h"
#include "memory_record_fixture.h"
#include "memory_store_test_support.h"

namespace orvel {
namespace {

using testing::sample_memory_record;

MemoryRecord record_with(const std::function<void(MemoryRecord&)>& change) {
    auto record = sample_memory_record();
    change(record);
    return record;
}

// A later version of the sample record from the same device.
MemoryRecord next_version(std::int64_t revision, std::string event_id, std::string at) {
    return record_with([&](MemoryRecord& r) {
        r.revision = revision;
        r.event_id = std::move(event_id);
        r.hlc.wall_time = at;
        r.updated_at = at;
        r.title = "Prefers tea, revision " + std::to_string(revision);
    });
}

class MemoryWriteTransaction : public testing::MemoryDatabaseTest {
protected:
    MemoryWriteOutcome write(MemoryRecord record, std::optional<std::int64_t> expected = std::nullopt) {
        auto outcome = write_memory_record_to_store(db_, expected, std::move(record));
        EXPECT_TRUE(outcome) << outcome.error();
        return outcome.value_or(MemoryWriteOutcome{});
    }
};

TEST_F(MemoryWriteTransaction, OutcomeMatrix) {
    // applied
    const auto first = write(sample_memory_record(), 0);
    EXPECT_TRUE(first.applied);
    EXPECT_FALSE(first.idempotent);
    EXPECT_FALSE(first.conflict_id);
    EXPECT_EQ(first.receipt.action, "memory.upserted");
    EXPECT_EQ(first.receipt.status, "accepted");
    EXPECT_EQ(first.record.title, "Prefers tea");
    const auto rows_after_first = dump_memory_tables();

    // replay: same event and content, nothing written, the first receipt again
    const auto replay = write(sample_memory_record());
    EXPECT_FALSE(replay.applied);
    EXPECT_TRUE(replay.idempotent);
    EXPECT_EQ(replay.receipt, first.receipt);
    EXPECT_EQ(dump_memory_tables(), rows_after_first);

    // event-id collision: same event id, other content
    const auto collision = write(record_with([](MemoryRecord& r) { r.title = "Prefers coffee"; }));
    EXPECT_FALSE(collision.applied);
    EXPECT_FALSE(collision.idempotent);
    EXPECT_EQ(collision.receipt.action, "memory.event_collision");
    EXPECT_EQ(collision.record.title, "Prefers coffee");
    ASSERT_TRUE(collision.conflict_id);
    EXPECT_EQ(read_memory_record_by_id(db_, "memory.fact.abc123").value()->title, "Prefers tea");
    EXPECT_EQ(collision.receipt.proof["existingMemoryId"], "memory.fact.abc123");

    // optimistic mismatch: the stored revision is 1, the caller expected 5
    const auto mismatch = write(next_version(2, "event.memory.two", "2024-05-02T10:00:00Z"), 5);
    EXPECT_FALSE(mismatch.applied);
    EXPECT_EQ(mismatch.receipt.action, "memory.conflict");
    EXPECT_EQ(mismatch.receipt.proof["rule"], "optimistic-revision-mismatch");
    EXPECT_EQ(mismatch.record.event_id, "event.memory.one");  // the stored record wins
    // expected 0 against a stored record is a rejected write, not an error
    const auto must_be_new = write(next_version(2, "event.memory.new", "2024-05-02T10:00:00Z"), 0);
    EXPECT_EQ(must_be_new.receipt.proof["rule"], "optimistic-revision-mismatch");

    // the stored record wins a tie of equal revisions (older wall time)
    const auto older = record_with([](MemoryRecord& r) {
        r.event_id = "event.memory.older";
        r.hlc.wall_time = "2024-05-01T09:00:00Z";
        r.provenance.captured_at = "2024-05-01T09:00:00Z";
    });
    const auto lost = write(older);
    EXPECT_FALSE(lost.applied);
    EXPECT_EQ(lost.receipt.proof["rule"], "revision-hlc-device-event");
    EXPECT_EQ(lost.receipt.proof["winnerEventId"], "event.memory.one");
    EXPECT_EQ(db_.query_scalar<std::string>(
                     "SELECT disposition FROM memory_event_candidates WHERE event_id = 'event.memory.older'")
                  .value(),
              "conflict");
    // its replay answers with the record that lost
    const auto lost_again = write(older);
    EXPECT_TRUE(lost_again.idempotent);
    EXPECT_EQ(lost_again.record.event_id, "event.memory.older");
    EXPECT_EQ(lost_again.conflict_id, lost.conflict_id);
    EXPECT_EQ(lost_again.receipt, lost.receipt);

    // the incoming record supersedes in a tie (later wall time at the same revision)
    const auto tie = write(record_with([](MemoryRecord& r) {
        r.event_id = "event.memory.later";
        r.hlc.wall_time = "2024-05-01T10:00:00.5Z";
        r.updated_at = "2024-05-01T10:00:01Z";
        r.title = "Prefers tea, later";
    }));
    EXPECT_TRUE(tie.applied);
    ASSERT_TRUE(tie.conflict_id);
    EXPECT_EQ(tie.receipt.action, "memory.upserted");
    EXPECT_EQ(db_.query_scalar<std::string>("SELECT winner_event_id FROM memory_conflicts WHERE conflict_id = ?1",
                                            *tie.conflict_id).value(), "event.memory.later");
    EXPECT_EQ(read_memory_record_by_id(db_, "memory.fact.abc123").value()->title, "Prefers tea, later");
    EXPECT_EQ(count("memory_records"), 1);
    EXPECT_EQ(count("memory_record_versions"), 2);
    EXPECT_EQ(count("memory_events"), 2);
}

TEST_F(MemoryWriteTransaction, ExpectedRevisionOfMissingRecordFailsAndWritesNothing) {
    auto outcome = write_memory_record_to_store(db_, 3, sample_memory_record());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "memory record does not exist at the expected revision");
    EXPECT_EQ(count("memory_receipts") + count("memory_event_candidates"), 0);
}

TEST_F(MemoryWriteTransaction, RowsCarryTheRecordTimeAndKeepTheFirstCreatedAt) {
    write(sample_memory_record());
    write(next_version(2, "event.memory.two", "2024-05-03T10:00:00Z"));
    EXPECT_EQ(db_.query_scalar<std::string>("SELECT created_at || '|' || updated_at FROM memory_records").value(),
              "2024-05-01T10:00:00Z|2024-05-03T10:00:00Z");
    EXPECT_EQ(db_.query_scalar<std::int64_t>(
                     "SELECT count(*) FROM memory_receipts WHERE created_at NOT IN "
                     "('2024-05-01T10:00:00Z', '2024-05-03T10:00:00Z')").value(), 0);
    // The event receipt's output hash is the SHA-256 of the stored continuity text.
    const auto stored = db_.query_scalar<std::string>(
        "SELECT continuity_json FROM memory_events WHERE event_id = 'event.memory.two'").value();
    EXPECT_EQ(stored.substr(0, 15), "{\"contentHash\":");
    const auto output_hash = db_.query_scalar<std::string>(
        "SELECT r.output_hash FROM memory_receipts r JOIN memory_events e ON e.receipt_id = r.receipt_id "
        "WHERE e.event_id = 'event.memory.two'").value();
    EXPECT_EQ(output_hash, canonical_json_sha256_hex(nlohmann::json::parse(stored)).value());
}

TEST_F(MemoryWriteTransaction, TombstoneIsRecordedAsTombstonedAndWinsItsRevision) {
    write(sample_memory_record());
    auto tombstone = record_with([](MemoryRecord& r) {
        r.tombstone = true;
        r.event_id = "event.memory.gone";
    });
    const auto outcome = write(tombstone);
    EXPECT_TRUE(outcome.applied);
    EXPECT_TRUE(outcome.conflict_id);  // a tie at equal revision, won by the tombstone
    EXPECT_EQ(outcome.receipt.action, "memory.tombstoned");
    EXPECT_EQ(db_.query_scalar<std::string>("SELECT operation FROM memory_events WHERE event_id = 'event.memory.gone'")
                  .value(), "memory.tombstoned");
    EXPECT_TRUE(select_memory_records(db_, false).value().empty());
    EXPECT_EQ(select_memory_records(db_, true).value().size(), 1u);
    // A live record at the tombstone's revision loses.
    const auto revived = write(record_with([](MemoryRecord& r) {
        r.event_id = "event.memory.revived";
        r.hlc.counter = 9;
    }));
    EXPECT_FALSE(revived.applied);
}

TEST_F(MemoryWriteTransaction, RefusedRecordsLeaveNoRow) {
    struct Case {
        const char* name;
        std::function<void(MemoryRecord&)> change;
        const char* error;
    };
    const Case cases[] = {
        {"restricted", [](MemoryRecord& r) { r.field_classification = MemoryFieldClassification::restricted; },
         "restricted memory must be reviewed and explicitly reclassified before use"},
        {"sensitive", [](MemoryRecord& r) { r.field_classification = MemoryFieldClassification::sensitive; },
         "sensitive memory requires the authenticated field cipher; plaintext persistence is disabled"},
        {"credential", [](MemoryRecord& r) { r.data = {{"auth", "Bearer abcdefghijklmnopqrstuvwxyz123456"}}; },
         "memory contains protected credential material at $.data.auth:credential-marker; sensitive memory requires "
         "the authenticated field cipher; plaintext persistence is disabled"},
    };
    for (const auto& c : cases) {
        auto outcome = write_memory_record_to_store(db_, std::nullopt, record_with(c.change));
        ASSERT_FALSE(outcome) << c.name;
        EXPECT_EQ(outcome.error(), c.error) << c.name;
    }
    EXPECT_EQ(count("memory_receipts"), 0);
}

// A trigger that aborts one table's insert: the write must leave every table as it was.
TEST_F(MemoryWriteTransaction, FaultAtAnyRowInsertLeavesNoPartialWrite) {
    enum class Reach { applied, conflict, collision };
    struct Case {
        const char* table;
        Reach reach;
    };
    const Case cases[] = {
        {"memory_records", Reach::applied},         {"memory_record_versions", Reach::applied},
        {"memory_events", Reach::applied},          {"memory_event_candidates", Reach::applied},
        {"memory_receipts", Reach::applied},        {"memory_conflicts", Reach::conflict},
        {"memory_event_candidates", Reach::conflict}, {"memory_event_collisions", Reach::collision},
        {"memory_receipts", Reach::collision},
    };
    int index = 0;
    for (const auto& c : cases) {
        const std::string suffix = std::to_string(++index);
        const auto base = record_with([&](MemoryRecord& r) {
            r.memory_id = "memory.fact.case" + suffix;
            r.event_id = "event.memory.base" + suffix;
        });
        write(base);
        auto incoming = base;
        switch (c.reach) {
            case Reach::applied:
                incoming.revision = 2;
                incoming.event_id = "event.memory.next" + suffix;
                break;
            case Reach::conflict:
                incoming.event_id = "event.memory.lost" + suffix;
                incoming.hlc.wall_time = "2024-05-01T09:00:00Z";
                break;
            case Reach::collision: incoming.title = "Other content"; break;
        }
        const auto before = dump_memory_tables();
        ASSERT_TRUE(db_.execute(std::string("CREATE TRIGGER inject_fault BEFORE INSERT ON ") + c.table +
                                " BEGIN SELECT RAISE(ABORT, 'injected fault'); END"));
        auto outcome = write_memory_record_to_store(db_, std::nullopt, incoming);
        ASSERT_FALSE(outcome) << c.table;
        EXPECT_EQ(outcome.error(), "injected fault") << c.table;
        ASSERT_TRUE(db_.execute("DROP TRIGGER inject_fault"));
        EXPECT_EQ(dump_memory_tables(), before) << c.table;
        // Nothing was left open: the same write now goes through.
        EXPECT_TRUE(write_memory_record_to_store(db_, std::nullopt, incoming)) << c.table;
    }
}

TEST_F(MemoryWriteTransaction, ReceiptOfAStoredCandidateMissingFailsTheReplay) {
    write(sample_memory_record());
    ASSERT_TRUE(db_.execute("DELETE FROM memory_receipts"));
    auto replay = write_memory_record_to_store(db_, std::nullopt, sample_memory_record());
    ASSERT_FALSE(replay);
    EXPECT_EQ(replay.error(), "idempotent memory candidate receipt is missing");
}

TEST_F(MemoryWriteTransaction, TwoConnectionsWritingOneRecordNeverLoseAWrite) {
    for (int round = 0; round < 4; ++round) {
        testing::TempFolder folder;
        const auto path = folder.path() / "orvel.db";
        auto left = open_memory_database(path).value();
        auto right = open_memory_database(path).value();
        // The same event from both (one applied, one replay), then two new
        // versions both expecting revision 1 (one applied, one conflict).
        const auto same = sample_memory_record();
        std::optional<Result<MemoryWriteOutcome>> a, b;
        std::thread ta([&] { a = write_memory_record_to_store(left, 0, same); });
        std::thread tb([&] { b = write_memory_record_to_store(right, 0, same); });
        ta.join();
        tb.join();
        ASSERT_TRUE(*a) << a->error();
        ASSERT_TRUE(*b) << b->error();
        EXPECT_NE((*a)->applied, (*b)->applied);
        EXPECT_NE((*a)->idempotent, (*b)->idempotent);

        const auto v2a = next_version(2, "event.memory.left", "2024-05-02T10:00:00Z");
        const auto v2b = next_version(2, "event.memory.right", "2024-05-02T11:00:00Z");
        std::thread tc([&] { a = write_memory_record_to_store(left, 1, v2a); });
        std::thread td([&] { b = write_memory_record_to_store(right, 1, v2b); });
        tc.join();
        td.join();
        ASSERT_TRUE(*a) << a->error();
        ASSERT_TRUE(*b) << b->error();
        EXPECT_NE((*a)->applied, (*b)->applied);
        const auto& loser = (*a)->applied ? **b : **a;
        const auto& winner = (*a)->applied ? **a : **b;
        EXPECT_TRUE(loser.conflict_id);
        EXPECT_EQ(loser.receipt.proof["rule"], "optimistic-revision-mismatch");
        EXPECT_EQ(read_memory_record_by_id(left, same.memory_id).value()->event_id, winner.record.event_id);
    }
}

TEST_F(MemoryWriteTransaction, ListingSortsAndShowsNonStandardRecordsAsViews) {
    write(sample_memory_record());
    write(record_with([](MemoryRecord& r) {
        r.memory_id = "memory.fact.aaa";
        r.event_id = "event.memory.aaa";
    }));
    write(record_with([](MemoryRecord& r) {
        r.memory_id = "memory.fact.zzz";
        r.event_id = "event.memory.zzz";
        r.updated_at = "2024-05-09T10:00:00Z";
    }));
    ASSERT_TRUE(db_.execute("UPDATE memory_records SET field_classification = 'restricted' "
                            "WHERE memory_id = 'memory.fact.aaa'"));
    const auto listed = list_memory_records(db_, false).value();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].memory_id, "memory.fact.zzz");
    EXPECT_EQ(listed[1].memory_id, "memory.fact.aaa");
    EXPECT_EQ(listed[1].title, "Quarantined legacy memory");
    EXPECT_EQ(listed[1].data, (nlohmann::json{{"classification", "restricted"}, {"quarantined", true}}));
    EXPECT_EQ(listed[1].provenance.origin_device_id, "device.memory.redacted");
    EXPECT_EQ(read_memory_record_by_id(db_, "memory.fact.aaa").value()->title, "Prefers tea");
    EXPECT_FALSE(read_memory_record_by_id(db_, "memory.fact.none").value());

    ASSERT_TRUE(db_.execute("UPDATE memory_records SET kind = 'Fact' WHERE memory_id = 'memory.fact.aaa'"));
    auto broken = list_memory_records(db_, false);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().ends_with("unknown memory kind in database: Fact")) << broken.error();
}

TEST_F(MemoryWriteTransaction, CollisionsAreListedAmongConflicts) {
    write(sample_memory_record());
    const auto collision = write(record_with([](MemoryRecord& r) {
        r.memory_id = "memory.fact.other";
        r.title = "Other";
    }));
    const auto conflicts = list_memory_conflicts(db_).value();
    ASSERT_EQ(conflicts.size(), 1u);
    EXPECT_EQ(conflicts[0].conflict_id, *collision.conflict_id);
    EXPECT_EQ(conflicts[0].rule, "event-id-content-hash-collision");
    EXPECT_EQ(conflicts[0].memory_id, "memory.fact.other");
    EXPECT_EQ(conflicts[0].existing_revision, 0);
    EXPECT_EQ(db_.query_scalar<std::string>("SELECT existing_memory_id FROM memory_event_collisions").value(),
              "memory.fact.abc123");
    // The continuity listing holds only the accepted standard event.
    EXPECT_EQ(read_memory_continuity_event_json(db_).value().size(), 1u);
}

}  // namespace
}  // namespace orvel
