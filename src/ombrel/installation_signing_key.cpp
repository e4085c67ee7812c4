/*
 * Keeps one installation signing key in the OS keyring, names it by a hash of its public half, and
 * lends the seed to a callback. The ensure function creates the key when the entry is absent; the
 * lending function only reads, and fails when there is none. Both derive the public key from the
 * seed, so the key id is recomputed on each call and not stored beside it.
 */
#include "ombrel/installation_signing_key.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "core/base64url.h"
#include "core/sha256.h"

namespace orvel {

namespace {

// Overwrites a secret with zeros when it goes out of scope, on every path.
template <class Secret>
struct Wiped {
    Secret value{};
    ~Wiped() { OPENSSL_cleanse(value.data(), value.size()); }
};

Result<ed25519::PrivateKey> decode_seed(const std::string& stored) {
    auto bytes = base64url_decode(stored);
    // The length test guards the copy into the fixed 32-byte key: 43 unpadded characters decode to
    // 32 bytes and pass, 42 decode to 31 and fail.
    if (!bytes || bytes->size() != 32) {
        if (bytes) OPENSSL_cleanse(bytes->data(), bytes->size());
        return fail("identity_repair_required: installation signing key in the OS keyring is invalid");
    }
    ed25519::PrivateKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return key;
}

}  // namespace

std::string installation_key_id(const ed25519::PublicKey& public_key) {
    const auto hash = sha256_hex(std::span<const std::uint8_t>(public_key));
    // The first 24 hex digits stand for 12 bytes of the hash, so an id is 41 characters long: 17
    // of prefix and 24 of hash. A change to the prefix or the cut would give existing keys new
    // ids.
    return fmt::format("key.installation.{}", hash.substr(0, 24));
}

Result<std::string> ensure_installation_signing_key(platform::CredentialStore& store) {
    auto stored = store.load_if_present(installation_signing_key_service, installation_signing_key_user);
    if (!stored)
        return fail(fmt::format("identity_repair_required: unable to read installation signing key: {}",
                                stored.error().message));
    Wiped<ed25519::PrivateKey> key;
    // The outer result says whether the store answered, the inner optional whether there is an
    // entry. Only a true absence leads to a new key; an entry that does not decode is an error and
    // is not overwritten.
    if (*stored) {
        key.value = TRY(decode_seed(**stored));
        OPENSSL_cleanse((*stored)->data(), (*stored)->size());
    } else {
        auto pair = ed25519::generate();
        if (!pair) return fail(fmt::format("identity_repair_required: unable to persist installation identity: {}", pair.error()));
        key.value = pair->private_key;
        OPENSSL_cleanse(pair->private_key.data(), pair->private_key.size());
        std::string encoded = base64url_encode(std::span<const std::uint8_t>(key.value));
        auto written = store.store(installation_signing_key_service, installation_signing_key_user, encoded);
        OPENSSL_cleanse(encoded.data(), encoded.size());
        // The id is returned only after the write succeeded, so no caller gets an id for a key
        // that was not saved.
        if (!written)
            return fail(fmt::format("identity_repair_required: unable to persist installation identity: {}",
                                    written.error().message));
    }
    const auto public_key = ed25519::public_key_from_private(key.value);
    if (!public_key) return fail(fmt::format("identity_repair_required: {}", public_key.error()));
    return installation_key_id(*public_key);
}

Status with_installation_signing_key(platform::CredentialStore& store,
                                     const std::function<Status(std::string_view key_id, const ed25519::PrivateKey&)>& use) {
    auto stored = store.load(installation_signing_key_service, installation_signing_key_user);
    if (!stored) {
        if (stored.error().is_missing())
            return fail("identity_repair_required: installation signing key is missing from the OS keyring");
        return fail(fmt::format("identity_repair_required: unable to read installation signing key: {}",
                                stored.error().message));
    }
    Wiped<ed25519::PrivateKey> key;
    auto decoded = decode_seed(*stored);
    OPENSSL_cleanse(stored->data(), stored->size());
    if (!decoded) return fail(decoded.error());
    key.value = *decoded;
    OPENSSL_cleanse(decoded->data(), decoded->size());
    const auto public_key = ed25519::public_key_from_private(key.value);
    if (!public_key) return fail(fmt::format("identity_repair_required: {}", public_key.error()));
    // The callback runs before this function returns, and its status becomes the result. The key
    // reference is valid only during the call, as the seed is zeroed right after; on an earlier
    // failure the callback is not run.
    return use(installation_key_id(*public_key), key.value);
}

}  // namespace orvel
