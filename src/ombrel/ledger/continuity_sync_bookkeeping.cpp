/*
 * Keeps three small per-account records of sync in the workspace database: the page last served
 * for a device and stream, the gaps, and the newest conflicts. Functions that take no account read
 * the signed-in one through require_account_authority and stop if that fails; the overloads that
 * take an account use it as given. Served pages and gaps are ordinary columns, while conflict
 * details are stored protected and must be opened with the data keys before they can be decoded.
 */
#include "ombrel/ledger/continuity_sync_bookkeeping.h"

#include "account/account_authority.h"
#include "core/canonical_json.h"
#include "ombrel/crypto/continuity_field_bindings.h"
#include "ombrel/crypto/protected_continuity_field.h"
#include "ombrel/ledger/continuity_receipts.h"

namespace orvel {

Status record_served_cursor(WorkspaceDatabase& db, std::string_view device_id, std::string_view stream_id,
                            const ServedCursor& served) {
    const auto authority = TRY(require_account_authority(db));
    return record_served_cursor(db, authority.active_account_ref, device_id, stream_id, served);
}

Status record_served_cursor(WorkspaceDatabase& db, std::string_view account, std::string_view device_id,
                            std::string_view stream_id, const ServedCursor& served) {
    // Encoded before the statement runs, so a list that can't be written as JSON leaves the
    // earlier row as it was.
    const auto event_ids = TRY(canonical_json_text(nlohmann::json(served.event_ids)));
    // The conflict branch overwrites all four value columns together, so cursor, event ids and
    // sequence describe the same page: after a page through 40 and then one through 55, only the
    // one through 55 is left.
    return db.run(
        "INSERT INTO ombrel_continuity_served_cursors (owner_account_ref, device_id, stream_id, cursor_json, "
        "event_ids_json, served_through_sequence, served_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON "
        "CONFLICT(owner_account_ref, device_id, stream_id) DO UPDATE SET cursor_json = excluded.cursor_json, "
        "event_ids_json = excluded.event_ids_json, served_through_sequence = excluded.served_through_sequence, "
        "served_at = excluded.served_at",
        account, device_id, stream_id, ContinuityCursor_write_json(served.cursor), event_ids,
        served.served_through_sequence, served.served_at);
}

Status delete_served_cursor(WorkspaceDatabase& db, std::string_view device_id, std::string_view stream_id) {
    const auto authority = TRY(require_account_authority(db));
    return db.run(
        "DELETE FROM ombrel_continuity_served_cursors WHERE owner_account_ref = ?1 AND device_id = ?2 AND "
        "stream_id = ?3",
        authority.active_account_ref, device_id, stream_id);
}

Result<std::vector<OpenContinuityGap>> read_ombrel_continuity_gaps(WorkspaceDatabase& db) {
    const auto authority = TRY(require_account_authority(db));
    return db.query_all(
        "SELECT stream_id, device_id, missing_from, missing_through, status, requested_at FROM "
        "ombrel_continuity_gaps WHERE owner_account_ref = ?1 AND status IN ('requested', 'abandoned') ORDER BY "
        "requested_at ASC, stream_id ASC, missing_from ASC",
        [](const db::Statement& r) {
            // Columns are read by position, so the SELECT list and this initialiser must change
            // together.
            return OpenContinuityGap{r.column_text(0), r.column_text(1), r.column<std::int64_t>(2),
                                     r.column<std::int64_t>(3), r.column_text(4), r.column_text(5)};
        },
        authority.active_account_ref);
}

Result<RecentContinuityConflicts> read_recent_continuity_conflicts(WorkspaceDatabase& db,
                                                                   OsKeyringKeyStore& data_keys) {
    const auto authority = TRY(require_account_authority(db));
    return read_recent_continuity_conflicts(db, data_keys, authority.active_account_ref);
}

Result<RecentContinuityConflicts> read_recent_continuity_conflicts(WorkspaceDatabase& db,
                                                                   OsKeyringKeyStore& data_keys,
                                                                   const std::string& account) {
    struct Row {
        std::string conflict_id;
        std::int64_t revision = 0;
        std::string detail_json;
    };
    // Asks for one row more than is handed out; the fifth only tells whether older conflicts
    // exist.
    const auto rows = TRY(db.query_all(
        "SELECT conflict_id, revision, detail_json FROM ombrel_continuity_conflicts WHERE owner_account_ref = ?1 "
        "ORDER BY created_at DESC LIMIT ?2",
        [](const db::Statement& r) { return Row{r.column_text(0), r.column<std::int64_t>(1), r.column_text(2)}; },
        account, 5));
    RecentContinuityConflicts recent;
    for (const auto& row : rows) {
        // The row's own id and revision go into the binding, which is then set to the account
        // whose rows were read and to no device.
        auto binding = conflict_detail_binding(row.conflict_id, row.revision);
        binding.account_ref = account;
        binding.device_id.reset();
        // The fifth row is opened and decoded too, so a failure there fails the whole read just as
        // one in the first four does.
        const auto text = TRY(open_protected_continuity_field(data_keys, db, binding, row.detail_json));
        auto receipt = ContinuityConflictReceipt_deserialize(text);
        if (!receipt) return fail("Unable to decode continuity conflict receipt: " + receipt.error());
        if (recent.conflicts.size() < 4) recent.conflicts.push_back(std::move(*receipt));
    }
    // Three rows give three conflicts and false; five rows give four conflicts and true.
    recent.more = rows.size() == 5;
    return recent;
}

}  // namespace orvel
