/*
 * Builds each identifier from 16 random bytes turned into hexadecimal text, which the longer forms
 * then reshape.
 */
#include "core/ids.h"

#include "core/hex.h"
#include "core/random.h"

namespace orvel {

namespace {

std::array<std::uint8_t, 16> uuid_v4_bytes() {
    auto bytes = random_array<16>();
    // 0xAB becomes 0x4B, so the 13th digit is 4; the next line makes the 17th one of 8, 9, a or b.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return bytes;
}

}  // namespace

std::string new_uuid_v4_hex() { return hex_lower(uuid_v4_bytes()); }

std::string new_uuid_v4_hyphenated() {
    const std::string hex = new_uuid_v4_hex();
    std::string out;
    out.reserve(36);
    // The cuts of 8, 4, 4, 4 and 12 digits use all 32.
    out.append(hex, 0, 8).append(1, '-').append(hex, 8, 4).append(1, '-').append(hex, 12, 4);
    out.append(1, '-').append(hex, 16, 4).append(1, '-').append(hex, 20, 12);
    return out;
}

std::string new_prefixed_id(std::string_view prefix) {
    std::string id(prefix);
    id.push_back('-');
    id += new_uuid_v4_hex();
    return id;
}

}  // namespace orvel
