/*
 * Encoding rewrites the output of the URL-safe encoder, while decoding is done here, four
 * characters at a time through a table built at compile time. Each group becomes 24 bits, from
 * which one to three bytes are taken. The first fault ends the decode with an error, not partial
 * output.
 */
#include "core/base64.h"

#include <array>

#include "core/base64url.h"

namespace orvel {

// The URL-safe form differs only in two letters of the alphabet and the padding.
std::string base64_encode(std::string_view bytes) {
    std::string out = base64url_encode(bytes);
    for (char& c : out) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    while (out.size() % 4 != 0) out.push_back('=');
    return out;
}

namespace {

constexpr std::array<signed char, 256> decoding_table() {
    std::array<signed char, 256> table{};
    // Sextets run from 0 to 63, so -1 can mark every other byte.
    for (auto& entry : table) entry = -1;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return table;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
    static constexpr auto table = decoding_table();
    if (text.size() % 4 != 0) return fail("base64 text length is not a multiple of 4");
    std::size_t padding = 0;
    // Only the end is looked at: an "=" anywhere else meets -1 in the table and is refused.
    if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t at = 0; at < text.size(); at += 4) {
        const bool last = at + 4 == text.size();
        const std::size_t data = last ? 4 - padding : 4;
        std::uint32_t group = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            std::uint32_t sextet = 0;
            if (i < data) {
                const auto value = table[static_cast<unsigned char>(text[at + i])];
                if (value < 0) return fail("base64 text holds a character outside the alphabet");
                sextet = static_cast<std::uint32_t>(value);
            }
            group = group << 6 | sextet;
        }
        // The bits of a padded group past its bytes must be zero.
        if (data == 3 && (group & 0xff) != 0) return fail("base64 text is not in its canonical form");
        // Two characters carry 12 bits for one byte: "QQ==" gives 0x410000 and decodes to "A", but
        // "QR==" gives 0x411000 and is refused.
        if (data == 2 && (group & 0xffff) != 0) return fail("base64 text is not in its canonical form");
        out.push_back(static_cast<char>(group >> 16));
        if (data >= 3) out.push_back(static_cast<char>(group >> 8 & 0xff));
        if (data == 4) out.push_back(static_cast<char>(group & 0xff));
    }
    return out;
}

}  // namespace orvel
