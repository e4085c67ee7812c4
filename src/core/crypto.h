#pragma once
// AES-256-GCM and Ed25519 over OpenSSL 3. Failures read "Unable to ..." with the cause.
#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace orvel {

using Bytes = std::vector<std::uint8_t>;

// Zeros written so that the compiler cannot drop them as dead stores.
void cleanse_secret_bytes(void* data, std::size_t size);
// The text's bytes, its whole buffer, zeroed; its length stays.
void cleanse_secret_text(std::string& text);

// A text holding a secret for one scope, zeroed when the scope ends, however it ends.
class WipedOnExit {
public:
    explicit WipedOnExit(std::string& text) : text_(text) {}
    WipedOnExit(const WipedOnExit&) = delete;
    WipedOnExit& operator=(const WipedOnExit&) = delete;
    ~WipedOnExit() { cleanse_secret_text(text_); }

private:
    std::string& text_;
};

// A key or seed of N bytes that overwrites itself with zeros when it is dropped:
// every copy is wiped with its own object, so none outlives its holder.
template <std::size_t N>
struct SecretBytes : std::array<std::uint8_t, N> {
    SecretBytes() : std::array<std::uint8_t, N>{} {}
    // Bytes from elsewhere become a self-wiping copy; their source stays its holder's to wipe.
    SecretBytes(const std::array<std::uint8_t, N>& bytes) : std::array<std::uint8_t, N>(bytes) {}
    // The leading bytes, as an array's braces give them; the rest are zero.
    SecretBytes(std::initializer_list<std::uint8_t> bytes) : std::array<std::uint8_t, N>{} {
        std::copy_n(bytes.begin(), std::min(bytes.size(), N), this->begin());
    }
    SecretBytes(const SecretBytes&) = default;
    SecretBytes& operator=(const SecretBytes&) = default;
    ~SecretBytes() { cleanse_secret_bytes(this->data(), N); }
};

namespace aes256gcm {

using Key = SecretBytes<32>;
using Nonce = std::array<std::uint8_t, 12>;
inline constexpr std::size_t tag_size = 16;

// Ciphertext followed by the 16-byte tag.
Result<Bytes> seal(const Key& key, const Nonce& nonce, std::span<const std::uint8_t> plaintext,
                   std::span<const std::uint8_t> aad = {});
// Refuses anything whose tag does not match key, nonce and aad:
// "Unable to open sealed data: authentication failed".
Result<Bytes> open(const Key& key, const Nonce& nonce, std::span<const std::uint8_t> ciphertext_and_tag,
                   std::span<const std::uint8_t> aad = {});

struct SealedBox {
    Nonce nonce;
    Bytes ciphertext_and_tag;
};
// A fresh random 12-byte nonce from the system random source per call.
Result<SealedBox> seal_with_random_nonce(const Key& key, std::span<const std::uint8_t> plaintext,
                                         std::span<const std::uint8_t> aad = {});

}  // namespace aes256gcm

namespace ed25519 {

using PrivateKey = SecretBytes<32>;  // the RFC 8032 seed
using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

struct KeyPair {
    PrivateKey private_key;
    PublicKey public_key;
};

Result<KeyPair> generate();
Result<PublicKey> public_key_from_private(const PrivateKey& private_key);
Result<Signature> sign(const PrivateKey& private_key, std::span<const std::uint8_t> message);
Result<Signature> sign(const PrivateKey& private_key, std::string_view message);
// False for any wrong length, malformed key or signature, or mismatch.
bool verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature);
bool verify(std::span<const std::uint8_t> public_key, std::string_view message,
            std::span<const std::uint8_t> signature);

}  // namespace ed25519

// Loads OpenSSL's configuration and looks up SHA-256, AES-256-GCM and Ed25519,
// which the first use of each would otherwise do; a start calls it while it
// waits on other processes. Anything that fails here fails again on that use.
void load_crypto_algorithms();

// Frees this thread's OpenSSL state (its error queue among it) now rather than at
// thread exit, which a detached thread may not reach before the process ends.
void release_thread_crypto_state();

inline std::span<const std::uint8_t> as_bytes_view(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace orvel
