/*
 * Empties one stream of an account's ledger, keeping its rows in an archive table, and removes the
 * state that would contradict an empty stream. The highest sequence, the event ids and the saved
 * receipts that touch the stream are gathered first, because they can no longer be worked out once
 * the rows are gone. The writes then follow one by one, and the first failure returns with the
 * earlier ones already made. No transaction is opened here, so the caller must hold one and roll
 * it back on failure.
 */
#include "ombrel/ledger/continuity_stream_archive.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ombrel/crypto/continuity_field_bindings.h"
#include "ombrel/crypto/protected_continuity_field.h"
#include "ombrel/ledger/continuity_receipts.h"

namespace orvel {

namespace {

// Serves as both the insert list and the select list, so the two cannot drift apart. A ledger
// column missing here would not be archived, and the delete that follows would lose it.
constexpr std::string_view kLedgerColumns =
    "owner_account_ref, event_id, source_device_id, source_runtime_id, origin_product, stream_id, "
    "stream_sequence, hlc_wall_time, hlc_counter, hlc_node_id, occurred_at, entity_id, entity_type, operation, "
    "revision, tombstone, correlation_id, causation_id, payload_json, content_hash, previous_event_hash, "
    "signature_algorithm, signature_key_id, signature_value, envelope_json, received_at";

// receipt_json is the stored, protected form and must be opened before it can be parsed.
struct SavedPushReceipt {
    std::string trusted_device_id;
    std::string idempotency_key;
    std::string receipt_json;
};

// Looks beyond the receipt's own stream id, which reads as empty when the saved text lacks it. A
// receipt with no stream id that lists "e7" as replayed still matches if "e7" is in this stream,
// and so does one that names it only as a conflict candidate.
bool concerns_stream(const ContinuityAppendReceipt& receipt, std::string_view stream_id,
                     const std::set<std::string, std::less<>>& stream_event_ids) {
    if (receipt.stream_id == stream_id) return true;
    for (const auto& gap : receipt.gaps)
        if (gap.stream_id == stream_id) return true;
    const auto held = [&](const std::vector<std::string>& ids) {
        for (const auto& id : ids)
            if (stream_event_ids.contains(id)) return true;
        return false;
    };
    if (held(receipt.accepted_event_ids) || held(receipt.replayed_event_ids)) return true;
    for (const auto& conflict : receipt.conflicts)
        if (held(conflict.candidate_event_ids)) return true;
    return false;
}

}  // namespace

Result<ContinuityStreamArchiveSummary> archive_and_clear_continuity_stream(WorkspaceDatabase& db,
                                                                          OsKeyringKeyStore& data_keys,
                                                                          const AccountAuthority& captured,
                                                                          std::string_view stream_id,
                                                                          std::string_view archived_at,
                                                                          std::string_view reason) {
    // Comes before any read or write, so a change of account since the capture stops the reset
    // with nothing touched.
    TRY(require_unchanged_account_authority(db, captured));
    const auto& account = captured.active_account_ref;
    ContinuityStreamArchiveSummary summary;
    // COALESCE turns the NULL of an empty stream into 0, so the summary has a number in either
    // case.
    summary.prior_max_sequence = TRY(db.query_scalar<std::int64_t>(
        "SELECT COALESCE(MAX(stream_sequence), 0) FROM ombrel_continuity_ledger WHERE owner_account_ref = ?1 "
        "AND stream_id = ?2",
        account, stream_id));

    // The stream's ids are read once: a saved receipt may list up to a thousand
    // ids, and this runs under the push's write lock.
    const auto ids = TRY(db.query_all(
        "SELECT event_id FROM ombrel_continuity_ledger WHERE owner_account_ref = ?1 AND stream_id = ?2",
        [](const db::Statement& row) { return row.column_text(0); }, account, stream_id));
    const std::set<std::string, std::less<>> stream_event_ids(ids.begin(), ids.end());

    const auto saved = TRY(db.query_all(
        "SELECT trusted_device_id, idempotency_key, receipt_json FROM ombrel_continuity_idempotency "
        "WHERE owner_account_ref = ?1",
        [](const db::Statement& row) {
            return SavedPushReceipt{row.column_text(0), row.column_text(1), row.column_text(2)};
        },
        account));
    // These pointers refer to elements of `saved`, which is const and outlives the delete loop at
    // the end.
    std::vector<const SavedPushReceipt*> concerned;
    for (const auto& row : saved) {
        // The binding is rebuilt from the row's own device and key, with the account added
        // separately; all three belong to what the field is opened against.
        auto binding = idempotency_receipt_binding(row.trusted_device_id, row.idempotency_key);
        binding.account_ref = account;
        // A receipt that cannot be opened or read can never be replayed either;
        // it must not block every reset of the account.
        const auto text = open_protected_continuity_field(data_keys, db, binding, row.receipt_json);
        if (!text) continue;
        const auto receipt = ContinuityAppendReceipt_deserialize(*text);
        if (!receipt) continue;
        if (concerns_stream(*receipt, stream_id, stream_event_ids)) concerned.push_back(&row);
    }

    // Must run before the delete, as it copies straight from the ledger. The column list fills {0}
    // in both places, while ?3 and ?4 supply the time and reason that the ledger does not have.
    if (auto archived = db.run(fmt::format("INSERT INTO ombrel_continuity_ledger_archive ({0}, archived_at, "
                                           "archive_reason) SELECT {0}, ?3, ?4 FROM ombrel_continuity_ledger "
                                           "WHERE owner_account_ref = ?1 AND stream_id = ?2",
                                           kLedgerColumns),
                               account, stream_id, archived_at, reason);
        !archived)
        return fail("Unable to archive continuity stream: " + archived.error());
    // The count belongs to the statement just run, so it must be taken before the next one. An
    // empty stream gives 0 and is no error.
    summary.archived_count = db.changes();

    if (auto cleared = db.run("DELETE FROM ombrel_continuity_ledger WHERE owner_account_ref = ?1 AND stream_id = ?2",
                              account, stream_id);
        !cleared)
        return fail("Unable to clear continuity stream: " + cleared.error());
    // Gap rows are kept and only marked. The update does not filter on status, so the count covers
    // the stream's gaps whatever state they were in.
    if (auto abandoned = db.run("UPDATE ombrel_continuity_gaps SET status = 'abandoned' WHERE owner_account_ref = ?1 "
                                "AND stream_id = ?2",
                                account, stream_id);
        !abandoned)
        return fail("Unable to abandon continuity gaps: " + abandoned.error());
    summary.abandoned_gap_count = db.changes();
    // A table name cannot be a bound parameter, so it is formatted in, and only from this fixed
    // list.
    for (std::string_view table : {"ombrel_continuity_cursors", "ombrel_continuity_served_cursors"}) {
        if (auto cleared = db.run(fmt::format("DELETE FROM {} WHERE owner_account_ref = ?1 AND stream_id = ?2", table),
                                  account, stream_id);
            !cleared)
            return fail("Unable to clear continuity stream cursor: " + cleared.error());
    }
    // Without this, a push repeated under its old key could be answered from a receipt for events
    // the ledger no longer holds.
    for (const auto* row : concerned) {
        if (auto cleared = db.run("DELETE FROM ombrel_continuity_idempotency WHERE owner_account_ref = ?1 AND "
                                  "trusted_device_id = ?2 AND idempotency_key = ?3",
                                  account, row->trusted_device_id, row->idempotency_key);
            !cleared)
            return fail("Unable to clear continuity idempotency record: " + cleared.error());
    }
    return summary;
}

}  // namespace orvel
