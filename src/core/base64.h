#pragma once
// Standard base64 with padding (RFC 4648 section 4), as data URLs carry it.
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel {

std::string base64_encode(std::string_view bytes);

// The canonical padded form only: a length that is a multiple of 4, "+" and
// "/", "=" only as the last one or two characters and no bits set past the
// data. Anything else (white space included) is refused, so one byte string
// has exactly one accepted text.
Result<std::string> base64_decode(std::string_view text);

}  // namespace orvel
