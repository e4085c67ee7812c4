#pragma once
// The installation's Ed25519 signing key in its least form: the 32-byte seed
// lives only in the OS credential store, the key id is derived from the public
// key, and the seed is held in memory only for the length of one signing call.
#include <functional>
#include <string>
#include <string_view>

#include "core/crypto.h"
#include "core/result.h"
#include "platform/credential_store.h"

namespace orvel {

inline constexpr std::string_view installation_signing_key_service = "ORVEL_OS_CONTINUITY_IDENTITY";
inline constexpr std::string_view installation_signing_key_user = "installation-signing-key";

// "key.installation." and 24 hex digits of SHA-256 over the raw public key.
std::string installation_key_id(const ed25519::PublicKey& public_key);

// The key id, generating and storing a key pair first when none is stored.
// Errors begin "identity_repair_required: ".
Result<std::string> ensure_installation_signing_key(platform::CredentialStore& store);

// Runs `use` with the key id and the signing key, then overwrites the key with
// zeros. A missing key: "identity_repair_required: installation signing key is
// missing from the OS keyring".
Status with_installation_signing_key(platform::CredentialStore& store,
                                     const std::function<Status(std::string_view key_id, const ed25519::PrivateKey&)>& use);

}  // namespace orvel
