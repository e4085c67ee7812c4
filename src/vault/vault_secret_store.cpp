/*
 * Implements the vault's credential store with two routes chosen by service name. Provider OAuth
 * tokens go through their own token storage, other services straight to the platform store. Each
 * operation first asks for the process-wide storage status, then maps any failure of its route to
 * a fixed code.
 */
#include "vault/vault_secret_store.h"

#include <openssl/crypto.h>

#include "platform/credential_checks.h"
#include "platform/credential_store.h"
#include "providers/oauth_records/provider_oauth_token_payload.h"
#include "vault/vault_secure_storage.h"

namespace orvel {
namespace {

using platform::CredentialErrorKind;

// An invalid entry counts as unavailable along with an unreachable store; other kinds become the
// code of the failed operation.
bool is_unavailable(CredentialErrorKind kind) {
    return kind == CredentialErrorKind::store_unavailable || kind == CredentialErrorKind::entry_invalid;
}

// The token storage words its failures for people, so the entry is opened here
// first: a store that cannot be reached then answers as one, not as a failed read.
Status open_token_entry(std::string_view service, std::string_view locator) {
    // A value from the address check means the address was refused, and the store is then not
    // opened.
    if (platform::check_credential_address(service, locator) || !platform::credential_store()->open())
        return fail(kVaultSecureStorageUnavailable);
    return {};
}

// Provider OAuth tokens sit in the same store, but through the provider's own
// token storage, which checks the payload and moves older sealed copies over.
class OsVaultCredentialStore final : public VaultCredentialStore {
public:
    explicit OsVaultCredentialStore(std::filesystem::path root) : root_(std::move(root)) {}

    Status write_secret(std::string_view service, std::string_view locator, std::string_view secret) override {
        TRY(vault_secure_storage_status());
        if (service == kProviderOAuthTokenService) {
            // Must come before the token call, whose failure is always reported as a failed write.
            TRY(open_token_entry(service, locator));
            if (!store_refreshed_provider_oauth_token(root_, locator, secret)) return fail(kVaultSecureStorageWriteFailed);
            return {};
        }
        auto stored = platform::credential_store()->store(service, locator, secret);
        if (stored) return {};
        return fail(is_unavailable(stored.error().kind) ? kVaultSecureStorageUnavailable : kVaultSecureStorageWriteFailed);
    }

    Result<std::string> read_secret(std::string_view service, std::string_view locator) override {
        TRY(vault_secure_storage_status());
        if (service == kProviderOAuthTokenService) {
            TRY(open_token_entry(service, locator));
            auto token = load_provider_oauth_token_json(root_, locator);
            if (!token) return fail(kVaultSecureStorageReadFailed);
            return std::move(*token);
        }
        auto loaded = platform::credential_store()->load(service, locator);
        if (loaded) return std::move(*loaded);
        return fail(is_unavailable(loaded.error().kind) ? kVaultSecureStorageUnavailable : kVaultSecureStorageReadFailed);
    }

    Status delete_secret(std::string_view service, std::string_view locator) override {
        TRY(vault_secure_storage_status());
        if (service == kProviderOAuthTokenService) {
            TRY(open_token_entry(service, locator));
            if (!delete_provider_oauth_token(root_, locator)) return fail(kVaultSecureStorageDeleteFailed);
            return {};
        }
        auto removed = platform::credential_store()->remove(service, locator);
        // The direct route has to accept a missing entry explicitly, so that deleting twice
        // succeeds both times.
        if (removed || removed.error().is_missing()) return {};
        return fail(is_unavailable(removed.error().kind) ? kVaultSecureStorageUnavailable
                                                         : kVaultSecureStorageDeleteFailed);
    }

private:
    std::filesystem::path root_;
};

}  // namespace

std::unique_ptr<VaultCredentialStore> make_os_vault_credential_store(std::filesystem::path root) {
    return std::make_unique<OsVaultCredentialStore>(std::move(root));
}

void wipe_secret_text(std::string& text) {
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not
    // read again. It must run before clear(), which sets the size to 0 and would leave nothing to
    // overwrite. Only this string's current bytes are covered, not copies made earlier.
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

}  // namespace orvel
