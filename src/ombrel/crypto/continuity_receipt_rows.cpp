/*
 * Stores the text of each continuity receipt sealed and hands it back sealed;
 * open_continuity_receipt is where it becomes readable again. Writers and opener take their
 * binding from account_receipt_binding, so a text opens only under the account, receipt id and
 * kind it was sealed with. The readers run fixed SELECTs and turn rows into structs by column
 * position. The change log is only read here, as the newest entry, one entry by id, or an
 * account's entries past a given id.
 */
#include "ombrel/crypto/continuity_receipt_rows.h"

#include "ombrel/crypto/continuity_field_bindings.h"
#include "ombrel/crypto/protected_continuity_field.h"

namespace orvel {

namespace {

// A row of "SELECT receipt_id, device_id, receipt_json, created_at, rowid …".
SealedContinuityReceipt sealed_receipt_row(const db::Statement& r) {
    // Columns are taken by position, so a SELECT that uses this mapper must keep this order. Four
    // of the five are text, and swapping two of them would still compile and run.
    return SealedContinuityReceipt{r.column_text(0), r.column_text(1), r.column_text(2), r.column_text(3),
                                   r.column_int64(4)};
}

// Shared by the three change log queries, which must keep listing change_id, owner_account_ref,
// receipt_id and token in this order.
ContinuityReceiptChange receipt_change_row(const db::Statement& r) {
    return ContinuityReceiptChange{r.column_int64(0), r.column_text(1), r.column_text(2), r.column_int64(3)};
}

}  // namespace

ProtectedFieldBinding account_receipt_binding(std::string_view account_ref, std::string receipt_id,
                                              std::string_view kind, std::optional<std::string> device_id) {
    // value_or copies the device id, so the optional is still whole when it is moved into the
    // binding below.
    auto binding = receipt_binding(std::move(receipt_id), kind, device_id.value_or(""));
    binding.account_ref = std::string(account_ref);
    // Puts the optional back as it was given. Without a device the binding matches whatever device
    // the envelope names, while an empty string would match only an envelope whose device id is
    // empty. Sealing refuses a binding without a device, so only openers may leave it out.
    binding.device_id = std::move(device_id);
    return binding;
}

Status store_continuity_receipt(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys, const ContinuityReceiptRow& row,
                                std::string_view text, ReceiptWrite write, std::string_view write_error_prefix) {
    // Sealing comes first, so a refused binding or a key failure returns before the receipts table
    // is touched.
    const auto sealed = TRY(seal_field_at_rest(
        db, data_keys, account_receipt_binding(row.account_ref, row.receipt_id, row.kind, row.device_id), text));
    // Has no conflict clause, so a second row with the same account and receipt id fails on the
    // unique key that the other statement names as its conflict target.
    constexpr std::string_view insert =
        "INSERT INTO ombrel_continuity_receipts (owner_account_ref, receipt_id, request_id, device_id, kind, status, "
        "receipt_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
    // DO UPDATE changes the existing row in place and keeps its rowid, which the newest-first
    // order uses to break ties. If rows 4 and 9 share a created_at and row 4 is replaced with that
    // same time, it still sorts after row 9.
    constexpr std::string_view replace =
        "INSERT INTO ombrel_continuity_receipts (owner_account_ref, receipt_id, request_id, device_id, kind, status, "
        "receipt_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT (owner_account_ref, "
        "receipt_id) DO UPDATE SET request_id = excluded.request_id, device_id = excluded.device_id, kind = "
        "excluded.kind, status = excluded.status, receipt_json = excluded.receipt_json, created_at = "
        "excluded.created_at";
    auto written = db.run(write == ReceiptWrite::replace ? replace : insert, row.account_ref, row.receipt_id,
                          row.request_id, row.device_id, row.kind, row.status, sealed, row.created_at);
    if (!written) return fail(std::string(write_error_prefix) + written.error());
    return {};
}

Status reseal_continuity_receipt(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys, std::string_view account_ref,
                                 std::string_view kind, const std::string& receipt_id, const std::string& device_id,
                                 std::string_view status, std::string_view text) {
    // The device id goes into the binding only; the UPDATE below leaves the device_id column
    // alone. Pass the device the row already holds, or the column and the sealed text will name
    // different devices.
    const auto sealed =
        TRY(seal_field_at_rest(db, data_keys, account_receipt_binding(account_ref, receipt_id, kind, device_id), text));
    // created_at is not set, so a resealed receipt keeps its place in the newest-first order.
    return db.run(
        "UPDATE ombrel_continuity_receipts SET status = ?1, receipt_json = ?2 WHERE owner_account_ref = ?3 AND "
        "receipt_id = ?4 AND kind = ?5",
        status, sealed, account_ref, receipt_id, kind);
}

Result<std::vector<SealedContinuityReceipt>> read_continuity_receipts(WorkspaceDatabase& db,
                                                                      std::string_view account_ref,
                                                                      std::string_view kind) {
    // Whole-second times tie often; the later insert is the newer row.
    return db.query_all(
        "SELECT receipt_id, device_id, receipt_json, created_at, rowid FROM ombrel_continuity_receipts WHERE "
        "owner_account_ref = ?1 AND kind = ?2 ORDER BY created_at DESC, rowid DESC",
        sealed_receipt_row,
        account_ref, kind);
}

Result<std::optional<SealedContinuityReceipt>> read_continuity_receipt(WorkspaceDatabase& db,
                                                                       std::string_view account_ref,
                                                                       std::string_view kind,
                                                                       std::string_view receipt_id) {
    // The kind is part of the filter, so an id stored under another kind gives nothing rather than
    // a row that could not be opened under the kind asked for.
    return db.query_optional(
        "SELECT receipt_id, device_id, receipt_json, created_at, rowid FROM ombrel_continuity_receipts WHERE "
        "owner_account_ref = ?1 AND receipt_id = ?2 AND kind = ?3",
        sealed_receipt_row,
        account_ref, receipt_id, kind);
}

Result<std::optional<ContinuityReceiptChange>> read_latest_continuity_receipt_change(WorkspaceDatabase& db) {
    // Takes the highest change_id as the newest entry.
    return db.query_optional(
        "SELECT change_id, owner_account_ref, receipt_id, token FROM ombrel_continuity_receipt_changes ORDER BY "
        "change_id DESC LIMIT 1",
        receipt_change_row);
}

Result<std::optional<ContinuityReceiptChange>> read_continuity_receipt_change(WorkspaceDatabase& db,
                                                                              std::int64_t change_id) {
    // Not limited to one account; the entry carries its owner_account_ref for the caller to
    // compare.
    return db.query_optional(
        "SELECT change_id, owner_account_ref, receipt_id, token FROM ombrel_continuity_receipt_changes WHERE "
        "change_id = ?1",
        receipt_change_row, change_id);
}

Result<std::vector<ContinuityReceiptChange>> read_continuity_receipt_changes_after(WorkspaceDatabase& db,
                                                                                   std::string_view account_ref,
                                                                                   std::int64_t change_id) {
    // The comparison is strict, so a caller can pass the last id it handled. With entries 11, 12
    // and 15 for the account, passing 12 returns only 15. Other accounts share the log, so gaps
    // between the ids are normal.
    return db.query_all(
        "SELECT change_id, owner_account_ref, receipt_id, token FROM ombrel_continuity_receipt_changes WHERE "
        "change_id > ?1 AND owner_account_ref = ?2 ORDER BY change_id",
        receipt_change_row, change_id, account_ref);
}

Result<std::string> open_continuity_receipt(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                            std::string_view account_ref, std::string_view kind,
                                            const SealedContinuityReceipt& row, ContinuityDataKeyCache* cache) {
    // The device is left open here, yet the one written in the envelope is still authenticated. A
    // caller that relies on row.device_id has to compare it with the device the opened text names.
    return open_protected_continuity_field(data_keys, db,
                                           account_receipt_binding(account_ref, row.receipt_id, kind, std::nullopt),
                                           row.receipt_json, cache);
}

}  // namespace orvel
