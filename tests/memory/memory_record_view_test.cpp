#include "memory/store/memory_record_view.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "memory_record_fixture.h"

namespace orvel {
namespace {

TEST(MemoryRecordView, StandardRecordPassesUnchanged) {
    const auto record = testing::sample_memory_record();
    EXPECT_EQ(project_memory_record_view(record), record);
}

TEST(MemoryRecordView, ProtectedSensitiveRecordHidesContentKeepsVersioning) {
    auto record = testing::sample_memory_record();
    record.field_classification = MemoryFieldClassification::sensitive;
    record.title = "Protected memory";
    record.markdown.clear();
    record.thread_id = "thread.one";
    record.correction_of = "memory.fact.old";
    const auto view = project_memory_record_view(record);

    EXPECT_EQ(view.title, "Protected memory");
    EXPECT_EQ(view.markdown, "");
    EXPECT_EQ(view.data.dump(), R"({"classification":"sensitive","protected":true})");
    EXPECT_TRUE(view.tags.empty());
    EXPECT_TRUE(view.links.empty());
    EXPECT_FALSE(view.project_id || view.thread_id || view.correction_of);
    EXPECT_EQ(view.provenance, (MemoryProvenance{"memory_protected", std::nullopt, std::nullopt,
                                                 "device.memory.redacted", record.created_at, {}}));
    // Identity, clock and versioning members stay as stored.
    EXPECT_EQ(view.memory_id, record.memory_id);
    EXPECT_EQ(view.hlc, record.hlc);
    EXPECT_EQ(view.content_hash, record.content_hash);
    EXPECT_EQ(view.event_id, record.event_id);
    EXPECT_EQ(view.revision, record.revision);
    EXPECT_EQ(view.confidence, record.confidence);
    EXPECT_EQ(view.field_classification, MemoryFieldClassification::sensitive);
    EXPECT_EQ(view.updated_at, record.updated_at);
}

TEST(MemoryRecordView, EveryOtherNonStandardRecordIsQuarantined) {
    struct Case {
        MemoryFieldClassification classification;
        std::string title;
        std::string markdown;
        std::string data;
    };
    const Case cases[] = {
        {MemoryFieldClassification::sensitive, "Prefers tea", "", R"({"classification":"sensitive","quarantined":true})"},
        {MemoryFieldClassification::sensitive, "Protected memory", "left over",
         R"({"classification":"sensitive","quarantined":true})"},
        {MemoryFieldClassification::sensitive, "protected memory", "", R"({"classification":"sensitive","quarantined":true})"},
        {MemoryFieldClassification::restricted, "Protected memory", "",
         R"({"classification":"restricted","quarantined":true})"},
    };
    for (const auto& c : cases) {
        auto record = testing::sample_memory_record();
        record.field_classification = c.classification;
        record.title = c.title;
        record.markdown = c.markdown;
        record.provenance.captured_at = "2020-01-01T00:00:00Z";
        const auto view = project_memory_record_view(record);
        EXPECT_EQ(view.title, "Quarantined legacy memory") << c.title;
        EXPECT_EQ(view.markdown, "");
        EXPECT_EQ(view.data.dump(), c.data);
        EXPECT_EQ(view.provenance.source_kind, "memory_quarantined");
        EXPECT_EQ(view.provenance.origin_device_id, "device.memory.redacted");
        EXPECT_EQ(view.provenance.captured_at, record.created_at);
        EXPECT_TRUE(view.provenance.evidence_refs.empty());
        EXPECT_FALSE(view.provenance.source_id || view.provenance.origin_agent_id);
    }
}

TEST(CognitionErrorText, CredentialMaterialIsProtected) {
    struct Case {
        std::string_view text;
        std::string_view shown;
    };
    constexpr Case cases[] = {
        {"provider timed out", "provider timed out"},
        {"", ""},
        {"request failed: Authorization: Bearer abcdefghijklmnopqrstuvwxyz012345", "cognition error details are protected"},
        {"-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----", "cognition error details are protected"},
    };
    for (const auto& c : cases) EXPECT_EQ(protect_cognition_error_text(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace orvel
