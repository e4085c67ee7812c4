#pragma once
// The continuity data key: the AES-256-GCM key under which protected continuity
// fields are sealed at rest. Its id and state live in the workspace database
// (ombrel_continuity_crypto_keys); the 32 key bytes live only in the OS
// credential store, under the service ORVEL_OS_CONTINUITY_DATA_KEY and the key id.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto.h"
#include "core/database.h"
#include "core/result.h"
#include "platform/credential_store.h"

namespace orvel {

inline constexpr std::string_view kContinuityDataKeyService = "ORVEL_OS_CONTINUITY_DATA_KEY";

struct ContinuityDataKey {
    std::string key_id;
    aes256gcm::Key key{};
};

class ContinuityDataKeyStore {
public:
    // remember_keys keeps every key read, and which one is active, for the lifetime
    // of this object, for one pass or one run that seals and opens many values;
    // otherwise every call reads the key table and the credential store.
    explicit ContinuityDataKeyStore(std::shared_ptr<platform::CredentialStore> credentials,
                                    bool remember_keys = false);

    // The active key, created (credential entry first, then its row) when there is none.
    Result<ContinuityDataKey> active_key(db::Connection& connection);
    // The key with this id; it must be recorded in the key table.
    Result<ContinuityDataKey> key(db::Connection& connection, std::string_view key_id);

private:
    Result<ContinuityDataKey> load(std::string_view key_id);
    Result<ContinuityDataKey> find_or_create_active_key(db::Connection& connection);

    std::shared_ptr<platform::CredentialStore> credentials_;
    bool remember_keys_;
    std::mutex mutex_;
    std::map<std::string, aes256gcm::Key, std::less<>> remembered_;
    std::optional<std::string> remembered_active_;
};

// Creates the key table when missing.
Status ensure_continuity_crypto_key_table(db::Connection& connection);

}  // namespace orvel
