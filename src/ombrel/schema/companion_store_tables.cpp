#include "ombrel/schema/companion_store_tables.h"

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

}  // namespace orvel
