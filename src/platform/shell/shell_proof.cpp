/*
 * Refuses a malformed challenge first, then signs label, host and challenge as one message with
 * the token as the key, and returns the HMAC-SHA256 as lowercase hex.
 */
#include "platform/shell/shell_proof.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>

namespace orvel::platform {

Result<std::string> browser_shell_proof(std::string_view token, std::string_view host, std::string_view challenge) {
    // An empty challenge passes this test, since all_of is true for an empty range; the size check
    // below refuses it.
    const bool hex_digits = std::all_of(challenge.begin(), challenge.end(),
                                        [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    if (challenge.size() < 32 || challenge.size() > 128 || !hex_digits)
        return fail("A challenge is 32 to 128 lowercase hex digits");
    // Each part ends with a line break, which none of them holds: no two inputs read alike.
    std::string message;
    // The 3 counts the line breaks, one after each part.
    message.reserve(kBrowserProofLabel.size() + host.size() + challenge.size() + 3);
    message.append(kBrowserProofLabel).append("\n").append(host).append("\n").append(challenge).append("\n");
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &length))
        return fail("The proof could not be made");
    constexpr char digits[] = "0123456789abcdef";
    std::string proof;
    proof.reserve(length * 2);
    // SHA-256 fills 32 bytes of the larger buffer, so the loop stops at length and gives 64
    // digits; the byte 0xa7 becomes "a7".
    for (unsigned int i = 0; i < length; ++i) {
        proof += digits[mac[i] >> 4];
        proof += digits[mac[i] & 0x0f];
    }
    return proof;
}

}  // namespace orvel::platform
