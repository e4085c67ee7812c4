#pragma once
// Small text helpers that several memory node rules share.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvel {

// Unicode scalar values in the text (an ill-formed byte counts as one).
std::size_t count_unicode_scalars(std::string_view text);
// Every run of Unicode white space as one space: the replacement of
// whitespace_pattern, in one pass instead of one search per run.
std::string collapse_unicode_white_space(std::string_view text);
// The same, appended to out.
void append_collapsed_unicode_white_space(std::string_view text, std::string& out);
// The lines joined with "\n", none after the last.
std::string join_memory_lines(const std::vector<std::string>& lines);
// A member of a record's data object when it is a JSON string.
std::optional<std::string> memory_data_text(const nlohmann::json& data, const char* member);

// Character classes of the C library's Unicode tables, for properties beyond
// what the regular expressions offer.
bool is_unicode_alphabetic(char32_t scalar);
bool is_unicode_uppercase(char32_t scalar);
// Simple upper-case mapping of one scalar value.
char32_t unicode_simple_uppercase(char32_t scalar);

}  // namespace orvel
