/*
 * Writes instants as RFC 3339 UTC text and reads such text back to millisecond or nanosecond time
 * points. Formatting splits an instant into calendar and clock parts by rounding down. Both public
 * parsers share one routine that walks the text with a cursor, checks the syntax before the
 * ranges, and subtracts the offset so the result is in UTC. They differ in how much of the
 * fraction they keep, and the nanosecond one also refuses instants its type cannot hold.
 */
#include "core/time.h"

#include <date/date.h>
#include <fmt/format.h>

#include "core/text.h"

namespace orvel {

std::chrono::system_clock::time_point SystemClock::now() const { return std::chrono::system_clock::now(); }

// One instance, built on first use and shared by all callers.
const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

namespace detail {

namespace {

struct Civil {
    int year;
    unsigned month, day;
    long long hours, minutes, seconds;
};

Civil to_civil(std::chrono::sys_seconds at) {
    // floor, not a truncating cast, keeps the time of day non-negative before 1970: one second
    // before the epoch becomes 1969-12-31 23:59:59.
    const auto day = std::chrono::floor<date::days>(at);
    const date::year_month_day ymd{day};
    const date::hh_mm_ss<std::chrono::seconds> time{at - day};
    return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
            time.hours().count(), time.minutes().count(), time.seconds().count()};
}

}  // namespace

std::string format_rfc3339_utc_seconds(std::chrono::sys_seconds at) {
    const Civil c = to_civil(at);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hours, c.minutes, c.seconds);
}

std::string format_rfc3339_utc_milliseconds(SysMillis at) {
    // Rounding down leaves a remainder of 0 to 999 even before 1970: -1 ms is second -1 plus 999
    // ms, printed as 23:59:59.999.
    const auto whole = std::chrono::floor<std::chrono::seconds>(at);
    const Civil c = to_civil(whole);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", c.year, c.month, c.day, c.hours, c.minutes,
                       c.seconds, (at - whole).count());
}

}  // namespace detail

std::string now_rfc3339_utc(const Clock& clock) { return format_rfc3339_utc(clock.now()); }
std::string now_rfc3339_utc() { return now_rfc3339_utc(system_clock()); }
std::string now_rfc3339_utc_millis(const Clock& clock) { return format_rfc3339_utc_millis(clock.now()); }
std::string now_rfc3339_utc_millis() { return now_rfc3339_utc_millis(system_clock()); }

namespace {

// A forward cursor over the text. The reads that return bool advance only on success, so a failed
// attempt leaves the position where it was and another form can be tried.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}
    // Takes exactly count digits. On failure value may already be overwritten with a partial
    // number, so use it only after true.
    bool digits(std::size_t count, int& value) {
        if (text_.size() - at_ < count) return false;
        value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[at_ + i];
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        at_ += count;
        return true;
    }
    bool literal(char c) {
        if (at_ < text_.size() && text_[at_] == c) return ++at_, true;
        return false;
    }
    bool one_of(std::string_view set, char& which) {
        if (at_ < text_.size() && set.find(text_[at_]) != std::string_view::npos) return which = text_[at_++], true;
        return false;
    }
    bool is_digit_next() const { return at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9'; }
    // Has no bounds check; call it only after is_digit_next has returned true.
    char next() { return text_[at_++]; }
    bool at_end() const { return at_ == text_.size(); }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

// The whole seconds (offset applied) and the fraction in nanoseconds.
struct ParsedDateTime {
    std::chrono::sys_seconds seconds;
    std::int64_t nanos = 0;
};

std::string invalid_date_time_text(std::string_view text, std::string_view why) {
    // Quotes at most 64 scalar values, which keeps the message short for long input and does not
    // split a UTF-8 sequence.
    return fmt::format("invalid RFC 3339 date-time \"{}\": {}", utf8_prefix_scalars(text, 64), why);
}

Result<ParsedDateTime> parse_date_time(std::string_view text) {
    const auto invalid = [&](std::string_view why) { return fail(invalid_date_time_text(text, why)); };
    Reader in(text);
    int year, month, day, hour, minute, second;
    char separator;
    // The chain stops at the first mismatch, so year, month and day are all set only when it
    // passes; the time fields below work the same way.
    if (!in.digits(4, year) || !in.literal('-') || !in.digits(2, month) || !in.literal('-') || !in.digits(2, day))
        return invalid("expected a date YYYY-MM-DD");
    if (in.at_end()) return invalid("a date alone has no time and offset");
    if (!in.one_of("Tt ", separator)) return invalid("expected \"T\" between date and time");
    if (!in.digits(2, hour) || !in.literal(':') || !in.digits(2, minute) || !in.literal(':') || !in.digits(2, second))
        return invalid("expected a time hh:mm:ss");
    std::int64_t nanos = 0;
    if (in.literal('.')) {
        if (!in.is_digit_next()) return invalid("expected digits after \".\"");
        // Worth of the next digit in nanoseconds: ".25" adds 200'000'000 and 50'000'000. After
        // nine digits it is 0, so further digits are accepted but add nothing, and the fraction is
        // cut rather than rounded.
        std::int64_t place = 100'000'000;
        while (in.is_digit_next()) {
            const int digit = in.next() - '0';
            nanos += digit * place;
            place /= 10;
        }
    }
    int offset_minutes = 0;
    char zone;
    if (!in.one_of("Zz+-", zone)) return invalid("expected \"Z\" or an offset +hh:mm / -hh:mm");
    if (zone == '+' || zone == '-') {
        int offset_hour, offset_minute;
        if (!in.digits(2, offset_hour) || !in.literal(':') || !in.digits(2, offset_minute))
            return invalid("expected an offset +hh:mm / -hh:mm");
        if (offset_hour > 23 || offset_minute > 59) return invalid("offset out of range");
        // The sign covers hours and minutes together: "-05:30" gives -330.
        offset_minutes = (offset_hour * 60 + offset_minute) * (zone == '-' ? -1 : 1);
    }
    if (!in.at_end()) return invalid("unexpected characters after the offset");

    const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                   date::day{static_cast<unsigned>(day)}};
    if (!ymd.ok()) return invalid("no such calendar date");
    // Second 60 is a leap second; it counts as the first instant of the next minute.
    if (hour > 23 || minute > 59 || second > 60) return invalid("time out of range");

    using namespace std::chrono;
    // Local time minus offset gives UTC: 2024-01-01T00:30:00+01:00 becomes 2023-12-31T23:30:00Z,
    // crossing into the previous year.
    return ParsedDateTime{
        sys_seconds{date::sys_days{ymd}} + hours{hour} + minutes{minute} + seconds{second} - minutes{offset_minutes},
        nanos};
}

}  // namespace

Result<SysMillis> parse_rfc3339(std::string_view text) {
    const auto parsed = TRY(parse_date_time(text));
    // Digits beyond milliseconds are dropped. As the fraction is added to the whole second, this
    // moves to the earlier instant before 1970 too.
    return SysMillis{parsed.seconds} + std::chrono::milliseconds{parsed.nanos / 1'000'000};
}

Result<SysNanos> parse_rfc3339_nanos(std::string_view text) {
    using namespace std::chrono;
    const auto parsed = TRY(parse_date_time(text));
    // Nanoseconds since 1970 reach only the years 1677 to 2262.
    if (parsed.seconds < floor<seconds>(SysNanos::min()) + seconds{1} || parsed.seconds >= floor<seconds>(SysNanos::max()))
        return fail(invalid_date_time_text(text, "out of the range nanoseconds can hold"));
    // Relies on the range test above. That test leaves out the partly covered seconds at both ends
    // of the type, so adding a fraction of up to 999'999'999 cannot overflow.
    return SysNanos{parsed.seconds} + nanoseconds{parsed.nanos};
}

}  // namespace orvel
