#pragma once
// Kept apart from hex.h so that parsers built without std::expected (the clang
// fuzz harnesses) can read hexadecimal digits too.

namespace orvel {

// The value of one hexadecimal digit, upper or lower case; -1 for any other character.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace orvel
