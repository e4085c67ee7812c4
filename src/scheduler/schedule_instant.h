#pragma once
// The scheduler's instants: UTC days and nanoseconds of the day over the years
// 0001-9999 that RFC 3339 text can hold, and the three written forms it uses.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/strict_utc_timestamp.h"

namespace orvel {

inline constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

// Division rounded toward minus infinity, for counts before 1970.
constexpr std::int64_t schedule_floor_div(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Whole seconds since 1970 (the fraction dropped).
std::int64_t schedule_unix_seconds(const StrictUtcInstant& instant);

// The sub-second part in nanoseconds.
std::int64_t schedule_subsecond_nanoseconds(const StrictUtcInstant& instant);

// Whole Unix seconds plus a fraction; fails with the given text outside the years 0001-9999.
Result<StrictUtcInstant> schedule_instant_from_unix(std::int64_t seconds, std::int64_t subsecond_nanoseconds,
                                                    std::string_view out_of_range);

StrictUtcInstant schedule_instant_from_time_point(std::chrono::system_clock::time_point at);

// "2026-12-17T09:00:00Z": the stored form, fraction cut off.
std::string format_schedule_timestamp(const StrictUtcInstant& instant);

// "Z" with 3, 6 or 9 fraction digits only when there is a fraction.
std::string format_schedule_receipt_instant(const StrictUtcInstant& instant);

// "+00:00" with 3, 6 or 9 fraction digits only when there is a fraction: the run id's material.
std::string format_schedule_material_instant(const StrictUtcInstant& instant);

// RFC 3339 with any offset; "Schedule timestamp is invalid." otherwise.
Result<StrictUtcInstant> parse_schedule_timestamp(std::string_view text);

}  // namespace orvel
