#pragma once
// SHA-256 content hashes, written as 64 lower-case hexadecimal digits.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvel {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);
Sha256Digest sha256(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// Incremental form for content that arrives in pieces (files, chunked blobs).
class Sha256Hasher {
public:
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;

    void update(std::string_view bytes);
    void update(std::span<const std::uint8_t> bytes);
    // Ends this hash; the hasher starts afresh afterwards.
    Sha256Digest finish();
    std::string finish_hex();

private:
    void* context_;
};

}  // namespace orvel
