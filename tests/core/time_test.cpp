/*
 * Pins down the RFC 3339 readers and writers through exact texts and exact instants, so a change
 * of one digit or one word of an error message fails. Most instants come from texts read by the
 * helper, which makes those tests lean on the millisecond parser as well as on the formatter under
 * test. A fixed clock drives the checks that need a known "now"; the system clock is checked for
 * shape alone. Tables hold one text per row, and each failure prints the row's text.
 */
#include "core/time.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

using namespace std::chrono;

// A text that does not parse records a failure but does not stop the test: the caller goes on with
// the epoch, so a wrong 1970 value further down is a consequence of this first message.
SysMillis at(std::string_view text) {
    auto parsed = parse_rfc3339(text);
    EXPECT_TRUE(parsed.has_value()) << text << ": " << (parsed ? "" : parsed.error());
    return parsed.value_or(SysMillis{});
}

TEST(Rfc3339, WholeSecondFormCutsTheFractionOff) {
    FixedClock clock(at("2026-03-04T12:34:56.999Z"));
    EXPECT_EQ(now_rfc3339_utc(clock), "2026-03-04T12:34:56Z");
    EXPECT_EQ(now_rfc3339_utc(clock).size(), 20u);
    EXPECT_EQ(now_rfc3339_utc_millis(clock), "2026-03-04T12:34:56.999Z");
    // The clock now stands at 56.999999999 s. One more millisecond makes it 57.000999999 s, so the
    // whole-second form moves to 57 only there, which shows that it cuts and never rounds up.
    clock.advance(nanoseconds{999'999});  // still inside the same millisecond
    EXPECT_EQ(now_rfc3339_utc_millis(clock), "2026-03-04T12:34:56.999Z");
    clock.advance(milliseconds{1});
    EXPECT_EQ(now_rfc3339_utc(clock), "2026-03-04T12:34:57Z");
}

TEST(Rfc3339, SystemClockFormsHaveFixedLengths) {
    // Every call reads the clock anew, so two results may differ; just the length and the closing
    // letter can be compared.
    EXPECT_EQ(now_rfc3339_utc().size(), 20u);
    EXPECT_EQ(now_rfc3339_utc_millis().size(), 24u);
    EXPECT_EQ(now_rfc3339_utc().back(), 'Z');
}

TEST(Rfc3339, FormatsEdgesOfTheCalendar) {
    EXPECT_EQ(format_rfc3339_utc(sys_seconds{}), "1970-01-01T00:00:00Z");
    // Before 1970 the cut must go towards the past. One millisecond before the epoch belongs to
    // second -1, 23:59:59 of the previous day; cutting towards zero would give
    // 1970-01-01T00:00:00Z.
    EXPECT_EQ(format_rfc3339_utc_millis(SysMillis{milliseconds{-1}}), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(format_rfc3339_utc(SysMillis{milliseconds{-1}}), "1969-12-31T23:59:59Z");
    EXPECT_EQ(format_rfc3339_utc(at("2024-02-29T23:59:59Z")), "2024-02-29T23:59:59Z");
    EXPECT_EQ(format_rfc3339_utc_millis(at("9999-12-31T23:59:59.999Z")), "9999-12-31T23:59:59.999Z");
}

TEST(Rfc3339, ParsesOffsetsAndFractions) {
    struct Case {
        std::string_view text, utc_millis;
    };
    // The offset is taken away from the written time to reach UTC: 00:00 at +02:00 is 22:00 of the
    // day before, and 00:00 at -05:30 is 05:30. Digits past the third are dropped, so .999999
    // stays .999. Second 60 is accepted and lands on the first second of the next minute, here the
    // next year.
    const Case cases[] = {
        {"2030-01-01T00:00:00+02:00", "2029-12-31T22:00:00.000Z"},
        {"2030-01-01T00:00:00-05:30", "2030-01-01T05:30:00.000Z"},
        {"2030-01-01T00:00:00+00:00", "2030-01-01T00:00:00.000Z"},
        {"2030-01-01T00:00:00-00:00", "2030-01-01T00:00:00.000Z"},
        {"2030-01-01t00:00:00z", "2030-01-01T00:00:00.000Z"},
        {"2030-01-01 00:00:00Z", "2030-01-01T00:00:00.000Z"},
        {"2030-06-15T10:20:30.5Z", "2030-06-15T10:20:30.500Z"},
        {"2030-06-15T10:20:30.123456789Z", "2030-06-15T10:20:30.123Z"},
        {"2030-06-15T10:20:30.999999+01:00", "2030-06-15T09:20:30.999Z"},
        {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00.000Z"},
        {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_rfc3339_utc_millis(at(c.text)), c.utc_millis) << c.text;
}

TEST(Rfc3339, RoundTripsBothWrittenForms) {
    // The negative value is one day and one millisecond before the epoch. Its whole-second text
    // must read back as -86401 s, the floor, and not as -86400 s.
    for (std::int64_t millis : {0LL, 1LL, 999LL, 1'700'000'000'123LL, 4'102'444'799'999LL, -86'400'001LL}) {
        const SysMillis t{milliseconds{millis}};
        EXPECT_EQ(at(format_rfc3339_utc_millis(t)), t);
        EXPECT_EQ(at(format_rfc3339_utc(t)), floor<seconds>(t));
    }
}

TEST(Rfc3339, RefusesIncompleteOrImpossibleTexts) {
    struct Case {
        std::string_view text, why;
    };
    // Each row breaks one rule and expects that rule's own message. Blanks are not trimmed at
    // either end, and second 61 is refused although second 60 is read.
    const Case cases[] = {
        {"2030-01-01", "a date alone has no time and offset"},
        {"2030-01-01T00:00:00", "expected \"Z\" or an offset +hh:mm / -hh:mm"},
        {"2030-01-01T00:00Z", "expected a time hh:mm:ss"},
        {"2030-1-01T00:00:00Z", "expected a date YYYY-MM-DD"},
        {"2030-02-30T00:00:00Z", "no such calendar date"},
        {"2030-13-01T00:00:00Z", "no such calendar date"},
        {"2030-01-01T24:00:00Z", "time out of range"},
        {"2030-01-01T00:60:00Z", "time out of range"},
        {"2030-01-01T00:00:61Z", "time out of range"},
        {"2030-01-01T00:00:00.Z", "expected digits after \".\""},
        {"2030-01-01T00:00:00+0200", "expected an offset +hh:mm / -hh:mm"},
        {"2030-01-01T00:00:00+24:00", "offset out of range"},
        {"2030-01-01T00:00:00Z ", "unexpected characters after the offset"},
        {" 2030-01-01T00:00:00Z", "expected a date YYYY-MM-DD"},
        {"", "expected a date YYYY-MM-DD"},
        {"2030-01-01X00:00:00Z", "expected \"T\" between date and time"},
    };
    for (const auto& c : cases) {
        // The assertion guards the next line, which reads an error that exists only when parsing
        // failed; it also ends the test at the first text wrongly accepted.
        auto parsed = parse_rfc3339(c.text);
        ASSERT_FALSE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed.error(), "invalid RFC 3339 date-time \"" + std::string(c.text) + "\": " + std::string(c.why));
    }
}

TEST(Rfc3339, NanosecondFormKeepsNineDigitsOfTheFraction) {
    using namespace std::chrono;
    // Widening milliseconds to nanoseconds loses nothing, so the differences below are exact.
    const auto base = SysNanos{at("2030-01-01T00:00:00Z")};
    // A tenth digit is dropped and not rounded: .1234567899 gives 123456789 ns, not 123456790. The
    // last row lies 1 ns before the base, so its millisecond form must fall to .999 of the
    // previous second.
    const struct {
        std::string_view text;
        nanoseconds after;
    } cases[] = {
        {"2030-01-01T00:00:00.000000001Z", nanoseconds{1}},
        {"2030-01-01T00:00:00.123456789Z", nanoseconds{123456789}},
        {"2030-01-01T00:00:00.1234567899Z", nanoseconds{123456789}},
        {"2030-01-01T02:00:00.5+02:00", nanoseconds{500000000}},
        {"2029-12-31T23:59:59.999999999Z", nanoseconds{-1}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_rfc3339_nanos(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
        EXPECT_EQ(*parsed - base, c.after) << c.text;
        // The millisecond form is the same instant cut to milliseconds.
        EXPECT_EQ(*parse_rfc3339(c.text), floor<milliseconds>(*parsed)) << c.text;
    }
    // Beyond what nanoseconds since 1970 hold; the millisecond form still reads them.
    for (std::string_view text : {"2263-01-01T00:00:00Z", "1677-01-01T00:00:00Z", "9999-12-31T23:59:59.999Z"}) {
        // A signed 64-bit count of nanoseconds around 1970 reaches from September 1677 to April
        // 2262, so the first two texts lie just outside either end. The parser must refuse them
        // instead of wrapping round to another date.
        auto parsed = parse_rfc3339_nanos(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_EQ(parsed.error(), "invalid RFC 3339 date-time \"" + std::string(text) +
                                      "\": out of the range nanoseconds can hold");
        EXPECT_TRUE(parse_rfc3339(text).has_value()) << text;
    }
    EXPECT_EQ(parse_rfc3339_nanos("2030-01-01T00:00:00+2:00").error(),
              "invalid RFC 3339 date-time \"2030-01-01T00:00:00+2:00\": expected an offset +hh:mm / -hh:mm");
}

// Fixed width and zero padding make byte order equal time order: .009 sorts before .010, where an
// unpadded 9 would sort after 10.
TEST(Rfc3339, WrittenFormsSortInTimeOrder) {
    const std::string earlier = format_rfc3339_utc_millis(at("2030-01-01T00:00:00.009Z"));
    const std::string later = format_rfc3339_utc_millis(at("2030-01-01T00:00:00.010Z"));
    EXPECT_LT(earlier, later);
}

}  // namespace
}  // namespace orvel
