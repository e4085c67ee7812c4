/*
 * Converts between a positive 64-bit account id and its one canonical spelling, such as 42 and
 * "account.42". The parser narrows the text by prefix, length and digits, converts it, then runs
 * the formatter on the result and compares, so an accepted reference is exactly what the formatter
 * writes for that id.
 */
#include "account/account_reference.h"

#include <charconv>

namespace orvel {

namespace {
constexpr std::string_view kNotCanonical = "account authority reference is not canonical";
constexpr std::size_t kShortestReference = 9;  // "account." and one digit
constexpr std::size_t kLongestReference = 27;  // "account." and 19 digits
}  // namespace

Result<std::int64_t> parse_account_authority_ref(std::string_view reference) {
    if (reference.size() < kAccountReferencePrefix.size() || !reference.starts_with(kAccountReferencePrefix) ||
        reference.size() < kShortestReference || reference.size() > kLongestReference)
        return fail(std::string(kNotCanonical));
    // The length check above guarantees at least one character here, which front() below needs.
    const std::string_view digits = reference.substr(kAccountReferencePrefix.size());
    if (digits.front() == '0') return fail(std::string(kNotCanonical));
    for (char c : digits)
        if (c < '0' || c > '9') return fail(std::string(kNotCanonical));

    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Nineteen digits can still exceed 64 bits: "account.9223372036854775808" passes the length
    // and digit checks and fails here, with its own message because its form is correct.
    if (error == std::errc::result_out_of_range)
        return fail("account authority reference is outside the supported range");
    if (error != std::errc{} || end != digits.data() + digits.size()) return fail(std::string(kNotCanonical));

    // The round trip catches any form the checks above let through by mistake.
    auto formatted = format_account_authority_ref(value);
    if (!formatted || *formatted != reference) return fail(std::string(kNotCanonical));
    return value;
}

Result<std::string> format_account_authority_ref(std::int64_t account_id) {
    if (account_id < 1) return fail("account authority requires a positive durable account id");
    return std::string(kAccountReferencePrefix) + std::to_string(account_id);
}

}  // namespace orvel
