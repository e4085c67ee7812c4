#pragma once
// The property the framer harness checks and the corpus replay repeats: framed in
// one read or in reads of 1 to 7 bytes (the input's first byte picks), every
// input gives the same outcome and the same request under both policies.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/http_request_framer.h"

namespace orvel::fuzzing {

inline std::string framed_outcome(platform::HttpFramingPolicy policy, std::string_view bytes, std::size_t step) {
    using Outcome = platform::HttpRequestFramer::Outcome;
    platform::HttpRequestFramer framer(policy, {64 * 1024, 64 * 1024});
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

inline bool http_framer_input_is_consistent(std::string_view bytes) {
    const std::size_t step = bytes.empty() ? 1 : 1 + static_cast<unsigned char>(bytes[0]) % 7;
    for (auto policy : {platform::HttpFramingPolicy::strict, platform::HttpFramingPolicy::lenient}) {
        const auto whole = framed_outcome(policy, bytes, bytes.size() + 1);
        if (whole.starts_with("neither") || whole != framed_outcome(policy, bytes, step)) return false;
    }
    return true;
}

}  // namespace orvel::fuzzing
