/*
 * Builds the SQL that creates the main tables and brings older databases up to the same columns.
 * The batch joins two fixed texts around the provider_state table, whose column list comes from
 * its own header. The migrations then work from a constant table of rows: a range of them is
 * walked, and each row's ALTER statement runs only if the column is absent. The batch has to run
 * before the migrations, since ALTER TABLE needs its table to exist. Nothing here opens a
 * transaction or records a schema version; the columns found in the database decide what is done.
 */
#include "workspace/main_schema.h"

#include <algorithm>
#include <array>
#include <string>

#include "workspace/provider_state_table.h"

namespace orvel {

namespace {

// IF NOT EXISTS skips a table that is already there, whatever columns it has. A column added to
// this text therefore reaches new databases only, and needs a row in kColumnMigrations to reach
// the existing ones.
constexpr std::string_view kBeforeProviderState = R"(
CREATE TABLE IF NOT EXISTS machines (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    role TEXT NOT NULL,
    os TEXT NOT NULL,
    ssh_host TEXT,
    sudo_credential_id TEXT,
    sudo_access INTEGER NOT NULL DEFAULT 0,
    tags_json TEXT NOT NULL,
    status TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS agents (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    runtime TEXT NOT NULL,
    host_id TEXT,
    role TEXT NOT NULL,
    soul_path TEXT,
    working_directory TEXT,
    message_command TEXT,
    risk TEXT NOT NULL,
    status TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS projects (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    kind TEXT NOT NULL,
    source_path TEXT,
    source_host TEXT,
    remote_path TEXT,
    url TEXT,
    goal_md TEXT,
    logo_ref TEXT,
    status TEXT NOT NULL,
    owner_account_ref TEXT,
    revision INTEGER NOT NULL DEFAULT 1,
    origin_device_id TEXT,
    source_device_id TEXT,
    tombstone INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS dashboards (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    runtime TEXT NOT NULL,
    host_id TEXT,
    url TEXT NOT NULL,
    route_mode TEXT NOT NULL,
    source TEXT NOT NULL,
    status TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS actions (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    scope TEXT NOT NULL,
    target TEXT NOT NULL,
    mode TEXT NOT NULL,
    risk TEXT NOT NULL,
    requires_confirmation INTEGER NOT NULL,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS receipts (
    id TEXT PRIMARY KEY,
    timestamp TEXT NOT NULL,
    action TEXT NOT NULL,
    target TEXT NOT NULL,
    result TEXT NOT NULL,
    proof TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_receipts_timestamp ON receipts (timestamp);
CREATE TABLE IF NOT EXISTS account_state (
    id TEXT PRIMARY KEY,
    status TEXT NOT NULL,
    account_id INTEGER,
    email TEXT,
    display_name TEXT,
    session_credential_id TEXT,
    message TEXT NOT NULL,
    signed_in INTEGER NOT NULL,
    updated_at TEXT NOT NULL
);
)";

// SQLite does not hold an INTEGER column to integers, so the typeof checks do it: an
// owner_account_id of 2.5 or 'abc' is refused, and the > 0 part refuses 0 and negatives.
// attempt_count has the same rule, so a row's first count is 1, not 0. The status lists are
// enforced by the database as well, so a new status needs a change here, and tables already
// created keep their old CHECK. The '[]' defaults are valid JSON, so a list column nobody filled
// reads as an empty list.
constexpr std::string_view kAfterProviderState = R"(
CREATE TABLE IF NOT EXISTS provider_state_quarantine (
    source_key TEXT PRIMARY KEY,
    legacy_id TEXT NOT NULL,
    owner_account_id INTEGER,
    provider TEXT NOT NULL,
    method TEXT NOT NULL,
    credential_ref TEXT,
    status TEXT NOT NULL,
    source_updated_at TEXT NOT NULL,
    reason TEXT NOT NULL,
    quarantined_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS provider_cleanup_status (
    owner_account_id INTEGER NOT NULL CHECK (typeof(owner_account_id) = 'integer' AND owner_account_id > 0),
    credential_ref TEXT NOT NULL,
    provider TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pending', 'cleaned', 'cleanup_failed')),
    detail TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (owner_account_id, credential_ref)
);
CREATE TABLE IF NOT EXISTS provider_kept_key_routes (
    owner_account_id INTEGER PRIMARY KEY CHECK (typeof(owner_account_id) = 'integer' AND owner_account_id > 0),
    login_credential_ref TEXT NOT NULL,
    provider TEXT NOT NULL,
    method TEXT NOT NULL DEFAULT 'api_key',
    credential_ref TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS account_session_cleanup_status (
    owner_account_id INTEGER NOT NULL CHECK (typeof(owner_account_id) = 'integer' AND owner_account_id > 0),
    cleanup_ref TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('prepared', 'pending', 'cleaned', 'cleanup_failed')),
    reason TEXT NOT NULL,
    detail TEXT NOT NULL,
    attempt_count INTEGER NOT NULL CHECK (typeof(attempt_count) = 'integer' AND attempt_count > 0),
    updated_at TEXT NOT NULL,
    PRIMARY KEY (owner_account_id, cleanup_ref)
);
CREATE TABLE IF NOT EXISTS unbound_account_session_cleanup_status (
    cleanup_ref TEXT PRIMARY KEY,
    status TEXT NOT NULL CHECK (status IN ('pending', 'cleaned', 'cleanup_failed')),
    detail TEXT NOT NULL,
    attempt_count INTEGER NOT NULL CHECK (typeof(attempt_count) = 'integer' AND attempt_count > 0),
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS memory_vault (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL DEFAULT 'ORVEL Vault',
    connector_kind TEXT NOT NULL DEFAULT 'local_folder',
    machine_id TEXT,
    root_path TEXT NOT NULL,
    status TEXT NOT NULL,
    note_count INTEGER NOT NULL,
    link_count INTEGER NOT NULL,
    manifest_path TEXT,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS memory_notes (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    path TEXT NOT NULL,
    relative_path TEXT NOT NULL DEFAULT '',
    hash TEXT NOT NULL DEFAULT '',
    tags_json TEXT NOT NULL,
    links_json TEXT NOT NULL,
    backlinks_json TEXT NOT NULL DEFAULT '[]',
    frontmatter_json TEXT NOT NULL DEFAULT '[]',
    attachments_json TEXT NOT NULL DEFAULT '[]',
    project_refs_json TEXT NOT NULL DEFAULT '[]',
    agent_refs_json TEXT NOT NULL DEFAULT '[]',
    source TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS memory_agent_links (
    agent_id TEXT PRIMARY KEY,
    enabled INTEGER NOT NULL,
    access_mode TEXT NOT NULL DEFAULT 'shared_mesh',
    scopes_json TEXT NOT NULL DEFAULT '[]',
    updated_at TEXT NOT NULL
);
)";

}  // namespace

// The text is assembled on the first call and kept for the life of the program, so the returned
// reference stays valid and later calls cost nothing.
const std::string& main_schema_batch() {
    // The semicolon closes the provider_state statement, because kProviderStateColumns is placed
    // as a bare column list; without it the next CREATE TABLE would run into this one and the
    // batch would not parse.
    static const std::string batch = std::string(kBeforeProviderState) + "CREATE TABLE IF NOT EXISTS provider_state " +
                                     std::string(kProviderStateColumns) + ";" + std::string(kAfterProviderState);
    return batch;
}

namespace {

// Callers of apply_column_migrations choose rows by position, so inserting or reordering rows
// changes what an existing range covers. The array size has to grow with a new row: too small does
// not compile, too large leaves empty rows at the end. SQLite accepts a NOT NULL column in ADD
// COLUMN only with a non-null default, which also fills the existing rows. Keep type and default
// equal to the CREATE TABLE text, so that new and upgraded databases behave alike. An added column
// lands last in its table, so queries should name their columns.
constexpr std::array<ColumnMigration, 33> kColumnMigrations{{
    {"machines", "sudo_credential_id", "ALTER TABLE machines ADD COLUMN sudo_credential_id TEXT"},
    {"machines", "sudo_access", "ALTER TABLE machines ADD COLUMN sudo_access INTEGER NOT NULL DEFAULT 0"},
    {"agents", "working_directory", "ALTER TABLE agents ADD COLUMN working_directory TEXT"},
    {"agents", "message_command", "ALTER TABLE agents ADD COLUMN message_command TEXT"},
    {"projects", "owner_account_ref", "ALTER TABLE projects ADD COLUMN owner_account_ref TEXT"},
    {"projects", "revision", "ALTER TABLE projects ADD COLUMN revision INTEGER NOT NULL DEFAULT 1"},
    {"projects", "origin_device_id", "ALTER TABLE projects ADD COLUMN origin_device_id TEXT"},
    {"projects", "source_device_id", "ALTER TABLE projects ADD COLUMN source_device_id TEXT"},
    {"projects", "goal_md", "ALTER TABLE projects ADD COLUMN goal_md TEXT"},
    {"projects", "source_host", "ALTER TABLE projects ADD COLUMN source_host TEXT"},
    {"projects", "logo_ref", "ALTER TABLE projects ADD COLUMN logo_ref TEXT"},
    {"projects", "tombstone", "ALTER TABLE projects ADD COLUMN tombstone INTEGER NOT NULL DEFAULT 0"},
    {"account_state", "account_id", "ALTER TABLE account_state ADD COLUMN account_id INTEGER"},
    {"account_state", "session_credential_id", "ALTER TABLE account_state ADD COLUMN session_credential_id TEXT"},
    {"provider_state", "owner_account_id", "ALTER TABLE provider_state ADD COLUMN owner_account_id INTEGER"},
    {"provider_state", "oauth_auth_url", "ALTER TABLE provider_state ADD COLUMN oauth_auth_url TEXT"},
    {"provider_state", "oauth_redirect_uri", "ALTER TABLE provider_state ADD COLUMN oauth_redirect_uri TEXT"},
    {"provider_state", "oauth_scopes_json",
     "ALTER TABLE provider_state ADD COLUMN oauth_scopes_json TEXT NOT NULL DEFAULT '[]'"},
    {"provider_state", "oauth_error", "ALTER TABLE provider_state ADD COLUMN oauth_error TEXT"},
    {"provider_state", "state_revision",
     "ALTER TABLE provider_state ADD COLUMN state_revision INTEGER NOT NULL DEFAULT 1"},
    {"memory_vault", "name", "ALTER TABLE memory_vault ADD COLUMN name TEXT NOT NULL DEFAULT 'ORVEL Vault'"},
    {"memory_vault", "connector_kind",
     "ALTER TABLE memory_vault ADD COLUMN connector_kind TEXT NOT NULL DEFAULT 'local_folder'"},
    {"memory_vault", "machine_id", "ALTER TABLE memory_vault ADD COLUMN machine_id TEXT"},
    {"memory_notes", "relative_path", "ALTER TABLE memory_notes ADD COLUMN relative_path TEXT NOT NULL DEFAULT ''"},
    {"memory_notes", "hash", "ALTER TABLE memory_notes ADD COLUMN hash TEXT NOT NULL DEFAULT ''"},
    {"memory_notes", "backlinks_json",
     "ALTER TABLE memory_notes ADD COLUMN backlinks_json TEXT NOT NULL DEFAULT '[]'"},
    {"memory_notes", "frontmatter_json",
     "ALTER TABLE memory_notes ADD COLUMN frontmatter_json TEXT NOT NULL DEFAULT '[]'"},
    {"memory_notes", "attachments_json",
     "ALTER TABLE memory_notes ADD COLUMN attachments_json TEXT NOT NULL DEFAULT '[]'"},
    {"memory_notes", "project_refs_json",
     "ALTER TABLE memory_notes ADD COLUMN project_refs_json TEXT NOT NULL DEFAULT '[]'"},
    {"memory_notes", "agent_refs_json",
     "ALTER TABLE memory_notes ADD COLUMN agent_refs_json TEXT NOT NULL DEFAULT '[]'"},
    {"memory_agent_links", "access_mode",
     "ALTER TABLE memory_agent_links ADD COLUMN access_mode TEXT NOT NULL DEFAULT 'shared_mesh'"},
    {"memory_agent_links", "scopes_json",
     "ALTER TABLE memory_agent_links ADD COLUMN scopes_json TEXT NOT NULL DEFAULT '[]'"},
    {"provider_kept_key_routes", "method",
     "ALTER TABLE provider_kept_key_routes ADD COLUMN method TEXT NOT NULL DEFAULT 'api_key'"},
}};

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// Exposes the same array that apply_column_migrations indexes, so a position in this span is also
// a position in its range. The array is constant and static, so the span does not expire.
std::span<const ColumnMigration> main_schema_column_migrations_for_testing() { return kColumnMigrations; }

// Looks before it alters, because SQLite has no IF NOT EXISTS for ADD COLUMN and a second run
// would otherwise fail with a duplicate column. The statement is run as given; table and column
// serve only for the lookup and the error text, so all three must agree.
Status ensure_table_column(WorkspaceDatabase& db, std::string_view table, std::string_view column,
                           std::string_view statement) {
    // A failure to list the columns is returned here, before any change is tried.
    if (contains(TRY(db::table_columns(db, table)), column)) return {};
    auto added = db.execute(statement);
    if (added) return {};
    // Two initialisations may race to add the same column; the loser finds it there.
    auto after = db::table_columns(db, table);
    // If this second look fails too, its own error is dropped and the one from ALTER TABLE is
    // reported, as that is the cause.
    if (after && contains(*after, column)) return {};
    return fail("Unable to add " + std::string(table) + "." + std::string(column) + ": " + added.error());
}

// With first 4 and last 12 this handles the eight projects rows, indexes 4 to 11. An empty or
// reversed range does nothing and succeeds.
Status apply_column_migrations(WorkspaceDatabase& db, std::size_t first, std::size_t last) {
    // The second bound lets last exceed the table's size without reading past its end.
    for (std::size_t index = first; index < last && index < kColumnMigrations.size(); ++index) {
        const auto& migration = kColumnMigrations[index];
        // The first failure stops the walk. Columns added before it are not undone here, and a
        // later run finds them present and goes on from the missing one.
        TRY(ensure_table_column(db, migration.table, migration.column, migration.statement));
    }
    return {};
}

}  // namespace orvel
