#pragma once
// The record inside every protected continuity column: what opens the value again
// except the key itself. Stored as a prefix naming the record's version and the
// unpadded base64url of its compact JSON.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel {

inline constexpr std::string_view kProtectedEnvelopeV3Prefix = "orvel-field:v3:";
inline constexpr std::string_view kProtectedEnvelopeV2Prefix = "orvel-field:v2:";
inline constexpr std::string_view kProtectedEnvelopeV1Prefix = "orvel-continuity:v1:";

struct ProtectedEnvelope {
    std::int64_t version = 3;
    std::optional<std::string> account_ref;
    std::string scope = "continuity";
    std::string key_id;
    std::string nonce;       // base64url, 12 bytes
    std::string ciphertext;  // base64url, with the tag
    std::string record_id;
    std::string domain;
    std::int64_t revision = 0;
    std::string device_id;
    std::string field;

    bool operator==(const ProtectedEnvelope&) const = default;
};

// The eleven members only, as an object or an array of eleven; the reader's own
// error text otherwise.
Result<ProtectedEnvelope> ProtectedEnvelope_deserialize(std::string_view json);
// Compact, members in record order, "accountRef":null when there is none.
std::string ProtectedEnvelope_to_json_bytes(const ProtectedEnvelope& envelope);

// A stored text: a known prefix, strict base64url, the record, and the version
// the prefix names. Callers report every failure as the authentication failure.
Result<ProtectedEnvelope> read_protected_envelope_text(std::string_view stored);
// The prefix of the envelope's version (3 or 2) and the encoded record.
std::string write_protected_envelope_text(const ProtectedEnvelope& envelope);

}  // namespace orvel
