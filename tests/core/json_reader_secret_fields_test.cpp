// Records that hold a secret never echo a found string in their errors: an
// array given in the wrong order would otherwise put the secret in the text.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_secret_fields.h"
#include "core/json_text_reader.h"

namespace orvel {
namespace {

TEST(JsonReaderConformance, SecretRecordsDescribeFoundStringsWithoutContent) {
    using nlohmann::json;
    std::string name, secret;
    std::int64_t priority = 0;
    std::vector<std::string> tags;
    std::optional<bool> enabled;
    std::array fields{value_text_field("name", name), value_text_field("secret", secret),
                      value_i64_field("priority", priority), value_text_list_field("tags", tags),
                      value_optional_record_field("enabled", enabled, value_bool)};
    redact_found_strings(fields);
    const auto read = [&](const json& value) {
        auto done = read_value_record(value, "SecretInput", fields, false, true);
        return done ? std::string() : done.error();
    };
    const std::pair<json, std::string> cases[] = {
        // The secret shifted into the integer's position.
        {json::array({"n", 5, "sk-live-123"}), "invalid type: integer `5`, expected a string"},
        {json::array({"n", "s", "sk-live-123"}), R"(invalid type: string "[redacted]", expected i64)"},
        {json{{"name", "n"}, {"secret", "s"}, {"priority", 1}, {"tags", "sk-live-123"}},
         R"(invalid type: string "[redacted]", expected a sequence)"},
        {json{{"name", "n"}, {"secret", "s"}, {"priority", 1}, {"enabled", "sk-live-123"}},
         R"(invalid type: string "[redacted]", expected a boolean)"},
        // Other found values and the length texts are unchanged.
        {json::array({"n", "s", 1.5}), "invalid type: floating point `1.5`, expected i64"},
        {json::array({"n", "s", 1, json::array({"a", 7})}), "invalid type: integer `7`, expected a string"},
        {json::array({"n", "s"}), "invalid length 2, expected struct SecretInput with 5 elements"},
        {json::array({"n", "s", 1, json::array(), nullptr, "extra"}),
         "invalid length 6, expected fewer elements in array"},
        {json::array({"n", "s", 1, json::array({"x"}), true}), ""},
    };
    for (const auto& [value, error] : cases) EXPECT_EQ(read(value), error) << value.dump();
    EXPECT_EQ(secret, "s");
    EXPECT_EQ(tags, std::vector<std::string>{"x"});
    EXPECT_EQ(enabled, true);
}

}  // namespace
}  // namespace orvel
