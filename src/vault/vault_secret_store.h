#pragma once
// Where the vault keeps its secrets: the OS credential store, addressed by
// (service, locator). Every failure is one of four codes, never the platform's
// text, so no error can carry a secret or a store detail.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel {

inline constexpr std::string_view kVaultProviderSecretService = "ORVEL_OS_PROVIDER_SECRET";
inline constexpr std::string_view kVaultSecureStorageUnavailable = "vault_secure_storage_unavailable";
inline constexpr std::string_view kVaultSecureStorageReadFailed = "vault_secure_storage_read_failed";
inline constexpr std::string_view kVaultSecureStorageWriteFailed = "vault_secure_storage_write_failed";
inline constexpr std::string_view kVaultSecureStorageDeleteFailed = "vault_secure_storage_delete_failed";

class VaultCredentialStore {
public:
    virtual ~VaultCredentialStore() = default;
    virtual Status write_secret(std::string_view service, std::string_view locator, std::string_view secret) = 0;
    virtual Result<std::string> read_secret(std::string_view service, std::string_view locator) = 0;
    // A missing entry counts as deleted, so a clean-up can be repeated.
    virtual Status delete_secret(std::string_view service, std::string_view locator) = 0;
};

// The OS credential store (platform::credential_store(), after the once-per-process
// start-up check of vault_secure_storage_status) for the workspace at `root`, whose
// older sealed OAuth tokens are moved into the store when first read.
std::unique_ptr<VaultCredentialStore> make_os_vault_credential_store(std::filesystem::path root);

// Overwrites the text's bytes before it is released.
void wipe_secret_text(std::string& text);

}  // namespace orvel
