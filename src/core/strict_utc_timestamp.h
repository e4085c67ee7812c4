#pragma once
// Strict UTC time stamps of the continuity records: "YYYY-MM-DDTHH:MM:SSZ" or
// with "." and 1 to 9 fraction digits before the "Z", years 0001-9999.
// The instant is a day plus nanoseconds of the day, so the whole range of years
// fits (64-bit nanoseconds since 1970 would span only 1678-2262).
#include <chrono>
#include <compare>
#include <cstdint>
#include <string_view>

#include "core/result.h"

namespace orvel {

struct StrictUtcInstant {
    std::chrono::sys_days day;
    std::int64_t nanoseconds_of_day = 0;

    friend auto operator<=>(const StrictUtcInstant&, const StrictUtcInstant&) = default;
};

// Shape failures: "<label> must be a strict UTC RFC3339 timestamp".
// Parse failures: "<label> is invalid: <reason>", the reason being
// "input contains invalid characters" (a non-digit in a date or time field) or
// "input is out of range" (month 13, hour 24, February 30, year 0000, second 60).
Result<StrictUtcInstant> parse_strict_utc_timestamp(std::string_view label, std::string_view text);

}  // namespace orvel
