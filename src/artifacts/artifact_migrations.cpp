/*
 * Holds the SQL of four schema versions and hands them in order to a migration ledger. Control
 * enters through migrate_artifact_store and passes to initialize_schema, which prepares the ledger
 * table and then applies each text from artifact_schema_scripts, stopping at the first failure.
 * Versions 1 to 3 create the tables and add columns and indexes to them. Version 4 sorts the
 * existing rows by owner, copies them into rebuilt tables or into quarantine, drops the old tables
 * and gives the new ones their names. Each version relies on the tables and columns of those
 * before it, so the order cannot change.
 */
#include "artifacts/artifact_migrations.h"

#include <array>

#include "core/migration_ledger.h"

namespace orvel::artifacts {

namespace {

// A version's text is fixed once released: its SHA-256 is what the ledger
// compares on every database that applied it.

constexpr std::string_view kVersion1 = R"sql(
CREATE TABLE IF NOT EXISTS artifact_schema_migrations (
  version INTEGER PRIMARY KEY,
  checksum TEXT NOT NULL,
  applied_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS artifact_records (
  artifact_id TEXT NOT NULL PRIMARY KEY,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  project_id TEXT,
  tags_json TEXT NOT NULL,
  document_type TEXT,
  blocks_json TEXT NOT NULL,
  provenance_json TEXT NOT NULL,
  authoring_agent_id TEXT,
  local_path TEXT,
  blob_id TEXT,
  content_hash TEXT NOT NULL,
  revision INTEGER NOT NULL,
  tombstone INTEGER NOT NULL DEFAULT 0,
  conflict_state TEXT NOT NULL DEFAULT 'clean',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_artifact_records_project_updated
  ON artifact_records (project_id, tombstone, updated_at, artifact_id);
CREATE TABLE IF NOT EXISTS artifact_revisions (
  artifact_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  content_hash TEXT NOT NULL,
  record_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (artifact_id, revision, content_hash)
);
CREATE TABLE IF NOT EXISTS artifact_conflicts (
  conflict_id TEXT NOT NULL PRIMARY KEY,
  artifact_id TEXT NOT NULL,
  incoming_revision INTEGER NOT NULL,
  existing_hash TEXT NOT NULL,
  incoming_hash TEXT NOT NULL,
  winner_hash TEXT NOT NULL,
  rule TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (artifact_id, incoming_revision, existing_hash, incoming_hash)
);
CREATE TABLE IF NOT EXISTS artifact_blob_manifests (
  blob_id TEXT NOT NULL PRIMARY KEY,
  sha256 TEXT NOT NULL,
  byte_length INTEGER NOT NULL,
  chunk_size INTEGER NOT NULL,
  chunk_count INTEGER NOT NULL,
  file_name TEXT,
  media_type TEXT,
  manifest_json TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS artifact_blob_chunks (
  blob_id TEXT NOT NULL,
  chunk_index INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  byte_length INTEGER NOT NULL,
  stored_path TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (blob_id, chunk_index),
  FOREIGN KEY (blob_id) REFERENCES artifact_blob_manifests (blob_id)
);
)sql";

// Gives a conflict a life cycle: it starts open and can later hold a resolution and its time.
// SQLite accepts an added NOT NULL column only with a non-null default, and that default also
// marks every conflict already stored as open. The other three columns are nullable, so older
// conflicts hold NULL in incoming_record_json and readers must allow for it. ADD COLUMN has no IF
// NOT EXISTS form, so a second run would fail on a duplicate column; the text depends on the
// ledger to run it once.
constexpr std::string_view kVersion2 = R"sql(
ALTER TABLE artifact_conflicts ADD COLUMN incoming_record_json TEXT;
ALTER TABLE artifact_conflicts ADD COLUMN status TEXT NOT NULL DEFAULT 'open';
ALTER TABLE artifact_conflicts ADD COLUMN resolution TEXT;
ALTER TABLE artifact_conflicts ADD COLUMN resolved_at TEXT;
CREATE INDEX IF NOT EXISTS idx_artifact_conflicts_open ON artifact_conflicts (artifact_id, status, created_at);
)sql";

// Adds the owner without a default, so rows stored earlier hold NULL, which version 4 later takes
// as an owner that cannot be proved. Chunks get no owner column, which is why version 4 finds
// theirs by joining to the manifest on blob_id. The primary keys stay as they were: here an
// artifact_id is still unique across all accounts, and only version 4 lets two owners hold the
// same one. The new indexes start with the owner, so they serve lookups within one account.
// Version 4 creates the same index names again, which works because dropping a table drops its
// indexes.
constexpr std::string_view kVersion3 = R"sql(
ALTER TABLE artifact_records ADD COLUMN owner_account_ref TEXT;
ALTER TABLE artifact_revisions ADD COLUMN owner_account_ref TEXT;
ALTER TABLE artifact_conflicts ADD COLUMN owner_account_ref TEXT;
ALTER TABLE artifact_blob_manifests ADD COLUMN owner_account_ref TEXT;
CREATE INDEX IF NOT EXISTS idx_artifact_records_owner_project_updated
  ON artifact_records (owner_account_ref, project_id, tombstone, updated_at, artifact_id);
CREATE INDEX IF NOT EXISTS idx_artifact_revisions_owner ON artifact_revisions (owner_account_ref, artifact_id, revision);
CREATE INDEX IF NOT EXISTS idx_artifact_conflicts_owner_open
  ON artifact_conflicts (owner_account_ref, artifact_id, status, created_at);
CREATE INDEX IF NOT EXISTS idx_artifact_blob_manifests_owner
  ON artifact_blob_manifests (owner_account_ref, updated_at, blob_id);
)sql";

// The owner rule ("account." then 1-19 digits, the first not 0) is written out
// in every live table's CHECK and in the sorting of legacy owners.
constexpr std::string_view kVersion4 = R"sql(
CREATE TABLE IF NOT EXISTS artifact_legacy_quarantine_records (
  quarantine_id INTEGER PRIMARY KEY AUTOINCREMENT,
  artifact_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  project_id TEXT,
  tags_json TEXT NOT NULL,
  document_type TEXT,
  blocks_json TEXT NOT NULL,
  provenance_json TEXT NOT NULL,
  authoring_agent_id TEXT,
  local_path TEXT,
  blob_id TEXT,
  content_hash TEXT NOT NULL,
  revision INTEGER NOT NULL,
  tombstone INTEGER NOT NULL,
  conflict_state TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  owner_account_ref TEXT,
  quarantine_reason TEXT NOT NULL,
  quarantined_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS artifact_legacy_quarantine_revisions (
  quarantine_id INTEGER PRIMARY KEY AUTOINCREMENT,
  artifact_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  content_hash TEXT NOT NULL,
  record_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  owner_account_ref TEXT,
  quarantine_reason TEXT NOT NULL,
  quarantined_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS artifact_legacy_quarantine_conflicts (
  quarantine_id INTEGER PRIMARY KEY AUTOINCREMENT,
  conflict_id TEXT NOT NULL,
  artifact_id TEXT NOT NULL,
  incoming_revision INTEGER NOT NULL,
  existing_hash TEXT NOT NULL,
  incoming_hash TEXT NOT NULL,
  winner_hash TEXT NOT NULL,
  rule TEXT NOT NULL,
  created_at TEXT NOT NULL,
  incoming_record_json TEXT,
  status TEXT NOT NULL,
  resolution TEXT,
  resolved_at TEXT,
  owner_account_ref TEXT,
  quarantine_reason TEXT NOT NULL,
  quarantined_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS artifact_legacy_quarantine_blob_manifests (
  quarantine_id INTEGER PRIMARY KEY AUTOINCREMENT,
  blob_id TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  byte_length INTEGER NOT NULL,
  chunk_size INTEGER NOT NULL,
  chunk_count INTEGER NOT NULL,
  file_name TEXT,
  media_type TEXT,
  manifest_json TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  owner_account_ref TEXT,
  quarantine_reason TEXT NOT NULL,
  quarantined_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS artifact_legacy_quarantine_blob_chunks (
  quarantine_id INTEGER PRIMARY KEY AUTOINCREMENT,
  blob_id TEXT NOT NULL,
  chunk_index INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  byte_length INTEGER NOT NULL,
  stored_path TEXT NOT NULL,
  created_at TEXT NOT NULL,
  owner_account_ref TEXT,
  quarantine_reason TEXT NOT NULL,
  quarantined_at TEXT NOT NULL
);

CREATE TEMP TABLE artifact_valid_account_refs_v4 (owner_account_ref TEXT PRIMARY KEY);
INSERT OR IGNORE INTO artifact_valid_account_refs_v4 (owner_account_ref)
SELECT owner_account_ref FROM (
  SELECT owner_account_ref FROM artifact_records
  UNION ALL SELECT owner_account_ref FROM artifact_revisions
  UNION ALL SELECT owner_account_ref FROM artifact_conflicts
  UNION ALL SELECT owner_account_ref FROM artifact_blob_manifests)
WHERE owner_account_ref GLOB 'account.[1-9]*' AND length(owner_account_ref) BETWEEN 9 AND 27
  AND substr(owner_account_ref, 9) NOT GLOB '*[^0-9]*';

INSERT INTO artifact_legacy_quarantine_records (artifact_id, kind, title, project_id, tags_json, document_type,
  blocks_json, provenance_json, authoring_agent_id, local_path, blob_id, content_hash, revision, tombstone,
  conflict_state, created_at, updated_at, owner_account_ref, quarantine_reason, quarantined_at)
SELECT artifact_id, kind, title, project_id, tags_json, document_type, blocks_json, provenance_json,
  authoring_agent_id, local_path, blob_id, content_hash, revision, tombstone, conflict_state, created_at, updated_at,
  owner_account_ref, 'missing-authenticated-owner', strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM artifact_records
WHERE owner_account_ref IS NULL
   OR owner_account_ref NOT IN (SELECT owner_account_ref FROM artifact_valid_account_refs_v4);

INSERT INTO artifact_legacy_quarantine_revisions (artifact_id, revision, content_hash, record_json, created_at,
  owner_account_ref, quarantine_reason, quarantined_at)
SELECT artifact_id, revision, content_hash, record_json, created_at, owner_account_ref,
  'missing-authenticated-owner', strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM artifact_revisions
WHERE owner_account_ref IS NULL
   OR owner_account_ref NOT IN (SELECT owner_account_ref FROM artifact_valid_account_refs_v4);
INSERT INTO artifact_legacy_quarantine_revisions (artifact_id, revision, content_hash, record_json, created_at,
  owner_account_ref, quarantine_reason, quarantined_at)
SELECT r.artifact_id, r.revision, r.content_hash, r.record_json, r.created_at, r.owner_account_ref,
  'owner-record-binding-missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM artifact_revisions r
WHERE r.owner_account_ref IN (SELECT owner_account_ref FROM artifact_valid_account_refs_v4)
  AND NOT EXISTS (SELECT 1 FROM artifact_records a
                  WHERE a.owner_account_ref = r.owner_account_ref AND a.artifact_id = r.artifact_id);

INSERT INTO artifact_legacy_quarantine_conflicts (conflict_id, artifact_id, incoming_revision, existing_hash,
  incoming_hash, winner_hash, rule, created_at, incoming_record_json, status, resolution, resolved_at,
  owner_account_ref, quarantine_reason, quarantined_at)
SELECT conflict_id, artifact_id, incoming_revision, existing_hash, incoming_hash, winner_hash, rule, created_at,
  incoming_record_json, status, resolution, resolved_at, owner_account_ref, 'missing-authenticated-owner',
  strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM artifact_conflicts
WHERE owner_account_ref IS NULL
   OR owner_account_ref NOT IN (SELECT owner_account_ref FROM artifact_valid_account_refs_v4);
INSERT INTO artifact_legacy_quarantine_conflicts (conflict_id, artifact_id, incoming_revision, existing_hash,
  incoming_hash, winner_hash, rule, created_at, incoming_record_json, status, resolution, resolved_at,
  owner_account_ref, quarantine_reason, quarantined_at)
SELECT c.conflict_id, c.artifact_id, c.incoming_revision, c.existing_hash, c.incoming_hash, c.winner_hash, c.rule,
  c.created_at, c.incoming_record_json, c.status, c.resolution, c.resolved_at, c.owner_account_ref,
  'owner-record-binding-missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM artifact_conflicts c
WHERE c.owner_account_ref IN (SELECT owner_account_ref FROM artifact_valid_account_refs_v4)
  AND NOT EXISTS (SELECT 1 FROM artifact_records a
                  WHERE a.owner_account_ref = c.owner_account_ref AND a.artifact_id = c.artifact_id);

INSERT INTO artifact_legacy_quarantine_blob_manifests (blob_id, sha256, byte_length, chunk_size, chunk_count,
  file_name, media_type, manifest_json, status, created_at, updated_at, owner_account_ref, quarantine_reason,
  quarantined_at)
SELECT blob_id, sha256, byte_length, chunk_size, chunk_count, file_name, media_type, manifest_json, status,
  created_at, updated_at, owner_account_ref, 'missing-authenticated-owner', strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM artifact_blob_manifests
WHERE owner_account_ref IS NULL
   OR owner_account_ref NOT IN (SELECT owner_account_ref FROM artifact_valid_account_refs_v4);

-- Legacy chunk paths were rooted globally: even an owned manifest cannot prove
-- that its bytes lie below that account's folder.
INSERT INTO artifact_legacy_quarantine_blob_chunks (blob_id, chunk_index, sha256, byte_length, stored_path,
  created_at, owner_account_ref, quarantine_reason, quarantined_at)
SELECT c.blob_id, c.chunk_index, c.sha256, c.byte_length, c.stored_path, c.created_at, m.owner_account_ref,
  CASE WHEN m.owner_account_ref IN (SELECT owner_account_ref FROM artifact_valid_account_refs_v4)
       THEN 'legacy-unscoped-storage-path' ELSE 'manifest-missing-authenticated-owner' END,
  strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM artifact_blob_chunks c LEFT JOIN artifact_blob_manifests m ON m.blob_id = c.blob_id;

CREATE TABLE artifact_blob_manifests_v4 (
  owner_account_ref TEXT NOT NULL CHECK (owner_account_ref GLOB 'account.[1-9]*'
    AND length(owner_account_ref) BETWEEN 9 AND 27 AND substr(owner_account_ref, 9) NOT GLOB '*[^0-9]*'),
  blob_id TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  byte_length INTEGER NOT NULL,
  chunk_size INTEGER NOT NULL,
  chunk_count INTEGER NOT NULL,
  file_name TEXT,
  media_type TEXT,
  manifest_json TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (owner_account_ref, blob_id)
);
INSERT INTO artifact_blob_manifests_v4 (owner_account_ref, blob_id, sha256, byte_length, chunk_size, chunk_count,
  file_name, media_type, manifest_json, status, created_at, updated_at)
SELECT owner_account_ref, blob_id, sha256, byte_length, chunk_size, chunk_count, file_name, media_type,
  manifest_json, 'pending', created_at, updated_at
FROM artifact_blob_manifests
WHERE owner_account_ref IN (SELECT owner_account_ref FROM artifact_valid_account_refs_v4);

CREATE TABLE artifact_blob_chunks_v4 (
  owner_account_ref TEXT NOT NULL CHECK (owner_account_ref GLOB 'account.[1-9]*'
    AND length(owner_account_ref) BETWEEN 9 AND 27 AND substr(owner_account_ref, 9) NOT GLOB '*[^0-9]*'),
  blob_id TEXT NOT NULL,
  chunk_index INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  byte_length INTEGER NOT NULL,
  stored_path TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (owner_account_ref, blob_id, chunk_index),
  FOREIGN KEY (owner_account_ref, blob_id)
    REFERENCES artifact_blob_manifests_v4 (owner_account_ref, blob_id) ON DELETE CASCADE
);

CREATE TABLE artifact_records_v4 (
  owner_account_ref TEXT NOT NULL CHECK (owner_account_ref GLOB 'account.[1-9]*'
    AND length(owner_account_ref) BETWEEN 9 AND 27 AND substr(owner_account_ref, 9) NOT GLOB '*[^0-9]*'),
  artifact_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  project_id TEXT,
  tags_json TEXT NOT NULL,
  document_type TEXT,
  blocks_json TEXT NOT NULL,
  provenance_json TEXT NOT NULL,
  authoring_agent_id TEXT,
  local_path TEXT,
  blob_id TEXT,
  content_hash TEXT NOT NULL,
  revision INTEGER NOT NULL,
  tombstone INTEGER NOT NULL DEFAULT 0,
  conflict_state TEXT NOT NULL DEFAULT 'clean',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (owner_account_ref, artifact_id)
);
INSERT INTO artifact_records_v4 (owner_account_ref, artifact_id, kind, title, project_id, tags_json, document_type,
  blocks_json, provenance_json, authoring_agent_id, local_path, blob_id, content_hash, revision, tombstone,
  conflict_state, created_at, updated_at)
SELECT owner_account_ref, artifact_id, kind, title, project_id, tags_json, document_type, blocks_json,
  provenance_json, authoring_agent_id, local_path, blob_id, content_hash, revision, tombstone, conflict_state,
  created_at, updated_at
FROM artifact_records
WHERE owner_account_ref IN (SELECT owner_account_ref FROM artifact_valid_account_refs_v4);

CREATE TABLE artifact_revisions_v4 (
  owner_account_ref TEXT NOT NULL CHECK (owner_account_ref GLOB 'account.[1-9]*'
    AND length(owner_account_ref) BETWEEN 9 AND 27 AND substr(owner_account_ref, 9) NOT GLOB '*[^0-9]*'),
  artifact_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  content_hash TEXT NOT NULL,
  record_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (owner_account_ref, artifact_id, revision, content_hash),
  FOREIGN KEY (owner_account_ref, artifact_id)
    REFERENCES artifact_records_v4 (owner_account_ref, artifact_id) ON DELETE CASCADE
);
INSERT INTO artifact_revisions_v4 (owner_account_ref, artifact_id, revision, content_hash, record_json, created_at)
SELECT r.owner_account_ref, r.artifact_id, r.revision, r.content_hash, r.record_json, r.created_at
FROM artifact_revisions r
WHERE r.owner_account_ref IN (SELECT owner_account_ref FROM artifact_valid_account_refs_v4)
  AND EXISTS (SELECT 1 FROM artifact_records_v4 a
              WHERE a.owner_account_ref = r.owner_account_ref AND a.artifact_id = r.artifact_id);

CREATE TABLE artifact_conflicts_v4 (
  owner_account_ref TEXT NOT NULL CHECK (owner_account_ref GLOB 'account.[1-9]*'
    AND length(owner_account_ref) BETWEEN 9 AND 27 AND substr(owner_account_ref, 9) NOT GLOB '*[^0-9]*'),
  conflict_id TEXT NOT NULL,
  artifact_id TEXT NOT NULL,
  incoming_revision INTEGER NOT NULL,
  existing_hash TEXT NOT NULL,
  incoming_hash TEXT NOT NULL,
  winner_hash TEXT NOT NULL,
  rule TEXT NOT NULL,
  created_at TEXT NOT NULL,
  incoming_record_json TEXT,
  status TEXT NOT NULL DEFAULT 'open',
  resolution TEXT,
  resolved_at TEXT,
  PRIMARY KEY (owner_account_ref, conflict_id),
  UNIQUE (owner_account_ref, artifact_id, incoming_revision, existing_hash, incoming_hash),
  FOREIGN KEY (owner_account_ref, artifact_id)
    REFERENCES artifact_records_v4 (owner_account_ref, artifact_id) ON DELETE CASCADE
);
INSERT INTO artifact_conflicts_v4 (owner_account_ref, conflict_id, artifact_id, incoming_revision, existing_hash,
  incoming_hash, winner_hash, rule, created_at, incoming_record_json, status, resolution, resolved_at)
SELECT c.owner_account_ref, c.conflict_id, c.artifact_id, c.incoming_revision, c.existing_hash, c.incoming_hash,
  c.winner_hash, c.rule, c.created_at, c.incoming_record_json, c.status, c.resolution, c.resolved_at
FROM artifact_conflicts c
WHERE c.owner_account_ref IN (SELECT owner_account_ref FROM artifact_valid_account_refs_v4)
  AND EXISTS (SELECT 1 FROM artifact_records_v4 a
              WHERE a.owner_account_ref = c.owner_account_ref AND a.artifact_id = c.artifact_id);

DROP TABLE artifact_blob_chunks;
DROP TABLE artifact_blob_manifests;
DROP TABLE artifact_revisions;
DROP TABLE artifact_conflicts;
DROP TABLE artifact_records;

-- Renamed in this order so that every foreign key names the final tables.
ALTER TABLE artifact_blob_manifests_v4 RENAME TO artifact_blob_manifests;
ALTER TABLE artifact_blob_chunks_v4 RENAME TO artifact_blob_chunks;
ALTER TABLE artifact_records_v4 RENAME TO artifact_records;
ALTER TABLE artifact_revisions_v4 RENAME TO artifact_revisions;
ALTER TABLE artifact_conflicts_v4 RENAME TO artifact_conflicts;

CREATE INDEX idx_artifact_records_owner_project_updated
  ON artifact_records (owner_account_ref, project_id, tombstone, updated_at, artifact_id);
CREATE INDEX idx_artifact_revisions_owner ON artifact_revisions (owner_account_ref, artifact_id, revision);
CREATE INDEX idx_artifact_conflicts_owner_open ON artifact_conflicts (owner_account_ref, artifact_id, status, created_at);
CREATE INDEX idx_artifact_blob_manifests_owner ON artifact_blob_manifests (owner_account_ref, updated_at, blob_id);
CREATE INDEX idx_artifact_blob_chunks_owner ON artifact_blob_chunks (owner_account_ref, blob_id, chunk_index);
CREATE INDEX IF NOT EXISTS idx_artifact_legacy_quarantine_records_identity
  ON artifact_legacy_quarantine_records (artifact_id, quarantined_at);
CREATE INDEX IF NOT EXISTS idx_artifact_legacy_quarantine_blobs_identity
  ON artifact_legacy_quarantine_blob_manifests (blob_id, quarantined_at);

DROP TABLE artifact_valid_account_refs_v4;
)sql";

}  // namespace

// A text's place in the span is its version: index 0 is version 1, index 3 is version 4. The last
// text states the owner rule in SQL, and it must agree with validate_artifact_owner_account_ref.
// SQL's substr counts from 1, so position 9 is the first character after the eight of "account.",
// and the lengths 9 to 27 leave 1 to 19 digits. "account.42" has length 10 and the rest "42", so
// it passes; "account.042" fails the first GLOB, and "account.12x" passes that one but is refused
// for the "x" in its rest.
std::span<const std::string_view> artifact_schema_scripts() {
    // Static storage keeps the array alive after the return, since the span only points at it. A
    // new version goes at the end, with the array size raised to match. Putting one in the middle
    // would shift the later texts to other numbers, and a database that had recorded those numbers
    // would then see a different checksum and fail as drift. Even a change of spacing or of an SQL
    // comment inside a text changes its hash.
    static constexpr std::array<std::string_view, 4> scripts = {kVersion1, kVersion2, kVersion3, kVersion4};
    // The views point at string literals, which last as long as the program, so a caller may keep
    // the span.
    return scripts;
}

// Applies the versions one after another, each TRY returning the first error at once, so a later
// version never runs on tables an earlier one failed to prepare. The step with the most at stake
// is version 4, which binds revisions and conflicts to a record of the same owner. A revision of
// "account.7" whose artifact has a record only under "account.8" has a valid owner but could not
// satisfy the new foreign key, so it is quarantined as 'owner-record-binding-missing'. A revision
// with no valid owner gets 'missing-authenticated-owner' instead. The two conditions exclude each
// other, so no row is quarantined twice.
Status initialize_schema(db::Connection& connection) {
    // A failure other than drift is the database's text alone.
    MigrationLedger ledger(connection, "artifact_schema_migrations", "artifact");
    // Chosen before ensure_table, the first call here that can fail, so that its error is worded
    // like those of the steps.
    ledger.with_texts(MigrationTexts::database_text_only());
    // The ledger's table has to exist before a step can be looked up or recorded in it. Version 1
    // declares a table of the same name, but with IF NOT EXISTS, so on a new database that
    // statement finds the table in place and changes nothing.
    TRY(ledger.ensure_table());
    // Within version 4 the order of statements protects the data: the quarantine and the new
    // tables are filled from the old ones before those are dropped. The separate IS NULL tests
    // matter, because in SQL a NULL owner compared by NOT IN with a non-empty list gives NULL, not
    // true; without them such a row would be neither quarantined nor copied, and then lost with
    // its table. Every chunk row goes to quarantine and none is copied, so a manifest that keeps
    // its owner restarts as 'pending', whatever its status was.
    const auto scripts = artifact_schema_scripts();
    // The index runs from 0 and versions from 1, so i = 0 applies version 1 and only i = 3 asks
    // for deferred foreign keys. With deferral SQLite checks the references at commit rather than
    // after each statement, which leaves room for tables to be dropped and renamed in between. The
    // text still fills parents first, records before revisions and conflicts, and drops chunks
    // before manifests. The condition names version 4 by number, so a later version that rebuilds
    // linked tables would have to be added to it.
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        // Version 4 rebuilds tables whose keys reference one another.
        TRY(ledger.apply_step({.version = static_cast<std::int64_t>(i + 1),
                               .sql = scripts[i],
                               .defer_foreign_keys = i + 1 == 4}));
    }
    // Reached only when all four steps have reported success, so a caller that gets this result
    // can rely on the owner-keyed tables.
    return {};
}

}  // namespace orvel::artifacts

namespace orvel {

// Lets the workspace code start the migration without naming the inner namespace. The database
// object is passed on as the connection itself, so the steps run on the caller's own connection,
// and the resulting status is returned unchanged.
Status migrate_artifact_store(WorkspaceDatabase& db) { return artifacts::initialize_schema(db); }

}  // namespace orvel
