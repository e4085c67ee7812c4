/*
 * Table-driven checks of how a schedule rule turns into concrete run times. One path asks for the
 * first slot after an instant, the other for the newest slot already passed together with the one
 * after it, and both give back either a result or an error text. Inputs go through the strict
 * timestamp and rule parsers and results are formatted back to text, so a table row reads as input
 * and expected output. Some rules are built field by field instead, to reach range checks without
 * the parser.
 */
#include "scheduler/schedule_timing.h"

#include <string>

#include <gtest/gtest.h>

#include "scheduler/schedule_instant.h"

namespace orvel {
namespace {

StrictUtcInstant at(std::string_view text) {
    auto instant = parse_strict_utc_timestamp("test", text);
    EXPECT_TRUE(instant) << text;
    return *instant;
}

ScheduleRule rule_of(std::string_view text) {
    auto rule = parse_schedule_rule(text);
    EXPECT_TRUE(rule) << text;
    return *rule;
}

struct NextCase {
    std::string rule;
    std::string from;
    std::string next;  // or the error text
};

// A slot equal to the from instant is not returned: 10:00:00Z with a five-minute rule gives
// 10:05:00Z. Fractions count, so one nanosecond past 10:30 moves BYMINUTE=30 on to 11:30.
// Intervals select multiples of the unit's number since the epoch. With INTERVAL=10080 the next
// such hour is 504,000, which is 4,742 hours ahead and found, while the next such day is 30,240,
// which is 9,438 days ahead and past the search bound.
TEST(ScheduleTiming, NextRunIsStrictlyAfterTheFromInstant) {
    const NextCase cases[] = {
        {"FREQ=MINUTELY;INTERVAL=5", "2026-12-15T10:00:00Z", "2026-12-15T10:05:00Z"},
        {"FREQ=MINUTELY;INTERVAL=5", "2026-12-15T10:03:30Z", "2026-12-15T10:05:00Z"},
        {"FREQ=MINUTELY;INTERVAL=5", "2026-12-15T10:04:59.9Z", "2026-12-15T10:05:00Z"},
        // The minute grid is counted from the epoch, not from the hour.
        {"FREQ=MINUTELY;INTERVAL=7", "2026-12-15T10:00:00Z", "2026-12-15T10:05:00Z"},
        {"FREQ=HOURLY;BYMINUTE=30", "2026-12-15T10:00:00Z", "2026-12-15T10:30:00Z"},
        {"FREQ=HOURLY;BYMINUTE=30", "2026-12-15T10:30:00Z", "2026-12-15T11:30:00Z"},
        {"FREQ=HOURLY;BYMINUTE=30", "2026-12-15T10:29:59.999999999Z", "2026-12-15T10:30:00Z"},
        {"FREQ=HOURLY;BYMINUTE=30", "2026-12-15T10:30:00.000000001Z", "2026-12-15T11:30:00Z"},
        // Hour count 499,260 is a multiple of 5.
        {"FREQ=HOURLY;INTERVAL=5", "2026-12-15T10:00:00Z", "2026-12-15T12:00:00Z"},
        {"FREQ=HOURLY;INTERVAL=10080", "2026-12-15T10:00:00Z", "2027-07-01T00:00:00Z"},
        {"FREQ=DAILY;BYHOUR=10", "2026-12-15T09:59:59Z", "2026-12-15T10:00:00Z"},
        {"FREQ=DAILY;BYHOUR=10", "2026-12-15T10:00:00Z", "2026-12-16T10:00:00Z"},
        // Day 20,804 is the next multiple of 7.
        {"FREQ=DAILY;BYHOUR=9;INTERVAL=7", "2026-12-15T10:00:00Z", "2026-12-17T09:00:00Z"},
        {"FREQ=DAILY;BYHOUR=0;INTERVAL=2", "2026-12-31T23:59:59Z", "2027-01-02T00:00:00Z"},
        {"FREQ=DAILY;BYHOUR=23;BYMINUTE=59", "2028-02-28T23:59:00Z", "2028-02-29T23:59:00Z"},
        {"FREQ=DAILY;BYHOUR=9;INTERVAL=10080", "2026-12-15T10:00:00Z", "Schedule next-run search exceeded its bound."},
        // Near the end of the calendar.
        {"FREQ=MINUTELY", "9999-12-31T23:58:30Z", "9999-12-31T23:59:00Z"},
        {"FREQ=MINUTELY", "9999-12-31T23:59:30Z", "Schedule next-run time is out of range."},
        {"FREQ=HOURLY", "9999-12-31T23:10:00Z", "Schedule next-run time is out of range."},
        {"FREQ=DAILY;BYHOUR=9", "9999-12-31T10:00:00Z", "Schedule next-run date is out of range."},
        {"FREQ=DAILY;BYHOUR=9", "0001-01-01T00:00:00Z", "0001-01-01T09:00:00Z"},
    };
    for (const auto& c : cases) {
        const auto next = compute_next_schedule_run(rule_of(c.rule), at(c.from));
        // Success and failure share one expected column: on failure the error text takes the place
        // of the formatted time.
        const auto shown = next ? format_schedule_receipt_instant(*next) : next.error();
        EXPECT_EQ(shown, c.next) << c.rule << " from " << c.from;
    }
}

// The fields are frequency, interval, hour and minute. The text names the frequency's unit, not
// the field at fault: a minute of 60 is an invalid hour for HOURLY and an invalid day for DAILY.
// DAILY without an hour fails as well. From hour 499,258 the next multiple of 1,000,000 lies
// 500,742 hours away, so that search stops at its bound.
TEST(ScheduleTiming, HandBuiltRulesFailWithTheirTexts) {
    const auto from = at("2026-12-15T10:00:00Z");
    const std::pair<ScheduleRule, std::string> cases[] = {
        {{ScheduleFrequency::HOURLY, 1, std::nullopt, 60}, "Schedule hour is invalid."},
        {{ScheduleFrequency::DAILY, 1, 24, std::nullopt}, "Schedule day is invalid."},
        {{ScheduleFrequency::DAILY, 1, 9, 60}, "Schedule day is invalid."},
        {{ScheduleFrequency::DAILY, 1, std::nullopt, std::nullopt}, "Schedule day is invalid."},
        {{ScheduleFrequency::HOURLY, 1'000'000, std::nullopt, std::nullopt}, "Schedule next-run search exceeded its bound."},
        {{ScheduleFrequency::MINUTELY, 0, std::nullopt, std::nullopt}, "Schedule interval must be between 1 and 10080."},
        {{ScheduleFrequency::MINUTELY, INT64_MAX, std::nullopt, std::nullopt}, "Schedule next-run time is out of range."},
    };
    for (const auto& [rule, message] : cases) {
        const auto next = compute_next_schedule_run(rule, from);
        // Ends the test on an unexpected success, because there would be no error to read on the
        // next line.
        ASSERT_FALSE(next) << message;
        EXPECT_EQ(next.error(), message);
    }
}

struct CatchUpCase {
    std::string rule;
    std::string due;
    std::string now;
    std::string latest;  // empty: nothing due; or the error text
    std::string next;
};

// Missed slots collapse into one: due 06:00, now 09:20 and an hourly rule give 09:00 as latest and
// 10:00 as next. Slots are whole steps from the due instant, so two-day steps from the 15th at
// 07:00 fit twice before the 20th and give the 19th and the 21st. A due instant later than now,
// even by a nanosecond, yields an empty result and not an error.
TEST(ScheduleTiming, CatchUpKeepsOnlyTheLatestSlot) {
    const CatchUpCase cases[] = {
        {"FREQ=HOURLY", "2026-12-15T09:00:00Z", "2026-12-15T09:00:00Z", "2026-12-15T09:00:00Z", "2026-12-15T10:00:00Z"},
        {"FREQ=HOURLY", "2026-12-15T06:00:00Z", "2026-12-15T09:20:00Z", "2026-12-15T09:00:00Z", "2026-12-15T10:00:00Z"},
        {"FREQ=HOURLY", "2026-12-15T09:00:01Z", "2026-12-15T09:00:00Z", "", ""},
        {"FREQ=HOURLY", "2026-12-15T09:00:00.000000001Z", "2026-12-15T09:00:00Z", "", ""},
        // The grid is anchored at the due instant; BYHOUR and BYMINUTE play no part.
        {"FREQ=DAILY;BYHOUR=9;BYMINUTE=30;INTERVAL=2", "2026-12-15T07:00:00Z", "2026-12-20T07:00:00Z",
         "2026-12-19T07:00:00Z", "2026-12-21T07:00:00Z"},
        {"FREQ=MINUTELY;INTERVAL=5", "2026-12-15T09:00:00Z", "2026-12-15T09:14:59.999Z", "2026-12-15T09:10:00Z",
         "2026-12-15T09:15:00Z"},
        // The latest slot keeps the due instant's fraction; the now's fraction is ignored.
        {"FREQ=HOURLY", "2026-12-15T06:00:00.5Z", "2026-12-15T09:00:00.2Z", "2026-12-15T09:00:00.500Z",
         "2026-12-15T10:00:00.500Z"},
        {"FREQ=HOURLY", "9999-12-31T22:00:00Z", "9999-12-31T23:30:00Z", "Schedule next-run time is out of range.", ""},
    };
    for (const auto& c : cases) {
        const auto result = compute_schedule_catch_up(rule_of(c.rule), at(c.due), at(c.now));
        if (!result) {
            EXPECT_EQ(result.error(), c.latest) << c.rule << " due " << c.due;
            continue;
        }
        if (c.latest.empty()) {
            EXPECT_FALSE(result->has_value()) << c.rule << " due " << c.due;
            continue;
        }
        // Has to hold before the two dereferences below; an empty result here would otherwise be
        // read.
        ASSERT_TRUE(result->has_value()) << c.rule << " due " << c.due;
        EXPECT_EQ(format_schedule_receipt_instant((*result)->latest), c.latest) << c.rule << " due " << c.due;
        EXPECT_EQ(format_schedule_receipt_instant((*result)->next), c.next) << c.rule << " due " << c.due;
    }
}

TEST(ScheduleTiming, CatchUpRefusesStepsThatOverflow) {
    const auto due = at("2026-12-15T09:00:00Z"), now = at("2026-12-15T10:00:00Z");
    // INT64_MAX / 1000 fits the interval field, but that many days times 86,400 seconds does not
    // fit 64 bits.
    const ScheduleRule huge_step{ScheduleFrequency::DAILY, INT64_MAX / 1000, 9, std::nullopt};
    EXPECT_EQ(compute_schedule_catch_up(huge_step, due, now).error(), "Schedule interval is out of range.");
    // One second a step and nine thousand years behind still fits; the time past the calendar does not.
    const ScheduleRule every_second{ScheduleFrequency::MINUTELY, 1, std::nullopt, std::nullopt};
    // Slots fall on whole minutes here, so the latest one is 23:59:00 and the one after it would
    // be midnight of the year 10000.
    const auto far = compute_schedule_catch_up(every_second, at("0001-01-01T00:00:00Z"), at("9999-12-31T23:59:30Z"));
    EXPECT_EQ(far.error(), "Schedule next-run time is out of range.");
}

// The plain form drops the fraction, the material form writes the zone as +00:00 and the receipt
// form writes it as Z. A kept fraction is padded to three, six or nine digits: .25 becomes .250,
// while a single microsecond needs all six.
TEST(ScheduleInstant, WritesItsThreeFormsAndReadsAnyOffset) {
    const auto whole = at("2026-01-05T09:00:00Z");
    const auto fraction = at("2026-01-05T09:00:00.25Z");
    EXPECT_EQ(format_schedule_timestamp(fraction), "2026-01-05T09:00:00Z");
    EXPECT_EQ(format_schedule_material_instant(whole), "2026-01-05T09:00:00+00:00");
    EXPECT_EQ(format_schedule_material_instant(fraction), "2026-01-05T09:00:00.250+00:00");
    EXPECT_EQ(format_schedule_receipt_instant(at("2026-01-05T09:00:00.000001Z")), "2026-01-05T09:00:00.000001Z");
    EXPECT_EQ(format_schedule_receipt_instant(at("2026-01-05T09:00:00.123456789Z")), "2026-01-05T09:00:00.123456789Z");
    EXPECT_EQ(format_schedule_timestamp(*parse_schedule_timestamp("2026-01-05T11:00:00+02:00")), "2026-01-05T09:00:00Z");
    EXPECT_EQ(parse_schedule_timestamp("2026-01-05").error(), "Schedule timestamp is invalid.");
    EXPECT_EQ(parse_schedule_timestamp("tomorrow").error(), "Schedule timestamp is invalid.");
}

}  // namespace
}  // namespace orvel
