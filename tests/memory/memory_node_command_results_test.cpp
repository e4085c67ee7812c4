/*
 * Pins small conversions whose exact output other data relies on: timestamps to milliseconds, the
 * export result as JSON, derived ids, and the defaults of a profile fact candidate. The functions
 * are called directly with fixed input, without a database, and the one case that needs the
 * current time gets a FixedClock. Hashed ids are rebuilt from their seed text, so a failure points
 * to a changed seed.
 */
#include "memory/node/memory_node_command_results.h"

#include <gtest/gtest.h>

#include "memory/node/memory_capture_records.h"
#include "memory/node/memory_detection_patterns.h"
#include "memory/node/memory_node_ids.h"

namespace orvel {
namespace {

TEST(MemoryNodeCommandResults, NodeTimestampMillis) {
    struct Case {
        std::string_view text;
        std::optional<std::int64_t> millis;
    };
    // Digits below a millisecond are cut off, so 0.9 ms gives 0, and times before 1970 are
    // negative. 03:04:05 at +02:00 and 01:04:05Z are one instant and give the same number. A time
    // without an offset is refused and not taken as UTC or local time.
    const Case cases[] = {
        {"1970-01-01T00:00:00.0009Z", 0},
        {"1970-01-01T00:00:01.999Z", 1999},
        {"1969-12-31T23:59:59.500Z", -500},
        {"2026-01-02T03:04:05+02:00", 1767315845000},
        {"2026-01-02T01:04:05Z", 1767315845000},
        {"2026-01-02T03:04:05", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_node_timestamp_millis(c.text);
        if (c.millis) {
            ASSERT_TRUE(parsed.has_value()) << c.text;
            EXPECT_EQ(*parsed, *c.millis) << c.text;
        } else {
            ASSERT_FALSE(parsed.has_value()) << c.text;
            EXPECT_EQ(parsed.error(), "ORVEL Node contains an invalid timestamp.");
        }
    }
}

TEST(MemoryNodeCommandResults, ExportResultMembersInOrder) {
    // The four counts all differ, so two swapped members would show up in the text.
    const MemoryNodeBackupExportResult result{"/home/u/backup.json", "backup.json", {3, 5, 2, 1}, 1767315845000, 2048};
    EXPECT_EQ(write_memory_node_backup_export_result_json(result),
              R"({"path":"/home/u/backup.json","fileName":"backup.json","counts":{"factCount":3,"nodeCount":5,"edgeCount":2,"sensitiveSkippedCount":1},"exportedAt":1767315845000,"sizeBytes":2048})");
}

TEST(MemoryNodeIds, DerivedIdsAndTimes) {
    // The name is lowercased and its space becomes an underscore.
    EXPECT_EQ(agent_node_id("Quarn Helper"), "agent:quarn_helper");
    EXPECT_EQ(profile_fact_memory_id("preferred_name"), "profile_fact:preferred_name");
    // The absent optional leaves an empty part between its two colons, so the number of parts in
    // the seed stays the same.
    EXPECT_EQ(profile_memory_outcome_event_id("profile-memory-skipped:", "c1", std::nullopt, "duplicate_noop"),
              "profile-memory-skipped:" + sha256_hex_of_text("c1::duplicate_noop"));
    EXPECT_EQ(profile_fact_edge_id("agent:quarn", "profile_fact:x"),
              sha256_hex_of_text("agent_recorded_profile_fact:agent:quarn:profile_fact:x"));
    EXPECT_EQ(profile_fact_embedding_id("profile_fact:x"),
              sha256_hex_of_text("profile_fact:x:local_lexical_vector:orvel_core_04.local_lexical_vector.v1"));
    const FixedClock clock(std::chrono::sys_days{std::chrono::year{2026} / 1 / 2});
    // The offset is resolved to UTC and milliseconds are always written: 10:00 at +02:00 becomes
    // 08:00:00.000Z. Text that is no timestamp falls back to the clock, as the next case shows.
    EXPECT_EQ(normalize_turn_timestamp("2026-03-01T10:00:00+02:00", clock), "2026-03-01T08:00:00.000Z");
    EXPECT_EQ(normalize_turn_timestamp("soon", clock), "2026-01-02T00:00:00.000Z");
    // Whole numbers keep their decimal point, so 1.0 is not shortened to 1.
    EXPECT_EQ(lexical_vector_json({1.0, 0.5, -0.25}), "[1.0,0.5,-0.25]");
}

// Only key, value and reason are passed in. The category follows the key, and the remaining fields
// show the defaults a caller gets without setting them.
TEST(MemoryCaptureRecords, CandidateDefaultsAndScopeTexts) {
    const auto candidate = create_profile_fact_candidate("preferred_name", "Ada", "explicit_preferred_name");
    EXPECT_EQ(candidate.category, "preferred_name");
    EXPECT_EQ(candidate.confidence, "high");
    EXPECT_EQ(candidate.provenance, "user_stated");
    EXPECT_EQ(candidate.source_agent, "");
    EXPECT_FALSE(candidate.source_activity_id);
    EXPECT_EQ(candidate.scope, ProfileFactScope::user_global);
    EXPECT_EQ(profile_fact_scope_text(ProfileFactScope::conversation_scoped), "conversation_scoped");
}

}  // namespace
}  // namespace orvel
