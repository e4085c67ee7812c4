/*
 * Turns bytes into hexadecimal text and back, two digits to a byte with the high half first; empty
 * input gives empty output both ways.
 */
#include "core/hex.h"

#include <fmt/format.h>

namespace orvel {

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // 0xA7 gives "a" for the high half, then "7" for the low one.
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return out;
}

Result<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return fail(fmt::format("invalid hexadecimal length {}", text.size()));
    std::vector<std::uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = hex_digit_value(text[2 * i]);
        const int low = hex_digit_value(text[2 * i + 1]);
        // The high digit is looked at first, so the offset names the earlier bad character: "1g"
        // reports 1.
        if (high < 0 || low < 0)
            return fail(fmt::format("invalid hexadecimal character at offset {}", high < 0 ? 2 * i : 2 * i + 1));
        out[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return out;
}

}  // namespace orvel
