/*
 * Seals the plain text of receipts, idempotency receipts, conflict details and blob manifests in
 * place, and checks the stored values afterwards. The reseal functions walk a table, seal a value
 * under a binding built from the row's identity columns, and write it back by rowid. The verify
 * functions rebuild the same binding from the stored columns and pass on the caller's counts. A
 * binding changed on one side must change on the other, or values sealed earlier no longer verify.
 * A failed step ends the function, leaving earlier updates for the caller's transaction to undo.
 */
#include "ombrel/crypto/continuity_protected_records.h"

#include <vector>

#include "core/json.h"
#include "ombrel/crypto/continuity_field_bindings.h"
#include "ombrel/crypto/continuity_row_records.h"
#include "ombrel/crypto/protected_continuity_field.h"

namespace orvel {

namespace {

// The arguments fill the numbered placeholders in the order given, so callers here pass the sealed
// value for ?1 first and the rowid for ?2 last.
Status update_one(db::Connection& connection, std::string_view sql, const auto&... args) {
    if (!connection.run(sql, args...)) return continuity_storage_unavailable();
    return {};
}

}  // namespace

Status reseal_continuity_receipts_and_idempotency(db::Connection& connection, ContinuityDataKeyStore& keys) {
    for (const auto& row : TRY(read_continuity_rows<ProtectedReceiptRow>(connection, ProtectedReceiptRow::sql))) {
        auto sealed = TRY(seal_legacy_field_unless_protected(
            connection, keys, receipt_binding(row.receipt_id, row.kind, row.device_id), row.receipt_json));
        TRY(update_one(connection, "UPDATE ombrel_continuity_receipts SET receipt_json = ?1 WHERE rowid = ?2", sealed,
                       row.rowid));
    }

    for (const auto& row :
         TRY(read_continuity_rows<ProtectedIdempotencyRow>(connection, ProtectedIdempotencyRow::sql))) {
        // The device is part of the binding along with the key, so two devices that use the same
        // idempotency key get different bindings.
        auto sealed = TRY(seal_legacy_field_unless_protected(
            connection, keys, idempotency_receipt_binding(row.trusted_device_id, row.idempotency_key),
            row.receipt_json));
        TRY(update_one(connection, "UPDATE ombrel_continuity_idempotency SET receipt_json = ?1 WHERE rowid = ?2",
                       sealed, row.rowid));
    }
    return {};
}

Status reseal_continuity_conflicts_and_blob_manifests(db::Connection& connection, ContinuityDataKeyStore& keys) {
    for (const auto& row : TRY(read_continuity_rows<ProtectedConflictRow>(connection, ProtectedConflictRow::sql))) {
        // The revision is part of the binding, so code that raises a conflict's revision must also
        // seal detail_json again under the new number.
        auto sealed = TRY(seal_legacy_field_unless_protected(
            connection, keys, conflict_detail_binding(row.conflict_id, row.revision), row.detail_json));
        TRY(update_one(connection, "UPDATE ombrel_continuity_conflicts SET detail_json = ?1 WHERE rowid = ?2", sealed,
                       row.rowid));
    }

    for (const auto& row :
         TRY(read_continuity_rows<BlobManifestProtectRow>(connection, BlobManifestProtectRow::sql))) {
        std::string manifest = row.manifest_json;
        // An already sealed manifest is not opened; the file name is dropped all the same.
        if (!has_field_at_rest_prefix(manifest)) {
            // A manifest that is not a JSON object stops the whole run, since there is nowhere to
            // fold the file name into and the update below would lose it.
            auto parsed = parse_json_strict(manifest);
            if (!parsed || !parsed->is_object()) return continuity_storage_unavailable();
            // A fileName already in the manifest wins over the column. With file_name "a.png", a
            // manifest holding only a size gains fileName "a.png", while one that already names
            // "b.png" keeps "b.png".
            insert_json_member_if_missing(*parsed, "fileName",
                                          row.file_name ? std::optional<nlohmann::json>(*row.file_name) : std::nullopt);
            manifest = to_compact_json(*parsed);
        }
        auto sealed_manifest = TRY(seal_legacy_field_unless_protected(
            connection, keys, blob_manifest_binding(row.blob_id, "manifest"), manifest));
        // Stays empty when the row has no encryption document, so the column is written back as
        // NULL. The field name in the binding differs from the manifest's, so the two sealed
        // values of one blob cannot stand in for each other.
        std::optional<std::string> sealed_encryption;
        if (row.encryption_json)
            sealed_encryption = TRY(seal_legacy_field_unless_protected(
                connection, keys, blob_manifest_binding(row.blob_id, "encryption"), *row.encryption_json));
        // One statement stores both documents and clears the name, so a folded name is never
        // missing from both places.
        TRY(update_one(connection,
                       "UPDATE ombrel_continuity_blob_manifests SET file_name = NULL, manifest_json = ?1, "
                       "encryption_json = ?2 WHERE rowid = ?3",
                       sealed_manifest, sealed_encryption, row.rowid));
    }
    return {};
}

Status verify_continuity_receipts(db::Connection& connection, ContinuityDataKeyStore& keys,
                                  ProtectedFieldCounts& counts) {
    return for_each_continuity_record<ProtectedReceiptRow>(
        connection, ProtectedReceiptRow::sql, [&](const ProtectedReceiptRow& row) {
            return verify_legacy_protected_json(connection, keys,
                                                receipt_binding(row.receipt_id, row.kind, row.device_id),
                                                row.receipt_json, counts);
        });
}

Status verify_continuity_idempotency_receipts(db::Connection& connection, ContinuityDataKeyStore& keys,
                                              ProtectedFieldCounts& counts) {
    return for_each_continuity_record<ProtectedIdempotencyRow>(
        connection, ProtectedIdempotencyRow::sql, [&](const ProtectedIdempotencyRow& row) {
            return verify_legacy_protected_json(
                connection, keys, idempotency_receipt_binding(row.trusted_device_id, row.idempotency_key),
                row.receipt_json, counts);
        });
}

Status verify_continuity_conflicts(db::Connection& connection, ContinuityDataKeyStore& keys,
                                   ProtectedFieldCounts& counts) {
    return for_each_continuity_record<ProtectedConflictRow>(
        connection, ProtectedConflictRow::sql, [&](const ProtectedConflictRow& row) {
            return verify_legacy_protected_json(connection, keys, conflict_detail_binding(row.conflict_id, row.revision),
                                                row.detail_json, counts);
        });
}

Status verify_continuity_blob_manifests(db::Connection& connection, ContinuityDataKeyStore& keys,
                                        ProtectedFieldCounts& counts) {
    // The return type is spelled out because a lambda cannot deduce it from the empty braces
    // returned below.
    return for_each_continuity_record<BlobManifestCheckRow>(
        connection, BlobManifestCheckRow::sql, [&](const BlobManifestCheckRow& row) -> Status {
            TRY(verify_legacy_protected_json(connection, keys, blob_manifest_binding(row.blob_id, "manifest"),
                                             row.manifest_json, counts));
            // A missing encryption document is valid and adds nothing to the counts; the manifest
            // has been checked by then.
            if (!row.encryption_json) return {};
            return verify_legacy_protected_json(connection, keys, blob_manifest_binding(row.blob_id, "encryption"),
                                                row.encryption_json, counts);
        });
}

}  // namespace orvel
