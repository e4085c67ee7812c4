#pragma once
// Decoding of single UTF-8 sequences, for the text helpers that walk scalar values.
#include <cstddef>
#include <string>
#include <string_view>

namespace orvel::utf8 {

struct Decoded {
    char32_t scalar;     // U+FFFD when the sequence is ill-formed
    std::size_t length;  // bytes consumed, at least 1
    bool valid;
};

// Decodes the sequence starting at text[at]; an ill-formed sequence consumes one byte.
Decoded decode_at(std::string_view text, std::size_t at);

// Appends the UTF-8 bytes of a scalar value.
void append(std::string& out, char32_t scalar);

// The scalar value ending just before text[end], for walking backwards.
Decoded decode_before(std::string_view text, std::size_t end);

}  // namespace orvel::utf8
