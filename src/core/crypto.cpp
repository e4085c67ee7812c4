/*
 * Seals and opens byte strings with AES-256-GCM, and makes, uses and checks Ed25519 keys, all
 * through OpenSSL. Each operation builds its own context or key object, held by a unique_ptr that
 * frees it on whichever return is taken. OpenSSL failures are reported through unable, which
 * drains the thread's error queue into the message; a failed tag check and verify clear that queue
 * instead, so a later failure does not report their leftovers.
 */
#include "core/crypto.h"

#include <algorithm>
#include <climits>
#include <memory>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "core/random.h"

namespace orvel {

void cleanse_secret_bytes(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

// Goes by capacity rather than size, because bytes of an earlier, longer value can remain in the
// buffer past the current length.
void cleanse_secret_text(std::string& text) { OPENSSL_cleanse(text.data(), text.capacity()); }

namespace {

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// The OpenSSL error queue of this thread as text, emptied so later calls start clean.
std::string openssl_cause() {
    // ERR_get_error removes and returns the oldest entry and gives 0 once the queue is empty, so
    // causes are joined in the order they were raised.
    std::string cause;
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!cause.empty()) cause += "; ";
        cause += buffer;
    }
    return cause.empty() ? std::string("unknown OpenSSL failure") : cause;
}

// Call it right after the failing OpenSSL call, while the queue still holds that call's errors.
// The returned unexpected converts to a Result of whatever type the caller returns.
std::unexpected<std::string> unable(std::string_view what) {
    return fail(fmt::format("Unable to {}: {}", what, openssl_cause()));
}

// 1 GiB, which fits the int that EVP_CipherUpdate takes as a length. An input of 2.5 GiB goes
// through in three pieces: 1, 1 and 0.5 GiB.
constexpr std::size_t max_update = 1u << 30;

// Feeds input in pieces small enough for OpenSSL's int lengths; out may be null for AAD.
bool cipher_update(EVP_CIPHER_CTX* context, std::uint8_t* out, std::span<const std::uint8_t> input,
                   std::size_t& written) {
    // An empty input makes no OpenSSL call at all and counts as success, so an absent aad needs no
    // special case in seal or open.
    for (std::size_t at = 0; at < input.size(); at += max_update) {
        const std::size_t piece = std::min(max_update, input.size() - at);
        int length = 0;
        if (EVP_CipherUpdate(context, out ? out + written : nullptr, &length, input.data() + at,
                             static_cast<int>(piece)) != 1)
            return false;
        // written moves on only for real output. The length reported for AAD must not shift the
        // position where text is written.
        if (out) written += static_cast<std::size_t>(length);
    }
    return true;
}

// The provider's AES-256-GCM, looked up once: the built-in method object makes
// each init look it up again, a third of the cost of opening a short value.
const EVP_CIPHER* aes_256_gcm() {
    // Initialised once even when several threads arrive together. The fetched object is kept for
    // the life of the process and so is never freed; if the fetch fails, the built-in method
    // serves instead.
    static const EVP_CIPHER* const cipher = [] {
        const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
        return fetched ? fetched : EVP_aes_256_gcm();
    }();
    return cipher;
}

// Returns null on failure and leaves the OpenSSL errors queued for the caller's unable to read.
CipherContext gcm_context(const aes256gcm::Key& key, const aes256gcm::Nonce& nonce, bool encrypt) {
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context) return nullptr;
    const int mode = encrypt ? 1 : 0;
    // Three steps in a fixed order: choose the cipher, set the nonce length, then load key and
    // nonce. The length has to be known before the nonce is read, so the first init passes
    // neither.
    if (EVP_CipherInit_ex(context.get(), aes_256_gcm(), nullptr, nullptr, nullptr, mode) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_CipherInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data(), mode) != 1)
        return nullptr;
    return context;
}

}  // namespace

namespace aes256gcm {

Result<Bytes> seal(const Key& key, const Nonce& nonce, std::span<const std::uint8_t> plaintext,
                   std::span<const std::uint8_t> aad) {
    auto context = gcm_context(key, nonce, true);
    if (!context) return unable("seal data");
    // GCM output is as long as its input, so the buffer is sized once for text and tag: 5 bytes of
    // plaintext give 21 bytes.
    Bytes out(plaintext.size() + tag_size);
    std::size_t written = 0, ignored = 0;
    // The AAD has to go in before any plaintext; it is covered by the tag but not written to the
    // output.
    if (!cipher_update(context.get(), nullptr, aad, ignored) ||
        !cipher_update(context.get(), out.data(), plaintext, written))
        return unable("seal data");
    int final_length = 0;
    if (EVP_CipherFinal_ex(context.get(), out.data() + written, &final_length) != 1) return unable("seal data");
    written += static_cast<std::size_t>(final_length);
    // The tag exists only after the final call, and is written straight behind the ciphertext,
    // where open looks for it.
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, tag_size, out.data() + written) != 1)
        return unable("seal data");
    out.resize(written + tag_size);
    return out;
}

Result<Bytes> open(const Key& key, const Nonce& nonce, std::span<const std::uint8_t> ciphertext_and_tag,
                   std::span<const std::uint8_t> aad) {
    // Keeps the subtraction below from wrapping around. Exactly 16 bytes are accepted: that is a
    // sealed empty text, a tag alone.
    if (ciphertext_and_tag.size() < tag_size) return fail("Unable to open sealed data: shorter than its tag");
    const auto ciphertext = ciphertext_and_tag.first(ciphertext_and_tag.size() - tag_size);
    std::array<std::uint8_t, tag_size> tag;
    std::copy(ciphertext_and_tag.end() - tag_size, ciphertext_and_tag.end(), tag.begin());
    auto context = gcm_context(key, nonce, false);
    if (!context) return unable("open sealed data");
    // The spare 16 bytes also keep out.data() pointing at real storage when the ciphertext is
    // empty; the resize at the end cuts them off.
    Bytes out(ciphertext.size() + tag_size);
    std::size_t written = 0, ignored = 0;
    if (!cipher_update(context.get(), nullptr, aad, ignored) ||
        !cipher_update(context.get(), out.data(), ciphertext, written) ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, tag_size, tag.data()) != 1)
        return unable("open sealed data");
    int final_length = 0;
    // The tag is compared here, so whatever cipher_update has already decrypted into out is
    // unauthenticated until this call succeeds.
    if (EVP_CipherFinal_ex(context.get(), out.data() + written, &final_length) != 1) {
        ERR_clear_error();
        // Never hand out plaintext whose tag failed.
        OPENSSL_cleanse(out.data(), out.size());
        return fail("Unable to open sealed data: authentication failed");
    }
    out.resize(written + static_cast<std::size_t>(final_length));
    return out;
}

// The nonce is returned in the box because open needs the same one; it must be stored or sent
// along with the ciphertext.
Result<SealedBox> seal_with_random_nonce(const Key& key, std::span<const std::uint8_t> plaintext,
                                         std::span<const std::uint8_t> aad) {
    SealedBox box;
    fill_random(box.nonce);
    box.ciphertext_and_tag = TRY(seal(key, box.nonce, plaintext, aad));
    return box;
}

}  // namespace aes256gcm

namespace ed25519 {

namespace {

Key private_key_object(const PrivateKey& private_key) {
    return Key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, private_key.data(), private_key.size()));
}

}  // namespace

// The private key is 32 random bytes, and the public key is derived from them, so the private key
// alone is enough to restore the pair.
Result<KeyPair> generate() {
    KeyPair pair;
    fill_random(pair.private_key);
    auto public_key = public_key_from_private(pair.private_key);
    if (!public_key) {
        OPENSSL_cleanse(pair.private_key.data(), pair.private_key.size());
        return fail(fmt::format("Unable to generate Ed25519 key: {}", public_key.error()));
    }
    pair.public_key = *public_key;
    return pair;
}

Result<PublicKey> public_key_from_private(const PrivateKey& private_key) {
    const Key key = private_key_object(private_key);
    if (!key) return unable("load Ed25519 private key");
    PublicKey public_key;
    std::size_t length = public_key.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &length) != 1 || length != public_key.size())
        return unable("derive Ed25519 public key");
    return public_key;
}

// The digest argument stays null because Ed25519 does its own hashing, and the message is passed
// whole in one call. The same key and message give the same signature each time.
Result<Signature> sign(const PrivateKey& private_key, std::span<const std::uint8_t> message) {
    const Key key = private_key_object(private_key);
    if (!key) return unable("load Ed25519 private key");
    DigestContext context(EVP_MD_CTX_new());
    Signature signature;
    std::size_t length = signature.size();
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
        length != signature.size())
        return unable("sign with Ed25519");
    return signature;
}

Result<Signature> sign(const PrivateKey& private_key, std::string_view message) {
    return sign(private_key, as_bytes_view(message));
}

// Both lengths are checked before OpenSSL sees the data. A failed load, a failed allocation and a
// wrong signature all give the same false, with no cause.
bool verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature) {
    if (public_key.size() != std::tuple_size_v<PublicKey> || signature.size() != std::tuple_size_v<Signature>)
        return false;
    const Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    DigestContext context(EVP_MD_CTX_new());
    const bool valid = key && context &&
                       EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                       EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                                        message.size()) == 1;
    // A refused signature or key can leave errors queued, which the next unable on this thread
    // would otherwise report as its own cause.
    ERR_clear_error();
    return valid;
}

bool verify(std::span<const std::uint8_t> public_key, std::string_view message,
            std::span<const std::uint8_t> signature) {
    return verify(public_key, as_bytes_view(message), signature);
}

}  // namespace ed25519

void load_crypto_algorithms() {
    if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) return;
    // The fetched objects are released at once, since the purpose is the lookup itself; the free
    // functions accept null, so a failed fetch passes quietly.
    EVP_MD_free(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    (void)aes_256_gcm();
    EVP_PKEY_CTX_free(EVP_PKEY_CTX_new_from_name(nullptr, "ED25519", nullptr));
}

void release_thread_crypto_state() { OPENSSL_thread_stop(); }

}  // namespace orvel
