#include "memory/store/memory_record_validation.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "memory/credential_material.h"
#include "memory_record_fixture.h"

namespace orvel {
namespace {

using R = MemoryRecord;

TEST(MemoryRecordValidation, ChecksInOrderWithTheirTexts) {
    struct Case {
        std::string_view name;
        std::function<void(R&)> change;
        std::string_view error;  // empty: passes
    };
    const Case cases[] = {
        {"title blank", [](R& r) { r.title = " \t "; }, "title is required"},
        {"title 160", [](R& r) { r.title = std::string(80, '\xc3') ; for (std::size_t i = 1; i < r.title.size(); i += 2) r.title[i] = '\xa9'; }, ""},
        {"title 161", [](R& r) { r.title = std::string(161, 't'); }, "title exceeds its maximum length"},
        {"sourceKind 100", [](R& r) { r.provenance.source_kind = std::string(100, 's'); }, ""},
        {"sourceKind 101", [](R& r) { r.provenance.source_kind = std::string(101, 's'); }, "provenance.sourceKind exceeds its maximum length"},
        {"order: eventId first", [](R& r) { r.event_id = ""; r.created_at = "bad"; }, "eventId is required"},
        {"memoryId identifier", [](R& r) { r.memory_id = "Memory.x"; }, "memoryId is not a continuity contract identifier"},
        {"two bytes", [](R& r) { r.event_id = "ev"; }, "eventId is not a continuity contract identifier"},
        {"digit first", [](R& r) { r.origin_device_id = r.hlc.node_id = r.provenance.origin_device_id = "1dev"; }, "originDeviceId is not a continuity contract identifier"},
        {"blank projectId", [](R& r) { r.project_id = "   "; }, ""},
        {"threadId", [](R& r) { r.thread_id = "T"; }, "threadId is not a continuity contract identifier"},
        {"sourceId", [](R& r) { r.provenance.source_id = "Account"; }, "provenance.sourceId is not a continuity contract identifier"},
        {"agent blank", [](R& r) { r.provenance.origin_agent_id = "  "; }, "memory provenance originAgentId is required"},
        {"agent identifier", [](R& r) { r.provenance.origin_agent_id = "Agent"; }, "provenance.originAgentId is not a continuity contract identifier"},
        {"provenance device", [](R& r) { r.provenance.origin_device_id = "device.other"; }, "provenance originDeviceId must match record originDeviceId"},
        {"hlc node", [](R& r) { r.hlc.node_id = "device.other"; }, "HLC nodeId must match record originDeviceId"},
        {"wall shape", [](R& r) { r.hlc.wall_time = "2024-05-01T10:00:00+00:00"; }, "hlc.wallTime must be a strict UTC RFC3339 timestamp"},
        {"created Feb 30", [](R& r) { r.created_at = "2024-02-30T10:00:00Z"; }, "createdAt is invalid: input is out of range"},
        {"freshUntil", [](R& r) { r.fresh_until = "2024-05-01 10:00:00Z"; }, "freshUntil must be a strict UTC RFC3339 timestamp"},
        {"updated before created", [](R& r) { r.created_at = "2024-05-01T10:00:00.001Z"; }, "updatedAt cannot be earlier than createdAt"},
        {"captured after", [](R& r) { r.provenance.captured_at = "2024-05-01T10:00:01Z"; }, "provenance capturedAt cannot be later than updatedAt"},
        {"wall after", [](R& r) { r.hlc.wall_time = "2024-05-01T10:00:01Z"; }, "HLC wallTime cannot be later than updatedAt"},
        {"equal instants", [](R& r) { r.updated_at = "2024-05-01T10:00:00.000Z"; }, ""},
        {"revision 0", [](R& r) { r.revision = 0; }, "memory revision must be at least 1"},
        {"counter -1", [](R& r) { r.hlc.counter = -1; }, "HLC counter cannot be negative"},
        {"nan", [](R& r) { r.confidence = std::nan(""); }, "memory confidence must be between 0 and 1"},
        {"confidence 1", [](R& r) { r.confidence = 1.0; }, ""},
        {"markdown 20001", [](R& r) { r.markdown = std::string(20001, 'm'); }, "memory markdown exceeds the continuity v1 limit"},
        {"corrected", [](R& r) { r.assertion_state = MemoryAssertionState::corrected; }, "corrected memory requires correctionOf"},
        {"tag repeated", [](R& r) { r.tags = {" a", "a "}; }, "tag values must be unique"},
        {"tag 61", [](R& r) { r.tags = {std::string(61, 't')}; }, "tag exceeds its continuity v1 limit"},
        {"tag free text", [](R& r) { r.tags = {"Big Tag"}; }, ""},
        {"link capital", [](R& r) { r.links = {"Link.a"}; }, "link is not a continuity contract identifier"},
        {"evidence repeated", [](R& r) { r.provenance.evidence_refs = {"ev.a", "ev.a"}; }, "provenance.evidenceRef values must be unique"},
        {"restricted", [](R& r) { r.field_classification = MemoryFieldClassification::restricted; }, "restricted memory must be reviewed and explicitly reclassified before use"},
        {"sensitive plain", [](R& r) { r.field_classification = MemoryFieldClassification::sensitive; }, "sensitive memory requires the authenticated field cipher; plaintext persistence is disabled"},
        {"credential", [](R& r) { r.data = nlohmann::json{{"key", "password=hunter2"}}; }, "memory contains protected credential material at $.data.key:credential-marker; sensitive memory requires the authenticated field cipher; plaintext persistence is disabled"},
        {"credential tag", [](R& r) { r.tags = {"Bearer abcdefghijkl"}; }, "memory contains protected credential material at $.tags[0]:credential-marker; sensitive memory requires the authenticated field cipher; plaintext persistence is disabled"},
    };
    for (const auto& c : cases) {
        auto record = testing::sample_memory_record();
        c.change(record);
        const auto validated = validate_memory_record(record, false);
        if (c.error.empty()) {
            EXPECT_TRUE(validated.has_value()) << c.name << ": " << validated.error();
        } else {
            ASSERT_FALSE(validated.has_value()) << c.name;
            EXPECT_EQ(validated.error(), c.error) << c.name;
        }
    }
}

TEST(MemoryRecordValidation, NormalisesTextListsAndData) {
    auto record = testing::sample_memory_record();
    record.memory_id = "  memory.fact.abc123 ";
    record.tags = {" zeta ", "", "alpha"};
    record.project_id = "\t";
    record.data = nlohmann::ordered_json::parse(R"({"b":{"d":1,"c":2},"a":0})");
    const auto validated = validate_memory_record(record, false).value();
    EXPECT_EQ(validated.memory_id, "memory.fact.abc123");
    EXPECT_EQ(validated.tags, (std::vector<std::string>{"alpha", "zeta"}));
    EXPECT_FALSE(validated.project_id.has_value());
    EXPECT_EQ(validated.data.dump(), R"({"a":0,"b":{"c":2,"d":1}})");

    record = testing::sample_memory_record();
    record.field_classification = MemoryFieldClassification::sensitive;
    record.markdown = "password=inside-the-sealed-set";
    EXPECT_TRUE(validate_memory_record(record, true).has_value());
    record.provenance.evidence_refs = {"sk-abcdefghijklmnopqrstu"};
    EXPECT_EQ(validate_memory_record(record, true).error(),
              "sensitive memory has credential material outside the sealed field set at $.evidenceRefs[0]:credential-token");
}

TEST(CredentialMaterial, FindsTheFirstPathInKeyOrder) {
    EXPECT_EQ(locate_credential_material(nlohmann::json{{"b", "-----BEGIN PRIVATE KEY-----"}, {"a", {"ok", "sk-0123456789abcdef0"}}}),
              std::optional<std::string>("$.a[1]:credential-token"));
    EXPECT_EQ(locate_credential_material(nlohmann::json{{"a", "sk-short"}, {"b", "ends with bearer"}}), std::nullopt);
}

}  // namespace
}  // namespace orvel
