#pragma once
// One OS credential-store service whose entries each hold a 32-byte key, named by
// an account text. The installation signing key is one such store.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/crypto.h"
#include "core/result.h"
#include "platform/credential_store.h"

namespace orvel {

// Wiped when dropped (see SecretBytes).
using StoredKey = SecretBytes<32>;

class OsKeyringKeyStore {
public:
    virtual ~OsKeyringKeyStore() = default;
    virtual Result<std::optional<StoredKey>> read_key(std::string_view account) = 0;
    // Replaces any key already stored under the account.
    virtual Status write_key(std::string_view account, const StoredKey& key) = 0;
    // An entry that does not exist counts as deleted.
    virtual Status delete_key(std::string_view account) = 0;
};

inline constexpr std::string_view kInstallationSigningKeyService = "ORVEL_OS_CONTINUITY_IDENTITY";

// The installation signing key's entries: the key as 43 characters of unpadded
// URL-safe base64. Holds no state; every call opens the store afresh.
class InstallationSigningKeyStore final : public OsKeyringKeyStore {
public:
    explicit InstallationSigningKeyStore(platform::CredentialStore& credentials) : credentials_(credentials) {}
    Result<std::optional<StoredKey>> read_key(std::string_view account) override;
    Status write_key(std::string_view account, const StoredKey& key) override;
    Status delete_key(std::string_view account) override;

private:
    platform::CredentialStore& credentials_;
};

}  // namespace orvel
