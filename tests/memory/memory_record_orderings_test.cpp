/*
 * Checks the pure functions that split a query into terms, filter records, score and rank them,
 * and pick out stale or omitted ids. Records come from record_with, and no database is involved.
 * Query terms pass from collect_memory_query_terms into the filter, which also takes the request
 * and the sharing policy; scoring is given its terms directly.
 */
#include "memory/store/memory_record_orderings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "memory_record_fixture.h"

namespace orvel {
namespace {

// What is not passed stays as in the sample record, and tests below lean on that: the project is
// "project.home" and the link is "memory.fact.other". The content hash is also still the sample's.
MemoryRecord record_with(std::string_view id, std::string_view title, std::vector<std::string> tags,
                         std::string_view markdown, std::string_view updated_at = "2024-05-01T10:00:00Z") {
    auto record = testing::sample_memory_record();
    record.memory_id = std::string(id);
    record.title = std::string(title);
    record.tags = std::move(tags);
    record.markdown = std::string(markdown);
    record.updated_at = std::string(updated_at);
    return record;
}

// Shared by the filter and stale tests. It lets an ordinary record through, so a record that is
// dropped there is dropped for its own state or for the request.
const MemoryAgentSharePolicy share_all{"quarn", true, {"all"}, 1, "principal.owner", "device.desk", "t"};

TEST(MemoryRecordOrderings, QueryTerms) {
    // Terms are folded to lower case before duplicates are removed, so "Alpha" and "ALPHA" become
    // one term, and the first appearance sets the order.
    EXPECT_EQ(collect_memory_query_terms("  Alpha beta\tALPHA  "), (std::vector<std::string>{"alpha", "beta"}));
    // U+3000, the ideographic space, separates words just as a blank does.
    EXPECT_EQ(collect_memory_query_terms("x\u3000y"), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(collect_memory_query_terms("\u0130"), (std::vector<std::string>{"i\xCC\x87"}));
    // Lowering depends on position: a capital sigma at the end of a word becomes the final form.
    EXPECT_EQ(collect_memory_query_terms("ΟΔΟΣ"), (std::vector<std::string>{"οδος"}));
    EXPECT_TRUE(collect_memory_query_terms(" \t ").empty());
}

TEST(MemoryRecordOrderings, OmittedIdsExcerptsAndHashtags) {
    std::vector<MemoryRecord> records;
    for (auto id : {"m1", "m2", "m3", "m4", "m5"}) records.push_back(record_with(id, "t", {}, ""));
    // A limit of 2 keeps m1 and m2 and names the rest in their input order. A limit equal to the
    // count omits nothing, and 0 omits everything.
    EXPECT_EQ(collect_omitted_memory_ids(records, 2), (std::vector<std::string>{"m3", "m4", "m5"}));
    EXPECT_TRUE(collect_omitted_memory_ids(records, 5).empty());
    EXPECT_EQ(collect_omitted_memory_ids(records, 0).size(), 5u);

    std::string markdown;
    // Each "é" takes two bytes in UTF-8, so the text is 10000 bytes long. The expected excerpt of
    // 8000 bytes is 4000 whole characters.
    for (int i = 0; i < 5000; ++i) markdown += "é";
    const auto read = project_canonical_memory_read_records({record_with("m1", "t", {"a"}, markdown)});
    EXPECT_EQ(read.front().excerpt.size(), 8000u);
    EXPECT_EQ(read.front().kind, "fact");
    EXPECT_EQ(format_memory_tags_as_hashtags({"a b", "c"}), (std::vector<std::string>{"#a b", "#c"}));
}

TEST(MemoryRecordOrderings, RetrievalFilter) {
    auto contradicted = record_with("m1", "Alpha", {}, "");
    contradicted.assertion_state = MemoryAssertionState::contradicted;
    auto suppressed = record_with("m2", "Alpha", {}, "");
    suppressed.assertion_state = MemoryAssertionState::suppressed;
    auto restricted = record_with("m3", "Alpha", {}, "");
    restricted.field_classification = MemoryFieldClassification::restricted;
    const auto plain = record_with("m4", "Alpha", {"x"}, "");
    const std::vector<MemoryRecord> records{contradicted, suppressed, restricted, plain};
    MemoryRetrievalRequest request;
    request.query = "alpha";
    const auto terms = collect_memory_query_terms(request.query);
    // Only m4 passes. Allowing contradicted records then adds m1, while the suppressed and the
    // restricted record stay out.
    EXPECT_EQ(filter_retrievable_memory_records(records, request, terms, share_all).size(), 1u);
    request.include_contradicted = true;
    EXPECT_EQ(filter_retrievable_memory_records(records, request, terms, share_all).size(), 2u);
    // Requested tags must all be present: m4 has "x" but not "y", so it falls out too.
    request.tags = {"x", "y"};
    EXPECT_EQ(filter_retrievable_memory_records(records, request, terms, share_all).size(), 0u);
    request.tags.clear();
    request.project_ids = {"project.other"};
    EXPECT_FALSE(memory_record_matches_retrieval(plain, request, terms));
    request.project_ids = {"project.home"};
    EXPECT_TRUE(memory_record_matches_retrieval(plain, request, terms));
    // The term is not in m4's own id, title or tags; it matches through the link inherited from
    // the sample record.
    EXPECT_TRUE(memory_record_matches_retrieval(plain, request, collect_memory_query_terms("memory.fact.other")));
}

TEST(MemoryRecordOrderings, StaleIdsCompareInstants) {
    auto half_second_later = record_with("m2", "t", {}, "");
    // As text, ".500Z" sorts before "Z", so a string comparison would call m2 stale half a second
    // early.
    half_second_later.fresh_until = "2024-05-01T10:00:00.500Z";
    auto earlier = record_with("m1", "t", {}, "");
    earlier.fresh_until = "2024-05-01T09:00:00Z";
    auto same = record_with("m0", "t", {}, "");
    // The same instant as the reference time, written differently. It counts as stale, so the
    // limit is inclusive.
    same.fresh_until = "2024-05-01T10:00:00.000Z";
    auto tombstone = earlier;
    tombstone.memory_id = "m9";
    tombstone.tombstone = true;
    // The tombstone is left out although its time has passed, and the result is in id order, not
    // input order.
    EXPECT_EQ(collect_stale_memory_ids({half_second_later, earlier, same, tombstone}, share_all, "2024-05-01T10:00:00Z"),
              (std::vector<std::string>{"m0", "m1"}));
}

TEST(MemoryRecordOrderings, ScoreAndRank) {
    const auto alpha = record_with("mem-x", "Project Alpha", {"ALPHA"}, "nothing here");
    // A term equal to the whole tag earns 3 more than the fragment "alp", 7 against 4. Record text
    // is folded but the term is not, so callers must pass lower-case terms: "Alpha" scores 0.
    EXPECT_EQ(score_memory_record(alpha, {"alpha"}), 7);
    EXPECT_EQ(score_memory_record(alpha, {"alp"}), 4);
    EXPECT_EQ(score_memory_record(alpha, {"Alpha"}), 0);
    EXPECT_EQ(score_memory_record(alpha, {""}), 5);

    std::vector<MemoryRecord> records{record_with("mem-b", "t", {}, "", "2024-05-01T10:00:00Z"),
                                      record_with("mem-c", "t", {}, "", "2024-05-01T10:00:00.500Z"),
                                      record_with("mem-a", "t", {}, "", "2024-05-01T10:00:00Z"),
                                      record_with("mem-d", "alpha", {}, "", "2000-01-01T00:00:00Z")};
    // Score comes before age: mem-d matches in its title and leads despite its date in 2000. Among
    // the records without a match, mem-c does not move ahead for being half a second newer.
    rank_memory_records(records, {"alpha"});
    std::vector<std::string> order;
    for (const auto& record : records) order.push_back(record.memory_id);
    EXPECT_EQ(order, (std::vector<std::string>{"mem-d", "mem-a", "mem-b", "mem-c"}));
}

TEST(MemoryRecordOrderings, JsonRecordOrders) {
    using nlohmann::json;
    // A missing id and an id that is not a string are treated alike: both go before the string ids
    // and keep their input order.
    std::vector<json> records{json{{"memoryId", "b"}}, json{{"other", 1}}, json{{"memoryId", "a"}}, json{{"memoryId", 3}}};
    sort_json_records_by_memory_id(records);
    EXPECT_EQ(json(records).dump(), R"([{"other":1},{"memoryId":3},{"memoryId":"a"},{"memoryId":"b"}])");

    records = {json{{"name", "b"}}, json{{"name", 1}}, json{{"name", "a"}}};
    sort_json_records_by_name(records);
    EXPECT_EQ(json(records).dump(), R"([{"name":1},{"name":"a"},{"name":"b"}])");
}

}  // namespace
}  // namespace orvel
