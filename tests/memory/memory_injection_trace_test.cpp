#include "memory/store/memory_injection_trace.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/json_text_reader.h"
#include "memory_store_test_support.h"

namespace orvel {
namespace {

MemoryInjectionTrace sample_trace() {
    MemoryInjectionTrace t;
    t.trace_id = "trace:0123456789abcdef01234567";
    t.event_id = "memory-injection:" + std::string(64, 'a');
    t.selector_version = "orvel_core_01.local_selector.v1";
    t.agent_id = "quarn";
    t.agent_name = "Quarn";
    t.runtime_kind = "native";
    t.conversation_id = "conversation.1";
    t.source_message_id = "message.1";
    t.project_id = "";
    t.current_request_hash = std::string(64, 'b');
    t.current_request_label = "what tea \"do\" I like";
    t.orvel_node_enabled = true;
    t.provider_source = "local_orvel_node";
    t.local_orvel_enabled = true;
    t.honcho_status = "disabled";
    t.repository_status = "available";
    t.selected_fact_ids = {"fact.a", "fact.b"};
    t.rejected_candidate_ids = {"fact.c"};
    t.selected_fact_keys = {"drink", "drink"};
    t.selected_reasons = {"current_turn_keyword_relevance", "selected_vector_similarity"};
    t.selected_source_agents = {"quarn", "quarn"};
    t.rejection_reasons = {"below_relevance_threshold"};
    t.selected_local_facts_count = 2;
    t.rejected_local_candidates_count = 1;
    t.vector_search_used = true;
    t.embedding_provider = "local_lexical_vector";
    t.embedding_version = "orvel_core_04.local_lexical_vector.v1";
    t.active_provider_kind = "local_lexical_vector";
    t.fallback_provider_kind = "local_lexical_vector";
    t.embedding_model_label = "ORVEL local lexical vector fallback";
    t.embedding_dimension = 64;
    t.rebuild_status = "not_queued";
    t.vector_index_status = "available";
    t.query_text_hash = t.current_request_hash;
    t.selected_vector_candidate_ids = {"fact.b"};
    t.top_similarity_score = 0.625;
    t.top_score_by_provider = {{"local_lexical_vector", 0.625}};
    t.selected_lexical_hits_count = 1;
    t.vector_threshold_used = 0.14;
    t.card_hash = std::string(64, 'c');
    t.final_card_char_count = 321;
    t.provider_compute_status = "local_only";
    t.provider_compute_fallback_reason = "local_only";
    t.injected_into_native_prompt = true;
    return t;
}

Result<MemoryInjectionTrace> read_trace(const std::string& text) { return parse_memory_injection_trace_text(text); }

std::string without_position(const std::string& error) { return error.substr(0, error.find(" at line ")); }

TEST(MemoryInjectionTrace, BothFormsReadBackToTheSameRecord) {
    const auto trace = sample_trace();
    const auto declared = MemoryInjectionTrace_write_json(trace);
    EXPECT_TRUE(declared.starts_with(R"({"traceId":"trace:)")) << declared;
    const auto stored = MemoryInjectionTrace_to_json_value(trace).dump();
    EXPECT_TRUE(stored.starts_with(R"({"activeProviderKind":)")) << stored;
    EXPECT_EQ(read_trace(declared).value(), trace);
    EXPECT_EQ(read_trace(stored).value(), trace);

    // Keys reversed, an extra key with a deep value, and no sourceMessageId; then null.
    const auto value = nlohmann::ordered_json::parse(declared);
    std::vector<std::string> keys;
    for (const auto& member : value.items()) keys.push_back(member.key());
    nlohmann::ordered_json reversed = nlohmann::ordered_json::object();
    reversed["note"] = {{"deep", {{"x", {1, 2, {3}}}}}};
    for (auto key = keys.rbegin(); key != keys.rend(); ++key)
        if (*key != "sourceMessageId") reversed[*key] = value[*key];
    auto absent = read_trace(reversed.dump());
    ASSERT_TRUE(absent) << absent.error();
    EXPECT_FALSE(absent->source_message_id);
    reversed["sourceMessageId"] = nullptr;
    EXPECT_FALSE(read_trace(reversed.dump()).value().source_message_id);
    EXPECT_NE(MemoryInjectionTrace_write_json(*absent).find(R"("sourceMessageId":null)"), std::string::npos);

    // Array form: 64 elements read, 63 and 65 do not.
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& key : keys) array.push_back(value[key]);
    array[7] = nullptr;
    EXPECT_TRUE(read_trace(array.dump()));
    auto short_array = array;
    short_array.erase(short_array.end() - 1);
    EXPECT_EQ(without_position(read_trace(short_array.dump()).error()),
              "invalid length 63, expected struct MemoryInjectionTrace with 64 elements");
    auto long_array = array;
    long_array.push_back(1);
    EXPECT_EQ(without_position(read_trace(long_array.dump()).error()), "trailing characters");
}

TEST(MemoryInjectionTrace, ReaderRefusals) {
    const auto base = nlohmann::ordered_json::parse(MemoryInjectionTrace_write_json(sample_trace()));
    struct Case {
        const char* name;
        std::function<std::string()> text;
        std::string error;  // without the position suffix
    };
    const auto with = [&](const char* key, nlohmann::ordered_json value) {
        auto copy = base;
        copy[key] = std::move(value);
        return copy.dump();
    };
    const auto without = [&](std::initializer_list<const char*> keys) {
        auto copy = base;
        for (auto key : keys) copy.erase(key);
        return copy.dump();
    };
    const Case cases[] = {
        {"empty object", [] { return std::string("{}"); }, "missing field `traceId`"},
        {"two missing", [&] { return without({"cardHash", "agentName"}); }, "missing field `agentName`"},
        {"event id missing", [&] { return without({"eventId"}); }, "missing field `eventId`"},
        {"case differs", [&] {
             auto copy = base;
             copy.erase("traceId");
             copy["TraceId"] = "x";
             return copy.dump();
         }, "missing field `traceId`"},
        {"duplicate", [&] {
             auto text = base.dump();
             return R"({"sourceMessageId":null,)" + text.substr(1);
         }, "duplicate field `sourceMessageId`"},
        {"null text", [&] { return with("projectId", nullptr); }, "invalid type: null, expected a string"},
        {"negative count", [&] { return with("selectedLocalFactsCount", -1); }, "invalid value: integer `-1`, expected u64"},
        {"fraction count", [&] { return with("selectedLocalFactsCount", 1.5); },
         "invalid type: floating point `1.5`, expected u64"},
        {"null score", [&] { return with("topSimilarityScore", nullptr); }, "invalid type: null, expected f64"},
        {"list with null", [&] { return with("selectedFactIds", {"a", nullptr}); }, "invalid type: null, expected a string"},
        {"string", [] { return std::string(R"("trace")"); },
         "invalid type: string \"trace\", expected struct MemoryInjectionTrace"},
        {"trailing", [&] { return base.dump() + " x"; }, "trailing characters"},
    };
    for (const auto& c : cases) {
        auto read = read_trace(c.text());
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(without_position(read.error()), c.error) << c.name << ": " << read.error();
        EXPECT_NE(read.error().find(" at line "), std::string::npos) << c.name;
    }
    EXPECT_EQ(read_trace(with("selectedLocalFactsCount", 18446744073709551615ull)).value().selected_local_facts_count,
              18446744073709551615ull);
    EXPECT_EQ(read_trace(with("vectorThresholdUsed", 1)).value().vector_threshold_used, 1.0);
    auto repeated_map = base.dump();
    const auto at = repeated_map.find(R"("topScoreByProvider":{)") + 22;
    repeated_map.insert(at, R"("local_lexical_vector":0.1,)");
    EXPECT_EQ(read_trace(repeated_map).value().top_score_by_provider.at("local_lexical_vector"), 0.625);
}

class StoredInjectionTrace : public testing::MemoryDatabaseTest {};

// A trace with a non-finite score is stored readable: the newest trace must not
// stay unreadable until another one is stored.
TEST_F(StoredInjectionTrace, NewestTraceReadsBackEvenWithANonFiniteScore) {
    EXPECT_FALSE(read_latest_memory_injection_trace(db_).value());
    auto first = sample_trace();
    ASSERT_TRUE(insert_memory_injection_trace_event(db_, first, "2024-06-01T00:00:00.000Z"));
    auto second = sample_trace();
    second.event_id = "memory-injection:" + std::string(64, 'd');
    second.top_similarity_score = std::numeric_limits<double>::quiet_NaN();
    second.top_score_by_provider["local_lexical_vector"] = std::numeric_limits<double>::infinity();
    ASSERT_TRUE(insert_memory_injection_trace_event(db_, second, "2024-06-01T00:00:00.000Z"));
    auto latest = read_latest_memory_injection_trace(db_);
    ASSERT_TRUE(latest) << latest.error();
    ASSERT_TRUE(latest->has_value());
    EXPECT_EQ((*latest)->event_id, second.event_id);
    EXPECT_EQ((*latest)->top_similarity_score, 0.0);
    EXPECT_NE(MemoryInjectionTrace_write_json(second).find(R"("topSimilarityScore":null)"), std::string::npos);
    // The same event id again keeps the first trace.
    auto repeat = first;
    repeat.agent_name = "Other";
    ASSERT_TRUE(insert_memory_injection_trace_event(db_, repeat, "2024-06-02T00:00:00.000Z"));
    EXPECT_EQ(count("memory_node_events"), 2);
}

}  // namespace
}  // namespace orvel
