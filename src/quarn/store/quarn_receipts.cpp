/*
 * Writes receipts to the quarn_receipts table and reads them back for one owner. An insert makes
 * the id and time, seals summary and proof together, then stores the row with placeholders in the
 * plain columns. The list functions select kQuarnReceiptColumns and hand each row to
 * decode_quarn_receipt_row, which opens the payload again. Every statement binds
 * store.owner_account_ref, so a listing holds only that owner's rows.
 */
#include "quarn/store/quarn_receipts.h"

#include <nlohmann/json.hpp>

#include "core/ids.h"
#include "core/time.h"
#include "quarn/store/quarn_sealed_payloads.h"
#include "quarn/store/quarn_store.h"

namespace orvel {

Result<QuarnReceiptRecord> insert_quarn_receipt(QuarnStore& store, const std::optional<std::string>& run_id,
                                                const std::optional<std::string>& tool_call_id, std::string_view kind,
                                                std::string_view status, std::string_view summary,
                                                const nlohmann::json& proof) {
    // The id has to exist before sealing: seal_quarn_receipt_payload takes it, and the decoder
    // passes the row's receipt_id when it opens the payload.
    const std::string receipt_id = "quarn.receipt." + new_uuid_v4_hyphenated();
    const std::string created_at = now_rfc3339_utc_millis();
    // A failure to seal returns here, before any row is written.
    auto sealed = TRY(seal_quarn_receipt_payload(store.cipher(), store.owner_account_ref, receipt_id,
                                                 ReceiptPayload{std::string(summary), proof}));
    // The arguments bind by position: created_at is ?7 and the sealed payload ?8, since summary
    // and proof_json are literals and take no parameter.
    if (auto inserted = store.connection.run(
            "INSERT INTO quarn_receipts (owner_account_ref, receipt_id, run_id, tool_call_id, kind, status, summary, "
            "proof_json, created_at, payload_ciphertext) VALUES (?1, ?2, ?3, ?4, ?5, ?6, '[sealed]', '{}', ?7, ?8)",
            store.owner_account_ref, receipt_id, run_id, tool_call_id, kind, status, created_at, sealed);
        !inserted)
        return fail("Unable to store Quarn receipt: " + inserted.error());
    // The stored row holds exactly these values, so it is not read and opened back.
    return QuarnReceiptRecord{receipt_id,          run_id, tool_call_id, std::string(kind), std::string(status),
                              std::string(summary), proof,  created_at};
}

Result<std::vector<QuarnReceiptRecord>> list_quarn_run_receipts(QuarnStore& store, std::string_view run_id) {
    // Creation order: receipts written within one millisecond follow their rowid,
    // not their random ids.
    return store.connection.query_all(
        "SELECT " + std::string(kQuarnReceiptColumns) +
            " FROM quarn_receipts WHERE owner_account_ref = ?1 AND run_id = ?2 ORDER BY created_at, rowid",
        [&](const db::Statement& row) { return decode_quarn_receipt_row(row, store.owner_account_ref, store.cipher()); },
        store.owner_account_ref, run_id);
}

Result<std::vector<QuarnReceiptRecord>> list_recent_quarn_receipts(QuarnStore& store) {
    // Equal times fall back to receipt_id, which keeps the cut at 50 rows repeatable.
    return store.connection.query_all(
        "SELECT " + std::string(kQuarnReceiptColumns) +
            " FROM quarn_receipts WHERE owner_account_ref = ?1 ORDER BY created_at DESC, receipt_id DESC LIMIT 50",
        [&](const db::Statement& row) { return decode_quarn_receipt_row(row, store.owner_account_ref, store.cipher()); },
        store.owner_account_ref);
}

}  // namespace orvel
