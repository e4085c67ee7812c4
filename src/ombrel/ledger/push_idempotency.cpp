/*
 * Stores push receipts in ombrel_continuity_idempotency and finds them again by account, device
 * and idempotency key. The receipt text is sealed on the way in and opened on the way out under a
 * binding built from those same three values, while the request hash is stored as given. Saving
 * takes the owner account from its caller; reading and deleting go by the account that is active
 * in the database. The receipt reader builds on the record reader and adds the decision whether a
 * stored receipt may stand.
 */
#include "ombrel/ledger/push_idempotency.h"

#include <fmt/format.h>

#include "account/account_authority.h"
#include "ombrel/crypto/continuity_field_bindings.h"
#include "ombrel/crypto/protected_continuity_field.h"
#include "ombrel/ledger/continuity_receipts.h"

namespace orvel {

namespace {

// Sealing and opening both take their binding from here, so the two agree as long as account,
// device and key are the same. Changing what goes into it would part later reads from rows already
// stored.
ProtectedFieldBinding bound_receipt(std::string_view account_ref, std::string_view device, std::string_view key) {
    auto binding = idempotency_receipt_binding(std::string(device), key);
    binding.account_ref = std::string(account_ref);
    return binding;
}

}  // namespace

Status save_push_idempotency_receipt(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                     std::string_view owner_account_ref, std::string_view trusted_device_id,
                                     std::string_view idempotency_key, std::string_view request_hash,
                                     std::string_view receipt_json, std::string_view created_at) {
    const auto sealed = TRY(seal_field_at_rest(db, data_keys, bound_receipt(owner_account_ref, trusted_device_id,
                                                                            idempotency_key),
                                               receipt_json));
    return db.run(
        "INSERT INTO ombrel_continuity_idempotency (owner_account_ref, trusted_device_id, idempotency_key, "
        "request_hash, receipt_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        owner_account_ref, trusted_device_id, idempotency_key, request_hash, sealed, created_at);
}

// Hands request_hash back without comparing it, so spotting a key reused for a different request
// is up to the caller.
Result<std::optional<PushIdempotencyRecord>> read_push_idempotency_record(WorkspaceDatabase& db,
                                                                          OsKeyringKeyStore& data_keys,
                                                                          std::string_view trusted_device_id,
                                                                          std::string_view idempotency_key) {
    const auto authority = TRY(require_account_authority(db));
    auto record = TRY(db.query_optional(
        "SELECT request_hash, receipt_json FROM ombrel_continuity_idempotency WHERE owner_account_ref = ?1 "
        "AND trusted_device_id = ?2 AND idempotency_key = ?3",
        [](const db::Statement& row) { return PushIdempotencyRecord{row.column_text(0), row.column_text(1)}; },
        authority.active_account_ref, trusted_device_id, idempotency_key));
    if (!record) return std::nullopt;
    record->receipt_json = TRY(open_protected_continuity_field(
        data_keys, db, bound_receipt(authority.active_account_ref, trusted_device_id, idempotency_key),
        record->receipt_json));
    return record;
}

// An empty result covers two cases: no row was found, or a row with an unsettled receipt has just
// been deleted. This read can therefore write.
Result<std::optional<PushIdempotencyRecord>> read_push_idempotency_receipt(WorkspaceDatabase& db,
                                                                           OsKeyringKeyStore& data_keys,
                                                                           std::string_view trusted_device_id,
                                                                           std::string_view idempotency_key) {
    auto record = TRY(read_push_idempotency_record(db, data_keys, trusted_device_id, idempotency_key));
    if (!record) return std::nullopt;
    const auto receipt = ContinuityAppendReceipt_deserialize(record->receipt_json);
    // Leaves before the delete below, so an unreadable receipt keeps its row and its key stays
    // taken.
    if (!receipt) return fail(saved_receipt_read_error(receipt.error()));
    if (is_settled_continuity_append_status(receipt->status)) return record;
    const auto authority = TRY(require_account_authority(db));
    // A failed delete must not pass for an empty result: the caller would take the key as free
    // while the old row still stood in the way of the next save.
    if (auto deleted = db.run("DELETE FROM ombrel_continuity_idempotency WHERE owner_account_ref = ?1 AND "
                              "trusted_device_id = ?2 AND idempotency_key = ?3",
                              authority.active_account_ref, trusted_device_id, idempotency_key);
        !deleted)
        return fail(fmt::format("Unable to discard non-terminal continuity idempotency row: {}", deleted.error()));
    return std::nullopt;
}

std::string saved_receipt_read_error(std::string_view parse_error) {
    return fmt::format("Unable to read saved continuity receipt: {}", parse_error);
}

}  // namespace orvel
