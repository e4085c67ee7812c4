#pragma once
// URL-safe base64 without padding (RFC 4648 section 5).
#include <cstdint>
#include <optional>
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

// The number of bytes the text decodes to, when its length is one a text can have.
std::optional<std::size_t> base64url_decoded_size(std::string_view text);
// The same decode into the caller's room, which must hold
// base64url_decoded_size(text) bytes: a reader of many values reuses one
// buffer. The bytes written; the room is left partly written on a refusal.
// Long texts are read 64, 32 or 16 characters at a time, as vector_path() allows.
Result<std::size_t> base64url_decode_into(std::string_view text, std::span<std::uint8_t> room);

// The longest run of alphabet characters at the start of `text`, decoded as it
// is found: its length, and what base64url_decode_into gives for the run alone
// (the bytes written, or its refusal). A reader that meets a base64url text in
// a longer one finds where it ends and decodes it in one pass. The room must
// hold text.size() / 4 * 3 + 2 bytes.
struct Base64urlRun {
    std::size_t characters = 0;
    Result<std::size_t> bytes;
};
Base64urlRun base64url_decode_run(std::string_view text, std::span<std::uint8_t> room);

}  // namespace orvel
