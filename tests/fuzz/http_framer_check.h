#pragma once
// The property the framer harness checks and the corpus replay repeats: framed in
// one read or in reads of 1 to 7 bytes (the input's first byte picks), every
// input gives the same outcome and the same request under both policies, with
// and without head caps; and what passes the caps holds no malformed field.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/http_request_framer.h"

namespace orvel::fuzzing {

// Without head caps, and with caps small enough for short inputs to reach them.
constexpr platform::HttpFramerLimits kUncappedLimits{64 * 1024, 64 * 1024};
constexpr platform::HttpFramerLimits kCappedLimits{.max_head_bytes = 64 * 1024,
                                                   .max_body_bytes = 64 * 1024,
                                                   .max_field_section_bytes = 512,
                                                   .max_field_lines = 8,
                                                   .refuses_malformed_field_lines = true};

inline std::string framed_outcome(platform::HttpFramingPolicy policy, std::string_view bytes, std::size_t step,
                                  const platform::HttpFramerLimits& limits = kUncappedLimits) {
    using Outcome = platform::HttpRequestFramer::Outcome;
    platform::HttpRequestFramer framer(policy, limits);
    auto outcome = Outcome::need_more;
    for (std::size_t at = 0; at < bytes.size() && outcome == Outcome::need_more; at += step)
        outcome = framer.feed(bytes.substr(at, step));
    if (outcome == Outcome::need_more) outcome = framer.finish();
    if (outcome == Outcome::stop) return "stop " + std::to_string(framer.stop_reason().status) + framer.stop_reason().error;
    if (outcome != Outcome::request) return "neither a request nor a stop after the close";
    auto request = framer.take_request();
    std::string text = request.method + "|" + request.target + "|" + request.body;
    for (const auto& [name, value] : request.headers) text += "|" + name + "=" + value;
    return text;
}

// Under the caps a framed request has at most 8 fields, none holding a control
// character other than tab.
inline bool capped_fields_are_clean(std::string_view bytes) {
    platform::HttpRequestFramer framer(platform::HttpFramingPolicy::lenient, kCappedLimits);
    auto outcome = framer.feed(bytes);
    if (outcome == platform::HttpRequestFramer::Outcome::need_more) outcome = framer.finish();
    if (outcome != platform::HttpRequestFramer::Outcome::request) return true;
    const auto request = framer.take_request();
    if (request.headers.size() > kCappedLimits.max_field_lines) return false;
    for (const auto& [name, value] : request.headers)
        for (const std::string* text : {&name, &value})
            for (char c : *text)
                if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

inline bool http_framer_input_is_consistent(std::string_view bytes) {
    const std::size_t step = bytes.empty() ? 1 : 1 + static_cast<unsigned char>(bytes[0]) % 7;
    for (auto policy : {platform::HttpFramingPolicy::strict, platform::HttpFramingPolicy::lenient}) {
        for (const auto* limits : {&kUncappedLimits, &kCappedLimits}) {
            const auto whole = framed_outcome(policy, bytes, bytes.size() + 1, *limits);
            if (whole.starts_with("neither") || whole != framed_outcome(policy, bytes, step, *limits)) return false;
        }
    }
    return capped_fields_are_clean(bytes);
}

}  // namespace orvel::fuzzing
