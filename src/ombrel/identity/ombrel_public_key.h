#pragma once
// A public key as the pairing protocol carries it: algorithm, key id, the key
// bytes in unpadded URL-safe base64 and the SHA-256 thumbprint of those bytes.
#include <string>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/result.h"

namespace orvel {

struct OmbrelPublicKey {
    std::string algorithm;
    std::string key_id;
    std::string value;
    std::string thumbprint;
    bool operator==(const OmbrelPublicKey&) const = default;
};

// Lower-case hex SHA-256 of the raw key bytes (never of their base64 text).
std::string public_key_thumbprint(std::span<const std::uint8_t> key_bytes);

OmbrelPublicKey build_installation_public_key(std::string key_id, const ed25519::PublicKey& public_key);

// Members in the order algorithm, keyId, value, thumbprint.
nlohmann::ordered_json OmbrelPublicKey_serialize(const OmbrelPublicKey& key);

// From an object with exactly the four string members, or an array of four
// strings in that order. Only the shape is checked here.
Result<OmbrelPublicKey> OmbrelPublicKey_deserialize_value(const nlohmann::json& value);

}  // namespace orvel
