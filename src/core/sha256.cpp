#include "core/sha256.h"

#include <cstdlib>
#include <openssl/evp.h>

#include "core/hex.h"

namespace orvel {

namespace {

// SHA-256 over EVP fails only when OpenSSL itself is broken or out of memory;
// a wrong hash would be worse than stopping.
void require(int ok) {
    if (ok != 1) std::abort();
}

EVP_MD_CTX* new_context() {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (!context) std::abort();
    require(EVP_DigestInit_ex(context, EVP_sha256(), nullptr));
    return context;
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    Sha256Digest digest;
    unsigned int length = 0;
    require(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr));
    return digest;
}

Sha256Digest sha256(std::string_view bytes) {
    return sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex_lower(sha256(bytes)); }
std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }

Sha256Hasher::Sha256Hasher() : context_(new_context()) {}
Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256Hasher::update(std::span<const std::uint8_t> bytes) {
    require(EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size()));
}

void Sha256Hasher::update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Sha256Digest Sha256Hasher::finish() {
    auto* context = static_cast<EVP_MD_CTX*>(context_);
    Sha256Digest digest;
    unsigned int length = 0;
    require(EVP_DigestFinal_ex(context, digest.data(), &length));
    require(EVP_DigestInit_ex(context, EVP_sha256(), nullptr));
    return digest;
}

std::string Sha256Hasher::finish_hex() { return hex_lower(finish()); }

}  // namespace orvel
