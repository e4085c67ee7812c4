#include "ombrel/schema/companion_store_tables.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace orvel {

namespace {

// The replay guard asks on every signed request how many records a session and its
// account hold, and prunes what is older than the retention: the accepted-time index
// and the trigger-kept counts let both cost what changed, not what is kept.
constexpr std::string_view kReplayBookkeepingSql = R"(
CREATE INDEX IF NOT EXISTS idx_session_requests_owner_accepted ON ombrel_session_requests (owner_account_ref, accepted_at);
CREATE TABLE IF NOT EXISTS ombrel_session_request_counts (
    owner_account_ref TEXT NOT NULL, session_id TEXT NOT NULL, retained INTEGER NOT NULL,
    PRIMARY KEY (owner_account_ref, session_id)
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS trg_session_requests_counted AFTER INSERT ON ombrel_session_requests BEGIN
    INSERT INTO ombrel_session_request_counts VALUES (NEW.owner_account_ref, NEW.session_id, 1)
        ON CONFLICT (owner_account_ref, session_id) DO UPDATE SET retained = retained + 1;
END;
CREATE TRIGGER IF NOT EXISTS trg_session_requests_uncounted AFTER DELETE ON ombrel_session_requests BEGIN
    UPDATE ombrel_session_request_counts SET retained = retained - 1
        WHERE owner_account_ref = OLD.owner_account_ref AND session_id = OLD.session_id;
    DELETE FROM ombrel_session_request_counts
        WHERE owner_account_ref = OLD.owner_account_ref AND session_id = OLD.session_id AND retained <= 0;
END;
)";

// Every pull lists the account's latest conflict receipts: without this index it
// sorted all of them, kept for good, to return five.
constexpr std::string_view kRecentConflictsIndexSql =
    "CREATE INDEX IF NOT EXISTS idx_continuity_conflicts_owner_created ON ombrel_continuity_conflicts "
    "(owner_account_ref, created_at)";

// The companion status asks for the account's newest event, and every start's
// Pellion catch-up for the few events a trusted phone session brought: without
// these both read every row of a ledger that only grows. A kind's receipts are
// read newest first (the artifact outbox at every save): walked in the index's
// order (its rowid breaks ties), they are never sorted, which for sealed items of
// a few kilobytes each spilled to a temporary file once there were a few hundred.
constexpr std::string_view kLedgerReadIndexesSql = R"(
CREATE INDEX IF NOT EXISTS idx_continuity_ledger_owner_occurred ON ombrel_continuity_ledger (owner_account_ref, occurred_at);
CREATE INDEX IF NOT EXISTS idx_continuity_ledger_owner_pellion_source ON ombrel_continuity_ledger (owner_account_ref, source_device_id, received_at) WHERE entity_type = 'pellion' AND origin_product = 'ombrel';
CREATE INDEX IF NOT EXISTS idx_continuity_receipts_owner_kind_created ON ombrel_continuity_receipts (owner_account_ref, kind, created_at);
)";

// Every write of a receipt row, whichever connection or program makes it through
// SQLite, is logged with a random token, so a reader that proved the rows once
// reads again only those written since.
constexpr std::string_view kReceiptChangesTableSql = R"(
CREATE TABLE IF NOT EXISTS ombrel_continuity_receipt_changes (
    change_id INTEGER PRIMARY KEY,
    owner_account_ref TEXT NOT NULL,
    receipt_id TEXT NOT NULL,
    token INTEGER NOT NULL
);
)";
// The first entry marks the log itself: a log made anew (another file at the same
// path) never carries the same token.
constexpr std::string_view kReceiptChangesMarkSql =
    "INSERT INTO ombrel_continuity_receipt_changes (owner_account_ref, receipt_id, token) VALUES ('', '', random())";

constexpr std::string_view kReceiptChangeTriggers[] = {
    "CREATE TRIGGER trg_continuity_receipts_inserted AFTER INSERT ON ombrel_continuity_receipts BEGIN\n"
    "    INSERT INTO ombrel_continuity_receipt_changes (owner_account_ref, receipt_id, token)\n"
    "        VALUES (NEW.owner_account_ref, NEW.receipt_id, random());\n"
    "END",
    "CREATE TRIGGER trg_continuity_receipts_updated AFTER UPDATE ON ombrel_continuity_receipts BEGIN\n"
    "    INSERT INTO ombrel_continuity_receipt_changes (owner_account_ref, receipt_id, token)\n"
    "        VALUES (NEW.owner_account_ref, NEW.receipt_id, random());\n"
    "    INSERT INTO ombrel_continuity_receipt_changes (owner_account_ref, receipt_id, token)\n"
    "        SELECT OLD.owner_account_ref, OLD.receipt_id, random()\n"
    "        WHERE OLD.owner_account_ref IS NOT NEW.owner_account_ref OR OLD.receipt_id IS NOT NEW.receipt_id;\n"
    "END",
    "CREATE TRIGGER trg_continuity_receipts_deleted AFTER DELETE ON ombrel_continuity_receipts BEGIN\n"
    "    INSERT INTO ombrel_continuity_receipt_changes (owner_account_ref, receipt_id, token)\n"
    "        VALUES (OLD.owner_account_ref, OLD.receipt_id, random());\n"
    "END",
};

// Records kept before the counts existed are counted once, when the table is made.
constexpr std::string_view kCountKeptRequestsSql =
    "INSERT OR IGNORE INTO ombrel_session_request_counts SELECT owner_account_ref, session_id, count(*) "
    "FROM ombrel_session_requests GROUP BY owner_account_ref, session_id";

}  // namespace

Status ensure_session_request_bookkeeping(WorkspaceDatabase& db) {
    const bool counted = TRY(db.has_table("ombrel_session_request_counts"));
    TRY(db.execute(kReplayBookkeepingSql));
    if (!counted) TRY(db.execute(kCountKeptRequestsSql));
    return {};
}

Status ensure_recent_conflicts_index(WorkspaceDatabase& db) { return db.execute(kRecentConflictsIndexSql); }

Status ensure_continuity_ledger_read_indexes(WorkspaceDatabase& db) { return db.execute(kLedgerReadIndexesSql); }

Status ensure_continuity_receipt_change_log(WorkspaceDatabase& db) {
    TRY(db.execute(kReceiptChangesTableSql));
    // Read first: a store that has its entries is not written at every run.
    if (!TRY(db.query_optional("SELECT 1 FROM ombrel_continuity_receipt_changes LIMIT 1",
                               [](const db::Statement&) { return true; })))
        TRY(db.execute(kReceiptChangesMarkSql));
    for (const auto trigger : kReceiptChangeTriggers) {
        // "CREATE TRIGGER " and the name up to the first space.
        const auto name = trigger.substr(15, trigger.find(' ', 15) - 15);
        if (TRY(db.query_scalar<std::int64_t>("SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name = ?1",
                                              name)) == 0)
            TRY(db.execute(trigger));
    }
    return {};
}

Result<bool> continuity_receipt_changes_are_logged(WorkspaceDatabase& db) {
    // Only these triggers, as written here: one changed or added beside them could
    // write a row without a log entry, or take one away.
    const auto kept = TRY(db.query_all(
        "SELECT IFNULL(sql, '') FROM sqlite_master WHERE type = 'trigger' AND tbl_name IN "
        "('ombrel_continuity_receipts', 'ombrel_continuity_receipt_changes') ORDER BY name",
        [](const db::Statement& row) { return row.column_text(0); }));
    if (kept.size() != std::size(kReceiptChangeTriggers)) return false;
    for (const auto trigger : kReceiptChangeTriggers)
        if (std::find(kept.begin(), kept.end(), trigger) == kept.end()) return false;
    return true;
}

}  // namespace orvel
