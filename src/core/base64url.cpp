#include "core/base64url.h"

#include <array>
#include <fmt/format.h>

namespace orvel {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int, 256> decode_table = [] {
    std::array<int, 256> table{};
    table.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    return table;
}();

}  // namespace

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
    const std::size_t full = bytes.size() / 3;
    const std::size_t rest = bytes.size() % 3;
    const std::size_t length = full * 4 + (rest ? rest + 1 : 0);
    std::string out;
    // Written into the sized text at once: appending a character at a time checks
    // the capacity on every one.
    out.resize_and_overwrite(length, [&](char* to, std::size_t) {
        const std::uint8_t* from = bytes.data();
        for (std::size_t n = 0; n < full; ++n, from += 3, to += 4) {
            const std::uint32_t block = (from[0] << 16) | (from[1] << 8) | from[2];
            to[0] = alphabet[(block >> 18) & 63];
            to[1] = alphabet[(block >> 12) & 63];
            to[2] = alphabet[(block >> 6) & 63];
            to[3] = alphabet[block & 63];
        }
        if (rest) {
            const std::uint32_t block = (from[0] << 16) | (rest == 2 ? from[1] << 8 : 0);
            to[0] = alphabet[(block >> 18) & 63];
            to[1] = alphabet[(block >> 12) & 63];
            if (rest == 2) to[2] = alphabet[(block >> 6) & 63];
        }
        return length;
    });
    return out;
}

std::string base64url_encode(std::string_view bytes) {
    return base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
    if (text.size() % 4 == 1) return fail(fmt::format("invalid base64url length {}", text.size()));
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '=') return fail("base64url text must not carry \"=\" padding");
        const int value = decode_table[c];
        if (value < 0) return fail(fmt::format("invalid base64url character at offset {}", i));
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(buffer >> bits));
            buffer &= (1u << bits) - 1;
        }
    }
    // Left-over bits must be zero, else two texts would decode to the same bytes.
    if (buffer != 0) return fail("base64url text is not canonical: trailing bits are not zero");
    return out;
}

}  // namespace orvel
