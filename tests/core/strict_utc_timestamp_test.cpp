/*
 * Tests strict timestamp parsing, continuity identifiers and the trimming of optional text. A
 * timestamp can be refused with two kinds of message: a wrong shape gets one fixed text, while a
 * right shape with impossible values gets the parser's reason, and both begin with the field name
 * passed in. Timestamps that parse are then compared as moments, whatever the length of their
 * fraction.
 */
#include "core/strict_utc_timestamp.h"

#include <gtest/gtest.h>

#include "core/continuity_identifier.h"
#include "core/text.h"

namespace orvel {
namespace {

TEST(StrictUtcTimestamp, AcceptsTheStrictShapesAcrossTheYearRange) {
    // The fraction is optional and takes one to nine digits. 29 February passes because 2024 is a
    // leap year.
    for (std::string_view text : {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00.123456789Z",
                                  "0001-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z", "2024-02-29T12:00:00Z"})
        EXPECT_TRUE(parse_strict_utc_timestamp("createdAt", text).has_value()) << text;
}

TEST(StrictUtcTimestamp, RefusesOtherShapes) {
    // An offset of +00:00 is refused though it means UTC. The text ending in é has 20 bytes, as
    // many as a valid one without a fraction, so length alone does not settle the shape.
    for (std::string_view text :
         {"2024-05-01T10:00:00.Z", "2024-05-01T10:00:00.1234567890Z", "2024-05-01T10:00:00+00:00",
          "2024-05-01t10:00:00Z", "2024-05-01T10:00:00z", "2024-05-01 10:00:00Z", "2024-05-01T10:00:0é",
          "2024-05-01T10:00Z", "2024-05-01", "", "2024-05-01T10:00:00.12a4Z"}) {
        const auto parsed = parse_strict_utc_timestamp("createdAt", text);
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_EQ(parsed.error(), "createdAt must be a strict UTC RFC3339 timestamp") << text;
    }
}

TEST(StrictUtcTimestamp, RefusesImpossibleDatesAndTimesWithTheParserReason) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // A letter among the date or time digits gets the parser's message, unlike the letter in the
    // fraction ".12a4" above, which counts as a wrong shape. Second 60 is out of range, so leap
    // seconds are refused.
    const Case cases[] = {
        {"2024-13-01T00:00:00Z", "t is invalid: input is out of range"},
        {"2024-05-01T24:00:00Z", "t is invalid: input is out of range"},
        {"2024-02-30T00:00:00Z", "t is invalid: input is out of range"},
        {"2023-02-29T00:00:00Z", "t is invalid: input is out of range"},
        {"0000-01-01T00:00:00Z", "t is invalid: input is out of range"},
        {"2024-05-01T23:59:60Z", "t is invalid: input is out of range"},
        {"2024-00-10T00:00:00Z", "t is invalid: input is out of range"},
        {"2024-0a-01T00:00:00Z", "t is invalid: input contains invalid characters"},
        {"2024-05-01T1x:00:00Z", "t is invalid: input contains invalid characters"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_strict_utc_timestamp("t", c.text);
        ASSERT_FALSE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
}

TEST(StrictUtcTimestamp, ComparesAsPointsInTime) {
    const auto at = [](std::string_view text) { return parse_strict_utc_timestamp("t", text).value(); };
    EXPECT_EQ(at("2024-05-01T10:00:00Z"), at("2024-05-01T10:00:00.000Z"));
    // Fraction digits count from the left: .5 is 500000000 nanoseconds, not 5.
    EXPECT_EQ(at("2024-05-01T10:00:00.5Z"), at("2024-05-01T10:00:00.500000000Z"));
    EXPECT_LT(at("2024-05-01T10:00:00Z"), at("2024-05-01T10:00:00.001Z"));
    EXPECT_LT(at("2024-05-01T23:59:59.999999999Z"), at("2024-05-02T00:00:00Z"));
    // A 64-bit count of nanoseconds spans about 584 years, so the parsed value needs a wider form
    // to order years 1 and 9999.
    EXPECT_LT(at("0001-01-01T00:00:00Z"), at("9999-12-31T23:59:59Z"));
}

TEST(ContinuityIdentifier, LengthFirstCharacterAndAlphabet) {
    struct Case {
        std::string value;
        bool valid;
    };
    // The cases fix a length of 3 to 128, a lower-case letter first, and then lower-case letters,
    // digits or the marks : . - _ with nothing outside ASCII.
    const Case cases[] = {
        {"ab", false},          {"abc", true},         {std::string(128, 'a'), true}, {std::string(129, 'a'), false},
        {"1ab", false},         {"Abc", false},        {"aBc", false},               {"a b", false},
        {"a:b.c-d_e", true},    {"a0123", true},       {"aé1", false},               {"", false},
        {"a/b", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_continuity_identifier(c.value), c.valid) << c.value;
        EXPECT_EQ(check_continuity_contract_identifier("memoryId", c.value).has_value(), c.valid);
    }
    EXPECT_EQ(check_continuity_contract_identifier("memoryId", "ab").error(),
              "memoryId is not a continuity contract identifier");
    EXPECT_EQ(check_memory_continuity_identifier("eventId", "ab").error(), "continuity eventId is not a valid v1 identifier");
}

TEST(OptionalText, TrimsAndDropsBlankText) {
    // Blank text and absent text both end as nullopt, so a caller has one case to handle.
    EXPECT_EQ(normalize_optional_text(std::string(" \t \t")), std::nullopt);
    EXPECT_EQ(normalize_optional_text(std::string("  x ")), std::optional<std::string>("x"));
    EXPECT_EQ(normalize_optional_text(std::nullopt), std::nullopt);
    EXPECT_EQ(normalize_optional_text(std::string("\u3000y\u3000")), std::optional<std::string>("y"));
}

}  // namespace
}  // namespace orvel
