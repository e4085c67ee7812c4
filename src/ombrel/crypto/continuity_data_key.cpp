/*
 * Manages the data keys that seal the continuity store: the database holds a row for each key,
 * while the key bytes live in the credential store under the account that row names. Sealing asks
 * for the active key, made on first use; opening asks for a key by its id, optionally through a
 * cache. A new key's bytes are stored before its row is inserted, and are removed again if the
 * insert fails. The last part moves an older, narrower key table to the present shape, copying the
 * bytes to new entries before the table changes and deleting the old entries only after the
 * commit.
 */
#include "ombrel/crypto/continuity_data_key.h"

#include <algorithm>
#include <vector>

#include <openssl/crypto.h>

#include "core/base64url.h"
#include "core/ids.h"
#include "core/random.h"
#include "core/time.h"
#include "ombrel/crypto/continuity_crypto_errors.h"

namespace orvel {

// The partial unique index covers only rows with status 'active', so there is at most one of those
// beside any number of 'decrypt_only' and 'retired' rows. The code that reads the active key
// without ordering or a limit relies on this.
const std::string_view kContinuityCryptoKeysTableSql = R"(
CREATE TABLE IF NOT EXISTS ombrel_continuity_crypto_keys (
    key_id TEXT PRIMARY KEY,
    keyring_service TEXT NOT NULL,
    keyring_account TEXT NOT NULL UNIQUE,
    algorithm TEXT NOT NULL CHECK (algorithm = 'AES-256-GCM'),
    status TEXT NOT NULL CHECK (status IN ('active', 'decrypt_only', 'retired')),
    created_at TEXT NOT NULL,
    retired_at TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_ombrel_continuity_crypto_active_key
    ON ombrel_continuity_crypto_keys (status) WHERE status = 'active';
)";

namespace {

constexpr std::string_view kInsertKeySql =
    "INSERT INTO ombrel_continuity_crypto_keys (key_id, keyring_service, keyring_account, algorithm, status, "
    "created_at) VALUES (?1, ?2, ?3, ?4, 'active', ?5)";


// OPENSSL_cleanse is used because a plain memset of memory about to be released may be optimised
// away.
void wipe_key(StoredKey& key) { OPENSSL_cleanse(key.data(), key.size()); }

// Fails when another active row exists, through the unique index, and reports that like any other
// storage failure.
Status insert_active_key_row(db::Connection& connection, std::string_view key_id, std::string_view account) {
    if (!connection.run(kInsertKeySql, key_id, kContinuityDataKeyService, account, kContinuityDataKeyAlgorithm,
                        now_rfc3339_utc()))
        return continuity_storage_unavailable();
    return {};
}

}  // namespace

// A null credential store is accepted here; the read, write and delete calls that need it then
// answer keyring unavailable.
ContinuityDataKeyStore::ContinuityDataKeyStore(std::shared_ptr<platform::CredentialStore> credentials,
                                               bool remember_keys)
    : credentials_(std::move(credentials)), remember_keys_(remember_keys) {}

ContinuityDataKeyStore::~ContinuityDataKeyStore() {
    for (auto& [account, key] : remembered_) wipe_key(key);
}

// The lock is released before the credential store is asked, so a slow keyring does not block
// other threads. Two threads may both miss and both load the key; the later insert just replaces
// the earlier one.
Result<std::optional<StoredKey>> ContinuityDataKeyStore::read_key(std::string_view account) {
    if (remember_keys_) {
        std::lock_guard lock(mutex_);
        if (auto found = remembered_.find(account); found != remembered_.end())
            return std::optional<StoredKey>(found->second);
    }
    return read_stored_key(account);
}

// Always asks the credential store, even when the key is remembered. A missing entry is a success
// holding an empty optional; a failed load, bad base64url or a length other than 32 bytes is an
// error. Callers depend on the difference to tell a lost key from an unreachable keyring.
Result<std::optional<StoredKey>> ContinuityDataKeyStore::read_stored_key(std::string_view account) {
    if (!credentials_) return continuity_keyring_unavailable();
    auto text = credentials_->load(kContinuityDataKeyService, account);
    if (!text) {
        if (text.error().is_missing()) return std::optional<StoredKey>();
        return continuity_keyring_unavailable();
    }
    auto bytes = base64url_decode(*text);
    // The encoded text is the key as well, so it is wiped before the decoding result is looked at.
    OPENSSL_cleanse(text->data(), text->size());
    if (!bytes) return continuity_keyring_unavailable();
    // The check is kept in a variable so that the decoded bytes are wiped on both outcomes before
    // a wrong length returns.
    const bool sized = bytes->size() == 32;
    StoredKey key{};
    if (sized) std::ranges::copy(*bytes, key.begin());
    OPENSSL_cleanse(bytes->data(), bytes->size());
    if (!sized) return continuity_keyring_unavailable();
    if (remember_keys_) {
        std::lock_guard lock(mutex_);
        remembered_.insert_or_assign(std::string(account), key);
    }
    return std::optional<StoredKey>(key);
}

// The encoded copy is wiped before the result is checked, so a failed store leaves none behind in
// this function.
Status ContinuityDataKeyStore::write_key(std::string_view account, const StoredKey& key) {
    if (!credentials_) return continuity_keyring_unavailable();
    std::string encoded = base64url_encode(std::span<const std::uint8_t>(key));
    auto written = credentials_->store(kContinuityDataKeyService, account, encoded);
    OPENSSL_cleanse(encoded.data(), encoded.size());
    if (!written) return continuity_keyring_unavailable();
    return {};
}

// The remembered copy goes first, so read_key cannot answer from memory even when the keyring call
// then fails. An entry that is already missing counts as deleted, which lets cleanup paths call
// this more than once.
Status ContinuityDataKeyStore::delete_key(std::string_view account) {
    if (remember_keys_) {
        std::lock_guard lock(mutex_);
        if (auto found = remembered_.find(account); found != remembered_.end()) {
            wipe_key(found->second);
            remembered_.erase(found);
        }
    }
    if (!credentials_) return continuity_keyring_unavailable();
    auto removed = credentials_->remove(kContinuityDataKeyService, account);
    if (!removed && !removed.error().is_missing()) return continuity_keyring_unavailable();
    return {};
}

Status ensure_continuity_crypto_key_table(db::Connection& connection) {
    if (!connection.execute(kContinuityCryptoKeysTableSql)) return continuity_storage_unavailable();
    return {};
}

Result<std::optional<std::string>> read_active_data_key_id(db::Connection& connection) {
    auto found = connection.query_optional("SELECT key_id FROM ombrel_continuity_crypto_keys WHERE status = 'active'",
                                           [](const db::Statement& row) { return row.column_text(0); });
    if (!found) return continuity_storage_unavailable();
    return *found;
}

// Retired keys are filtered out, while 'decrypt_only' keys still load so that older values can be
// opened. No usable row and a row whose keyring entry is gone give the same key_missing; a failed
// query or keyring read stays a separate error.
Result<ContinuityDataKey> load_data_key(db::Connection& connection, OsKeyringKeyStore& keys,
                                        std::string_view key_id) {
    auto account = connection.query_optional(
        "SELECT keyring_account FROM ombrel_continuity_crypto_keys WHERE key_id = ?1 AND status <> 'retired'",
        [](const db::Statement& row) { return row.column_text(0); }, key_id);
    if (!account) return continuity_storage_unavailable();
    if (!*account) return continuity_key_missing();
    auto stored = TRY(keys.read_key(**account));
    if (!stored) return continuity_key_missing();
    ContinuityDataKey key{std::string(key_id), *stored};
    // The key now has its own copy of the bytes, so the one in the optional is wiped.
    wipe_key(*stored);
    return key;
}

ContinuityDataKeyCache::~ContinuityDataKeyCache() {
    for (auto& [key_id, key] : loaded_) OPENSSL_cleanse(key.data(), key.size());
}

// A hit needs neither the database nor the keyring, which matters when many values share one key.
// Failures are not cached, so the next call tries again. The map is used without a lock, so
// callers on several threads need their own cache or their own locking.
Result<ContinuityDataKey> ContinuityDataKeyCache::load(db::Connection& connection, OsKeyringKeyStore& keys,
                                                       std::string_view key_id) {
    if (auto found = loaded_.find(key_id); found != loaded_.end())
        return ContinuityDataKey{std::string(key_id), found->second};
    auto key = TRY(load_data_key(connection, keys, key_id));
    loaded_.emplace(key.key_id, key.key);
    return key;
}

namespace {

struct ActiveKeyRow {
    std::string key_id;
    std::string keyring_account;
};

// The active row with where its bytes are, in one statement: every seal reads it.
Result<std::optional<ActiveKeyRow>> read_active_key_row(db::Connection& connection) {
    auto found = connection.query_optional(
        "SELECT key_id, keyring_account FROM ombrel_continuity_crypto_keys WHERE status = 'active'",
        [](const db::Statement& row) { return ActiveKeyRow{row.column_text(0), row.column_text(1)}; });
    if (!found) return continuity_storage_unavailable();
    return std::move(*found);
}

}  // namespace

Result<ContinuityDataKey> get_or_create_active_data_key(db::Connection& connection, OsKeyringKeyStore& keys) {
    // Every seal asks for the key: the table is made only when the read finds none.
    auto active = read_active_key_row(connection);
    // A missing table shows up as a failed read, so the table is created and the read repeated. If
    // the failure had another cause, one of these two calls returns it.
    if (!active) {
        TRY(ensure_continuity_crypto_key_table(connection));
        active = TRY(read_active_key_row(connection));
    }
    if (*active) {
        auto stored = TRY(keys.read_key((*active)->keyring_account));
        // An active row without its bytes is an error and not a reason to make a new key: values
        // sealed under the old key would stay closed, and the index would refuse a second active
        // row.
        if (!stored) return continuity_key_missing();
        ContinuityDataKey key{std::move((*active)->key_id), *stored};
        wipe_key(*stored);
        return key;
    }

    // The key id and the keyring account end in the same 32 hex digits, so one can be matched to
    // the other by eye or by code.
    const std::string digits = new_uuid_v4_hex();
    // Drawn straight into the key, which wipes itself: no loose copy of the bytes is left.
    ContinuityDataKey key{std::string(kContinuityDataKeyIdPrefix) + digits, {}};
    fill_random(key.key);
    const std::string account = std::string(kContinuityDataKeyringAccountPrefix) + digits;
    // The bytes are stored before the row exists. In the other order, a failure in between would
    // leave an active row with no key, and each later seal would end in key_missing.
    if (auto written = keys.write_key(account, key.key); !written) {
        wipe_key(key.key);
        return std::unexpected(written.error());
    }
    // The unique active index lets only one of two racing creators in; the loser
    // removes its own entry and its caller's next attempt finds the winner's key.
    if (auto inserted = insert_active_key_row(connection, key.key_id, account); !inserted) {
        (void)keys.delete_key(account);
        wipe_key(key.key);
        return std::unexpected(inserted.error());
    }
    return key;
}

Result<bool> continuity_table_exists(db::Connection& connection, std::string_view table) {
    auto count = connection.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1", table);
    if (!count) return continuity_storage_unavailable();
    return *count == 1;
}

// Safe to repeat within a run: the same id already active is a success with no write. A different
// active key means the prepared one is not the key in force, and the error makes the staging
// transaction roll back.
Status register_prepared_data_key(db::Connection& connection, const PreparedContinuityDataKey& prepared) {
    auto active = TRY(read_active_data_key_id(connection));
    if (!active) return insert_active_key_row(connection, prepared.key_id, prepared.keyring_account);
    if (*active == prepared.key_id) return {};
    return continuity_key_missing();
}

// Deletes the entry only for a key made by this run that no committed or possibly surviving data
// uses. Clearing newly_created turns a second call into a no-op.
void discard_unretained_data_key(OsKeyringKeyStore& keys, PreparedContinuityDataKey& prepared) {
    if (!prepared.newly_created || prepared.retained) return;
    (void)keys.delete_key(prepared.keyring_account);
    prepared.newly_created = false;
}

namespace {

struct LeastFormKey {
    std::string key_id;
    std::string status;
};

bool is_lower_hex_digits(std::string_view text) {
    return text.size() == 32 &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Sixteen characters long; the substr(key_id, 17) in rebuild_sql starts right after it, as SQL
// counts from 1. Both have to change together.
constexpr std::string_view kLeastFormKeyIdPrefix = "continuity-data.";

// The old table is renamed, the full shape made under the name, the rows
// copied with their keyring accounts and whole-second creation times, and the
// old table dropped.
std::string rebuild_sql() {
    // The service and account prefix are written out in the SQL, so they must equal the constants
    // copy_least_form_key stores under, or the new rows would point at no entry. An id of
    // 'continuity-data.' plus 32 digits gets the account 'continuity-data-' plus the same digits.
    // A creation time of 24 characters with '.' as its 20th keeps the first 19 and gains 'Z'; one
    // without a fraction is copied unchanged.
    return "ALTER TABLE ombrel_continuity_crypto_keys RENAME TO ombrel_continuity_crypto_keys_least_form;\n" +
           std::string(kContinuityCryptoKeysTableSql) + R"(
INSERT INTO ombrel_continuity_crypto_keys
    (key_id, keyring_service, keyring_account, algorithm, status, created_at, retired_at)
SELECT key_id, 'com.vaskerune.orvelos.continuity-data', 'continuity-data-' || substr(key_id, 17), 'AES-256-GCM',
       status,
       CASE WHEN length(created_at) > 20 AND substr(created_at, 20, 1) = '.'
            THEN substr(created_at, 1, 19) || 'Z' ELSE created_at END,
       retired_at
FROM ombrel_continuity_crypto_keys_least_form;
DROP TABLE ombrel_continuity_crypto_keys_least_form;
)";
}

// The older shape is recognised by its lack of a keyring_account column. No table at all gives
// false, since there is nothing to move.
Result<bool> is_least_form_key_table(db::Connection& connection) {
    if (!TRY(continuity_table_exists(connection, "ombrel_continuity_crypto_keys"))) return false;
    auto columns = table_columns(connection, "ombrel_continuity_crypto_keys");
    if (!columns) return continuity_storage_unavailable();
    return std::find(columns->begin(), columns->end(), std::string("keyring_account")) == columns->end();
}

// Copies one key's bytes to its new entry and reads them back. A key without
// its old entry is key_missing unless it is retired (a retired key never opens).
Status copy_least_form_key(platform::CredentialStore& credentials, ContinuityDataKeyStore& keys,
                           const LeastFormKey& row) {
    const std::string account = std::string(kContinuityDataKeyringAccountPrefix) +
                                row.key_id.substr(kLeastFormKeyIdPrefix.size());
    auto text = credentials.load(kLeastFormContinuityDataKeyService, row.key_id);
    if (!text) {
        if (!text.error().is_missing()) return continuity_keyring_unavailable();
        if (row.status == "retired") return {};
        return continuity_key_missing();
    }
    auto bytes = base64url_decode(*text);
    OPENSSL_cleanse(text->data(), text->size());
    if (!bytes || bytes->size() != 32) return continuity_keyring_unavailable();
    StoredKey key{};
    std::ranges::copy(*bytes, key.begin());
    OPENSSL_cleanse(bytes->data(), bytes->size());
    // The read-back goes through read_stored_key, past any remembered copy, so the comparison is
    // with what the credential store really returns. The old entry is deleted later on the
    // strength of this match.
    auto written = keys.write_key(account, key);
    auto read_back = written ? keys.read_stored_key(account) : Result<std::optional<StoredKey>>(std::unexpected(written.error()));
    const bool same = read_back && *read_back && **read_back == key;
    wipe_key(key);
    if (read_back && *read_back) wipe_key(**read_back);
    if (!written || !read_back) return continuity_keyring_unavailable();
    if (!same) return continuity_keyring_unavailable();
    return {};
}

}  // namespace

// Returns the number of key rows moved, retired ones included, and 0 when the table already has
// the full shape or does not exist. Until the commit, the old entries stay untouched, so a failed
// run leaves the old table and its keys usable.
Result<std::int64_t> adopt_least_form_continuity_data_keys(db::Connection& connection,
                                                           std::shared_ptr<platform::CredentialStore> credentials) {
    // A first look without the lock, so that the usual start on a current table never waits for a
    // writer.
    if (!TRY(is_least_form_key_table(connection))) return 0;
    auto transaction = db::Transaction::immediate(connection);
    if (!transaction) return continuity_storage_unavailable();
    // Another opener may have moved the table while this one waited for the lock.
    if (!TRY(is_least_form_key_table(connection))) return 0;
    auto rows = connection.query_all("SELECT key_id, status FROM ombrel_continuity_crypto_keys ORDER BY key_id",
                                     [](const db::Statement& row) {
                                         return LeastFormKey{row.column_text(0), row.column_text(1)};
                                     });
    if (!rows) return continuity_storage_unavailable();
    // All ids are checked before the first key is copied, because both the copy and the SQL cut
    // the id at a fixed position. One unexpected id stops the move with no keyring entry written.
    for (const auto& row : *rows)
        if (!row.key_id.starts_with(kLeastFormKeyIdPrefix) ||
            !is_lower_hex_digits(std::string_view(row.key_id).substr(kLeastFormKeyIdPrefix.size())))
            return continuity_storage_unavailable();
    if (!credentials) return continuity_keyring_unavailable();

    ContinuityDataKeyStore keys(credentials);
    std::vector<std::string> copied;
    // Takes back the new entries of the rows listed in copied. The old entries have another
    // service name and are not affected.
    auto forget_copies = [&] {
        for (const auto& key_id : copied)
            (void)keys.delete_key(std::string(kContinuityDataKeyringAccountPrefix) +
                                  key_id.substr(kLeastFormKeyIdPrefix.size()));
    };
    for (const auto& row : *rows) {
        if (auto moved = copy_least_form_key(*credentials, keys, row); !moved) {
            forget_copies();
            return std::unexpected(moved.error());
        }
        // A retired key that had no old entry is listed too; deleting its absent entries later
        // does no harm, as the results are ignored.
        copied.push_back(row.key_id);
    }
    // The table changes shape only after each key that must still open has a verified copy, so a
    // committed row never names an entry yet to be written.
    if (!connection.execute(rebuild_sql()) || !transaction->commit()) {
        (void)transaction->rollback();
        forget_copies();
        return continuity_storage_unavailable();
    }
    // Only now is the old entry no longer the one that opens; a failed delete
    // leaves a copy of the same bytes behind, nothing worse.
    for (const auto& key_id : copied) (void)credentials->remove(kLeastFormContinuityDataKeyService, key_id);
    return static_cast<std::int64_t>(rows->size());
}

}  // namespace orvel
