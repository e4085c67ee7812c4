#pragma once
// URL-safe base64 without padding (RFC 4648 section 5).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace orvel {

std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);

// Accepts only the canonical form: no "=", only A-Z a-z 0-9 - _, no length of
// 4n+1, and zero trailing bits, so re-encoding gives back the same text.
Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace orvel
