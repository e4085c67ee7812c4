#pragma once
// Loading the installation's Ed25519 signing key and signing canonical JSON with it.
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/result.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/identity/installation_key_store.h"

namespace orvel {

// The seed with its derived public key; the seed is overwritten with zeros when dropped.
class InstallationSigningKey {
public:
    InstallationSigningKey(const ed25519::PrivateKey& seed, const ed25519::PublicKey& public_key)
        : seed_(seed), public_key_(public_key) {}
    InstallationSigningKey(InstallationSigningKey&& other) noexcept;
    InstallationSigningKey& operator=(InstallationSigningKey&&) = delete;
    InstallationSigningKey(const InstallationSigningKey&) = delete;
    ~InstallationSigningKey();

    const ed25519::PrivateKey& seed() const { return seed_; }
    const ed25519::PublicKey& public_key() const { return public_key_; }

private:
    ed25519::PrivateKey seed_;
    ed25519::PublicKey public_key_;
};

// The rotation guard: the stored key must still be the one the identity published.
// It never writes, replaces or deletes a key.
Status verify_installation_key_unchanged(const OmbrelInstallationIdentity& identity, OsKeyringKeyStore& key_store);

// Runs the guard, then reads the key again (read_key only).
Result<InstallationSigningKey> with_installation_signing_key(const OmbrelInstallationIdentity& identity,
                                                             OsKeyringKeyStore& key_store);

// {"algorithm":"Ed25519","keyId":key_id,"value":<86 characters>} over the value's
// canonical JSON; deterministic for a key and a value.
Result<nlohmann::ordered_json> sign_canonical_json_ed25519(const nlohmann::json& value,
                                                           const InstallationSigningKey& key,
                                                           std::string_view key_id);

}  // namespace orvel
