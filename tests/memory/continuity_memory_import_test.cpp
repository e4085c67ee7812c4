/*
 * Covers bringing phone records into a signed-in memory session and normalising the profile facts
 * among them. Import checks the classification, the active session and the record's source account
 * before anything is stored, and an accepted profile fact also appears in the node graph. The
 * second test calls the normaliser directly to show which disagreements between id and data are
 * refused and which missing fields are filled in.
 */
#include <gtest/gtest.h>

#include "memory/node/continuity_profile_fact.h"
#include "memory/session/captured_memory_services.h"
#include "memory/session/memory_command_bodies.h"
#include "memory_record_fixture.h"
#include "memory_session_fixture.h"

namespace orvel {
namespace {

// The source id carries the owning account, which import compares with the signed-in owner, so
// callers choose it to set up a match or a mismatch.
MemoryRecord phone_record(std::string source_id) {
    auto record = testing::sample_memory_record();
    record.field_classification = MemoryFieldClassification::standard;
    record.provenance.source_id = std::move(source_id);
    return record;
}

// The id and markdown alone already describe a complete fact, so an empty data object is valid
// input and any failure in the table stems from the id or data a case supplies.
MemoryRecord phone_profile_fact(nlohmann::json data) {
    auto record = phone_record("account.8");
    record.memory_id = "profile_fact:preferred_name";
    record.markdown = "Ada";
    record.data = std::move(data);
    return record;
}

TEST(ContinuityMemoryImport, OnlyStandardRecordsOfTheActiveOwnerEnter) {
    testing::MemorySessionFixture memory;
    // Nobody is signed in yet, and still the sensitive record is refused for its classification.
    // That check therefore comes before the account check, which the next call reaches with a
    // standard record.
    auto sensitive = phone_record("account.8");
    sensitive.field_classification = MemoryFieldClassification::sensitive;
    EXPECT_EQ(import_continuity_memory_record(*memory.state, "account.8", sensitive).error(),
              "continuity memory import only accepts standard classified records; restricted and sensitive fields "
              "never cross the bridge");
    EXPECT_EQ(import_continuity_memory_record(*memory.state, "account.8", phone_record("account.8")).error(),
              "memory authorization denied: no active authenticated Vaskerune account");

    ASSERT_TRUE(memory.sign_in(8));
    // The account argument and the record agree on account.7 here, but agreement between them is
    // not enough: both must match the session, which belongs to account.8.
    EXPECT_EQ(import_continuity_memory_record(*memory.state, "account.7", phone_record("account.7")).error(),
              "memory authorization denied: captured account does not match the active memory session");
    // A missing source id is refused with the same error as a foreign one, so a record without a
    // stated owner is not assumed to belong to the current account.
    auto without_source = phone_record("account.8");
    without_source.provenance.source_id.reset();
    EXPECT_EQ(import_continuity_memory_record(*memory.state, "account.8", without_source).error(),
              "continuity memory account authority does not match the active authenticated owner");
    EXPECT_EQ(import_continuity_memory_record(*memory.state, "account.8", phone_record("account.9")).error(),
              "continuity memory account authority does not match the active authenticated owner");
    // Reading back an empty list shows that none of the refused imports left anything behind.
    EXPECT_TRUE(read_memory_records(*memory.state, true).value().empty());

    const auto outcome = import_continuity_memory_record(*memory.state, "account.8", phone_record("account.8"));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->applied);
    EXPECT_EQ(read_memory_records(*memory.state, false).value().size(), 1u);

    // A profile fact from the phone joins the profile and the node graph.
    const auto fact = import_continuity_memory_record(*memory.state, "account.8",
                                                      phone_profile_fact(nlohmann::json::object()));
    ASSERT_TRUE(fact) << fact.error();
    const auto graph = read_memory_node_graph(*memory.state).value();
    // Two records have been imported, yet there is one edge and it points at the profile fact, so
    // the plain record adds none.
    EXPECT_EQ(graph.counts.edge_count, 1u);
    ASSERT_EQ(graph.edges.size(), 1u);
    EXPECT_EQ(graph.edges[0].to_node_id, "profile_fact:preferred_name");
}

TEST(ContinuityProfileFact, StableIdAndDataMustAgree) {
    struct Case {
        std::string memory_id;
        nlohmann::json data;
        std::string_view error;  // empty: accepted
    };
    // The id must already be canonical, so Preferred_Name is refused there, while a data.key of
    // "Preferred Name" is accepted because it normalises to the key in the id. A blank data.value
    // fails even though the markdown holds "Ada", so a value that is present is not replaced by
    // the fallback. The last row lacks the profile_fact: prefix, and its array data passes because
    // these rules do not apply to it.
    const Case cases[] = {
        {"profile_fact:Preferred_Name", nlohmann::json::object(),
         "continuity profile_fact stable id contains a non-canonical key"},
        {"profile_fact:preferred_name", nlohmann::json::array(), "continuity profile_fact data must be an object"},
        {"profile_fact:preferred_name", {{"type", "preference"}},
         "continuity profile_fact stable id conflicts with payload data.type"},
        {"profile_fact:preferred_name", {{"key", "nickname"}},
         "continuity profile_fact stable id does not match payload data.key"},
        {"profile_fact:preferred_name", {{"key", 7}}, "continuity profile_fact payload data.key must be a string"},
        {"profile_fact:preferred_name", {{"value", "   "}}, "continuity profile_fact requires a non-empty value"},
        {"profile_fact:preferred_name", {{"key", "Preferred Name"}, {"rawTranscriptExcluded", false}}, ""},
        {"memory.fact.other", nlohmann::json::array(), ""},
    };
    for (const auto& c : cases) {
        auto record = phone_profile_fact(c.data);
        record.memory_id = c.memory_id;
        const auto normalized = normalize_continuity_profile_fact_record(record);
        if (!c.error.empty()) {
            ASSERT_FALSE(normalized) << c.memory_id << " " << c.data.dump();
            EXPECT_EQ(normalized.error(), c.error);
        } else {
            ASSERT_TRUE(normalized) << normalized.error();
        }
    }

    // Starting from one supplied field, normalising fills in the type, takes the key from the id
    // and the value from the markdown, and records the owning account. The supplied false must
    // survive and not be overwritten by a default.
    const auto normalized =
        normalize_continuity_profile_fact_record(phone_profile_fact({{"rawTranscriptExcluded", false}})).value();
    EXPECT_EQ(normalized.data["type"], "profile_fact");
    EXPECT_EQ(normalized.data["key"], "preferred_name");
    EXPECT_EQ(normalized.data["value"], "Ada");
    EXPECT_EQ(normalized.data["rawTranscriptExcluded"], false);
    EXPECT_EQ(normalized.data["accountPrincipalId"], "account.8");
}

}  // namespace
}  // namespace orvel
