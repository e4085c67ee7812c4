/*
 * Writes sensitive records with their content sealed and opens that content again for the owner. A
 * write validates, hashes, seals and then persists the protected form together with its envelope.
 * A read finds the record by id, then its envelope by event id and content hash, and decrypts it.
 * The two paths meet in that pair of keys, so the hash must be taken before the content is
 * replaced.
 */
#include "memory/store/memory_sensitive_records.h"

#include <nlohmann/json.hpp>

#include "core/column_types.h"
#include "memory/cipher/memory_record_sealing.h"
#include "memory/store/memory_record_validation.h"

namespace orvel {

Result<MemoryWriteOutcome> write_sensitive_memory_record(db::Connection& connection,
                                                         std::optional<std::int64_t> expected_revision,
                                                         MemoryRecord record, const MemoryFieldCipher& cipher) {
    record = TRY(validate_memory_record(std::move(record), true));
    // A record of another classification can pass validation, so it is turned away here, before
    // anything is hashed or sealed.
    if (record.field_classification != MemoryFieldClassification::sensitive)
        return fail("sealed persistence requires sensitive classification");
    // The hash covers the real content, so replays and seal lookups key on it.
    record.content_hash = TRY(compute_memory_record_content_hash(record));
    const auto request = TRY(build_memory_field_seal_request(record));
    auto envelope = TRY(seal_memory_cipher_envelope(cipher, request.binding, request.plaintext));
    // The record is moved from here on; the hash and the seal request had to be built from it
    // first.
    const auto protected_record = build_protected_memory_record(std::move(record), envelope);
    return persist_memory_record_write(connection, protected_record, expected_revision, envelope);
}

Result<MemorySensitiveFields> read_sealed_memory_fields(db::Connection& connection,
                                                        const std::optional<MemoryPrincipal>& principal,
                                                        std::string_view memory_id, const MemoryFieldCipher& cipher) {
    TRY(require_memory_owner_principal(principal));
    const auto record = TRY(read_memory_record_by_id(connection, memory_id));
    if (!record) return fail("memory record was not found");
    if (record->field_classification != MemoryFieldClassification::sensitive)
        return fail("memory record is not classified as sensitive");
    const auto envelope = TRY(connection.query_optional(
        "SELECT algorithm, key_id, nonce, ciphertext, ciphertext_hash FROM memory_sealed_fields "
        "WHERE event_id = ?1 AND content_hash = ?2",
        [](const db::Statement& row) -> Result<MemorySealedFieldEnvelope> {
            using namespace account_columns;
            return MemorySealedFieldEnvelope{TRY(text(row, 0)), TRY(text(row, 1)), TRY(text(row, 2)),
                                             TRY(text(row, 3)), TRY(text(row, 4))};
        },
        record->event_id, record->content_hash));
    // A sensitive row without a matching envelope is an error, not a record with empty fields.
    if (!envelope) return fail("sensitive memory sealed fields are missing");
    // The binding is rebuilt from the record as stored; the seal row supplies only the envelope.
    const auto plaintext = TRY(open_memory_cipher_envelope(cipher, build_memory_field_binding(*record), *envelope));
    return MemorySensitiveFields_deserialize(plaintext);
}

}  // namespace orvel
