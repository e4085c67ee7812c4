/*
 * Pins the rule parser to exact results: the values read from each accepted text, the exact
 * message for each refused one, and the size at which a text becomes too long. The tests hand
 * plain strings to parse_schedule_rule and look only at the value or error it returns, so they
 * share no state and can run in any order. Together the tables also fix the order of the checks:
 * length first, then the fields, then their combination.
 */
#include "scheduler/schedule_rule.h"

#include <string>

#include <gtest/gtest.h>

namespace orvel {
namespace {

using F = ScheduleFrequency;

// One accepted text and what it must parse to. An empty hour or minute means the text never named
// that field: BYHOUR=9 alone leaves the minute empty, while BYMINUTE=0 gives 0.
struct Parsed {
    std::string text;
    F frequency;
    // Is 1 when the text has no INTERVAL.
    std::int64_t interval;
    std::optional<std::uint32_t> hour;
    std::optional<std::uint32_t> minute;
};

TEST(ScheduleRule, ParsesTheAcceptedForms) {
    // Names and values match in either case, blanks around them are dropped, a repeated field
    // takes its last value, and a plus sign or leading zeros do not change a number.
    const Parsed cases[] = {
        {"freq=daily;byhour=9", F::DAILY, 1, 9, std::nullopt},
        {" FREQ = HOURLY ; BYMINUTE = 07 ", F::HOURLY, 1, std::nullopt, 7},
        {"FREQ=HOURLY;FREQ=DAILY;BYHOUR=9", F::DAILY, 1, 9, std::nullopt},
        {"FREQ=DAILY;BYHOUR=+9", F::DAILY, 1, 9, std::nullopt},
        {"FREQ=DAILY;BYHOUR=0009;BYMINUTE=0", F::DAILY, 1, 9, 0},
        {"FREQ=MINUTELY;INTERVAL=10080", F::MINUTELY, 10080, std::nullopt, std::nullopt},
        {"FREQ=MINUTELY;INTERVAL=+15", F::MINUTELY, 15, std::nullopt, std::nullopt},
        {"\u3000FREQ=HOURLY\u00a0", F::HOURLY, 1, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto rule = parse_schedule_rule(c.text);
        ASSERT_TRUE(rule) << c.text << ": " << rule.error();
        // The inner parentheses keep the commas of the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(*rule, (ScheduleRule{c.frequency, c.interval, c.hour, c.minute})) << c.text;
    }
}

TEST(ScheduleRule, RefusesWithTheFirstFault) {
    // 4294967305 is 2^32 + 9, so an hour cut to 32 bits would pass as 9. A closing semicolon
    // counts as an empty field, and an unsupported name is quoted trimmed but in its own case, as
    // with Wkst.
    const std::pair<std::string, std::string> cases[] = {
        {"FREQ=DAILY;BYHOUR=9;", "Schedule timing must use RRULE key=value fields."},
        {"", "Schedule timing must use RRULE key=value fields."},
        {"   ", "Schedule timing must use RRULE key=value fields."},
        {"FREQ=DAILY;;BYHOUR=9", "Schedule timing must use RRULE key=value fields."},
        {"RRULE:FREQ=DAILY;BYHOUR=9", "Unsupported schedule timing field: RRULE:FREQ."},
        {"FREQ=DAILY;BYHOUR=9;COUNT=3", "Unsupported schedule timing field: COUNT."},
        {"WKST=MO", "Unsupported schedule timing field: WKST."},
        {" Wkst =MO", "Unsupported schedule timing field: Wkst."},
        {"=5", "Unsupported schedule timing field: ."},
        {"FREQ=WEEKLY", "Schedule frequency must be MINUTELY, HOURLY, or DAILY."},
        {"FREQ=", "Schedule frequency must be MINUTELY, HOURLY, or DAILY."},
        {"FREQ=DAILY;BYHOUR=9,17", "Schedule BYHOUR must be between 0 and 23."},
        {"FREQ=DAILY;BYHOUR=-0", "Schedule BYHOUR must be between 0 and 23."},
        {"FREQ=DAILY;BYHOUR=+", "Schedule BYHOUR must be between 0 and 23."},
        {"FREQ=DAILY;BYHOUR=", "Schedule BYHOUR must be between 0 and 23."},
        {"FREQ=DAILY;BYHOUR=24", "Schedule BYHOUR must be between 0 and 23."},
        {"FREQ=DAILY;BYHOUR=4294967305", "Schedule BYHOUR must be between 0 and 23."},
        {"FREQ=HOURLY;BYMINUTE=60", "Schedule BYMINUTE must be between 0 and 59."},
        {"FREQ=HOURLY;BYMINUTE=1.5", "Schedule BYMINUTE must be between 0 and 59."},
        {"FREQ=MINUTELY;INTERVAL=0", "Schedule interval must be between 1 and 10080."},
        {"FREQ=MINUTELY;INTERVAL=-5", "Schedule interval must be between 1 and 10080."},
        {"FREQ=MINUTELY;INTERVAL=10081", "Schedule interval must be between 1 and 10080."},
        {"FREQ=MINUTELY;INTERVAL=99999999999999999999", "Schedule interval must be between 1 and 10080."},
        {"FREQ=MINUTELY;INTERVAL=-9223372036854775808", "Schedule interval must be between 1 and 10080."},
        {"FREQ=HOURLY;BYHOUR=3", "HOURLY schedules do not accept BYHOUR."},
        {"FREQ=DAILY;BYMINUTE=30", "DAILY schedules require BYHOUR."},
        {"BYHOUR=9", "Schedule timing requires FREQ."},
        {"FREQ=MINUTELY;BYMINUTE=1", "MINUTELY schedules do not accept BYHOUR or BYMINUTE."},
        // A field error is found before the combination is looked at.
        {"FREQ=HOURLY;BYHOUR=3;INTERVAL=0", "Schedule interval must be between 1 and 10080."},
    };
    for (const auto& [text, message] : cases) {
        const auto rule = parse_schedule_rule(text);
        ASSERT_FALSE(rule) << text;
        EXPECT_EQ(rule.error(), message) << text;
    }
}

TEST(ScheduleRule, MeasuresTheLengthAfterTrimming) {
    const std::string head = "FREQ=DAILY;BYHOUR=9;BYMINUTE=";
    // Gives a valid rule of exactly the asked size by filling the minute with zeros: the head has
    // 29 bytes, so 500 takes 470 zeros and a 7. Sizes under 30 would wrap the unsigned
    // subtraction.
    const auto padded = [&](std::size_t bytes) { return head + std::string(bytes - head.size() - 1, '0') + "7"; };
    const auto at_limit = "   " + padded(500) + "\t\n";
    // The raw text has 505 bytes, so it can pass only if the blanks are cut off before measuring.
    ASSERT_GT(at_limit.size(), 500u);
    const auto rule = parse_schedule_rule(at_limit);
    ASSERT_TRUE(rule) << rule.error();
    EXPECT_EQ(rule->by_minute, 7u);
    EXPECT_EQ(parse_schedule_rule(padded(501)).error(), "Schedule timing rule is too long.");
    // The length is checked before any field, whatever the fields hold.
    EXPECT_EQ(parse_schedule_rule(std::string(501, ';')).error(), "Schedule timing rule is too long.");
}

}  // namespace
}  // namespace orvel
