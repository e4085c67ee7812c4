#pragma once
// The schedule timing rule: a restricted RRULE of FREQ, INTERVAL, BYHOUR and
// BYMINUTE, always read in UTC.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.h"

namespace orvel {

enum class ScheduleFrequency { MINUTELY, HOURLY, DAILY };

struct ScheduleRule {
    ScheduleFrequency frequency = ScheduleFrequency::MINUTELY;
    std::int64_t interval = 1;
    std::optional<std::uint32_t> by_hour;
    std::optional<std::uint32_t> by_minute;

    friend bool operator==(const ScheduleRule&, const ScheduleRule&) = default;
};

// The rule text trimmed and checked field by field; the first fault ends it
// with the text the user sees.
Result<ScheduleRule> parse_schedule_rule(std::string_view text);

}  // namespace orvel
