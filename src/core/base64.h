#pragma once
// Standard base64 with padding (RFC 4648 section 4), as data URLs carry it.
#include <string>
#include <string_view>

namespace orvel {

std::string base64_encode(std::string_view bytes);

}  // namespace orvel
