#include "ombrel/crypto/continuity_account_reseal.h"

#include <vector>

#include <openssl/crypto.h>

#include "account/account_reference.h"
#include "core/text.h"
#include "ombrel/crypto/continuity_field_bindings.h"
#include "ombrel/crypto/field_at_rest.h"
#include "ombrel/crypto/protected_column_list.h"

namespace orvel {

namespace {


ProtectedFieldBinding binding_of(const ProtectedEnvelope& envelope, std::optional<std::string> account_ref) {
    return ProtectedFieldBinding{.account_ref = std::move(account_ref), .scope = envelope.scope,
                                 .record_id = envelope.record_id, .domain = envelope.domain,
                                 .revision = envelope.revision, .device_id = envelope.device_id,
                                 .field = envelope.field};
}

}  // namespace

Result<std::int64_t> reseal_table_protected_columns(db::Connection& connection, ContinuityDataKeyStore& keys) {
    std::int64_t resealed = 0;
    for (const auto& [table, column] : kProtectedContinuityColumns) {
        const std::string c(column);
        // Byte-exact prefixes: LIKE would also select "ORVEL-FIELD:V2:...", which then fails to parse.
        const std::string select = "SELECT rowid, owner_account_ref, " + c + " FROM " + std::string(table) +
                                   " WHERE substr(" + c + ", 1, 20) = 'orvel-continuity:v1:' OR substr(" + c +
                                   ", 1, 15) IN ('orvel-field:v2:', 'orvel-field:v3:')";
        struct Row {
            std::int64_t rowid;
            std::optional<std::string> owner;
            std::string value;
        };
        auto rows = connection.query_all(select, [](const db::Statement& r) {
            return Row{r.column_int64(0), r.column_optional_text(1), r.column_text(2)};
        });
        if (!rows) return continuity_storage_unavailable();
        const std::string update = "UPDATE " + std::string(table) + " SET " + c +
                                   " = ?1 WHERE rowid = ?2 AND owner_account_ref = ?3";
        for (const auto& row : *rows) {
            if (!row.owner || !parse_account_authority_ref(*row.owner))
                return continuity_crypto_failure(kContinuityVerificationFailed);
            const auto envelope = TRY(parse_field_at_rest_text(row.value));
            if (envelope.version == 3) {
                auto plaintext = TRY(open_field_at_rest(connection, keys, binding_of(envelope, *row.owner), row.value));
                OPENSSL_cleanse(plaintext.data(), plaintext.size());
                continue;
            }
            auto plaintext = TRY(open_legacy_field_at_rest(connection, keys, binding_of(envelope, std::nullopt), row.value));
            auto sealed = seal_field_at_rest(connection, keys, binding_of(envelope, *row.owner), plaintext);
            OPENSSL_cleanse(plaintext.data(), plaintext.size());
            if (!sealed) return std::unexpected(sealed.error());
            if (!connection.run(update, *sealed, row.rowid, *row.owner) || connection.changes() != 1)
                return continuity_storage_unavailable();
            ++resealed;
        }
    }
    return resealed;
}

Result<std::string> open_continuity_ledger_envelope(db::Connection& connection, ContinuityDataKeyStore& keys,
                                                    std::string event_id, std::string entity_type,
                                                    std::int64_t revision, std::string source_device_id,
                                                    std::string_view sealed) {
    auto plaintext = TRY(open_legacy_field_at_rest(
        connection, keys,
        ledger_field_binding(std::move(event_id), std::move(entity_type), revision, std::move(source_device_id),
                             "envelope"),
        sealed));
    if (!is_valid_utf8(plaintext)) return continuity_crypto_failure(kContinuityAuthenticationFailed);
    return plaintext;
}

}  // namespace orvel
