#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/hex_digit.h"
#include "core/result.h"

namespace orvel {

// Two lower-case hexadecimal digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// Accepts upper- and lower-case digits; refuses odd lengths and other characters.
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace orvel
