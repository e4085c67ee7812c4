/*
 * Builds the wire form of an Ed25519 public key and converts it to and from JSON; the same bytes
 * and key id give an equal record, which lets a stored key be checked by rebuilding and comparing.
 */
#include "ombrel/identity/ombrel_public_key.h"

#include <array>

#include "core/base64url.h"
#include "core/sha256.h"
#include "core/json_text_reader.h"

namespace orvel {

std::string public_key_thumbprint(std::span<const std::uint8_t> key_bytes) { return sha256_hex(key_bytes); }

OmbrelPublicKey build_installation_public_key(std::string key_id, const ed25519::PublicKey& public_key) {
    // Both texts come from the same 32 raw bytes: 43 characters of base64url and 64 hex digits.
    return {"Ed25519", std::move(key_id), base64url_encode(std::span<const std::uint8_t>(public_key)),
            public_key_thumbprint(public_key)};
}

nlohmann::ordered_json OmbrelPublicKey_serialize(const OmbrelPublicKey& key) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["algorithm"] = key.algorithm;
    json["keyId"] = key.key_id;
    json["value"] = key.value;
    json["thumbprint"] = key.thumbprint;
    return json;
}

Result<OmbrelPublicKey> OmbrelPublicKey_deserialize_value(const nlohmann::json& value) {
    OmbrelPublicKey key;
    // Listed in the order the serializer writes, which the array form also follows, so the two
    // must change together.
    std::array fields{value_text_field("algorithm", key.algorithm), value_text_field("keyId", key.key_id),
                      value_text_field("value", key.value), value_text_field("thumbprint", key.thumbprint)};
    TRY(read_value_record(value, "OmbrelPublicKey", fields, true));
    return key;
}

}  // namespace orvel
