/*
 * Checks that secrets are replaced by "[redacted]" in texts, that values known beforehand are
 * replaced wherever they occur, and that the result is cut at 2000 characters. The pattern cases
 * pair a text with its exact result, so the surrounding words, quotes and blanks are checked as
 * well. The last test fixes which characters end a secret value.
 */
#include <gtest/gtest.h>

#include <string>

#include "quarn/provider/secret_redaction.h"

namespace orvel::quarn {
namespace {

struct Case {
    std::string text;
    std::string expected;
};

TEST(QuarnSecretRedaction, RulesInOrder) {
    // Length decides for prefixed keys: "sk-" with eight characters goes, with seven it stays. The
    // dotted token needs eight in each part, so a middle part of seven keeps it whole. After a key
    // word a line feed or a comma stops the match, while in "passwords" the "s" itself is taken as
    // the value.
    const Case cases[] = {
        {"", ""},
        {"model gpt-4o not found", "model gpt-4o not found"},
        // bearer first, then the key word takes "Bearer" itself as its value
        {"Authorization: Bearer tok123", "Authorization: [redacted] [redacted]"},
        {R"({"access_token":"word"})", R"({"access_token":"[redacted]"})"},
        {"password=word rest", "password=[redacted] rest"},
        {"PASSWORD: word", "PASSWORD: [redacted]"},
        {"password\nword", "password\nword"},
        {"password,word", "password,word"},
        {"passwords here", "password[redacted] here"},
        {"bearer:abc", "bearer:abc"},
        {"xbearer tok", "xbearer [redacted]"},
        {"bearer   ", "bearer   "},
        {"ends with key sk-abcdefgh", "ends with key [redacted]"},
        {"short sk-abcdefg", "short sk-abcdefg"},
        {"upper SK-ABCDEFGH", "upper [redacted]"},
        {"jwt abcdefgh.abcdefgh.abcdefgh ok", "jwt [redacted] ok"},
        {"not jwt abcdefgh.abcdefg.abcdefgh", "not jwt abcdefgh.abcdefg.abcdefgh"},
        {"password: pässwört next", "password: [redacted] next"},
        {"trailing space ", "trailing space "},
        {"gh ghp_12345678 aws AKIA12345678", "gh [redacted] aws [redacted]"},
        {"fine github_pat_12345678", "fine [redacted]"},
        {"groq gsk_12345678 xai xai-12345678", "groq [redacted] xai [redacted]"},
        {"google ya29.12345678", "google [redacted]"},
        // The header forms of the Anthropic and Gemini keys and Google API keys.
        {"x-api-key: abc123", "x-api-key: [redacted]"},
        {"x-goog-api-key=abc123", "x-goog-api-key=[redacted]"},
        {"key AIzaSyA1234567890abcdefghijklmnopq", "key [redacted]"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_secret_values(c.text), c.expected) << c.text;
}

TEST(QuarnSecretRedaction, KnownValues) {
    // A known value needs no boundary around it: inside "xmy-key-1x" only the value is replaced
    // and both x remain.
    EXPECT_EQ(redact_secret_values("a my-key-1 b xmy-key-1x", {"my-key-1"}), "a [redacted] b x[redacted]x");
    EXPECT_EQ(redact_secret_values("a MY-KEY-1", {"my-key-1"}), "a MY-KEY-1");
    // Blank and empty known values are ignored; otherwise ordinary spacing would be replaced.
    EXPECT_EQ(redact_secret_values("a   b", {"   ", ""}), "a   b");
    // Matches do not overlap, so "aaaa" holds "aa" twice and not three times.
    EXPECT_EQ(redact_secret_values("aaaa", {"aa"}), "[redacted][redacted]");
}

TEST(QuarnSecretRedaction, CapsAtTwoThousandScalars) {
    std::string long_text(2500, 'a');
    EXPECT_EQ(redact_secret_values(long_text), std::string(2000, 'a'));
    std::string wide;
    for (int i = 0; i < 2100; ++i) wide += "\xC3\xA9";  // é
    auto out = redact_secret_values(wide);
    // The cap counts characters and not bytes: 2000 characters of two bytes each leave 4000 bytes,
    // and none is cut in half.
    EXPECT_EQ(out.size(), 4000u);
    std::string exact(2000, 'b');
    EXPECT_EQ(redact_secret_values(exact), exact);
}

TEST(QuarnSecretRedaction, Boundaries) {
    // Besides ASCII blanks, wider Unicode spaces such as the no-break space end a value.
    for (char32_t c : {U'"', U'\'', U'(', U')', U',', U':', U';', U'<', U'=', U'>', U'[', U']', U'{', U'}', U' ',
                       U'\t', U'\n', char32_t(0x85), char32_t(0xA0), char32_t(0x2003), char32_t(0x3000)})
        EXPECT_TRUE(is_secret_value_boundary(c)) << static_cast<std::uint32_t>(c);
    // These may be part of a value. E9 is a letter outside ASCII, as in the "pässwört" case above,
    // where stopping early would leave the rest of the value readable.
    for (char32_t c : {U'.', U'-', U'_', U'/', U'&', U'a', U'0', char32_t(0xE9)})
        EXPECT_FALSE(is_secret_value_boundary(c)) << static_cast<std::uint32_t>(c);
}

}  // namespace
}  // namespace orvel::quarn
