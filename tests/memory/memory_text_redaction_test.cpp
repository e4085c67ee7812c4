#include "memory/node/memory_text_redaction.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvel {
namespace {

TEST(MemoryTextRedaction, PlainTextRules) {
    struct Case {
        std::string_view text;
        std::string_view redacted;
    };
    const Case cases[] = {
        {"", ""},
        {"  \t\n ", ""},
        {"my password is hunter2 and more", "my password is [REDACTED] and more"},
        {"token: \"abc123\" done", "token: [REDACTED]\" done"},
        {"see https://x.test/file?sig=abc&x=1 now", "see [REDACTED_URL] now"},
        {"use bearer abc.def-ghi", "use Bearer [REDACTED]"},
        {"key sk-proj-abcdEFGH1234 here", "key [REDACTED] here"},
        {"jwt aaaaaaaaaaaaaaaa.bbbbbbbbbbbbbbbb.cccccccccccccccc end", "jwt [REDACTED] end"},
        {"  one\t\n two  ", "one two"},
        {"api_key=xyz, next", "api_key=[REDACTED], next"},
        {"\"quoted password: x\"", "\"quoted password: [REDACTED]\""},
        // A long mixed-case token that no named shape catches is removed too.
        {"github ghp_aB3dE5gH7jK9mN1pQ3sT5vW7 ok", "github [REDACTED] ok"},
        {"plain words stay", "plain words stay"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_memory_text(c.text, 500), c.redacted) << c.text;
}

TEST(MemoryTextRedaction, JsonDocumentsMemberByMember) {
    const auto redacted = redact_memory_text(
        R"({"password":"p","note":"token=abc","createdAt":"2024-01-01","nested":{"Api-Key":"k","credentialId":"c1"}})",
        500);
    EXPECT_EQ(redacted,
              R"({"createdAt":"2024-01-01","nested":{"Api-Key":"[REDACTED]","credentialId":"c1"},"note":"token=[REDACTED]","password":"[REDACTED]"})");
    EXPECT_EQ(redact_text_or_json(R"([3,"secret: abc"])"), R"([3,"secret: [REDACTED]"])");
    EXPECT_EQ(redact_text_or_json(R"({"tokenCount":5,"sessionId":{"a":1},"credential_id_hint":"x"})"),
              R"({"credential_id_hint":"[REDACTED]","sessionId":"[REDACTED]","tokenCount":"[REDACTED]"})");
    // Duplicate members keep their last value; a quoted string is plain text.
    EXPECT_EQ(redact_text_or_json(R"({"a":1,"a":2})"), R"({"a":2})");
    EXPECT_EQ(redact_text_or_json(R"("password: x")"), R"("password: [REDACTED]")");
    // Exempt identifiers keep long tokens; other members lose them.
    EXPECT_EQ(redact_text_or_json(R"({"hash":"aB3dE5gH7jK9mN1pQ3sT5vW7","note":"aB3dE5gH7jK9mN1pQ3sT5vW7"})"),
              R"({"hash":"aB3dE5gH7jK9mN1pQ3sT5vW7","note":"[REDACTED]"})");
}

TEST(MemoryTextRedaction, MemberNames) {
    struct Case {
        std::string_view name;
        bool replaced;
    };
    const Case cases[] = {{"credentialId", false}, {"credential-ref", false}, {"created_at", false},
                          {"providerLabel", false}, {"Api-Key", true},      {"sessionId", true},
                          {"tokenCount", true},     {"bearerToken", true},  {"credential_id_hint", true},
                          {"note", false}};
    for (const auto& c : cases) {
        const auto out = redact_json_value(nlohmann::json("plain"), c.name);
        EXPECT_EQ(out == nlohmann::json("[REDACTED]"), c.replaced) << c.name;
    }
}

TEST(MemoryTextRedaction, UrlRuleSwallowsTheRestOfAJsonToken) {
    const auto out = redact_memory_text(R"({"u":"https://x.test/a?b=1"} tail)", 500);
    EXPECT_EQ(out, R"({"u":"[REDACTED_URL] tail)");
    const auto json_out = redact_memory_text(R"({"u":"see https://x.test/a?b=1"})", 500);
    EXPECT_EQ(json_out, R"({"u":"see [REDACTED_URL])");
}

TEST(MemoryTextRedaction, DeeplyNestedJsonFallsBackToPlainText) {
    const std::string deep = std::string(100000, '[') + "\"password=x\"" + std::string(100000, ']');
    const auto out = redact_text_or_json(deep);
    EXPECT_NE(out.find("password=[REDACTED]"), std::string::npos);
    EXPECT_EQ(out.size(), deep.size() - 1 + std::string("[REDACTED]").size());
    const std::string at_cap = std::string(128, '[') + "1" + std::string(128, ']');
    EXPECT_EQ(redact_text_or_json(at_cap), at_cap);
}

TEST(MemoryTextRedaction, CharacterBudgets) {
    EXPECT_EQ(redact_memory_text("abcdefghijklmnop", 10), "abcdefghi\u2026");
    EXPECT_EQ(redact_memory_text_prefix("abcdefghijklmnop", 10), "abcdefghij");
    std::string two_byte;
    for (int i = 0; i < 300; ++i) two_byte += "\u00E9";
    EXPECT_EQ(redact_memory_text_prefix(two_byte, 200).size(), 400u);
    const auto cut = redact_memory_text(two_byte, 200);
    EXPECT_EQ(cut, two_byte.substr(0, 398) + "\u2026");
}

TEST(MemoryTextRedaction, LimitCardCharacters) {
    struct Case {
        std::string_view text;
        std::size_t n;
        std::string_view limited;
    };
    const Case cases[] = {
        {"Hello wonderful world and more", 12, "Hello\u2026"},
        {"First part. Second part", 12, "First part.\u2026"},
        {"abcdefghijklmnopqrst", 12, "abcdefghijk\u2026"},
        {"exactly twelve", 14, "exactly twelve"},
        {"abc", 0, ""},
        {"abc", 1, "a"},
        {" abcdefghij", 6, " abcd\u2026"},
        {"ab   cdefghij", 8, "ab\u2026"},
        {"Is it? yes it is", 10, "Is it?\u2026"},
        {"\u00E9\u00E9\u00E9 \u00E9\u00E9\u00E9", 6, "\u00E9\u00E9\u00E9\u2026"},
    };
    for (const auto& c : cases) EXPECT_EQ(limit_card_characters(c.text, c.n), c.limited) << c.text << " " << c.n;
}

}  // namespace
}  // namespace orvel
