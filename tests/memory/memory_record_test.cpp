#include "memory/store/memory_record.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/canonical_json.h"
#include "core/sha256.h"
#include "memory_record_fixture.h"

namespace orvel {
namespace {

using testing::sample_memory_record;

// A complete record object with one member replaced or removed (null removes it).
std::string record_text_with(std::string_view key, std::optional<std::string_view> raw_value) {
    auto value = nlohmann::ordered_json::parse(MemoryRecord_write_json(sample_memory_record()));
    if (!raw_value) value.erase(std::string(key));
    else value[std::string(key)] = nlohmann::ordered_json::parse(*raw_value);
    return value.dump();
}

TEST(MemoryRecordJson, TextFormHasTheMembersInDeclaredOrder) {
    const auto text = MemoryRecord_write_json(sample_memory_record());
    EXPECT_EQ(text.substr(0, 123),
              R"({"memoryId":"memory.fact.abc123","kind":"fact","title":"Prefers tea","markdown":"The user prefers *green* tea.","data":{"a")");
    EXPECT_NE(text.find(R"("projectId":"project.home","threadId":null,"provenance":{"sourceKind":"orvel_desktop_operator","sourceId":"account.42","originAgentId":"agent.helper","originDeviceId":"device.desk","capturedAt":"2024-05-01T10:00:00Z","evidenceRefs":["evidence.one"]},"confidence":0.5,"freshUntil":null,"assertionState":"active","correctionOf":null,"revision":1,"tombstone":false,"hlc":{"wallTime":"2024-05-01T10:00:00Z","counter":0,"nodeId":"device.desk"},"originDeviceId":"device.desk","eventId":"event.memory.one","contentHash":")"),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with(R"(","createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-01T10:00:00Z"})"));
}

TEST(MemoryRecordJson, TextFormRoundTripsToTheSameText) {
    auto record = sample_memory_record();
    record.confidence = 1.0;
    record.data = nlohmann::json::parse(R"({"z":[1,2.5,{"y":null,"x":"é\n"}],"a":-3})");
    const auto text = MemoryRecord_write_json(record);
    EXPECT_NE(text.find(R"("confidence":1.0)"), std::string::npos);
    EXPECT_NE(text.find(R"("data":{"a":-3,"z":[1,2.5,{"x":"é\n","y":null}]})"), std::string::npos);
    const auto decoded = MemoryRecord_deserialize(text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, record);
    EXPECT_EQ(MemoryRecord_write_json(*decoded), text);
}

TEST(MemoryRecordJson, DefaultsOfTheObjectForm) {
    auto text = record_text_with("fieldClassification", std::nullopt);
    for (auto key : {"contentHash", "data", "tags", "links", "tombstone", "projectId"}) {
        auto value = nlohmann::ordered_json::parse(text);
        value.erase(key);
        text = value.dump();
    }
    const auto decoded = MemoryRecord_deserialize(text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->field_classification, MemoryFieldClassification::restricted);
    EXPECT_EQ(decoded->content_hash, "");
    EXPECT_TRUE(decoded->data.is_null());
    EXPECT_TRUE(decoded->tags.empty() && decoded->links.empty());
    EXPECT_FALSE(decoded->tombstone);
    EXPECT_FALSE(decoded->project_id.has_value());
    EXPECT_NE(MemoryRecord_write_json(*decoded).find(R"("projectId":null)"), std::string::npos);
    // An extra member is read past and dropped on writing.
    const auto extra = MemoryRecord_deserialize(record_text_with("canonicalKind", R"("fact")"));
    ASSERT_TRUE(extra.has_value()) << extra.error();
    EXPECT_EQ(MemoryRecord_write_json(*extra), MemoryRecord_write_json(sample_memory_record()));
}

TEST(MemoryRecordJson, ReaderRefusalsWithTheirTexts) {
    const auto without_both = [] {
        auto value = nlohmann::ordered_json::parse(MemoryRecord_write_json(sample_memory_record()));
        value.erase("title");
        value.erase("hlc");
        return value.dump();
    }();
    const auto prefix = R"({"title":"a",)";
    struct Case {
        std::string text;
        std::string error;  // without the position suffix
    };
    const Case cases[] = {
        {prefix + record_text_with("title", R"("b")").substr(1), "duplicate field `title`"},
        {record_text_with("hlc", std::nullopt), "missing field `hlc`"},
        {without_both, "missing field `title`"},
        {record_text_with("kind", R"("note")"),
         "unknown variant `note`, expected one of `fact`, `preference`, `entity`, `relationship`, `project`, "
         "`thread`, `journal`, `task`, `decision`, `blocker`"},
        {record_text_with("kind", R"("Fact")"),
         "unknown variant `Fact`, expected one of `fact`, `preference`, `entity`, `relationship`, `project`, "
         "`thread`, `journal`, `task`, `decision`, `blocker`"},
        {record_text_with("kind", R"({"fact":true})"), "invalid type: boolean `true`, expected unit"},
        {record_text_with("revision", "1.0"), "invalid type: floating point `1.0`, expected i64"},
        {record_text_with("revision", "9223372036854775808"),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {record_text_with("tags", "null"), "invalid type: null, expected a sequence"},
        {record_text_with("tombstone", "1"), "invalid type: integer `1`, expected a boolean"},
        {record_text_with("provenance", R"(["k",null,null,"d"])"),
         "invalid length 4, expected struct MemoryProvenance with 6 elements"},
        {record_text_with("hlc", R"({"wallTime":"w","counter":-1.5,"nodeId":"n"})"),
         "invalid type: floating point `-1.5`, expected i64"},
        {R"(["memory.fact.abc","fact","t","m"])", "invalid length 8, expected struct MemoryRecord with 23 elements"},
        {"null", "invalid type: null, expected struct MemoryRecord"},
    };
    for (const auto& c : cases) {
        const auto decoded = MemoryRecord_deserialize(c.text);
        ASSERT_FALSE(decoded.has_value()) << c.text;
        EXPECT_TRUE(decoded.error().starts_with(c.error + " at line 1 column ")) << decoded.error();
    }
}

TEST(MemoryRecordJson, ArrayFormNeedsEveryMemberPastTheDefaultedOnes) {
    const auto value = nlohmann::json::parse(MemoryRecord_write_json(sample_memory_record()), nullptr, true, false);
    nlohmann::json array = nlohmann::json::array();
    const auto ordered = nlohmann::ordered_json::parse(MemoryRecord_write_json(sample_memory_record()));
    for (const auto& [key, member] : ordered.items()) array.push_back(nlohmann::json::parse(member.dump()));
    const auto decoded = MemoryRecord_deserialize(array.dump());
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, sample_memory_record());

    auto short_array = array;
    short_array.erase(short_array.size() - 1);
    EXPECT_TRUE(MemoryRecord_deserialize(short_array.dump())
                    .error()
                    .starts_with("invalid length 22, expected struct MemoryRecord with 23 elements"));
    auto long_array = array;
    long_array.push_back(1);
    EXPECT_TRUE(MemoryRecord_deserialize(long_array.dump()).error().starts_with("trailing characters"));
    (void)value;
}

TEST(MemoryRecordJson, EnumerationObjectFormsFromValues) {
    EXPECT_EQ(MemoryKind_deserialize_value(nlohmann::json{{"fact", nullptr}}).value(), MemoryKind::fact);
    EXPECT_EQ(MemoryKind_deserialize_for_testing(R"({"task":null})").value(), MemoryKind::task);
    EXPECT_EQ(MemoryScope_deserialize_value(nlohmann::json("x")).error(), "unknown variant `x`, expected `owner` or `agent`");
    EXPECT_EQ(MemoryKind_deserialize_value(nlohmann::json::array()).error(), "invalid type: sequence, expected string or map");
    EXPECT_EQ(MemoryKind_deserialize_value(nlohmann::json{{"fact", nullptr}, {"task", nullptr}}).error(),
              "invalid value: map, expected map with a single key");
}

TEST(MemoryRecordJson, SensitiveFieldsAndProvenanceReaders) {
    const auto fields = MemorySensitiveFields_deserialize(R"({"markdown":"m","title":"t"})");
    ASSERT_TRUE(fields.has_value()) << fields.error();
    EXPECT_EQ(MemorySensitiveFields_write_json(*fields),
              R"({"title":"t","markdown":"m","data":null,"tags":[],"links":[],"projectId":null,"threadId":null,"correctionOf":null})");
    EXPECT_TRUE(MemorySensitiveFields_deserialize(R"(["t","m"])")
                    .error()
                    .starts_with("invalid length 5, expected struct MemorySensitiveFields with 8 elements"));
    EXPECT_TRUE(MemoryProvenance_deserialize(R"({"sourceKind":"k","originDeviceId":"d"})")
                    .error()
                    .starts_with("missing field `capturedAt`"));
    const auto provenance = MemoryProvenance_deserialize_value(
        nlohmann::json{{"sourceKind", "k"}, {"originDeviceId", "d"}, {"capturedAt", "c"}, {"note", 1}});
    ASSERT_TRUE(provenance.has_value()) << provenance.error();
    EXPECT_TRUE(provenance->evidence_refs.empty());
    EXPECT_EQ(MemoryProvenance_deserialize_value(nlohmann::json::array({"k", nullptr, nullptr, "d", "c", {}, 1})).error(),
              "invalid length 7, expected fewer elements in array");
}

TEST(MemoryRecordContentHash, CoversEveryMemberButTheHashItself) {
    const auto base = sample_memory_record();
    const auto hash = compute_memory_record_content_hash(base).value();
    const auto canonical = canonical_json_text(memory_record_to_json_value(base)).value();
    EXPECT_TRUE(canonical.starts_with(R"({"assertionState":"active","confidence":0.5,"contentHash":)"));
    EXPECT_NE(canonical.find(R"("provenance":{"capturedAt":)"), std::string::npos);
    EXPECT_NE(canonical.find(R"("hlc":{"counter":0,"nodeId":"device.desk","wallTime":)"), std::string::npos);
    EXPECT_TRUE(canonical.ends_with(R"("updatedAt":"2024-05-01T10:00:00Z"})"));
    EXPECT_EQ(memory_record_canonical_json(base).value(), canonical);

    // The hashed object is the canonical value without contentHash.
    auto without_hash = memory_record_to_json_value(base);
    without_hash.erase("contentHash");
    EXPECT_EQ(hash, sha256_hex(canonical_json_text(without_hash).value()));

    using Change = void (*)(MemoryRecord&);
    const Change changes[] = {
        [](MemoryRecord& r) { r.memory_id += "x"; },        [](MemoryRecord& r) { r.kind = MemoryKind::task; },
        [](MemoryRecord& r) { r.title += "x"; },            [](MemoryRecord& r) { r.markdown += "x"; },
        [](MemoryRecord& r) { r.data["c"] = 1; },           [](MemoryRecord& r) { r.field_classification = MemoryFieldClassification::sensitive; },
        [](MemoryRecord& r) { r.tags.push_back("x"); },     [](MemoryRecord& r) { r.links.clear(); },
        [](MemoryRecord& r) { r.project_id.reset(); },      [](MemoryRecord& r) { r.thread_id = "thread.a"; },
        [](MemoryRecord& r) { r.provenance.captured_at += "x"; },
        [](MemoryRecord& r) { r.confidence = 0.25; },       [](MemoryRecord& r) { r.fresh_until = "x"; },
        [](MemoryRecord& r) { r.assertion_state = MemoryAssertionState::suppressed; },
        [](MemoryRecord& r) { r.correction_of = "memory.a"; },
        [](MemoryRecord& r) { r.revision = 2; },            [](MemoryRecord& r) { r.tombstone = true; },
        [](MemoryRecord& r) { r.hlc.counter = 1; },         [](MemoryRecord& r) { r.origin_device_id += "x"; },
        [](MemoryRecord& r) { r.event_id += "x"; },         [](MemoryRecord& r) { r.created_at += "x"; },
        [](MemoryRecord& r) { r.updated_at += "x"; },
    };
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        auto changed = base;
        changes[i](changed);
        EXPECT_NE(compute_memory_record_content_hash(changed).value(), hash) << "change " << i;
    }
    auto same = base;
    same.content_hash = "other";
    same.data = nlohmann::json::parse(R"({"a":"x","b":1})");
    EXPECT_EQ(compute_memory_record_content_hash(same).value(), hash);
}

}  // namespace
}  // namespace orvel
