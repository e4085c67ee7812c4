/*
 * Reads a timing rule such as "FREQ=DAILY;BYHOUR=9" into a checked ScheduleRule. One loop splits
 * the text at semicolons, checks each value as it is met and keeps it in a local; what the fields
 * mean together is checked after the loop, since they may come in any order. Numbers go through
 * one reader that reports every misfit as empty, and the caller picks the message.
 */
#include "scheduler/schedule_rule.h"

#include <charconv>
#include <limits>
#include <string>

#include "core/text.h"

namespace orvel {

namespace {

constexpr std::size_t kMaxRuleBytes = 500;

// Keys and frequencies compare with only the ASCII letters folded.
std::string upper_ascii(std::string_view text) {
    std::string upper(text);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

// An optional sign (only "+" unless negatives are allowed) and at least one
// ASCII digit; nothing when the digits do not fit the type.
template <class Number>
std::optional<Number> read_decimal(std::string_view text, bool allow_minus) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || (allow_minus && text.front() == '-'))) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A sign with nothing after it ends here. Leading zeros are fine, so "+09" reads as 9.
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    // Digits are read as the magnitude, so the type's least value still fits.
    std::uint64_t magnitude = 0;
    // The digits were checked above, so an error here means the number is too large for 64 bits.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    if (!negative) {
        if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<Number>::max())) return std::nullopt;
        return static_cast<Number>(magnitude);
    }
    if constexpr (std::numeric_limits<Number>::is_signed) {
        if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<Number>::max()) + 1) return std::nullopt;
        // Going through magnitude - 1 avoids negating a value that has no positive twin. "-5"
        // gives -4 - 1 = -5; for "-0" the subtraction wraps, the cast yields -1, and 1 - 1 = 0.
        return static_cast<Number>(-static_cast<std::int64_t>(magnitude - 1) - 1);
    }
    return std::nullopt;
}

}  // namespace

Result<ScheduleRule> parse_schedule_rule(std::string_view text) {
    const auto rule_text = trim_unicode_whitespace(text);
    // Counted in bytes after trimming, so outer whitespace is free.
    if (rule_text.size() > kMaxRuleBytes) return fail("Schedule timing rule is too long.");

    std::optional<ScheduleFrequency> frequency;
    std::int64_t interval = 1;
    std::optional<std::uint32_t> by_hour;
    std::optional<std::uint32_t> by_minute;

    std::size_t start = 0;
    while (true) {
        const auto end = rule_text.find(';', start);
        const auto piece = rule_text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const auto equals = piece.find('=');
        // A trailing semicolon leaves an empty last piece, which has no equals sign and fails, as
        // does an empty rule.
        if (equals == std::string_view::npos) return fail("Schedule timing must use RRULE key=value fields.");
        const auto key = trim_unicode_whitespace(piece.substr(0, equals));
        const auto value = trim_unicode_whitespace(piece.substr(equals + 1));
        const auto upper_key = upper_ascii(key);
        // A field given twice is not an error: the later value replaces the earlier, so
        // INTERVAL=5;INTERVAL=10 yields 10.
        if (upper_key == "FREQ") {
            const auto upper_value = upper_ascii(value);
            if (upper_value == "MINUTELY") frequency = ScheduleFrequency::MINUTELY;
            else if (upper_value == "HOURLY") frequency = ScheduleFrequency::HOURLY;
            else if (upper_value == "DAILY") frequency = ScheduleFrequency::DAILY;
            else return fail("Schedule frequency must be MINUTELY, HOURLY, or DAILY.");
        } else if (upper_key == "BYHOUR") {
            const auto hour = read_decimal<std::uint32_t>(value, false);
            if (!hour || *hour >= 24) return fail("Schedule BYHOUR must be between 0 and 23.");
            by_hour = *hour;
        } else if (upper_key == "BYMINUTE") {
            const auto minute = read_decimal<std::uint32_t>(value, false);
            if (!minute || *minute >= 60) return fail("Schedule BYMINUTE must be between 0 and 59.");
            by_minute = *minute;
        } else if (upper_key == "INTERVAL") {
            const auto every = read_decimal<std::int64_t>(value, true);
            if (!every || *every < 1 || *every > 10080) return fail("Schedule interval must be between 1 and 10080.");
            interval = *every;
        } else {
            // The key is shown as typed, trimmed but not upper-cased.
            return fail("Unsupported schedule timing field: " + std::string(key) + ".");
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }

    if (!frequency) return fail("Schedule timing requires FREQ.");
    if (*frequency == ScheduleFrequency::MINUTELY && (by_hour || by_minute))
        return fail("MINUTELY schedules do not accept BYHOUR or BYMINUTE.");
    if (*frequency == ScheduleFrequency::HOURLY && by_hour) return fail("HOURLY schedules do not accept BYHOUR.");
    // DAILY may come without BYMINUTE; by_minute then stays empty and no zero is filled in.
    if (*frequency == ScheduleFrequency::DAILY && !by_hour) return fail("DAILY schedules require BYHOUR.");
    return ScheduleRule{*frequency, interval, by_hour, by_minute};
}

}  // namespace orvel
