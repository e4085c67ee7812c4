/*
 * Turns 32-byte keys into text entries of the OS credential store and back, under one fixed
 * service name with the account choosing the entry. Failures come out as texts that name the stage
 * that failed, while a missing entry is a normal answer for reading and deleting. Buffers that
 * held the key's text or bytes are overwritten once their content has been passed on.
 */
#include "ombrel/identity/installation_key_store.h"

#include <algorithm>

#include <openssl/crypto.h>

#include "core/base64url.h"

namespace orvel {

namespace {

using platform::CredentialError;
using platform::CredentialErrorKind;

// The store's first two stages read the same for every operation.
std::optional<std::string> stage_error(const CredentialError& error) {
    if (error.kind == CredentialErrorKind::store_unavailable)
        return "identity_repair_required: OS keyring unavailable: " + error.message;
    if (error.kind == CredentialErrorKind::entry_invalid)
        return "identity_repair_required: OS keyring entry failed: " + error.message;
    // Any other kind gets no text here, so the caller words it after its own operation: read,
    // write or cleanup.
    return std::nullopt;
}

}  // namespace

Result<std::optional<StoredKey>> InstallationSigningKeyStore::read_key(std::string_view account) {
    auto stored = credentials_.load(kInstallationSigningKeyService, account);
    if (!stored) {
        // Tested before the error texts, so that an absent entry is a success holding nothing and
        // a caller can tell it from a store that failed.
        if (stored.error().is_missing()) return std::optional<StoredKey>{};
        if (auto text = stage_error(stored.error())) return fail(*text);
        return fail("identity_repair_required: OS keyring read failed: " + stored.error().message);
    }
    auto decoded = base64url_decode(*stored);
    OPENSSL_cleanse(stored->data(), stored->size());
    if (!decoded) return fail("identity_repair_required: signing key encoding is invalid");
    // Valid base64url can still have the wrong size: 42 characters decode to 31 bytes. The test
    // also keeps the copy below within the key's 32 bytes.
    if (decoded->size() != 32) {
        OPENSSL_cleanse(decoded->data(), decoded->size());
        return fail("identity_repair_required: signing key has an invalid length");
    }
    StoredKey key{};
    std::ranges::copy(*decoded, key.begin());
    OPENSSL_cleanse(decoded->data(), decoded->size());
    return std::optional<StoredKey>{key};
}

Status InstallationSigningKeyStore::write_key(std::string_view account, const StoredKey& key) {
    std::string encoded = base64url_encode(std::span<const std::uint8_t>(key));
    auto written = credentials_.store(kInstallationSigningKeyService, account, encoded);
    OPENSSL_cleanse(encoded.data(), encoded.size());
    if (written) return {};
    if (auto text = stage_error(written.error())) return fail(*text);
    return fail("identity_repair_required: OS keyring write failed: " + written.error().message);
}

Status InstallationSigningKeyStore::delete_key(std::string_view account) {
    auto removed = credentials_.remove(kInstallationSigningKeyService, account);
    if (removed || removed.error().is_missing()) return {};
    if (auto text = stage_error(removed.error())) return fail(*text);
    return fail("identity_repair_required: OS keyring cleanup failed: " + removed.error().message);
}

}  // namespace orvel
