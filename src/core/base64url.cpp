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
    const auto* start = reinterpret_cast<const unsigned char*>(text.data());
    const auto* in = start;
    // The first character that is not of the alphabet, from `from` on.
    const auto refuse = [&](std::size_t from) -> std::unexpected<std::string> {
        while (decode_table[start[from]] >= 0) ++from;
        if (start[from] == '=') return fail("base64url text must not carry \"=\" padding");
        return fail(fmt::format("invalid base64url character at offset {}", from));
    };
    const std::size_t full = text.size() / 4;
    const std::size_t rest = text.size() % 4;
    // Four characters to three bytes at a time: a sealed value is opened for
    // every row a read shows, and a byte at a time was a good part of that.
    std::vector<std::uint8_t> out(full * 3 + (rest ? rest - 1 : 0));
    std::uint8_t* to = out.data();
    for (std::size_t n = 0; n < full; ++n, in += 4, to += 3) {
        const int a = decode_table[in[0]], b = decode_table[in[1]], c = decode_table[in[2]], d = decode_table[in[3]];
        if ((a | b | c | d) < 0) return refuse(n * 4);
        const auto block = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6) | d);
        to[0] = static_cast<std::uint8_t>(block >> 16);
        to[1] = static_cast<std::uint8_t>(block >> 8);
        to[2] = static_cast<std::uint8_t>(block);
    }
    std::uint32_t left_over = 0;
    if (rest) {
        std::uint32_t block = 0;
        for (std::size_t i = 0; i < rest; ++i) {
            const int value = decode_table[in[i]];
            if (value < 0) return refuse(full * 4);
            block = (block << 6) | static_cast<std::uint32_t>(value);
        }
        if (rest == 2) {
            to[0] = static_cast<std::uint8_t>(block >> 4);
            left_over = block & 0xF;
        } else {
            to[0] = static_cast<std::uint8_t>(block >> 10);
            to[1] = static_cast<std::uint8_t>(block >> 2);
            left_over = block & 0x3;
        }
    }
    // Left-over bits must be zero, else two texts would decode to the same bytes.
    if (left_over != 0) return fail("base64url text is not canonical: trailing bits are not zero");
    return out;
}

}  // namespace orvel
