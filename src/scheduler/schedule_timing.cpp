/*
 * Works out run instants by integer arithmetic on counts since the Unix epoch.
 * compute_next_schedule_run picks a helper by frequency, and the helper finds the first multiple
 * of the interval whose run is strictly after the from-instant. compute_schedule_catch_up uses
 * another grid, which starts at the due instant and moves in fixed steps of seconds. No state is
 * kept; bad rules and times out of range come back as failed results.
 */
#include "scheduler/schedule_timing.h"

#include <limits>

#include "scheduler/schedule_instant.h"

namespace orvel {

namespace {

constexpr std::int64_t kHourlyCandidates = 43'920;
// The daily gap counts from the from-instant's own date and can equal the interval: 7,319 stays
// within the bound from any date, while 7,320 fails when that date is itself a multiple whose run
// has passed.
constexpr std::int64_t kDailyCandidates = 7'320;

// The least multiple of the interval at or above the count.
std::int64_t next_multiple(std::int64_t count, std::int64_t interval) {
    // Adding interval - 1 before the floor rounds up but keeps exact multiples: with an interval
    // of 3, both 7 and 9 give 9.
    return schedule_floor_div(count + interval - 1, interval) * interval;
}

Result<StrictUtcInstant> next_minutely(std::int64_t interval, const StrictUtcInstant& from) {
    const auto minute = schedule_floor_div(schedule_unix_seconds(from), 60);
    // The added one makes the result strictly later. With an interval of 5, minute 7 gives slot 2,
    // minute 10; a from-instant at minute 10 gives slot 3, minute 15.
    const auto slot = schedule_floor_div(minute, interval) + 1;
    // Dividing the limit tests the product before it is formed, since signed overflow is
    // undefined.
    if (slot > std::numeric_limits<std::int64_t>::max() / interval / 60)
        return fail("Schedule next-run time is out of range.");
    return schedule_instant_from_unix(slot * interval * 60, 0, "Schedule next-run time is out of range.");
}

// The hourly candidates are the hours from the first one on; the result is the
// first whose hour count is a multiple of the interval, found without walking.
Result<StrictUtcInstant> next_hourly(std::int64_t interval, std::uint32_t minute, const StrictUtcInstant& from) {
    if (minute >= 60) return fail("Schedule hour is invalid.");
    const auto from_seconds = schedule_unix_seconds(from);
    auto first_hour = schedule_floor_div(from_seconds, 3600);
    const auto first = schedule_instant_from_unix(first_hour * 3600 + minute * 60, 0, "Schedule hour is invalid.");
    if (!first) return std::unexpected(first.error());
    // The current hour counts only if its run is still ahead. With minute 15 and an interval of 6,
    // a from-instant at 05:20 on the epoch day moves from hour 5 to 6, which is a multiple, so the
    // run is 06:15.
    if (!(*first > from)) ++first_hour;
    const auto hour = next_multiple(first_hour, interval);
    if (hour - first_hour >= kHourlyCandidates) return fail("Schedule next-run search exceeded its bound.");
    return schedule_instant_from_unix(hour * 3600 + minute * 60, 0, "Schedule next-run time is out of range.");
}

// Days from the from-instant's date on: a day counts when its run is strictly
// later than the from-instant and its day count is a multiple of the interval.
Result<StrictUtcInstant> next_daily(std::int64_t interval, std::uint32_t hour, std::uint32_t minute,
                                    const StrictUtcInstant& from) {
    if (hour >= 24 || minute >= 60) return fail("Schedule day is invalid.");
    const auto last_day =
        static_cast<std::int64_t>(std::chrono::sys_days{std::chrono::year{9999} / std::chrono::December / 31}
                                      .time_since_epoch()
                                      .count());
    const auto from_day = static_cast<std::int64_t>(from.day.time_since_epoch().count());
    const std::int64_t run_of_day = (hour * 3600 + minute * 60) * kNanosecondsPerSecond;
    // A run at exactly the from-instant counts as passed and moves on to the next day.
    const auto first_day = run_of_day > from.nanoseconds_of_day ? from_day : from_day + 1;
    const auto day = next_multiple(first_day, interval);
    const auto searched_to = std::min(day, from_day + kDailyCandidates - 1);
    // The search walks day by day, so it meets the end of the calendar before its bound.
    if (searched_to > last_day) return fail("Schedule next-run date is out of range.");
    if (day - from_day >= kDailyCandidates) return fail("Schedule next-run search exceeded its bound.");
    return StrictUtcInstant{std::chrono::sys_days{std::chrono::days{day}}, run_of_day};
}

}  // namespace

Result<StrictUtcInstant> compute_next_schedule_run(const ScheduleRule& rule, const StrictUtcInstant& from) {
    // Must come before the helpers, which divide by the interval.
    if (rule.interval < 1) return fail("Schedule interval must be between 1 and 10080.");
    switch (rule.frequency) {
        case ScheduleFrequency::MINUTELY: return next_minutely(rule.interval, from);
        case ScheduleFrequency::HOURLY: return next_hourly(rule.interval, rule.by_minute.value_or(0), from);
        case ScheduleFrequency::DAILY:
            if (!rule.by_hour) return fail("Schedule day is invalid.");
            return next_daily(rule.interval, *rule.by_hour, rule.by_minute.value_or(0), from);
    }
    return fail("Schedule frequency must be MINUTELY, HOURLY, or DAILY.");
}

Result<std::optional<ScheduleCatchUp>> compute_schedule_catch_up(const ScheduleRule& rule, const StrictUtcInstant& due,
                                                                 const StrictUtcInstant& now) {
    // Tested before the interval, so a schedule not yet due gives an empty result even when its
    // interval is bad. When due equals now, latest is the due instant itself.
    if (due > now) return std::optional<ScheduleCatchUp>{};
    if (rule.interval < 1) return fail("Schedule interval must be between 1 and 10080.");
    const std::int64_t unit = rule.frequency == ScheduleFrequency::MINUTELY ? 60
                              : rule.frequency == ScheduleFrequency::HOURLY ? 3'600
                                                                            : 86'400;
    std::int64_t step = 0;
    if (__builtin_mul_overflow(rule.interval, unit, &step)) return fail("Schedule interval is out of range.");
    const auto elapsed = schedule_unix_seconds(now) - schedule_unix_seconds(due);
    // Due is not after now here, so the truncating division rounds down. Every 5 minutes, due
    // 10:00 and now 10:17: 1020 / 300 gives 3 slots, so latest is 10:15 and next is 10:20.
    const auto slots = elapsed / step;
    std::int64_t offset = 0;
    if (__builtin_mul_overflow(slots, step, &offset)) return fail("Schedule catch-up interval is out of range.");
    const auto due_seconds = schedule_unix_seconds(due);
    const auto fraction = schedule_subsecond_nanoseconds(due);
    std::int64_t latest_seconds = 0, next_seconds = 0;
    if (__builtin_add_overflow(due_seconds, offset, &latest_seconds))
        return fail("Schedule catch-up time is out of range.");
    auto latest = TRY(schedule_instant_from_unix(latest_seconds, fraction, "Schedule catch-up time is out of range."));
    if (__builtin_add_overflow(latest_seconds, step, &next_seconds)) return fail("Schedule next-run time is out of range.");
    auto next = TRY(schedule_instant_from_unix(next_seconds, fraction, "Schedule next-run time is out of range."));
    return std::optional<ScheduleCatchUp>{ScheduleCatchUp{latest, next}};
}

}  // namespace orvel
