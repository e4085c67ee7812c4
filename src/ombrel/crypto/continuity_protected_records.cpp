#include "ombrel/crypto/continuity_protected_records.h"

#include <vector>

#include "core/json.h"
#include "ombrel/crypto/continuity_field_bindings.h"
#include "ombrel/crypto/continuity_rows.h"
#include "ombrel/crypto/protected_continuity_field.h"

namespace orvel {

namespace {


// Reads every row before the first write: updating a table while a query walks
// it could visit a row twice.
template <class Row, class Reader>
Result<std::vector<Row>> read_all(db::Connection& connection, std::string_view sql, Reader read) {
    auto rows = connection.query_all(sql, read);
    if (!rows) return continuity_storage_unavailable();
    return std::move(*rows);
}

Status update_one(db::Connection& connection, std::string_view sql, const auto&... args) {
    if (!connection.run(sql, args...)) return continuity_storage_unavailable();
    return {};
}

struct SealedRow {
    std::int64_t rowid = 0;
    std::string id;
    std::string second;  // kind, idempotency key or nothing
    std::string device_id;
    std::int64_t revision = 0;
    std::optional<std::string> value;
    bool is_complete = true;
};

}  // namespace

Status reseal_continuity_receipts_and_idempotency(db::Connection& connection, ContinuityDataKeyStore& keys) {
    auto receipts = TRY(read_all<SealedRow>(
        connection, "SELECT rowid, receipt_id, device_id, kind, receipt_json FROM ombrel_continuity_receipts",
        [](const db::Statement& r) {
            return SealedRow{r.column_int64(0), r.column_text(1), r.column_text(3), r.column_text(2), 1,
                             r.column_optional_text(4), !r.is_null(1) && !r.is_null(2) && !r.is_null(3)};
        }));
    for (const auto& row : receipts) {
        if (!row.is_complete || !row.value) return continuity_storage_unavailable();
        auto sealed = TRY(seal_legacy_field_unless_protected(connection, keys,
                                                             receipt_binding(row.id, row.second, row.device_id),
                                                             *row.value));
        TRY(update_one(connection, "UPDATE ombrel_continuity_receipts SET receipt_json = ?1 WHERE rowid = ?2", sealed,
                       row.rowid));
    }

    auto idempotency = TRY(read_all<SealedRow>(
        connection,
        "SELECT rowid, trusted_device_id, idempotency_key, receipt_json FROM ombrel_continuity_idempotency",
        [](const db::Statement& r) {
            return SealedRow{r.column_int64(0), r.column_text(2), {}, r.column_text(1), 1,
                             r.column_optional_text(3), !r.is_null(1) && !r.is_null(2)};
        }));
    for (const auto& row : idempotency) {
        if (!row.is_complete || !row.value) return continuity_storage_unavailable();
        auto sealed = TRY(seal_legacy_field_unless_protected(
            connection, keys, idempotency_receipt_binding(row.device_id, row.id), *row.value));
        TRY(update_one(connection, "UPDATE ombrel_continuity_idempotency SET receipt_json = ?1 WHERE rowid = ?2",
                       sealed, row.rowid));
    }
    return {};
}

Status reseal_continuity_conflicts_and_blob_manifests(db::Connection& connection, ContinuityDataKeyStore& keys) {
    auto conflicts = TRY(read_all<SealedRow>(
        connection, "SELECT rowid, conflict_id, revision, detail_json FROM ombrel_continuity_conflicts",
        [](const db::Statement& r) {
            return SealedRow{r.column_int64(0), r.column_text(1), {}, {}, r.column_int64(2),
                             r.column_optional_text(3), !r.is_null(1)};
        }));
    for (const auto& row : conflicts) {
        if (!row.is_complete || !row.value) return continuity_storage_unavailable();
        auto sealed = TRY(seal_legacy_field_unless_protected(connection, keys,
                                                             conflict_detail_binding(row.id, row.revision), *row.value));
        TRY(update_one(connection, "UPDATE ombrel_continuity_conflicts SET detail_json = ?1 WHERE rowid = ?2", sealed,
                       row.rowid));
    }

    struct ManifestRow {
        std::int64_t rowid;
        std::string blob_id;
        std::optional<std::string> file_name, manifest, encryption;
    };
    auto manifests = TRY(read_all<ManifestRow>(
        connection,
        "SELECT rowid, blob_id, file_name, manifest_json, encryption_json FROM ombrel_continuity_blob_manifests",
        [](const db::Statement& r) {
            return ManifestRow{r.column_int64(0), r.column_text(1), r.column_optional_text(2),
                               r.column_optional_text(3), r.column_optional_text(4)};
        }));
    for (auto& row : manifests) {
        if (!row.manifest) return continuity_storage_unavailable();
        std::string manifest = *row.manifest;
        // An already sealed manifest is not opened; the file name is dropped all the same.
        if (!has_field_at_rest_prefix(manifest)) {
            auto parsed = parse_json_strict(manifest);
            if (!parsed || !parsed->is_object()) return continuity_storage_unavailable();
            insert_json_member_if_missing(*parsed, "fileName",
                                          row.file_name ? std::optional<nlohmann::json>(*row.file_name) : std::nullopt);
            manifest = to_compact_json(*parsed);
        }
        auto sealed_manifest = TRY(seal_legacy_field_unless_protected(
            connection, keys, blob_manifest_binding(row.blob_id, "manifest"), manifest));
        std::optional<std::string> sealed_encryption;
        if (row.encryption)
            sealed_encryption = TRY(seal_legacy_field_unless_protected(
                connection, keys, blob_manifest_binding(row.blob_id, "encryption"), *row.encryption));
        TRY(update_one(connection,
                       "UPDATE ombrel_continuity_blob_manifests SET file_name = NULL, manifest_json = ?1, "
                       "encryption_json = ?2 WHERE rowid = ?3",
                       sealed_manifest, sealed_encryption, row.rowid));
    }
    return {};
}

Status verify_continuity_receipts(db::Connection& connection, ContinuityDataKeyStore& keys,
                                  ProtectedFieldCounts& counts) {
    return for_each_continuity_row(
        connection, "SELECT receipt_id, device_id, kind, receipt_json FROM ombrel_continuity_receipts",
        [&](const db::Statement& r) -> Status {
            if (r.is_null(0) || r.is_null(1) || r.is_null(2)) return continuity_storage_unavailable();
            return verify_legacy_protected_json(connection, keys,
                                                receipt_binding(r.column_text(0), r.column_text(2), r.column_text(1)),
                                                r.column_optional_text(3), counts);
        });
}

Status verify_continuity_idempotency_receipts(db::Connection& connection, ContinuityDataKeyStore& keys,
                                              ProtectedFieldCounts& counts) {
    return for_each_continuity_row(
        connection, "SELECT trusted_device_id, idempotency_key, receipt_json FROM ombrel_continuity_idempotency",
        [&](const db::Statement& r) -> Status {
            return verify_legacy_protected_json(connection, keys,
                                                idempotency_receipt_binding(r.column_text(0), r.column_text(1)),
                                                r.column_optional_text(2), counts);
        });
}

Status verify_continuity_conflicts(db::Connection& connection, ContinuityDataKeyStore& keys,
                                   ProtectedFieldCounts& counts) {
    return for_each_continuity_row(
        connection, "SELECT conflict_id, revision, detail_json FROM ombrel_continuity_conflicts",
        [&](const db::Statement& r) -> Status {
            return verify_legacy_protected_json(connection, keys,
                                                conflict_detail_binding(r.column_text(0), r.column_int64(1)),
                                                r.column_optional_text(2), counts);
        });
}

Status verify_continuity_blob_manifests(db::Connection& connection, ContinuityDataKeyStore& keys,
                                        ProtectedFieldCounts& counts) {
    return for_each_continuity_row(
        connection, "SELECT blob_id, manifest_json, encryption_json FROM ombrel_continuity_blob_manifests",
        [&](const db::Statement& r) -> Status {
            const std::string blob_id = r.column_text(0);
            TRY(verify_legacy_protected_json(connection, keys, blob_manifest_binding(blob_id, "manifest"),
                                             r.column_optional_text(1), counts));
            if (r.is_null(2)) return {};
            return verify_legacy_protected_json(connection, keys, blob_manifest_binding(blob_id, "encryption"),
                                                r.column_optional_text(2), counts);
        });
}

}  // namespace orvel
