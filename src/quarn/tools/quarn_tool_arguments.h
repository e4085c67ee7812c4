#pragma once
// The readers of built-in tool arguments, the argument hash and the truncation
// marker. The executor and the approval previews share them, so a preview and
// the later execution read the arguments the same way.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel {

// 49 bytes, appended to any text cut at its limit.
inline constexpr std::string_view quarn_truncation_marker = "\n[ORVEL output truncated at the configured limit]";

// A string trimmed of Unicode white space, not empty, at most `bound` bytes.
// Arguments that are not an object read every key as absent.
Result<std::string> required_string_argument(const nlohmann::json& arguments, std::string_view key, std::size_t bound);
// Absent when the key is missing; any non-string (null too) is an error.
Result<std::optional<std::string>> optional_string_argument(const nlohmann::json& arguments, std::string_view key,
                                                            std::size_t bound);
// A non-negative JSON integer; anything else reads as absent.
std::optional<std::uint64_t> optional_u64_argument(const nlohmann::json& arguments, std::string_view key);
// "content" untrimmed, at most 524288 bytes; may be empty.
Result<std::string> required_content_argument(const nlohmann::json& arguments);

std::string append_truncation_marker(std::string text, bool truncated);

struct Utf8SequenceStart {
    std::size_t expected;  // bytes the lead byte announces; 0 when it cannot start a character
    std::size_t valid;     // bytes from the lead on that fit that character, at least 1
};
Utf8SequenceStart inspect_utf8_sequence(std::string_view bytes, std::size_t at);

// Bytes as UTF-8 text, each ill-formed sequence (the longest start that could
// still have become a character) replaced by one U+FFFD.
std::string decode_lossy_utf8(std::string_view bytes);

// Milliseconds of a tool context's time limit, raised to at least 100.
std::uint64_t quarn_tool_budget_millis(std::chrono::nanoseconds time_limit);

}  // namespace orvel
