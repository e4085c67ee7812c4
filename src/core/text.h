#pragma once
// Text normalisers shared by every area. All work on UTF-8 and never fail.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel {

// Whether the scalar value has the Unicode White_Space property
// (tab, line feed, space, no-break space, ideographic space, line separator ...).
bool is_unicode_white_space(char32_t scalar);

// Strips leading and trailing Unicode white space. Bytes that are not valid
// UTF-8 are never white space, so malformed text is trimmed only around them.
std::string_view trim_unicode_whitespace(std::string_view text);

// The trimmed text, or nothing when the input is absent or only white space.
std::optional<std::string> non_empty_trimmed(std::optional<std::string_view> text);

// The optional-text rule of the continuity records: trimmed, and absent when nothing is left.
std::optional<std::string> normalize_optional_text(std::optional<std::string> text);

// Unicode lower-case mapping of UTF-8 text: the C library's case tables, capital
// I with dot above as "i" and a combining dot, and a capital sigma that ends a
// word as the final sigma. Ill-formed bytes are kept as they are.
std::string unicode_lowercase(std::string_view text);

// ASCII letters lowered; every other byte kept as it is.
std::string lower_ascii(std::string_view text);

// Only the ASCII letters and digits, letters lowered: how a member name is
// compared with a list of credential words, so that "api_key", "API-Key" and
// "apiKey" all read "apikey".
std::string ascii_alnum_lowercase(std::string_view text);

// Lower-case ASCII letters and digits kept, every other scalar value becomes one
// "-", then leading and trailing "-" removed; inner runs are kept ("a__b" -> "a--b").
std::string slugify_credential_segment(std::string_view text);
// The same slug with the runs of "-" closed up and none left at either end
// ("  Hello,  World! " -> "hello-world"); empty when nothing is kept.
std::string slugify_text(std::string_view text);

// The pieces between each `separator`, empty ones kept: "a\t\tb" -> {"a", "", "b"}, "" -> {""}.
std::vector<std::string_view> split_on_char(std::string_view text, char separator);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The longest prefix of at most max_bytes bytes that does not split a UTF-8 sequence.
std::string_view utf8_prefix_within_bytes(std::string_view text, std::size_t max_bytes);

// The prefix holding at most max_scalars scalar values (an invalid byte counts as one).
std::string_view utf8_prefix_scalars(std::string_view text, std::size_t max_scalars);

}  // namespace orvel
