/*
 * Turns one fixed text form of a UTC instant into a day and a nanosecond count, or into an error
 * carrying the caller's label. The check of length and punctuation runs first, so the field reads
 * after it can use fixed offsets without bounds checks. Digits, then ranges, then the calendar
 * follow, and the first check to fail decides the message.
 */
#include "core/strict_utc_timestamp.h"

#include <optional>

#include <fmt/format.h>

namespace orvel {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool has_strict_shape(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    const auto size = text.size();
    // Length 20 has no fraction; 22 to 30 leave room for "." and 1 to 9 digits, and 21 would be a
    // "." with no digit. This test must stay ahead of the fixed indexes below.
    if (size != 20 && (size < 22 || size > 30)) return false;
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') return false;
    if (text.back() != 'Z') return false;
    if (size > 20) {
        if (text[19] != '.') return false;
        for (std::size_t i = 20; i + 1 < size; ++i)
            if (!is_digit(text[i])) return false;
    }
    return true;
}

// The digits of one field; nothing when a character is not a digit.
std::optional<int> field(std::string_view text, std::size_t at, std::size_t width) {
    int value = 0;
    for (std::size_t i = at; i < at + width; ++i) {
        if (!is_digit(text[i])) return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

Result<StrictUtcInstant> parse_strict_utc_timestamp(std::string_view label, std::string_view text) {
    if (!has_strict_shape(text)) return fail(fmt::format("{} must be a strict UTC RFC3339 timestamp", label));
    const auto invalid = [&](std::string_view reason) { return fail(fmt::format("{} is invalid: {}", label, reason)); };

    const auto year = field(text, 0, 4), month = field(text, 5, 2), day = field(text, 8, 2);
    const auto hour = field(text, 11, 2), minute = field(text, 14, 2), second = field(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return invalid("input contains invalid characters");
    if (*year < 1 || *month < 1 || *month > 12 || *hour > 23 || *minute > 59 || *second > 59)
        return invalid("input is out of range");
    const std::chrono::year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                                           std::chrono::day{static_cast<unsigned>(*day)}};
    if (*day < 1 || !date.ok()) return invalid("input is out of range");

    std::int64_t fraction = 0;
    if (text.size() > 20) {
        // For ".25Z" the digits are "25"; seven more factors of ten make 250'000'000 nanoseconds.
        const auto digits = text.substr(20, text.size() - 21);
        for (char c : digits) fraction = fraction * 10 + (c - '0');
        for (std::size_t i = digits.size(); i < 9; ++i) fraction *= 10;
    }
    StrictUtcInstant instant;
    instant.day = std::chrono::sys_days{date};
    // Widened to 64 bits before multiplying, because a day's last value, 86'399'999'999'999, does
    // not fit in an int.
    instant.nanoseconds_of_day = ((static_cast<std::int64_t>(*hour) * 60 + *minute) * 60 + *second) * 1'000'000'000 + fraction;
    return instant;
}

}  // namespace orvel
