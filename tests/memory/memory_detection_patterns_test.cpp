#include "memory/node/memory_detection_patterns.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "core/sha256.h"
#include "memory/node/memory_node_text.h"

namespace orvel {
namespace {

TEST(MemoryDetectionPatterns, UnicodeClassesReplaceAsciiShorthands) {
    EXPECT_EQ(unicode_pattern_text(R"(\s+)"), R"([\t-\r\x{85}\p{Z}]+)");
    EXPECT_EQ(unicode_pattern_text(R"(\S{4,})"), R"([^\t-\r\x{85}\p{Z}]{4,})");
    EXPECT_EQ(unicode_pattern_text(R"([,\s]+)"), R"([,\t-\r\x{85}\p{Z}]+)");
    EXPECT_EQ(unicode_pattern_text(R"([^"',\s}]+)"), R"([^"',\t-\r\x{85}\p{Z}}]+)");
    EXPECT_EQ(unicode_pattern_text(R"(\br=\d)"), R"(\br=\p{Nd})");
    EXPECT_EQ(unicode_pattern_text(R"([]\s])"), R"([]\t-\r\x{85}\p{Z}])");
    EXPECT_EQ(unicode_pattern_text(R"(a\\s)"), R"(a\\s)");
}

struct PatternCase {
    const re2::RE2& (*pattern)();
    const char* name;
    std::string_view matching;
    std::string_view not_matching;
};

TEST(MemoryDetectionPatterns, EachPatternHasAPositiveAndANegativeCase) {
    const PatternCase cases[] = {
        {whitespace_pattern, "whitespace", "a\u00A0b", "ab"},
        {signed_url_pattern, "signed_url", "see https://x.test/a?sig=1", "see HTTPS://x.test/a?sig=1"},
        {key_pattern, "key", "a b", "a_b-c"},
        {analyzer_key_pattern, "analyzer_key", "a b", "a.b:c"},
        {name_cleanup_pattern, "name_cleanup", "Ann3", "Ann Lee-O'Neil."},
        {sk_key_pattern, "sk_key", "key sk-proj-abcdEFGH1234", "key SK-abcdEFGH1234"},
        {bearer_pattern, "bearer", "BEARER abc.def", "bearers abc"},
        {bearer_token_pattern, "bearer_token", "bearer abcdefgh", "bearer abcdefg"},
        {jwt_pattern, "jwt", "aaaaaaaaaaaaaaaa.bbbbbbbbbbbbbbbb.cccccccccccccccc", "aaaa.bbbb.cccc"},
        {assignment_pattern, "assignment", "Password = hunter2", "passwords are long"},
        {sensitive_url_parameter_pattern, "sensitive_url_parameter", "/a?token=abc", "/a?page=2"},
        {credential_label_pattern, "credential_label", "my client secret", "my client"},
        {credential_assignment_pattern, "credential_assignment", "pwd: abcd", "pwd: abc"},
        {entropy_token_pattern, "entropy_token", "abc+DEF_1=-", "abc def"},
        {secret_pattern, "secret", "the token expired", "the tokens expired"},
        {sensitive_category_pattern, "sensitive_category", "she was diagnosed", "she was fine"},
        {report_marker_pattern, "report_marker", "r=5 found", "r= five"},
        {echo_marker_pattern, "echo_marker", "Sam (from quarn chat; high confidence)", "Sam from quarn"},
        {external_identity_claim_pattern, "external_identity_claim", "Im called Ann", "the user is named Ann"},
        {tier2_identity_claim_pattern, "tier2_identity_claim", "The user's name is Ann", "names are hard"},
        {non_identity_chars_pattern, "non_identity_chars", "who?", "who am i"},
        {family_relationship_pattern, "family_relationship", "My mom's name is Ann.", "My mom is Ann."},
        {self_email_pattern, "self_email", "my email is a@b.io", "my email is a@b"},
        {friend_name_pattern, "friend_name", "my friend's name is Bo", "my friend is Bo"},
        {goal_pattern, "goal", "my goal is to ship", "my goal is x"},
        {task_pattern, "task", "my next task is testing", "my task was testing"},
        {issue_goal_pattern, "issue_goal", "I really need to fix the build.", "I need to see it"},
        {operational_noise_pattern, "operational_noise", "the tool-call failed", "the tools failed"},
        {operational_subject_pattern, "operational_subject", "daemon restarted", "daemons restarted"},
        {credential_phrase_pattern, "credential_phrase", "my password is hunter2", "my password"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(pattern_found(c.pattern(), c.matching)) << c.name << ": " << c.matching;
        EXPECT_FALSE(pattern_found(c.pattern(), c.not_matching)) << c.name << ": " << c.not_matching;
    }
    // The greeting and wake-name pattern matches any non-empty text; its group is what differs.
    std::string rest;
    ASSERT_TRUE(RE2::FullMatch("Hey, quarn, call me Sam", direct_address_pattern(), &rest));
    EXPECT_EQ(rest, "call me Sam");
    ASSERT_TRUE(RE2::FullMatch("call me Sam", direct_address_pattern(), &rest));
    EXPECT_EQ(rest, "call me Sam");
    // A wake name is stripped without a word boundary: "Keshav" loses "kesh".
    ASSERT_TRUE(RE2::FullMatch("Keshav here", direct_address_pattern(), &rest));
    EXPECT_EQ(rest, "av here");
}

TEST(MemoryDetectionPatterns, UnicodeSpacesDigitsAndCaseFolding) {
    EXPECT_TRUE(pattern_found(whitespace_pattern(), "\u3000"));
    EXPECT_TRUE(pattern_found(whitespace_pattern(), "\u2028"));
    EXPECT_FALSE(pattern_found(whitespace_pattern(), "\u200B"));  // zero width space is not white space
    EXPECT_TRUE(pattern_found(report_marker_pattern(), "r=\u0663"));  // Arabic-Indic digit three
    EXPECT_TRUE(pattern_found(assignment_pattern(), "password\u00A0=\u00A0x"));
    // Kelvin sign folds to "k" under (?i).
    EXPECT_TRUE(pattern_found(secret_pattern(), "private_\u212Aey"));
    // The word boundary is ASCII: a keyword glued to a non-ASCII letter still
    // counts as a word, so detection errs towards blocking.
    EXPECT_TRUE(pattern_found(secret_pattern(), "\u00E9token"));
}

TEST(MemoryDetectionPatterns, OnePassCollapseMatchesTheWhiteSpacePattern) {
    const std::string text =
        " a\t\n\v\f\rb\u0085c\u00A0\u1680d\u2000\u200A\u2028\u2029e\u202F\u205F\u3000f\u200Bg  h \xFF i";
    EXPECT_EQ(collapse_unicode_white_space(text), replace_all_matches(whitespace_pattern(), text, " "));
}

TEST(MemoryDetectionPatterns, PatternListsKeepTheirOrder) {
    ASSERT_EQ(name_correction_patterns().size(), 2u);
    ASSERT_EQ(no_its_correction_patterns().size(), 1u);
    ASSERT_EQ(self_introduction_patterns().size(), 5u);
    std::string name;
    const auto& introductions = self_introduction_patterns();
    EXPECT_FALSE(RE2::PartialMatch("MY NAME IS Ada", *introductions[0], &name));
    EXPECT_FALSE(RE2::PartialMatch("MY NAME IS Ada", *introductions[2], &name));
    ASSERT_TRUE(RE2::PartialMatch("MY NAME IS Ada Lovelace.", *introductions[3], &name));
    EXPECT_EQ(name, "Ada Lovelace.");  // the cleaner drops the full stop
    EXPECT_FALSE(RE2::PartialMatch("I'm Sam and I need help", *introductions[0], &name));
    ASSERT_TRUE(RE2::PartialMatch("My name is Sam, not Samuel.", *name_correction_patterns()[0], &name));
    EXPECT_EQ(name, "Sam");
}

TEST(MemoryDetectionPatterns, SensitiveTextClassification) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> category;
    };
    const Case cases[] = {
        {"my token expired yesterday", "secret_or_credential"},
        {"tokens", std::nullopt},
        {"he was diagnosed with flu", "sensitive_profile_category"},
        {"diagnosed, and the password too", "secret_or_credential"},
        {"I like green tea", std::nullopt},
        {"use sk-abcdefgh12345678 for it", "secret_or_credential"},
        {"key aB3dE5gH7jK9mN1pQ3sT5vW7", "secret_or_credential"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_sensitive_memory_text(c.text), c.category) << c.text;
}

TEST(MemoryDetectionPatterns, SecretMarkers) {
    struct Case {
        std::string_view text;
        bool secret;
    };
    const Case cases[] = {
        {"", false},
        {"   \t ", false},
        {"0123456789abcdef0123456789abcdef01234567", false},       // lower-case hex digest
        {"123e4567-e89b-12d3-a456-426614174000", false},           // UUID
        {"aB3dE5gH7jK9mN1pQ3sT5vW7", true},                        // 24 bytes, mixed case and digit
        {"aB3dE5gH7jK9mN1pQ3sT5vW", false},                        // 23 bytes
        {"abcdefghijklmnopqrstuvwxyz=", true},                     // trailing "="
        {"see (aB3dE5gH7jK9mN1pQ3sT5vW7).", true},                 // wrapping stripped
        {"path/aB3dE5gH7jK9mN1pQ3sT5vW7\\x", true},                // "/" and "\" split
        {"aB3dE5gH7jK9.mN1pQ3sT5vW7xx", false},                    // "." inside fails the token rule
        {"x\taB3dE5gH7jK9mN1pQ3sT5vW7", false},                    // a tab does not split
        {"my API key", true},
        {"bearer abcdefgh", true},
        {"auth=abcd", true},
    };
    for (const auto& c : cases) EXPECT_EQ(contains_secret_marker(c.text), c.secret) << c.text;
}

TEST(MemoryDetectionPatterns, CanonicalKeys) {
    struct Case {
        std::string_view input;
        std::string_view fact_key;
        std::string_view analyzer_key;
    };
    const Case cases[] = {
        {"Preferred Name!", "preferred_name", "preferred_name"},
        {"  --Foo  Bar--  ", "foo_bar", "foo_bar"},
        {"project:ui.theme", "project_ui_theme", "project:ui.theme"},
        {"!@#$%", "", ""},
        {"\u00C9cole", "cole", "cole"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(canonicalize_memory_fact_key(c.input), c.fact_key) << c.input;
        EXPECT_EQ(canonicalize_analyzer_key(c.input), c.analyzer_key) << c.input;
    }
    const std::string long_key = std::string(63, 'a') + " b" + std::string(30, 'c');
    EXPECT_EQ(canonicalize_memory_fact_key(long_key), std::string(63, 'a') + "_");
    EXPECT_EQ(canonicalize_analyzer_key(std::string(100, 'k')).size(), 80u);
}

TEST(MemoryDetectionPatterns, HexDigestOfText) {
    EXPECT_EQ(sha256_hex_of_text(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex_of_text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace orvel
