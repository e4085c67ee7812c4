#include "memory/store/memory_row_readers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/temp_folder.h"
#include "memory_record_fixture.h"

namespace orvel {
namespace {

constexpr std::string_view schema = R"(
CREATE TABLE memory_conflicts (conflict_id TEXT PRIMARY KEY, memory_id TEXT NOT NULL, existing_event_id TEXT NOT NULL,
  incoming_event_id TEXT NOT NULL, existing_revision INTEGER NOT NULL, incoming_revision INTEGER NOT NULL,
  winner_event_id TEXT NOT NULL, rule TEXT NOT NULL, created_at TEXT NOT NULL,
  UNIQUE(memory_id, existing_event_id, incoming_event_id));
CREATE TABLE memory_event_collisions (conflict_id TEXT PRIMARY KEY, event_id TEXT NOT NULL,
  existing_memory_id TEXT NOT NULL, existing_content_hash TEXT NOT NULL, incoming_memory_id TEXT NOT NULL,
  incoming_content_hash TEXT NOT NULL, incoming_revision INTEGER NOT NULL, receipt_id TEXT NOT NULL,
  created_at TEXT NOT NULL, UNIQUE(event_id, incoming_content_hash));
CREATE TABLE memory_events (event_id TEXT PRIMARY KEY, memory_id TEXT, operation TEXT, revision INTEGER,
  content_hash TEXT, continuity_json TEXT, receipt_id TEXT, created_at TEXT);
CREATE TABLE memory_event_candidates (event_id TEXT, content_hash TEXT, memory_id TEXT, revision INTEGER,
  field_classification TEXT, record_json TEXT, disposition TEXT, conflict_id TEXT, receipt_id TEXT, created_at TEXT,
  PRIMARY KEY (event_id, content_hash));
CREATE TABLE loose (a);
)";

class MemoryRowReaders : public ::testing::Test {
protected:
    void SetUp() override {
        connection_ = std::make_unique<db::Connection>(db::Connection::open(folder_.path() / "memory.db").value());
        ASSERT_TRUE(connection_->execute(schema).has_value());
    }
    db::Connection& db() { return *connection_; }

    testing::TempFolder folder_;
    std::unique_ptr<db::Connection> connection_;
};

TEST_F(MemoryRowReaders, CollisionsJoinConflictsNewestFirst) {
    ASSERT_TRUE(db().execute(R"(
        INSERT INTO memory_conflicts VALUES ('memory-conflict.b', 'm1', 'e1', 'e2', 3, 3, 'e2', 'revision-hlc-device-event', '2024-05-01T10:00:00Z');
        INSERT INTO memory_conflicts VALUES ('memory-conflict.a', 'm1', 'e1', 'e3', 3, 3, 'e1', 'revision-hlc-device-event', '2024-05-01T10:00:00Z');
        INSERT INTO memory_event_collisions VALUES ('c1', 'e1', 'm1', 'h1', 'm2', 'h2', 4, 'r1', '2024-05-02T00:00:00Z');
    )").has_value());
    const auto conflicts = list_memory_conflicts(db());
    ASSERT_TRUE(conflicts.has_value()) << conflicts.error();
    ASSERT_EQ(conflicts->size(), 3u);
    EXPECT_EQ((*conflicts)[0], (MemoryConflict{"c1", "m2", "e1", "e1", 0, 4, "e1", "event-id-content-hash-collision",
                                               "2024-05-02T00:00:00Z"}));
    EXPECT_EQ((*conflicts)[1].conflict_id, "memory-conflict.a");
    EXPECT_EQ((*conflicts)[2].conflict_id, "memory-conflict.b");
}

TEST_F(MemoryRowReaders, RequiredColumnsRefuseNullAndOtherTypes) {
    auto rows = db().query_all("SELECT NULL, 'm', 'e', 'e', 1, 1, 'e', 'r', 't'", read_memory_conflict_row);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error(), "Invalid column type Null at index: 0, name: NULL");
    rows = db().query_all("SELECT 'c', 'm', 'e', 'e', '1', 1, 'e', 'r', 't' AS created_at", read_memory_conflict_row);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error(), "Invalid column type Text at index: 4, name: '1'");
}

TEST_F(MemoryRowReaders, ContinuityEventsOfAcceptedStandardCandidatesOnly) {
    const auto record = testing::sample_memory_record();
    const auto event = build_memory_continuity_event(record, "memory.upserted").value();
    const auto text = MemoryContinuityEvent_write_json(event);
    ASSERT_TRUE(db().run("INSERT INTO memory_events VALUES ('event.b', 'm', 'memory.upserted', 1, 'h', ?, 'r', 't2')", text)
                    .has_value());
    ASSERT_TRUE(db().run("INSERT INTO memory_events VALUES ('event.a', 'm', 'memory.upserted', 1, 'h', ?, 'r', 't1')", text)
                    .has_value());
    ASSERT_TRUE(db().run("INSERT INTO memory_events VALUES ('event.c', 'm', 'memory.upserted', 1, 'h', ?, 'r', 't0')", text)
                    .has_value());
    ASSERT_TRUE(db().execute(R"(
        INSERT INTO memory_event_candidates VALUES ('event.a', 'h', 'm', 1, 'standard', '{}', 'accepted', NULL, 'r', 't');
        INSERT INTO memory_event_candidates VALUES ('event.b', 'h', 'm', 1, 'standard', '{}', 'accepted', NULL, 'r', 't');
        INSERT INTO memory_event_candidates VALUES ('event.c', 'h', 'm', 1, 'sensitive', '{}', 'accepted', NULL, 'r', 't');
    )").has_value());
    auto events = read_memory_continuity_event_json(db());
    ASSERT_TRUE(events.has_value()) << events.error();
    EXPECT_EQ(events->size(), 2u);
    EXPECT_EQ(events->front(), event);

    ASSERT_TRUE(db().execute("UPDATE memory_events SET continuity_json = '{\"protocolId\":1}' WHERE event_id = 'event.b'")
                    .has_value());
    events = read_memory_continuity_event_json(db());
    ASSERT_FALSE(events.has_value());
    EXPECT_EQ(events.error(),
              "Conversion error from type Text at index: 0, invalid type: integer `1`, expected a string at line 1 column 15");
}

TEST_F(MemoryRowReaders, QueuedJobRowKeepsKindAndPayloadAsTexts) {
    const auto rows = db().query_all(
        "SELECT 'job.a', 'quarn', 'Unknown', 'not json', 'ih', 'queued', NULL, NULL, NULL, 't', NULL, NULL",
        read_queued_cognition_job_row);
    ASSERT_TRUE(rows.has_value()) << rows.error();
    EXPECT_EQ(rows->front().kind, "Unknown");
    EXPECT_EQ(rows->front().payload_json, "not json");
    EXPECT_FALSE(rows->front().output_json.has_value());
}

TEST_F(MemoryRowReaders, RecordRowWithAnUnknownKindIsAConversionError) {
    const auto rows = db().query_all(
        "SELECT 'm', 'Fact', 't', 'md', 'null', '[]', '[]', NULL, NULL, '{}', 0.5, NULL, 'active', NULL, 1, 0, 'w', 0, "
        "'n', 'd', 'e', 'h', 'c', 'u', 'standard'",
        read_memory_record_row);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error(), "Conversion error from type Text at index: 1, unknown memory kind in database: Fact");
}

}  // namespace
}  // namespace orvel
