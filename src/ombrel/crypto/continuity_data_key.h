#pragma once
// Continuity data keys: the AES-256-GCM keys under which protected continuity
// fields are sealed at rest. A key's row in ombrel_continuity_crypto_keys names
// it and says where its material is; the 32 bytes live only in the OS credential
// store, under the service below and the row's keyring account. At most one key
// is active; nothing here ever moves a key out of 'active', and 'decrypt_only'
// keys still open what they sealed while 'retired' ones count as missing.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto.h"
#include "core/database.h"
#include "core/result.h"
#include "ombrel/identity/installation_key_store.h"
#include "platform/credential_store.h"

namespace orvel {

inline constexpr std::string_view kContinuityDataKeyService = "com.vaskerune.orvelos.continuity-data";
inline constexpr std::string_view kContinuityDataKeyIdPrefix = "dek.continuity.";
inline constexpr std::string_view kContinuityDataKeyringAccountPrefix = "continuity-data-";
inline constexpr std::string_view kContinuityDataKeyAlgorithm = "AES-256-GCM";

// The key table and its one-active-key index, as the crypto migration creates them.
extern const std::string_view kContinuityCryptoKeysTableSql;

struct ContinuityDataKey {
    std::string key_id;
    aes256gcm::Key key{};
};

// The credential-store entries of the data keys: 43 characters of unpadded
// URL-safe base64 of the 32 bytes. Every failure is keyring_unavailable.
class ContinuityDataKeyStore final : public OsKeyringKeyStore {
public:
    // remember_keys keeps every key read, by keyring account, for the
    // lifetime of this object (one pass or one run), so a pass over thousands of
    // values reads the credential store once per key; the bytes are wiped when
    // the store goes.
    explicit ContinuityDataKeyStore(std::shared_ptr<platform::CredentialStore> credentials,
                                    bool remember_keys = false);
    ~ContinuityDataKeyStore() override;
    ContinuityDataKeyStore(const ContinuityDataKeyStore&) = delete;
    ContinuityDataKeyStore& operator=(const ContinuityDataKeyStore&) = delete;

    Result<std::optional<StoredKey>> read_key(std::string_view account) override;
    // Asks the credential store even when the key is remembered: a read-back
    // after a write must see what the store holds.
    Result<std::optional<StoredKey>> read_stored_key(std::string_view account);
    Status write_key(std::string_view account, const StoredKey& key) override;
    Status delete_key(std::string_view account) override;

private:
    std::shared_ptr<platform::CredentialStore> credentials_;
    bool remember_keys_;
    std::mutex mutex_;
    std::map<std::string, StoredKey, std::less<>> remembered_;
};

// The key table (and its index) when missing. Seals made before the crypto
// migration create the first key on demand, so the table is made on first use too.
Status ensure_continuity_crypto_key_table(db::Connection& connection);

// The key id of the active row, or nothing.
Result<std::optional<std::string>> read_active_data_key_id(db::Connection& connection);

// The active key, created (credential entry first, then its row; the entry is
// removed again when the row cannot be written) when there is none. An active
// row without its entry is key_missing: a key is never replaced.
Result<ContinuityDataKey> get_or_create_active_data_key(db::Connection& connection, OsKeyringKeyStore& keys);

// The bytes of the named key; its row must exist with a status other than 'retired'.
Result<ContinuityDataKey> load_data_key(db::Connection& connection, OsKeyringKeyStore& keys,
                                        std::string_view key_id);

// The named keys of one pass (one command or one run), each loaded once: a
// read of hundreds of sealed values asks the key table once per key, not once
// per value. A key retired during the pass still opens within it. The bytes
// are wiped when the cache goes.
class ContinuityDataKeyCache {
public:
    ContinuityDataKeyCache() = default;
    ~ContinuityDataKeyCache();
    ContinuityDataKeyCache(const ContinuityDataKeyCache&) = delete;
    ContinuityDataKeyCache& operator=(const ContinuityDataKeyCache&) = delete;

    // load_data_key on the first call for a key id; its failures are not kept.
    Result<ContinuityDataKey> load(db::Connection& connection, OsKeyringKeyStore& keys, std::string_view key_id);

private:
    std::map<std::string, aes256gcm::Key, std::less<>> loaded_;
};

// Exactly one table of this name exists.
Result<bool> continuity_table_exists(db::Connection& connection, std::string_view table);

// The key the crypto migration prepares before its transaction.
struct PreparedContinuityDataKey {
    std::string key_id;
    std::string keyring_account;
    bool newly_created = false;
    bool retained = false;
};

// Inside the caller's transaction: inserts the prepared key as the active one
// when none is active; the same active key is nothing to do; another is key_missing.
Status register_prepared_data_key(db::Connection& connection, const PreparedContinuityDataKey& prepared);

// Removes the entry of a newly created, unretained prepared key (a failure is
// ignored) and clears its newly created flag.
void discard_unretained_data_key(OsKeyringKeyStore& keys, PreparedContinuityDataKey& prepared);

// Workspaces made before keys had their full shape hold a four-column key table
// whose key ids ("continuity-data." and 32 hex digits) sealed values already
// stored, under an older credential-store service keyed by the key id. This
// rebuilds that table into the full shape in one immediate transaction, keeping
// every key id; before the commit each key's bytes are copied to this service
// under "continuity-data-" and the same digits, read back and compared. The old
// entries are deleted after the commit. Nothing is re-sealed. A table already in
// the full shape, or none, is left as it is. Returns the number of keys moved.
inline constexpr std::string_view kLeastFormContinuityDataKeyService = "ORVEL_OS_CONTINUITY_DATA_KEY";
Result<std::int64_t> adopt_least_form_continuity_data_keys(db::Connection& connection,
                                                           std::shared_ptr<platform::CredentialStore> credentials);

}  // namespace orvel
