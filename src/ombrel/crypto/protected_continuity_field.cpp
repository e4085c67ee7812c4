/*
 * Carries JSON values into and out of sealed column texts, on top of the field-at-rest seal and
 * open. Sealing serialises the value first; reading branches on the stored text's prefix, and the
 * JSON reader is the text reader followed by a strict parse. No state is kept here: connection,
 * key store and cache are handed through. The last two functions stand apart, one filling gaps in
 * a JSON object and one updating the origin columns of a projection row.
 */
#include "ombrel/crypto/protected_continuity_field.h"

#include "core/json.h"
#include "core/text.h"

namespace orvel {

Result<std::string> seal_protected_continuity_json(OsKeyringKeyStore& keys, db::Connection& connection,
                                                   const ProtectedFieldBinding& binding, const nlohmann::json& value) {
    return seal_field_at_rest(connection, keys, binding, to_compact_json(value));
}

Result<std::string> open_protected_continuity_field(OsKeyringKeyStore& keys, db::Connection& connection,
                                                    const ProtectedFieldBinding& binding, std::string_view stored,
                                                    ContinuityDataKeyCache* cache) {
    if (has_field_at_rest_prefix(stored)) {
        auto plaintext = TRY(open_field_at_rest(connection, keys, binding, stored, cache));
        // Decryption proves that the bytes are the ones sealed, not that they are text, so the
        // encoding is checked separately before the value is handed on.
        if (!is_valid_utf8(plaintext)) return continuity_crypto_failure(kContinuityAuthenticationFailed);
        return plaintext;
    }
    // Once the migration has started, a plain value here is refused, never returned.
    if (TRY(continuity_table_exists(connection, kContinuityCryptoMigrationStateTable)))
        return continuity_crypto_failure(kContinuityVerificationFailed);
    return std::string(stored);
}

Result<nlohmann::json> open_protected_continuity_json(OsKeyringKeyStore& keys, db::Connection& connection,
                                                      const ProtectedFieldBinding& binding, std::string_view stored,
                                                      ContinuityDataKeyCache* cache) {
    const std::string text = TRY(open_protected_continuity_field(keys, connection, binding, stored, cache));
    auto parsed = parse_json_strict(text);
    // The parser's own error is dropped here. This also covers a plain value stored before the
    // migration, so the error alone does not tell which kind of value failed.
    if (!parsed) return continuity_crypto_failure(kContinuityAuthenticationFailed);
    return std::move(*parsed);
}

void insert_json_member_if_missing(nlohmann::json& object, std::string_view name,
                                   const std::optional<nlohmann::json>& value) {
    if (!value || !object.is_object()) return;
    auto found = object.find(name);
    // A null counts as missing, but other values stay: with 5 given, {"a":null} becomes {"a":5},
    // while {"a":0} and {"a":""} are unchanged.
    if (found == object.end() || found->is_null()) object[std::string(name)] = *value;
}

Status restore_projection_origin(db::Connection& connection, ContinuityProjectionTable table, std::string_view key,
                                 std::string_view source_entity_id, std::string_view origin_device_id,
                                 std::int64_t revision, std::string_view updated_at) {
    const auto& info = continuity_projection_table(table);
    // Table and column names cannot be bound as SQL parameters, so they are joined in from the
    // projection table's own info; the caller's values are all bound.
    const std::string sql = "UPDATE " + std::string(info.name) +
                            " SET source_entity_id = ?1, origin_device_id = ?2 WHERE " + std::string(info.key_column) +
                            " = ?3 AND revision = ?4 AND updated_at = ?5";
    if (auto updated = connection.run(sql, source_entity_id, origin_device_id, key, revision, updated_at); !updated)
        return storage_unavailable_from_sql_error(updated.error());
    // An update that matches no row also ends here as success, so the caller is not told whether
    // the row had changed.
    return {};
}

}  // namespace orvel
