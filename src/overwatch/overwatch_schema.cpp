/*
 * Brings a workspace database to the table layout that the event log and the lanes' settings work
 * with. migrate_overwatch_schema creates the base tables, then the stored folds with their
 * triggers, then looks at the events table to decide whether the redaction count must still be
 * added. The order counts, since both later steps need the events table to exist. The lane
 * settings table stands apart and has its own function.
 */
#include "overwatch/overwatch_schema.h"

namespace orvel {

namespace overwatch_schema {

// The unique idempotency key backs the lookup that lets a repeated append return the stored event;
// the unique sequence keeps two events from sharing a place. Both hold per account, so two
// accounts may use the same key. The replay index fits load_work_snapshot, which filters by
// account and work and sorts by sequence. An existing table is left as it is, so a column edited
// here reaches new databases only. redaction_count is missing on purpose: a new database gets it
// from the same ALTER as an old one.
constexpr const char* kVersion1 = R"sql(
CREATE TABLE IF NOT EXISTS overwatch_schema_migrations (
    version INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    applied_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS overwatch_account_sequences (
    owner_account_ref TEXT PRIMARY KEY,
    last_sequence INTEGER NOT NULL DEFAULT 0 CHECK(last_sequence >= 0),
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS overwatch_work_events (
    owner_account_ref TEXT NOT NULL,
    work_id TEXT NOT NULL,
    event_id TEXT NOT NULL,
    idempotency_key TEXT NOT NULL,
    local_sequence INTEGER NOT NULL CHECK(local_sequence > 0),
    occurred_at TEXT NOT NULL,
    received_at TEXT NOT NULL,
    event_kind TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    authority_kind TEXT NOT NULL CHECK(authority_kind IN ('runtime_observer', 'independent_verifier')),
    authority_id TEXT NOT NULL,
    request_hash TEXT NOT NULL,
    terminal_receipt_json TEXT,
    PRIMARY KEY(owner_account_ref, event_id),
    UNIQUE(owner_account_ref, idempotency_key),
    UNIQUE(owner_account_ref, local_sequence)
);
CREATE INDEX IF NOT EXISTS idx_overwatch_work_events_replay
    ON overwatch_work_events(owner_account_ref, work_id, local_sequence);
CREATE INDEX IF NOT EXISTS idx_overwatch_work_events_kind
    ON overwatch_work_events(owner_account_ref, event_kind, local_sequence);
INSERT OR IGNORE INTO overwatch_schema_migrations (version, name, applied_at)
    VALUES (1, 'work_event_ledger', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));
)sql";

// The last fold of each work, kept beside its events so an append folds one
// event instead of the whole stream. Any change to a work's events drops its
// fold, which the next append or read makes again from the events; so it is
// no version of the log, only what the log can always rebuild.
constexpr const char* kWorkSnapshots = R"sql(
CREATE TABLE IF NOT EXISTS overwatch_work_snapshots (
    owner_account_ref TEXT NOT NULL,
    work_id TEXT NOT NULL,
    lifecycle TEXT NOT NULL,
    evidence TEXT NOT NULL,
    observation TEXT NOT NULL,
    interrupt_requested INTEGER NOT NULL,
    interrupt_acknowledged INTEGER NOT NULL,
    last_local_sequence INTEGER NOT NULL,
    last_event_id TEXT,
    terminal_receipt_json TEXT,
    PRIMARY KEY(owner_account_ref, work_id)
);
CREATE TRIGGER IF NOT EXISTS overwatch_work_snapshots_drop_on_insert AFTER INSERT ON overwatch_work_events BEGIN
    DELETE FROM overwatch_work_snapshots WHERE owner_account_ref = NEW.owner_account_ref AND work_id = NEW.work_id;
END;
CREATE TRIGGER IF NOT EXISTS overwatch_work_snapshots_drop_on_update AFTER UPDATE ON overwatch_work_events BEGIN
    DELETE FROM overwatch_work_snapshots WHERE owner_account_ref = OLD.owner_account_ref AND work_id = OLD.work_id;
    DELETE FROM overwatch_work_snapshots WHERE owner_account_ref = NEW.owner_account_ref AND work_id = NEW.work_id;
END;
CREATE TRIGGER IF NOT EXISTS overwatch_work_snapshots_drop_on_delete AFTER DELETE ON overwatch_work_events BEGIN
    DELETE FROM overwatch_work_snapshots WHERE owner_account_ref = OLD.owner_account_ref AND work_id = OLD.work_id;
END;
)sql";

// OR IGNORE keeps a row that is already there, so applied_at stays the time version 2 was first
// recorded.
constexpr const char* kRecordVersion2 =
    "INSERT OR IGNORE INTO overwatch_schema_migrations (version, name, applied_at) "
    "VALUES (2, 'event_redaction_count', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));";

}  // namespace overwatch_schema

// Every step is harmless to repeat; version 2 is decided by the column's presence.
Status migrate_overwatch_schema(WorkspaceDatabase& db) {
    if (auto created = db.execute(overwatch_schema::kVersion1); !created)
        return fail("Unable to initialize ORVEL Overwatch: " + created.error());
    // Must follow kVersion1: SQLite refuses a trigger on a table that does not exist.
    if (auto created = db.execute(overwatch_schema::kWorkSnapshots); !created)
        return fail("Unable to initialize ORVEL Overwatch: " + created.error());
    const auto has_count =
        TRY(db.query_optional("SELECT 1 FROM pragma_table_info('overwatch_work_events') WHERE name = 'redaction_count'",
                              [](const db::Statement& row) { return row.column_int64(0); }));
    // The column may be there without its version row. Recording it again is harmless, while a
    // second ALTER would fail on the duplicate column.
    if (has_count) {
        if (auto recorded = db.execute(overwatch_schema::kRecordVersion2); !recorded)
            return fail("Unable to record ORVEL Overwatch migration: " + recorded.error());
        return {};
    }
    // SQLite's ADD COLUMN has no IF NOT EXISTS, hence the check above. A NOT NULL column can only
    // be added with a default, so events stored earlier count 0 redactions.
    if (auto migrated = db.execute(std::string("ALTER TABLE overwatch_work_events ADD COLUMN redaction_count INTEGER "
                                               "NOT NULL DEFAULT 0 CHECK(redaction_count >= 0);") +
                                   overwatch_schema::kRecordVersion2);
        !migrated)
        return fail("Unable to migrate ORVEL Overwatch redaction counts: " + migrated.error());
    return {};
}

// The primary key allows one row per account and lane, thus at most two for an account. A third
// lane takes more than a longer CHECK here, because an existing table keeps its old one.
Status ensure_native_lane_settings_table(WorkspaceDatabase& db) {
    if (auto created = db.execute(R"sql(
CREATE TABLE IF NOT EXISTS native_lane_settings (
    owner_account_ref TEXT NOT NULL,
    lane TEXT NOT NULL CHECK (lane IN ('node', 'overwatch')),
    provider_id TEXT NOT NULL,
    model_id TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (owner_account_ref, lane)
);
CREATE INDEX IF NOT EXISTS idx_native_lane_settings_owner ON native_lane_settings(owner_account_ref, lane);
)sql");
        !created)
        return fail("Unable to initialize native lane settings: " + created.error());
    return {};
}

}  // namespace orvel
