/*
 * Pins down the one accepted spelling of an account reference, the prefix "account." and a
 * positive decimal id, by parsing accepted and refused texts, formatting ids, and checking that
 * formatted ids parse back to themselves.
 */
#include <gtest/gtest.h>

#include "account/account_reference.h"

namespace orvel {
namespace {

constexpr std::string_view kNotCanonical = "account authority reference is not canonical";
constexpr std::string_view kOutOfRange = "account authority reference is outside the supported range";

struct ParseCase {
    std::string_view text;
    std::int64_t id;              // 0 when the parse fails
    std::string_view error;
};

// The two errors split by form and size: 9223372036854775808 has nineteen digits and is one above
// the largest std::int64_t, so it is out of range, while a leading zero, a sign, a space or a
// capital is a wrong form.
const ParseCase parse_cases[] = {
    {"account.1", 1, ""},
    {"account.42", 42, ""},
    {"account.9223372036854775807", 9223372036854775807, ""},
    {"account.9223372036854775808", 0, kOutOfRange},
    {"account.9999999999999999999", 0, kOutOfRange},
    {"account.0", 0, kNotCanonical},
    {"account.01", 0, kNotCanonical},
    {"account.042", 0, kNotCanonical},
    {"account.", 0, kNotCanonical},
    {"account", 0, kNotCanonical},
    {"", 0, kNotCanonical},
    {"account.-1", 0, kNotCanonical},
    {"account.+42", 0, kNotCanonical},
    {"account.1a", 0, kNotCanonical},
    {"account.42 ", 0, kNotCanonical},
    {" account.42", 0, kNotCanonical},
    {"account.12345678901234567890", 0, kNotCanonical},  // 20 digits: too long before any range check
    {"ACCOUNT.1", 0, kNotCanonical},
    {"Account.42", 0, kNotCanonical},
    {"accounts.1", 0, kNotCanonical},
};

TEST(AccountReference, ParsesOnlyCanonicalForms) {
    for (const auto& c : parse_cases) {
        auto parsed = parse_account_authority_ref(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
            EXPECT_EQ(*parsed, c.id) << c.text;
        } else {
            ASSERT_FALSE(parsed.has_value()) << c.text;
            EXPECT_EQ(parsed.error(), c.error) << c.text;
        }
    }
}

TEST(AccountReference, RefusesEmbeddedNul) {
    using namespace std::string_view_literals;
    // The sv suffix counts the zero byte into the view; without it the text would end earlier and
    // parse as account 4.
    EXPECT_EQ(parse_account_authority_ref("account.4\0"sv).error(), kNotCanonical);
}

TEST(AccountReference, FormatsPositiveIdsOnly) {
    EXPECT_EQ(format_account_authority_ref(7).value(), "account.7");
    EXPECT_EQ(format_account_authority_ref(9223372036854775807).value(), "account.9223372036854775807");
    // Zero and both negative ids must be refused, down to the smallest value, which has no
    // positive counterpart.
    for (std::int64_t id : {std::int64_t{0}, std::int64_t{-5}, INT64_MIN})
        EXPECT_EQ(format_account_authority_ref(id).error(), "account authority requires a positive durable account id")
            << id;
}

TEST(AccountReference, FormatAndParseRoundTrip) {
    // Includes both ends of the accepted range, 1 and INT64_MAX.
    for (std::int64_t id : {std::int64_t{1}, std::int64_t{10}, std::int64_t{1234567890123}, INT64_MAX})
        EXPECT_EQ(parse_account_authority_ref(format_account_authority_ref(id).value()).value(), id);
}

}  // namespace
}  // namespace orvel
