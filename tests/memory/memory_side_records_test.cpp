#include "memory/store/memory_side_records.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "memory_record_fixture.h"

namespace orvel {
namespace {

MemoryRecord version(std::int64_t revision, bool tombstone, std::string_view event_id,
                     std::string_view wall_time = "2024-05-01T10:00:00Z", std::int64_t counter = 0) {
    auto record = testing::sample_memory_record();
    record.revision = revision;
    record.tombstone = tombstone;
    record.event_id = std::string(event_id);
    record.hlc.wall_time = std::string(wall_time);
    record.hlc.counter = counter;
    return record;
}

TEST(MemorySideRecords, RankingOfTwoVersions) {
    using W = MemoryVersionWinner;
    struct Case {
        std::string_view name;
        MemoryRecord held, arriving;
        W winner;
        bool conflict;
    };
    const Case cases[] = {
        {"held tombstone, equal", version(5, true, "event.h"), version(5, false, "event.z"), W::held, true},
        {"held tombstone, lower arriving", version(5, true, "event.h"), version(4, false, "event.z"), W::held, true},
        {"arriving tombstone, equal", version(5, false, "event.h"), version(5, true, "event.a"), W::arriving, true},
        {"arriving tombstone, higher", version(4, false, "event.h"), version(5, true, "event.a"), W::arriving, false},
        {"higher revision", version(2, false, "event.h"), version(3, false, "event.a"), W::arriving, false},
        {"lower revision", version(3, false, "event.h"), version(2, false, "event.z"), W::held, true},
        {"later wall time", version(3, false, "event.z"), version(3, false, "event.a", "2024-05-01T10:00:00.5Z"),
         W::arriving, true},
        {"same instant, counter", version(3, false, "event.z", "2024-05-01T10:00:00.000Z"),
         version(3, false, "event.a", "2024-05-01T10:00:00Z", 1), W::arriving, true},
        {"greater event id", version(3, false, "event.a"), version(3, false, "event.b"), W::arriving, true},
        {"smaller event id", version(3, false, "event.b"), version(3, false, "event.a"), W::held, true},
        {"full tie", version(3, false, "event.a"), version(3, false, "event.a"), W::held, true},
    };
    for (const auto& c : cases) {
        const auto ranking = rank_memory_versions(c.held, c.arriving);
        ASSERT_TRUE(ranking.has_value()) << c.name;
        EXPECT_EQ(ranking->winner, c.winner) << c.name;
        EXPECT_EQ(ranking->records_conflict, c.conflict) << c.name;
    }
    EXPECT_EQ(rank_memory_versions(version(3, false, "event.a"), version(3, false, "event.b", "now")).error(),
              "left.hlc.wallTime must be a strict UTC RFC3339 timestamp");
    EXPECT_EQ(rank_memory_versions(version(3, false, "event.a", "2024-02-30T00:00:00Z"), version(3, false, "event.b"))
                  .error(),
              "right.hlc.wallTime is invalid: input is out of range");
}

TEST(MemorySideRecords, ShareScopes) {
    struct Case {
        bool enabled;
        std::vector<std::string> scopes;
        std::string outcome;  // the stored scopes joined by '|', or the error
    };
    const Case cases[] = {
        {false, {"all", "junk"}, ""},
        {true, {"all"}, "all"},
        {true, {" project:home.a ", "kind:task", "", "memory:memory.fact.a"}, "kind:task|memory:memory.fact.a|project:home.a"},
        {true, {"all", " all "}, "scope values must be unique"},
        {true, {" ", ""}, "enabled memory sharing requires at least one scope"},
        {true, {}, "enabled memory sharing requires at least one scope"},
        {true, {"kind:note"}, "invalid memory policy scope: kind:note"},
        {true, {"kind:Fact"}, "invalid memory policy scope: kind:Fact"},
        {true, {"everything"}, "invalid memory policy scope: everything"},
        {true, {"agent:x"}, "invalid memory policy scope: agent:x"},
        {true, {"project:"}, "policy.scope is not a continuity contract identifier"},
        {true, {"memory:Upper"}, "policy.scope is not a continuity contract identifier"},
        {true, {"project:" + std::string(153, 'p')}, "scope exceeds its continuity v1 limit"},
    };
    for (const auto& c : cases) {
        const auto scopes = normalize_memory_share_scopes(c.enabled, c.scopes);
        std::string outcome;
        if (scopes) {
            for (const auto& scope : *scopes) outcome += (outcome.empty() ? "" : "|") + scope;
        } else {
            outcome = scopes.error();
        }
        EXPECT_EQ(outcome, c.outcome);
    }
}

TEST(MemorySideRecords, SharingNeedsAStandardRecordAndAMatchingScope) {
    auto record = testing::sample_memory_record();
    MemoryAgentSharePolicy policy{"quarn", true, {"kind:task"}, 1, "principal.owner", "device.desk", "2024-05-01T10:00:00Z"};
    EXPECT_FALSE(is_record_shared_with_agent(policy, record));
    for (std::string scope : {"all", "kind:fact", "memory:memory.fact.abc123", "project:project.home"}) {
        policy.scopes = {scope};
        EXPECT_TRUE(is_record_shared_with_agent(policy, record)) << scope;
    }
    record.field_classification = MemoryFieldClassification::sensitive;
    EXPECT_FALSE(is_record_shared_with_agent(policy, record));
    record.field_classification = MemoryFieldClassification::standard;
    policy.sharing_enabled = false;
    EXPECT_FALSE(is_record_shared_with_agent(policy, record));

    EXPECT_EQ(MemoryAgentSharePolicy_write_json(
                  MemoryAgentSharePolicy{"quarn", true, {"all"}, 2, "principal.owner", "device.desk", "t"}),
              R"({"agentId":"quarn","sharingEnabled":true,"scopes":["all"],"policyRevision":2,"updatedByPrincipalId":"principal.owner","updatedByDeviceId":"device.desk","updatedAt":"t"})");
    EXPECT_EQ(MemoryAgentSharePolicy_serialize(MemoryAgentSharePolicy{}).begin().key(), "agentId");
}

TEST(MemorySideRecords, CognitionKindForms) {
    EXPECT_EQ(CognitionKind_deserialize_value(nlohmann::json("project_obsidian")).value(), CognitionKind::project_obsidian);
    EXPECT_EQ(CognitionKind_deserialize_value(nlohmann::json{{"project_obsidian", nullptr}}).value(),
              CognitionKind::project_obsidian);
    EXPECT_EQ(CognitionKind_deserialize_value(nlohmann::json("PROJECT_OBSIDIAN")).error(),
              "unknown variant `PROJECT_OBSIDIAN`, expected one of `refresh_freshness`, `build_retrieval_bundle`, "
              "`project_obsidian`");
    EXPECT_EQ(CognitionKind_deserialize_value(nlohmann::json(3)).error(), "invalid type: integer `3`, expected string or map");
    EXPECT_EQ(CognitionKind_serialize_for_testing(CognitionKind::build_retrieval_bundle),
              nlohmann::json("build_retrieval_bundle"));
    EXPECT_EQ(parse_stored_cognition_kind("Refresh").error(), "unknown cognition kind in database: Refresh");
    EXPECT_EQ(MemoryConflict_write_json(MemoryConflict{"memory-conflict.1", "m", "e1", "e2", 0, 4, "e1",
                                                       std::string(event_id_content_hash_collision_rule), "t"}),
              R"({"conflictId":"memory-conflict.1","memoryId":"m","existingEventId":"e1","incomingEventId":"e2","existingRevision":0,"incomingRevision":4,"winnerEventId":"e1","rule":"event-id-content-hash-collision","createdAt":"t"})");
}

}  // namespace
}  // namespace orvel
