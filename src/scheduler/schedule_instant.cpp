/*
 * Turns Unix counts, clock readings and RFC 3339 text into a UTC day plus nanoseconds of that day,
 * and writes such instants back out as seconds or text. The ways in round toward the earlier day,
 * so the nanoseconds of the day count forward even before 1970, and the divisions and remainders
 * of the ways out rest on that. The three text forms share one date and time part and differ in
 * their fraction and their ending.
 */
#include "scheduler/schedule_instant.h"

#include <chrono>

#include <fmt/format.h>

#include "core/time.h"

namespace orvel {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

const std::chrono::sys_days kFirstDay{std::chrono::year{1} / std::chrono::January / 1};
const std::chrono::sys_days kLastDay{std::chrono::year{9999} / std::chrono::December / 31};

// The fewest of 3, 6 or 9 digits that hold the fraction exactly; empty for none.
std::string fraction_digits(std::int64_t nanoseconds) {
    if (nanoseconds == 0) return {};
    // Called with the part below one second. 250,000 is not whole milliseconds but is whole
    // microseconds, so it gives ".000250"; 1,500 needs all nine digits, ".000001500".
    if (nanoseconds % 1'000'000 == 0) return fmt::format(".{:03}", nanoseconds / 1'000'000);
    if (nanoseconds % 1'000 == 0) return fmt::format(".{:06}", nanoseconds / 1'000);
    return fmt::format(".{:09}", nanoseconds);
}

std::string date_and_time(const StrictUtcInstant& instant) {
    const std::chrono::year_month_day date{instant.day};
    const auto seconds = instant.nanoseconds_of_day / kNanosecondsPerSecond;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), seconds / 3600,
                       seconds / 60 % 60, seconds % 60);
}

}  // namespace

std::int64_t schedule_unix_seconds(const StrictUtcInstant& instant) {
    // One second before 1970 is day -1 with second 86,399, and -86,400 + 86,399 gives back -1.
    return static_cast<std::int64_t>(instant.day.time_since_epoch().count()) * kSecondsPerDay +
           instant.nanoseconds_of_day / kNanosecondsPerSecond;
}

std::int64_t schedule_subsecond_nanoseconds(const StrictUtcInstant& instant) {
    return instant.nanoseconds_of_day % kNanosecondsPerSecond;
}

Result<StrictUtcInstant> schedule_instant_from_unix(std::int64_t seconds, std::int64_t subsecond_nanoseconds,
                                                    std::string_view out_of_range) {
    // Plain division would put second -1 on day 0 with a negative time. Rounded down it falls on
    // day -1, and the second of the day becomes -1 + 86,400 = 86,399.
    const auto day = std::chrono::sys_days{std::chrono::days{schedule_floor_div(seconds, kSecondsPerDay)}};
    if (day < kFirstDay || day > kLastDay) return fail(out_of_range);
    const auto second_of_day = seconds - static_cast<std::int64_t>(day.time_since_epoch().count()) * kSecondsPerDay;
    // The fraction is added unchecked, so the caller must pass 0 to 999,999,999 for the instant to
    // stay in its second.
    return StrictUtcInstant{day, second_of_day * kNanosecondsPerSecond + subsecond_nanoseconds};
}

StrictUtcInstant schedule_instant_from_time_point(std::chrono::system_clock::time_point at) {
    const auto nanoseconds = std::chrono::floor<std::chrono::nanoseconds>(at).time_since_epoch().count();
    const auto day = std::chrono::floor<std::chrono::days>(at);
    const auto of_day = nanoseconds - static_cast<std::int64_t>(day.time_since_epoch().count()) * kSecondsPerDay *
                                          kNanosecondsPerSecond;
    return StrictUtcInstant{std::chrono::sys_days{day}, of_day};
}

// find_due_schedules compares this text in SQL; the fixed width and leading zeros make text order
// equal time order.
std::string format_schedule_timestamp(const StrictUtcInstant& instant) { return date_and_time(instant) + "Z"; }

std::string format_schedule_receipt_instant(const StrictUtcInstant& instant) {
    return date_and_time(instant) + fraction_digits(schedule_subsecond_nanoseconds(instant)) + "Z";
}

std::string format_schedule_material_instant(const StrictUtcInstant& instant) {
    return date_and_time(instant) + fraction_digits(schedule_subsecond_nanoseconds(instant)) + "+00:00";
}

Result<StrictUtcInstant> parse_schedule_timestamp(std::string_view text) {
    const auto parsed = parse_rfc3339(text);
    if (!parsed) return fail("Schedule timestamp is invalid.");
    const auto instant = schedule_instant_from_time_point(std::chrono::time_point_cast<std::chrono::system_clock::duration>(*parsed));
    if (instant.day < kFirstDay || instant.day > kLastDay) return fail("Schedule timestamp is invalid.");
    return instant;
}

}  // namespace orvel
