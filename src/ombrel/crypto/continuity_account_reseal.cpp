/*
 * Walks the protected columns and either proves that a version 3 value opens for its row's owner,
 * or opens an older value without an account and seals it again with one. The first failing row
 * ends the walk, so undoing earlier updates falls to the caller's transaction. A second entry
 * point opens a single ledger envelope sealed in the older way.
 */
#include "ombrel/crypto/continuity_account_reseal.h"

#include <vector>

#include <openssl/crypto.h>

#include "account/account_reference.h"
#include "core/text.h"
#include "ombrel/crypto/continuity_field_bindings.h"
#include "ombrel/crypto/field_at_rest.h"
#include "ombrel/crypto/continuity_row_records.h"

namespace orvel {

namespace {


// Everything but the account comes from the envelope itself, so the binding that opens a legacy
// value and the one that seals it again differ in the account alone.
ProtectedFieldBinding binding_of(const ProtectedEnvelope& envelope, std::optional<std::string> account_ref) {
    return ProtectedFieldBinding{.account_ref = std::move(account_ref), .scope = envelope.scope,
                                 .record_id = envelope.record_id, .domain = envelope.domain,
                                 .revision = envelope.revision, .device_id = envelope.device_id,
                                 .field = envelope.field};
}

}  // namespace

Result<std::int64_t> reseal_table_protected_columns(db::Connection& connection, ContinuityDataKeyStore& keys) {
    std::int64_t resealed = 0;
    for (const auto& column : kProtectedContinuityColumns) {
        const auto rows =
            TRY(read_continuity_rows<AccountBindingResealRow>(connection, AccountBindingResealRow::sql(column)));
        // Table and column names cannot be bound as SQL parameters; they come from the constant
        // column list, while the values are bound.
        const std::string update = "UPDATE " + std::string(column.table) + " SET " + std::string(column.column) +
                                   " = ?1 WHERE rowid = ?2 AND owner_account_ref = ?3";
        for (const auto& row : rows) {
            // An owner that does not parse stops the whole run instead of skipping the row, as
            // nothing could be bound to it.
            if (!parse_account_authority_ref(row.owner_account_ref))
                return continuity_crypto_failure(kContinuityVerificationFailed);
            const auto envelope = TRY(parse_field_at_rest_text(row.stored));
            if (envelope.version == 3) {
                // Opened only as proof, then wiped; neither rewritten nor counted, so a second run
                // over a finished table returns 0.
                auto plaintext =
                    TRY(open_field_at_rest(connection, keys, binding_of(envelope, row.owner_account_ref), row.stored));
                OPENSSL_cleanse(plaintext.data(), plaintext.size());
                continue;
            }
            auto plaintext =
                TRY(open_legacy_field_at_rest(connection, keys, binding_of(envelope, std::nullopt), row.stored));
            auto sealed = seal_field_at_rest(connection, keys, binding_of(envelope, row.owner_account_ref), plaintext);
            // Wiped before the seal's result is looked at, so a failed seal leaves no plaintext
            // behind in this buffer either.
            OPENSSL_cleanse(plaintext.data(), plaintext.size());
            if (!sealed) return std::unexpected(sealed.error());
            // Exactly one row must change; 0 would mean that the row is gone or no longer has the
            // owner it was sealed for.
            if (!connection.run(update, *sealed, row.rowid, row.owner_account_ref) || connection.changes() != 1)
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
    // A value that opens but is not valid UTF-8 gets the authentication text, so the caller cannot
    // tell the two cases apart.
    if (!is_valid_utf8(plaintext)) return continuity_crypto_failure(kContinuityAuthenticationFailed);
    return plaintext;
}

}  // namespace orvel
