#pragma once
// RFC 3339 UTC time stamps. Two written forms:
//   whole seconds  "2026-01-02T03:04:05Z"      (20 characters, fraction cut off)
//   milliseconds   "2026-01-02T03:04:05.678Z"  (24 characters, SQL "%Y-%m-%dT%H:%M:%fZ")
// Both sort by byte order in time order for years 0000-9999.
#include <chrono>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel {

using SysMillis = std::chrono::sys_time<std::chrono::milliseconds>;
using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// Injectable time source so expiry logic can be tested.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point now() const = 0;
};

class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override;
};

// The process-wide real clock.
const Clock& system_clock();

// A clock that shows a set time until told otherwise.
class FixedClock final : public Clock {
public:
    explicit FixedClock(std::chrono::system_clock::time_point at) : at_(at) {}
    std::chrono::system_clock::time_point now() const override { return at_; }
    void set(std::chrono::system_clock::time_point at) { at_ = at; }
    void advance(std::chrono::system_clock::duration by) { at_ += by; }

private:
    std::chrono::system_clock::time_point at_;
};

namespace detail {
std::string format_rfc3339_utc_seconds(std::chrono::sys_seconds at);
std::string format_rfc3339_utc_milliseconds(SysMillis at);
}  // namespace detail

// Whole seconds; the fraction is cut off (floor), never rounded.
template <class Duration>
std::string format_rfc3339_utc(std::chrono::sys_time<Duration> at) {
    return detail::format_rfc3339_utc_seconds(std::chrono::floor<std::chrono::seconds>(at));
}

// Milliseconds; finer digits are cut off.
template <class Duration>
std::string format_rfc3339_utc_millis(std::chrono::sys_time<Duration> at) {
    return detail::format_rfc3339_utc_milliseconds(std::chrono::floor<std::chrono::milliseconds>(at));
}

std::string now_rfc3339_utc();
std::string now_rfc3339_utc(const Clock& clock);
std::string now_rfc3339_utc_millis();
std::string now_rfc3339_utc_millis(const Clock& clock);

// Full date-time with "T" or "t" (or a space), any fraction of seconds (cut to
// milliseconds) and "Z", "z" or a +hh:mm / -hh:mm offset. A date alone, a missing
// offset or an impossible date or time is an error naming the text.
Result<SysMillis> parse_rfc3339(std::string_view text);
// The same text with its fraction cut to nanoseconds instead.
Result<SysNanos> parse_rfc3339_nanos(std::string_view text);

}  // namespace orvel
