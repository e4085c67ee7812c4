#pragma once
// THE one canonical JSON writer of the system. Memory content hashes, the memory
// continuity envelope, the continuity ledger and the trust layer all hash and
// sign these bytes, so there must never be a second implementation: a peer that
// recomputes a hash with another writer refuses the event.
//
// Canonical text of a JSON value:
//   - no white space at all;
//   - object members sorted by key as UTF-8 bytes (a proper prefix first), at
//     every depth; arrays keep their order;
//   - strings escape only \" \\ \b \t \n \f \r and, for every other character
//     below U+0020, \u00xx in lower-case hex; '/', U+007F and non-ASCII are raw;
//   - integers in decimal;
//   - floats in the fewest significant digits that read back to the same double,
//     always with a '.' or an exponent: plain when the decimal exponent d of the
//     first digit is within -5..15 (1.0, 0.00001, 1000000000000000.0), otherwise
//     D[.DDD]e±X (1e+16, 1e-6, -2.5e-7); zero as 0.0 and -0.0.
// The same string and float rules serve the records that write themselves in
// declared member order (append_json_string, append_json_float).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace orvel {

// The value rebuilt with every object's members in ascending byte order of keys.
// nlohmann::json objects already keep that order; an ordered_json is re-sorted.
nlohmann::json canonicalize_json_value(nlohmann::json value);
nlohmann::json canonicalize_json_value(const nlohmann::ordered_json& value);

// The canonical text. Fails only for a string that is not well-formed UTF-8 or
// a float that is not finite, naming the fault.
Result<std::string> canonical_json_text(const nlohmann::json& value);
Result<std::string> canonical_json_text(const nlohmann::ordered_json& value);

// SHA-256 of the canonical text, as 64 lower-case hexadecimal digits.
Result<std::string> canonical_json_sha256_hex(const nlohmann::json& value);
Result<std::string> canonical_json_sha256_hex(const nlohmann::ordered_json& value);

// Appends a JSON string literal with the canonical escapes (no UTF-8 check).
void append_json_string(std::string& out, std::string_view text);
// Appends a finite double in the canonical float form; a NaN or infinity as null.
void append_json_float(std::string& out, double value);
std::string format_json_float(double value);

// prefix + "." + the first 24 hex digits of SHA-256(prefix, 0x00, part1, 0x00, part2, ...).
std::string derive_digest_id(std::string_view prefix, std::span<const std::string> parts);
std::string derive_digest_id(std::string_view prefix, std::initializer_list<std::string_view> parts);

}  // namespace orvel
