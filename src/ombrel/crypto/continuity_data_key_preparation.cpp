/*
 * Settles the data key for a sealing run without writing to the database; a new key exists
 * afterwards just as a credential-store entry. The active row is looked up first, old sealed
 * values are counted when the key table has no such row, and creation comes last. The two flags in
 * the result tell the caller whether the entry was found (retained) or made here (newly created).
 */
#include "ombrel/crypto/continuity_data_key_preparation.h"

#include <openssl/crypto.h>

#include "core/ids.h"
#include "core/random.h"
#include "ombrel/crypto/continuity_crypto_errors.h"
#include "ombrel/crypto/protected_column_list.h"

namespace orvel {

namespace {

// substr compares bytes; LIKE would also take "ORVEL-FIELD:V2:", which then fails to parse.
std::string legacy_inventory_sql() {
    // Starting from 0 lets each column append the same kind of term; a row with old sealed values
    // in two listed columns adds 2.
    std::string sql = "SELECT 0";
    for (const auto& [table, column] : kProtectedContinuityColumns) {
        const std::string c(column);
        // 15 and 20 are the lengths of the two prefixes and must change with them. A NULL value
        // equals neither and is not counted.
        sql += " + (SELECT COUNT(*) FROM " + std::string(table) + " WHERE substr(" + c +
               ", 1, 15) = 'orvel-field:v2:' OR substr(" + c + ", 1, 20) = 'orvel-continuity:v1:')";
    }
    return sql;
}

}  // namespace

Result<std::int64_t> count_legacy_sealed_values(db::Connection& connection) {
    static const std::string sql = legacy_inventory_sql();
    auto total = connection.query_scalar<std::int64_t>(sql);
    if (!total) return storage_unavailable_from_sql_error(total.error());
    return *total;
}

Result<PreparedContinuityDataKey> prepare_continuity_data_key(db::Connection& connection, ContinuityDataKeyStore& keys) {
    if (TRY(continuity_table_exists(connection, "ombrel_continuity_crypto_keys"))) {
        auto active = connection.query_optional(
            "SELECT key_id, keyring_account FROM ombrel_continuity_crypto_keys WHERE status = 'active'",
            [](const db::Statement& row) { return std::pair{row.column_text(0), row.column_text(1)}; });
        if (!active) return storage_unavailable_from_sql_error(active.error());
        if (*active) {
            auto stored = TRY(keys.read_key((*active)->second));
            // An active row without its entry stops here and does not fall through to a new key,
            // since values may already be sealed under the lost one.
            if (!stored) return continuity_crypto_failure(kContinuityKeyMissing);
            OPENSSL_cleanse(stored->data(), stored->size());
            return PreparedContinuityDataKey{(*active)->first, (*active)->second, false, true};
        }
        // Values sealed under a key that is gone must not be joined by a new key.
        if (TRY(count_legacy_sealed_values(connection)) > 0) return continuity_crypto_failure(kContinuityKeyMissing);
    }

    const std::string digits = new_uuid_v4_hex();
    PreparedContinuityDataKey prepared{std::string(kContinuityDataKeyIdPrefix) + digits,
                                       std::string(kContinuityDataKeyringAccountPrefix) + digits, true, false};
    StoredKey bytes{};
    fill_random(bytes);
    // Failures after the write leave through here, so no unproven entry is kept on purpose. A
    // failed delete is ignored, and the caller gets the error that led here.
    auto forget = [&](std::string_view error) -> Result<PreparedContinuityDataKey> {
        OPENSSL_cleanse(bytes.data(), bytes.size());
        (void)keys.delete_key(prepared.keyring_account);
        return continuity_crypto_failure(error);
    };
    if (auto written = keys.write_key(prepared.keyring_account, bytes); !written) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
        return std::unexpected(written.error());
    }
    auto read_back = keys.read_stored_key(prepared.keyring_account);
    if (!read_back) return forget(read_back.error());
    if (!*read_back) return forget(kContinuityKeyMissing);
    const bool same = **read_back == bytes;
    OPENSSL_cleanse((*read_back)->data(), (*read_back)->size());
    if (!same) return forget(kContinuityKeyringUnavailable);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return prepared;
}

}  // namespace orvel
