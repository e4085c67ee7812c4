#pragma once
// Loading the installation's Ed25519 signing key and signing canonical JSON with it.
#include <optional>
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

// While one is alive on this thread (the outermost where they nest), the key
// is read from the credential store once: the first guard or load reads and
// checks it, and every later one for the same identity takes it from here. A
// drain of thousands of events in many batches asks the Secret Service once,
// not at every batch. The seed stays in memory only and is wiped when the hold
// ends, as the drain does; an account change ends the drain at its next batch.
class InstallationSigningKeyHold {
public:
    InstallationSigningKeyHold();
    ~InstallationSigningKeyHold();
    InstallationSigningKeyHold(const InstallationSigningKeyHold&) = delete;
    InstallationSigningKeyHold& operator=(const InstallationSigningKeyHold&) = delete;

    // The key read for this identity in the hold, if any.
    std::optional<InstallationSigningKey> key_for(const OmbrelInstallationIdentity& identity) const;
    void keep(const OmbrelInstallationIdentity& identity, const InstallationSigningKey& key);
    // The hold in force on this thread, or none.
    static InstallationSigningKeyHold* current();

private:
    struct Held {
        std::string keyring_account;
        OmbrelPublicKey public_key;
        ed25519::PrivateKey seed{};
        ed25519::PublicKey derived{};
    };
    std::optional<Held> held_;
    bool is_outermost_;
};

// The rotation guard: the stored key must still be the one the identity published.
// It never writes, replaces or deletes a key.
Status verify_installation_key_unchanged(const OmbrelInstallationIdentity& identity, OsKeyringKeyStore& key_store);

// Runs the guard, then reads the key again (read_key only); inside a hold, the
// guard's read is the key.
Result<InstallationSigningKey> with_installation_signing_key(const OmbrelInstallationIdentity& identity,
                                                             OsKeyringKeyStore& key_store);

// {"algorithm":"Ed25519","keyId":key_id,"value":<86 characters>} over the value's
// canonical JSON; deterministic for a key and a value.
Result<nlohmann::ordered_json> sign_canonical_json_ed25519(const nlohmann::json& value,
                                                           const InstallationSigningKey& key,
                                                           std::string_view key_id);

}  // namespace orvel
