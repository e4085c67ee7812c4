#pragma once
// The memory field cipher: one 32-byte AES-256-GCM key per (service, account) in
// the OS credential store, and the sealed envelope of a value bound to its place
// (memory id, event id, field names, revision) as associated data.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.h"
#include "core/result.h"

namespace orvel {

struct MemoryFieldCipher {
    std::string key_id;
    aes256gcm::Key key{};  // wiped when the cipher is dropped
};

// The associated data of one sealed value.
struct MemoryFieldBinding {
    std::string memory_id;
    std::string event_id;
    std::vector<std::string> field_names;
    std::int64_t revision = 0;
};

struct MemoryCipherEnvelope {
    std::string algorithm;        // "A256GCM"
    std::string key_id;
    std::string nonce;            // base64url, no padding, 12 bytes
    std::string ciphertext;       // base64url, no padding, ciphertext and 16-byte tag
    std::string ciphertext_hash;  // lower-case hex SHA-256 of the raw ciphertext

    bool operator==(const MemoryCipherEnvelope&) const = default;
};

inline constexpr std::string_view kMemoryCipherAlgorithm = "A256GCM";

// Compact JSON with the keys in ascending order:
// {"eventId":..,"fieldNames":[..],"memoryId":..,"revision":n}.
std::string memory_field_binding_json(const MemoryFieldBinding& binding);

// Reads the key of (service, account) from the credential store, creating 32
// random bytes on first use. The key id is namespace + "." + the first 24 hex
// digits of the key's SHA-256. Concurrent first uses in this process agree on one key.
Result<MemoryFieldCipher> get_or_create_field_cipher_key(std::string_view service, std::string_view account,
                                                         std::string_view key_id_namespace);

// The memory key of one account ("account.<id>"), in its own credential entry.
Result<MemoryFieldCipher> open_memory_field_cipher(std::string_view account_scope);

// A stable 64-hex value for one key and purpose that reveals neither: the
// SHA-256 of an HMAC under the key.
Result<std::string> derive_memory_opaque_value(const MemoryFieldCipher& cipher, std::string_view purpose);

Result<MemoryCipherEnvelope> seal_memory_cipher_envelope(const MemoryFieldCipher& cipher,
                                                         const MemoryFieldBinding& binding,
                                                         std::span<const std::uint8_t> plaintext);
Result<MemoryCipherEnvelope> seal_memory_cipher_envelope(const MemoryFieldCipher& cipher,
                                                         const MemoryFieldBinding& binding,
                                                         std::string_view plaintext);

// Refuses another key id, a malformed nonce or ciphertext, a hash mismatch, a
// binding other than the one sealed with, and plaintext that is not UTF-8.
Result<std::string> open_memory_cipher_envelope(const MemoryFieldCipher& cipher, const MemoryFieldBinding& binding,
                                                const MemoryCipherEnvelope& envelope);

}  // namespace orvel
