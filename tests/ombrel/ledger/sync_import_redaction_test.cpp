/*
 * Fixes what counts as a secret and how much of the input is lost when one is found. Field names
 * and three-part tokens are tested on their own first, then free text, then a JSON tree that needs
 * both the name rule and the text rule. Free text has two forms: one replaces the whole text on a
 * hit, the other only the line that holds it.
 */
#include "ombrel/ledger/sync_import_redaction.h"

#include <gtest/gtest.h>

#include <string>

namespace orvel {
namespace {

TEST(SyncImportRedaction, SensitiveNamesAndDottedTokens) {
    struct Name {
        std::string_view name;
        bool sensitive;
    };
    // Case and separators do not matter, and a sensitive word inside a longer name is enough, so
    // promptCount is caught too. One "é" gives api_key, which matches; two give api__key, which
    // does not.
    constexpr Name names[] = {
        {"apiKey", true},       {"API-KEY", true},     {"x_access_token_y", true}, {"systemPrompt", true},
        {"promptCount", true},  {"refreshToken", true}, {"setup code", true},      {"display_name", false},
        {"label", false},       {"", false},
        // One "_" per non-ASCII character, not per byte.
        {"api\u00e9key", true}, {"api\u00e9\u00e9key", false},
    };
    for (const auto& c : names) EXPECT_EQ(is_sensitive_field_name(c.name), c.sensitive) << c.name;

    const std::string part(12, 'a');
    struct Token {
        std::string text;
        bool dotted;
    };
    // A token is exactly three parts, each of 12 or more letters, digits, "_" or "-". A last part
    // of 11 fails, and so does one of 12 characters that contains a "+".
    const Token tokens[] = {
        {part + "." + part + "." + part, true},
        {"abcDEF012-_x.ABCdef345_-y.0123456789ab", true},
        {"a.b.c", false},
        {part + "." + part, false},
        {part + "." + part + "." + part + "." + part, false},
        {part + "." + part + ".aaaaa+aaaaaa", false},
        {part + ".." + part, false},
        {part + "." + part + "." + std::string(11, 'a'), false},
    };
    for (const auto& c : tokens) EXPECT_EQ(looks_like_dotted_token(c.text), c.dotted) << c.text;
}

TEST(SyncImportRedaction, TextAndLines) {
    struct Case {
        std::string_view text;
        std::string_view as_text;
        std::string_view as_lines;
    };
    // The line form trims a line before matching, so " sk-live-123" is caught there only, and it
    // alone reacts to "system prompt". It also rejoins lines with "\n" and drops the final line
    // break, but keeps empty lines and a lone "\r". Key prefixes are case-sensitive, while phrases
    // are not: U+212A, the Kelvin sign, folds to "k".
    constexpr Case cases[] = {
        {"Authorization: Bearer abc", "[redacted]", "[redacted]"},
        {"Bearer", "Bearer", "Bearer"},
        {"sk-live-123", "[redacted]", "[redacted]"},
        {" sk-live-123", " sk-live-123", "[redacted]"},
        {"SK-live-123", "SK-live-123", "SK-live-123"},
        {"ghp_abc", "[redacted]", "[redacted]"},
        {"xoxb-1", "[redacted]", "[redacted]"},
        {"API \u212Aey here", "[redacted]", "[redacted]"},
        {"my password: hunter2", "[redacted]", "[redacted]"},
        {"the system prompt says", "the system prompt says", "[redacted]"},
        {"plain words", "plain words", "plain words"},
        {"a\napi key x\nc", "[redacted]", "a\n[redacted]\nc"},
        {"x\r\n", "x\r\n", "x"},
        {"a\r\nb", "a\r\nb", "a\nb"},
        {"a\rb", "a\rb", "a\rb"},
        {"a\n\nb\n", "a\n\nb\n", "a\n\nb"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact_secret_text(c.text), c.as_text) << c.text;
        EXPECT_EQ(redact_secret_lines(c.text), c.as_lines) << c.text;
    }
    const std::string part(12, 'Z');
    EXPECT_EQ(redact_secret_lines("  " + part + "." + part + "." + part + " \nok"), "[redacted]\nok");
}

// A sensitive name replaces its value whatever the type, be it object, number or null. Under other
// names only strings are examined, and arrays and objects are searched to their depth.
TEST(SyncImportRedaction, JsonKeepsNamesAndShape) {
    const auto input = nlohmann::json::parse(R"({
        "refreshToken": {"a": 1}, "note": "password: x", "count": 3, "none": null, "flag": true,
        "items": ["ok", "Bearer x y", {"apiKey": 5}], "nested": {"label": "fine", "ApiKey": null}
    })");
    const auto expected = nlohmann::json::parse(R"({
        "refreshToken": "[redacted]", "note": "[redacted]", "count": 3, "none": null, "flag": true,
        "items": ["ok", "[redacted]", {"apiKey": "[redacted]"}], "nested": {"label": "fine", "ApiKey": "[redacted]"}
    })");
    EXPECT_EQ(redact_sensitive_json(input), expected);
    EXPECT_EQ(redact_sensitive_json(2.5), 2.5);
}

}  // namespace
}  // namespace orvel
