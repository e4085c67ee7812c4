/*
 * Loads the installation's seed from the key store, proves that it belongs to the identity's
 * recorded public key, and signs canonical JSON with it. The check derives the public key from the
 * seed and compares the rebuilt record with the identity's. Without a hold on the thread, each
 * load goes to the store; with one, the first checked key is kept in the hold and later loads for
 * the same identity are served from it. The hold is found through a thread-local pointer, so
 * callers need not pass it along.
 */
#include "ombrel/identity/installation_signing_key.h"

#include <openssl/crypto.h>

#include "core/base64url.h"
#include "core/canonical_json.h"

namespace orvel {

namespace {

// The seed read from the store, wiped on every path out.
struct StoredSeed {
    StoredKey bytes{};
    ~StoredSeed() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

Result<ed25519::PublicKey> derive_public_key(const StoredKey& seed) {
    auto derived = ed25519::public_key_from_private(seed);
    if (!derived) return fail("identity_repair_required: " + derived.error());
    return *derived;
}

}  // namespace

// Moving copies the seed and then zeroes the source, so one live copy remains. The source keeps
// its public key but can no longer sign for it.
InstallationSigningKey::InstallationSigningKey(InstallationSigningKey&& other) noexcept
    : seed_(other.seed_), public_key_(other.public_key_) {
    OPENSSL_cleanse(other.seed_.data(), other.seed_.size());
}

InstallationSigningKey::~InstallationSigningKey() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

namespace {

// Each thread has its own pointer, so holds need no lock and a hold on one thread does not serve
// loads on another.
thread_local InstallationSigningKeyHold* current_hold = nullptr;

// The stored key, checked against the identity's published public key.
Result<InstallationSigningKey> read_verified_key(const OmbrelInstallationIdentity& identity,
                                                 OsKeyringKeyStore& key_store) {
    auto stored = TRY(key_store.read_key(identity.keyring_account));
    if (!stored)
        return fail(
            "identity_repair_required: installation signing key is missing from the OS keyring; re-pair devices after "
            "identity repair");
    StoredSeed seed{*stored};
    OPENSSL_cleanse(stored->data(), stored->size());
    const auto public_key = TRY(derive_public_key(seed.bytes));
    // Rebuilding with the identity's own key id means that the id cannot cause a mismatch; the
    // algorithm, the encoded value and the thumbprint can.
    if (build_installation_public_key(identity.public_key.key_id, public_key) != identity.public_key)
        return fail(
            "identity_repair_required: OS keyring key does not match the persisted public identity; do not rotate "
            "silently");
    return InstallationSigningKey(seed.bytes, public_key);
}

}  // namespace

// Only the outermost hold registers itself. A nested one stays out of use, and its end leaves the
// outer one in force, so holds must end in the reverse order of their creation.
InstallationSigningKeyHold::InstallationSigningKeyHold() : is_outermost_(current_hold == nullptr) {
    if (is_outermost_) current_hold = this;
}

InstallationSigningKeyHold::~InstallationSigningKeyHold() {
    if (held_) OPENSSL_cleanse(held_->seed.data(), held_->seed.size());
    if (is_outermost_) current_hold = nullptr;
}

InstallationSigningKeyHold* InstallationSigningKeyHold::current() { return current_hold; }

std::optional<InstallationSigningKey> InstallationSigningKeyHold::key_for(
    const OmbrelInstallationIdentity& identity) const {
    // Both the account and the whole public key record must match, key id included. After a change
    // in either, the caller reads the store again and keep() replaces the old entry.
    if (!held_ || held_->keyring_account != identity.keyring_account || held_->public_key != identity.public_key)
        return std::nullopt;
    return std::optional<InstallationSigningKey>(std::in_place, held_->seed, held_->derived);
}

void InstallationSigningKeyHold::keep(const OmbrelInstallationIdentity& identity, const InstallationSigningKey& key) {
    // The old seed is zeroed first because emplace() discards the previous entry.
    if (held_) OPENSSL_cleanse(held_->seed.data(), held_->seed.size());
    // Filled in place: a temporary would leave a copy of the seed behind.
    held_.emplace();
    held_->keyring_account = identity.keyring_account;
    held_->public_key = identity.public_key;
    held_->seed = key.seed();
    held_->derived = key.public_key();
}

Status verify_installation_key_unchanged(const OmbrelInstallationIdentity& identity, OsKeyringKeyStore& key_store) {
    auto* hold = InstallationSigningKeyHold::current();
    // A key replaced in the store during the hold goes unnoticed here for the same identity until
    // the hold ends, since the store is not asked.
    if (hold && hold->key_for(identity)) return {};
    auto key = TRY(read_verified_key(identity, key_store));
    if (hold) hold->keep(identity, key);
    return {};
}

Result<InstallationSigningKey> with_installation_signing_key(const OmbrelInstallationIdentity& identity,
                                                             OsKeyringKeyStore& key_store) {
    if (auto* hold = InstallationSigningKeyHold::current()) {
        if (auto key = hold->key_for(identity)) return std::move(*key);
        // The guard's own read is the key the hold keeps.
        auto key = TRY(read_verified_key(identity, key_store));
        hold->keep(identity, key);
        return key;
    }
    TRY(verify_installation_key_unchanged(identity, key_store));
    auto stored = TRY(key_store.read_key(identity.keyring_account));
    if (!stored) return fail("identity_repair_required: installation signing key is missing from the OS keyring");
    // The seed moves into a wiping holder before the derivation, whose failure returns early
    // through TRY.
    StoredSeed seed{*stored};
    OPENSSL_cleanse(stored->data(), stored->size());
    const auto public_key = TRY(derive_public_key(seed.bytes));
    return InstallationSigningKey(seed.bytes, public_key);
}

// The result carries only the signature and its labels, not the signed text, so a verifier has to
// produce the same canonical bytes from the value. The key id is copied as given; the caller
// passes the one published for this key.
Result<nlohmann::ordered_json> sign_canonical_json_ed25519(const nlohmann::json& value,
                                                           const InstallationSigningKey& key,
                                                           std::string_view key_id) {
    const auto bytes = TRY(canonical_json_text(value));
    const auto signature = TRY(ed25519::sign(key.seed(), bytes));
    nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
    metadata["algorithm"] = "Ed25519";
    metadata["keyId"] = key_id;
    metadata["value"] = base64url_encode(std::span<const std::uint8_t>(signature));
    return metadata;
}

}  // namespace orvel
