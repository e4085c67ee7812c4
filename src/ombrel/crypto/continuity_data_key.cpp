#include "ombrel/crypto/continuity_data_key.h"

#include <algorithm>

#include "core/base64url.h"
#include "core/ids.h"
#include "core/random.h"

namespace orvel {

namespace {

constexpr std::string_view kKeyTableSql = R"(
CREATE TABLE IF NOT EXISTS ombrel_continuity_crypto_keys (
    key_id TEXT PRIMARY KEY,
    status TEXT NOT NULL CHECK (status IN ('active', 'retired')),
    created_at TEXT NOT NULL,
    retired_at TEXT
);
)";

}  // namespace

Status ensure_continuity_crypto_key_table(db::Connection& connection) { return connection.execute(kKeyTableSql); }

ContinuityDataKeyStore::ContinuityDataKeyStore(std::shared_ptr<platform::CredentialStore> credentials,
                                               bool remember_keys)
    : credentials_(std::move(credentials)), remember_keys_(remember_keys) {}

Result<ContinuityDataKey> ContinuityDataKeyStore::load(std::string_view key_id) {
    if (remember_keys_) {
        std::lock_guard lock(mutex_);
        if (auto found = remembered_.find(key_id); found != remembered_.end())
            return ContinuityDataKey{std::string(key_id), found->second};
    }
    if (!credentials_) return fail("continuity data key store is unavailable");
    auto text = credentials_->load(kContinuityDataKeyService, key_id);
    if (!text) return fail("continuity data key is unavailable");
    auto bytes = base64url_decode(*text);
    if (!bytes || bytes->size() != 32) return fail("continuity data key is malformed");
    ContinuityDataKey key{std::string(key_id), {}};
    std::ranges::copy(*bytes, key.key.begin());
    if (remember_keys_) {
        std::lock_guard lock(mutex_);
        remembered_.emplace(std::string(key_id), key.key);
    }
    return key;
}

Result<ContinuityDataKey> ContinuityDataKeyStore::key(db::Connection& connection, std::string_view key_id) {
    auto known = connection.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM ombrel_continuity_crypto_keys WHERE key_id = ?1", key_id);
    if (!known || *known != 1) return fail("continuity data key is unknown");
    return load(key_id);
}

Result<ContinuityDataKey> ContinuityDataKeyStore::active_key(db::Connection& connection) {
    if (remember_keys_) {
        std::optional<std::string> remembered;
        {
            std::lock_guard lock(mutex_);
            remembered = remembered_active_;
        }
        if (remembered) return load(*remembered);
    }
    auto key = TRY(find_or_create_active_key(connection));
    if (remember_keys_) {
        std::lock_guard lock(mutex_);
        remembered_active_ = key.key_id;
    }
    return key;
}

Result<ContinuityDataKey> ContinuityDataKeyStore::find_or_create_active_key(db::Connection& connection) {
    TRY(ensure_continuity_crypto_key_table(connection));
    auto active = [&] {
        return connection.query_optional(
            "SELECT key_id FROM ombrel_continuity_crypto_keys WHERE status = 'active' "
            "ORDER BY created_at DESC, key_id DESC LIMIT 1",
            [](const db::Statement& row) { return row.column_text(0); });
    };
    if (auto found = TRY(active())) return load(*found);

    if (!credentials_) return fail("continuity data key store is unavailable");
    auto bytes = random_bytes(32);
    const std::string key_id = "continuity-data." + new_uuid_v4_hex();
    if (!credentials_->store(kContinuityDataKeyService, key_id, base64url_encode(bytes)))
        return fail("continuity data key could not be stored");
    // Only one active key may win when two openers create one at the same time.
    auto inserted = connection.run(
        "INSERT INTO ombrel_continuity_crypto_keys (key_id, status, created_at) "
        "SELECT ?1, 'active', strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
        "WHERE NOT EXISTS (SELECT 1 FROM ombrel_continuity_crypto_keys WHERE status = 'active')",
        key_id);
    if (!inserted || connection.changes() != 1) {
        (void)credentials_->remove(kContinuityDataKeyService, key_id);
        if (!inserted) return fail(inserted.error());
        if (auto found = TRY(active())) return load(*found);
        return fail("continuity data key is unavailable");
    }
    ContinuityDataKey key{key_id, {}};
    std::ranges::copy(bytes, key.key.begin());
    return key;
}

}  // namespace orvel
