#pragma once
// The record inside every protected continuity column: what opens the value again
// except the key itself. Stored as a prefix naming the record's version and the
// unpadded base64url of its compact JSON.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The same record read in place: its texts are views into the bytes it was
// read from, so a reader of many values copies none of them.
struct ProtectedEnvelopeView {
    std::int64_t version = 3;
    std::optional<std::string_view> account_ref;
    std::string_view scope = "continuity";
    std::string_view key_id;
    std::string_view nonce;
    std::string_view ciphertext;
    std::string_view record_id;
    std::string_view domain;
    std::int64_t revision = 0;
    std::string_view device_id;
    std::string_view field;
    // The ciphertext's bytes where the reader decoded them as it read the
    // record; nothing where it did not, or where they do not decode.
    std::optional<std::span<const std::uint8_t>> ciphertext_bytes;
    // Whether every text was read in the written form, which holds no byte
    // below U+0020 (so no zero byte either).
    bool texts_are_plain = false;
};

ProtectedEnvelopeView view_of(const ProtectedEnvelope& envelope);

// The room a view reader reuses from one value to the next: the decoded
// record, and the record a text not in the written form is read into.
struct ProtectedEnvelopeRoom {
    std::vector<std::uint8_t> decoded;
    std::vector<std::uint8_t> ciphertext;
    ProtectedEnvelope read;
};

// The eleven members only, as an object or an array of eleven; the reader's own
// error text otherwise.
Result<ProtectedEnvelope> ProtectedEnvelope_deserialize_for_testing(std::string_view json);
// Compact, members in record order, "accountRef":null when there is none.
std::string ProtectedEnvelope_to_json_bytes(const ProtectedEnvelope& envelope);

// A stored text: a known prefix, strict base64url, the record, and the version
// the prefix names. Callers report every failure as the authentication failure.
Result<ProtectedEnvelope> read_protected_envelope_text(std::string_view stored);
// The same reading into views that hold until `room` is next used; a record
// in the written form comes with its ciphertext decoded.
Result<ProtectedEnvelopeView> read_protected_envelope_view(std::string_view stored, ProtectedEnvelopeRoom& room);
// The prefix of the envelope's version (3, 2 or 1) and the encoded record.
std::string write_protected_envelope_text(const ProtectedEnvelope& envelope);

}  // namespace orvel
