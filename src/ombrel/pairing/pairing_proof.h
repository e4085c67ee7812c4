#pragma once
// Checks that a phone holds the private key of the public key it presents:
// a signature over the canonical JSON of a value both sides rebuild.
#include <cstdint>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "ombrel/identity/ombrel_public_key.h"

namespace orvel {

// Ed25519 (32-byte key that must decode to a curve point, 64-byte signature) or
// ES256 (65-byte uncompressed P-256 point, DER signature over SHA-256). Errors
// begin "invalid_pairing_proof: ", except the canonical writer's own.
Status verify_pairing_proof_signature(const OmbrelPublicKey& key, const nlohmann::json& signed_value,
                                      std::string_view signature);

// Whether 32 bytes decode to a point of edwards25519 (RFC 8032 section 5.1.3).
bool is_ed25519_point(std::span<const std::uint8_t> key);

}  // namespace orvel
