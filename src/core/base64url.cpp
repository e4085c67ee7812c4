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

namespace {

// The error for the first character that is not of the alphabet.
std::unexpected<std::string> refuse_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '=') return fail("base64url text must not carry \"=\" padding");
        if (decode_table[c] < 0) return fail(fmt::format("invalid base64url character at offset {}", i));
    }
    return fail("invalid base64url text");
}

}  // namespace

std::optional<std::size_t> base64url_decoded_size(std::string_view text) {
    if (text.size() % 4 == 1) return std::nullopt;
    const std::size_t rest = text.size() % 4;
    return text.size() / 4 * 3 + (rest ? rest - 1 : 0);
}

Result<std::size_t> base64url_decode_into(std::string_view text, std::span<std::uint8_t> room) {
    const auto size = base64url_decoded_size(text);
    if (!size) return fail(fmt::format("invalid base64url length {}", text.size()));
    if (room.size() < *size) return fail("base64url output room is too small");
    const std::size_t full = text.size() / 4;
    const std::size_t rest = text.size() % 4;
    // Four characters to three bytes at a time: sealed values are decoded on
    // every row a store reads.
    const auto* from = reinterpret_cast<const unsigned char*>(text.data());
    std::uint8_t* to = room.data();
    for (std::size_t n = 0; n < full; ++n, from += 4, to += 3) {
        const int a = decode_table[from[0]], b = decode_table[from[1]], c = decode_table[from[2]],
                  d = decode_table[from[3]];
        if ((a | b | c | d) < 0) return refuse_character(text);
        const std::uint32_t block = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                                    (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
        to[0] = static_cast<std::uint8_t>(block >> 16);
        to[1] = static_cast<std::uint8_t>(block >> 8);
        to[2] = static_cast<std::uint8_t>(block);
    }
    if (rest) {
        const int a = decode_table[from[0]], b = decode_table[from[1]], c = rest == 3 ? decode_table[from[2]] : 0;
        if ((a | b | c) < 0) return refuse_character(text);
        const std::uint32_t block =
            (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) | (static_cast<std::uint32_t>(c) << 6);
        to[0] = static_cast<std::uint8_t>(block >> 16);
        if (rest == 3) to[1] = static_cast<std::uint8_t>(block >> 8);
        // Left-over bits must be zero, else two texts would decode to the same bytes.
        const std::uint32_t left_over = rest == 2 ? (block >> 12) & 0x0F : (block >> 6) & 0x03;
        if (left_over != 0) return fail("base64url text is not canonical: trailing bits are not zero");
    }
    return *size;
}

Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
    const auto size = base64url_decoded_size(text);
    if (!size) return fail(fmt::format("invalid base64url length {}", text.size()));
    std::vector<std::uint8_t> out(*size);
    TRY(base64url_decode_into(text, out));
    return out;
}

}  // namespace orvel
