#include "memory/credential_material.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "memory_record_fixture.h"

namespace orvel {
namespace {

TEST(CredentialMaterialDetection, TextRules) {
    struct Case {
        nlohmann::json value;
        std::optional<std::string> location;
    };
    const std::string twelve = "abcdefghijkl";
    const Case cases[] = {
        {"note PASSWORD=x", "$:credential-marker"},
        {"-----BEGIN ENCRYPTED PRIVATE KEY-----", "$:credential-marker"},
        {"  trailing word bearer  ", std::nullopt},
        {"sk-" + twelve.substr(0, 11), std::nullopt},
        {"sk-" + twelve, "$:credential-token"},
        {"(ghp_" + twelve + ")", "$:credential-token"},
        {"AKIA" + twelve, "$:credential-token"},
        {"https://example.test/?token=abc", std::nullopt},
        {"abcdefghij.abcdefghij.abcdefghij", "$:jwt"},
        {"abcdefghij.abcdefghi.abcdefghij", std::nullopt},
        {"abcdefghij.abcdefghij.abcdefghij.abcdefghij", std::nullopt},
        {nlohmann::json{{"API_KEY", ""}}, "$.API_KEY"},
        {nlohmann::json{{"apiKey", nullptr}}, "$.apiKey"},
        {nlohmann::json{{"tokens", "x"}, {"credentials", "y"}}, std::nullopt},
        {nlohmann::json{{"list", {"ok", "xoxb-" + twelve}}}, "$.list[1]:credential-token"},
        {42, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(locate_credential_material(c.value), c.location) << c.value.dump();
}

TEST(CredentialMaterialDetection, ClassificationGate) {
    auto record = testing::sample_memory_record();
    EXPECT_TRUE(check_memory_record_classification(record));
    record.title = "password=one";
    record.data = {{"secret", "x"}};
    // data comes before title in key order
    EXPECT_EQ(check_memory_record_classification(record).error(),
              "memory contains protected credential material at $.data.secret; sensitive memory requires the "
              "authenticated field cipher; plaintext persistence is disabled");
    record.field_classification = MemoryFieldClassification::restricted;
    EXPECT_EQ(check_memory_record_classification(record).error(),
              "restricted memory must be reviewed and explicitly reclassified before use");

    auto sensitive = testing::sample_memory_record();
    sensitive.field_classification = MemoryFieldClassification::sensitive;
    sensitive.title = "sk-abcdefghijklmnopqrst";
    EXPECT_TRUE(check_sensitive_memory_unsealed_fields(sensitive));
    sensitive.provenance.source_id = "sk-abcdefghijklmnopqrst";
    EXPECT_EQ(check_sensitive_memory_unsealed_fields(sensitive).error(),
              "sensitive memory has credential material outside the sealed field set at $.sourceId:credential-token");
}

}  // namespace
}  // namespace orvel
