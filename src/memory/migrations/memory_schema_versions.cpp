/*
 * Holds the SQL that builds the memory schema, one string view per version, plus two fragments
 * that migrate_memory_store uses outside the ledger. The versions build on each other: version 3
 * rewrites the classification column that version 2 adds, and version 6 indexes the embeddings
 * table of version 5. Version 7 puts a queue, filled by triggers on memory_records, in front of
 * the search tables, and version 8 replaces the text index and queues every record again. The
 * ledger compares recorded checksums with the shipped texts, so a schema change belongs in a new
 * version, not in a text already applied.
 */
#include "memory/migrations/memory_schema_versions.h"

namespace orvel {

// memory_records keeps one row per memory_id, while memory_record_versions also keys on revision
// and content hash, so two contents of one revision can stand side by side: revision 3 with hashes
// a and b gives two rows, but a second row for revision 3 with hash a is refused. The UNIQUE
// clause of memory_events sets the same limit. That table has a text key and therefore an implicit
// rowid, which read_memory_continuity_window uses as the event's position; making it WITHOUT ROWID
// would break that. Where foreign keys are enforced, a record must exist before its version rows.
const std::string_view memory_schema_version_1 = R"SQL(
CREATE TABLE IF NOT EXISTS memory_schema_migrations (
    version INTEGER PRIMARY KEY,
    checksum TEXT NOT NULL,
    applied_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS memory_records (
    memory_id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    title TEXT NOT NULL,
    markdown TEXT NOT NULL,
    data_json TEXT NOT NULL,
    tags_json TEXT NOT NULL,
    links_json TEXT NOT NULL,
    project_id TEXT,
    thread_id TEXT,
    provenance_json TEXT NOT NULL,
    confidence REAL NOT NULL,
    fresh_until TEXT,
    assertion_state TEXT NOT NULL,
    correction_of TEXT,
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL DEFAULT 0,
    hlc_wall_time TEXT NOT NULL,
    hlc_counter INTEGER NOT NULL,
    hlc_node_id TEXT NOT NULL,
    origin_device_id TEXT NOT NULL,
    event_id TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_memory_records_retrieval
    ON memory_records (tombstone, assertion_state, kind, project_id, thread_id, updated_at, memory_id);
CREATE INDEX IF NOT EXISTS idx_memory_records_freshness
    ON memory_records (fresh_until, tombstone, memory_id);
CREATE TABLE IF NOT EXISTS memory_record_versions (
    memory_id TEXT NOT NULL,
    revision INTEGER NOT NULL,
    content_hash TEXT NOT NULL,
    record_json TEXT NOT NULL,
    event_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (memory_id, revision, content_hash),
    FOREIGN KEY (memory_id) REFERENCES memory_records (memory_id)
);
CREATE TABLE IF NOT EXISTS memory_events (
    event_id TEXT PRIMARY KEY,
    memory_id TEXT NOT NULL,
    operation TEXT NOT NULL,
    revision INTEGER NOT NULL,
    content_hash TEXT NOT NULL,
    continuity_json TEXT NOT NULL,
    receipt_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE (memory_id, revision, content_hash)
);
CREATE INDEX IF NOT EXISTS idx_memory_events_memory ON memory_events (memory_id, revision, event_id);
CREATE TABLE IF NOT EXISTS memory_conflicts (
    conflict_id TEXT PRIMARY KEY,
    memory_id TEXT NOT NULL,
    existing_event_id TEXT NOT NULL,
    incoming_event_id TEXT NOT NULL,
    existing_revision INTEGER NOT NULL,
    incoming_revision INTEGER NOT NULL,
    winner_event_id TEXT NOT NULL,
    rule TEXT NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE (memory_id, existing_event_id, incoming_event_id)
);
CREATE TABLE IF NOT EXISTS memory_agent_shares (
    agent_id TEXT PRIMARY KEY,
    sharing_enabled INTEGER NOT NULL DEFAULT 0,
    scopes_json TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS memory_cognition_jobs (
    job_id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    input_hash TEXT NOT NULL,
    status TEXT NOT NULL,
    output_json TEXT,
    output_hash TEXT,
    receipt_id TEXT,
    created_at TEXT NOT NULL,
    completed_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_memory_cognition_pending ON memory_cognition_jobs (status, created_at, job_id);
CREATE TABLE IF NOT EXISTS memory_receipts (
    receipt_id TEXT PRIMARY KEY,
    action TEXT NOT NULL,
    status TEXT NOT NULL,
    target_id TEXT,
    input_hash TEXT,
    output_hash TEXT,
    proof_json TEXT NOT NULL,
    created_at TEXT NOT NULL
);
)SQL";

// SQLite has no IF NOT EXISTS for ADD COLUMN, so running this twice would fail on a duplicate
// column; the ledger has to keep it to one run. Both columns are NOT NULL and therefore need a
// default, which existing rows take on: records become 'standard' and jobs get an empty agent_id.
// Version 3 builds on both values, since it turns such records to 'restricted' and quarantines
// queued jobs with a blank agent_id. The index starts with agent_id and status, so one agent's
// jobs of a given status can be read in created_at order without a separate sort.
const std::string_view memory_schema_version_2 = R"SQL(
ALTER TABLE memory_records ADD COLUMN field_classification TEXT NOT NULL DEFAULT 'standard';
ALTER TABLE memory_cognition_jobs ADD COLUMN agent_id TEXT NOT NULL DEFAULT '';
CREATE INDEX IF NOT EXISTS idx_memory_cognition_agent_pending
    ON memory_cognition_jobs (agent_id, status, created_at, job_id);
)SQL";

// IS NOT in the JSON test also catches a version with no fieldClassification: json_extract gives
// NULL there, and <> would skip the row. Records marked 'sensitive' keep that mark, the others
// become 'restricted'. Sharing is switched off for every agent, and policy_revision, just added as
// 0, becomes 1. The last statement gives earlier events with a matching version an accepted but
// 'restricted' candidate, which the accepted-standard condition for signing does not match. Its
// GROUP BY keeps one row per event and hash, since two versions sharing them would otherwise break
// the primary key of the candidates.
const std::string_view memory_schema_version_3 = R"SQL(
ALTER TABLE memory_agent_shares ADD COLUMN policy_revision INTEGER NOT NULL DEFAULT 0;
ALTER TABLE memory_agent_shares ADD COLUMN updated_by_principal_id TEXT NOT NULL DEFAULT 'principal.legacy.quarantine';
ALTER TABLE memory_agent_shares ADD COLUMN updated_by_device_id TEXT NOT NULL DEFAULT 'device.legacy.quarantine';
ALTER TABLE memory_cognition_jobs ADD COLUMN error_text TEXT;
UPDATE memory_records SET field_classification = 'restricted' WHERE field_classification <> 'sensitive';
UPDATE memory_record_versions
    SET record_json = json_set(record_json, '$.fieldClassification', 'restricted')
    WHERE json_extract(record_json, '$.fieldClassification') IS NOT 'sensitive';
UPDATE memory_agent_shares
    SET sharing_enabled = 0,
        scopes_json = '[]',
        policy_revision = CASE WHEN policy_revision < 1 THEN 1 ELSE policy_revision END,
        updated_by_principal_id = 'principal.legacy.quarantine',
        updated_by_device_id = 'device.legacy.quarantine';
UPDATE memory_cognition_jobs
    SET status = 'quarantined',
        error_text = 'legacy cognition job has no authenticated agent binding',
        completed_at = COALESCE(completed_at, created_at)
    WHERE status = 'queued' AND trim(agent_id) = '';
CREATE TABLE IF NOT EXISTS memory_event_candidates (
    event_id TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    memory_id TEXT NOT NULL,
    revision INTEGER NOT NULL,
    field_classification TEXT NOT NULL,
    record_json TEXT NOT NULL,
    disposition TEXT NOT NULL,
    conflict_id TEXT,
    receipt_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (event_id, content_hash)
);
CREATE INDEX IF NOT EXISTS idx_memory_event_candidates_event
    ON memory_event_candidates (event_id, created_at, content_hash);
-- Reading a receipt asks whether any candidate of it is not standard.
CREATE INDEX IF NOT EXISTS idx_memory_event_candidates_receipt ON memory_event_candidates (receipt_id);
CREATE TABLE IF NOT EXISTS memory_event_collisions (
    conflict_id TEXT PRIMARY KEY,
    event_id TEXT NOT NULL,
    existing_memory_id TEXT NOT NULL,
    existing_content_hash TEXT NOT NULL,
    incoming_memory_id TEXT NOT NULL,
    incoming_content_hash TEXT NOT NULL,
    incoming_revision INTEGER NOT NULL,
    receipt_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE (event_id, incoming_content_hash)
);
CREATE INDEX IF NOT EXISTS idx_memory_event_collisions_event
    ON memory_event_collisions (event_id, created_at, conflict_id);
CREATE TABLE IF NOT EXISTS memory_sealed_fields (
    event_id TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    memory_id TEXT NOT NULL,
    revision INTEGER NOT NULL,
    algorithm TEXT NOT NULL,
    key_id TEXT NOT NULL,
    nonce TEXT NOT NULL,
    ciphertext TEXT NOT NULL,
    ciphertext_hash TEXT NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (event_id, content_hash)
);
CREATE INDEX IF NOT EXISTS idx_memory_sealed_fields_record
    ON memory_sealed_fields (memory_id, revision, event_id);
INSERT INTO memory_event_candidates
    (event_id, content_hash, memory_id, revision, field_classification, record_json, disposition, conflict_id,
     receipt_id, created_at)
SELECT e.event_id, e.content_hash, e.memory_id, e.revision, 'restricted',
       json_set(v.record_json, '$.fieldClassification', 'restricted'), 'accepted', NULL, e.receipt_id, e.created_at
FROM memory_events e
JOIN memory_record_versions v ON v.event_id = e.event_id AND v.content_hash = e.content_hash
WHERE NOT EXISTS (
    SELECT 1 FROM memory_event_candidates c WHERE c.event_id = e.event_id AND c.content_hash = e.content_hash)
GROUP BY e.event_id, e.content_hash;
)SQL";

// A column definition without the column's name, which ensure_column takes separately. Version 4
// spells out the same definition in its own ALTER TABLE, so the two have to agree, or databases
// would differ by the path they took. The default is needed because the column is NOT NULL and
// receipts written earlier have no value for it; they become 'legacy_unclassified', which the
// CHECK admits. A receipt inserted without naming the column gets that value too, so a writer has
// to state 'runtime_generated' explicitly.
const std::string_view memory_receipts_proof_authority_column =
    "TEXT NOT NULL DEFAULT 'legacy_unclassified' "
    "CHECK (proof_authority IN ('legacy_unclassified', 'runtime_generated'))";

// Version 4 creates the claim table; every opening repairs it from the same text.
constexpr std::string_view kMemorySchemaVersion4 = R"SQL(
ALTER TABLE memory_receipts ADD COLUMN proof_authority TEXT NOT NULL DEFAULT 'legacy_unclassified'
    CHECK (proof_authority IN ('legacy_unclassified', 'runtime_generated'));
CREATE TABLE IF NOT EXISTS memory_legacy_claim_state (
    claim_id TEXT PRIMARY KEY CHECK (claim_id = 'legacy-v4'),
    claimable_account_ref TEXT,
    claimed_account_ref TEXT,
    status TEXT NOT NULL CHECK (status IN ('pending', 'importing', 'complete', 'no_data', 'repair_required')),
    standard_record_count INTEGER NOT NULL DEFAULT 0,
    retained_private_count INTEGER NOT NULL DEFAULT 0,
    receipt_hash TEXT,
    started_at TEXT,
    completed_at TEXT,
    updated_at TEXT NOT NULL
);
)SQL";

// The whole text, ALTER TABLE included, is for the ledger's single run. In the claim table, the
// primary key on claim_id is what the seeding INSERT names in its ON CONFLICT clause, and the
// CHECK admits no other id than 'legacy-v4'. The three statuses the seed can write, 'no_data',
// 'pending' and 'repair_required', have to stay in the status CHECK, or opening a shared database
// would fail at the insert.
const std::string_view memory_schema_version_4 = kMemorySchemaVersion4;
// Starts at the first "CREATE TABLE" to leave out the ALTER TABLE, because this part runs on every
// opening and adding the column again would fail. It reaches to the end of version 4, so a
// statement placed after the table would be repeated on every opening too. If the words were not
// found, substr would get npos and throw std::out_of_range during static initialization. IF NOT
// EXISTS leaves an existing table untouched, so a changed column here does not reach databases
// that already have the table. The view points into the version's string literal and copies
// nothing.
const std::string_view memory_legacy_claim_state_table =
    kMemorySchemaVersion4.substr(kMemorySchemaVersion4.find("CREATE TABLE"));

// None of these tables declares a foreign key, so deleting a node leaves its edges and embeddings
// in place unless the writer removes them. An embedding is unique per node, provider and version:
// storing the same three again has to update the row, as a plain insert is refused. A cognition
// task has one row per idempotency_key, and its status is compared exactly, so 'pending' in lower
// case fails the CHECK. next_attempt_at is NOT NULL, so a task needs a time there from its first
// insert. AUTOINCREMENT keeps memory_node_events from reusing the sequence of a deleted event.
const std::string_view memory_schema_version_5 = R"SQL(
CREATE TABLE IF NOT EXISTS memory_node_edges (
    edge_id TEXT PRIMARY KEY,
    edge_type TEXT NOT NULL,
    from_node_id TEXT NOT NULL,
    to_node_id TEXT NOT NULL,
    payload_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    schema_version INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS idx_memory_node_edges_from ON memory_node_edges (from_node_id, edge_type);
CREATE INDEX IF NOT EXISTS idx_memory_node_edges_to ON memory_node_edges (to_node_id, edge_type);
CREATE TABLE IF NOT EXISTS memory_node_embeddings (
    embedding_id TEXT PRIMARY KEY,
    source_node_id TEXT NOT NULL,
    source_event_id TEXT,
    source_type TEXT NOT NULL,
    source_key TEXT NOT NULL DEFAULT '',
    source_label_hash TEXT NOT NULL DEFAULT '',
    text_hash TEXT NOT NULL,
    vector_json TEXT NOT NULL,
    dimension INTEGER NOT NULL,
    embedding_provider TEXT NOT NULL,
    embedding_version TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    redaction_level TEXT NOT NULL DEFAULT 'standard',
    is_stale INTEGER NOT NULL DEFAULT 0,
    invalidated_at TEXT,
    UNIQUE (source_node_id, embedding_provider, embedding_version)
);
CREATE INDEX IF NOT EXISTS idx_memory_node_embeddings_source
    ON memory_node_embeddings (source_node_id, is_stale, updated_at);
CREATE INDEX IF NOT EXISTS idx_memory_node_embeddings_type
    ON memory_node_embeddings (source_type, is_stale, updated_at);
CREATE TABLE IF NOT EXISTS memory_node_context_boundaries (
    boundary_id TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL,
    boundary_message_id TEXT,
    created_at TEXT NOT NULL,
    is_active INTEGER NOT NULL DEFAULT 1,
    schema_version INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS idx_memory_node_context_boundaries_active
    ON memory_node_context_boundaries (conversation_id, is_active, created_at);
CREATE TABLE IF NOT EXISTS memory_node_cognition_tasks (
    task_id TEXT PRIMARY KEY,
    idempotency_key TEXT NOT NULL UNIQUE,
    agent_id TEXT NOT NULL,
    conversation_id TEXT NOT NULL,
    source_message_id TEXT,
    project_id TEXT,
    role TEXT NOT NULL,
    content_summary TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('PENDING', 'IN_PROGRESS', 'WAITING_RETRY', 'REVIEWED', 'DISMISSED')),
    attempt_count INTEGER NOT NULL DEFAULT 0,
    enqueued_at TEXT NOT NULL,
    leased_at TEXT,
    next_attempt_at TEXT NOT NULL,
    reviewed_at TEXT,
    provider_id TEXT NOT NULL DEFAULT '',
    model_id TEXT NOT NULL DEFAULT '',
    last_error TEXT NOT NULL DEFAULT '',
    provider_response_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_memory_node_cognition_ready
    ON memory_node_cognition_tasks (status, next_attempt_at, enqueued_at, task_id);
CREATE TABLE IF NOT EXISTS memory_node_runtime_state (
    state_key TEXT PRIMARY KEY,
    value_json TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS memory_node_events (
    sequence INTEGER PRIMARY KEY AUTOINCREMENT,
    event_id TEXT NOT NULL UNIQUE,
    event_type TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    conversation_id TEXT,
    message_id TEXT,
    payload_json TEXT NOT NULL DEFAULT '{}',
    redaction_level TEXT NOT NULL DEFAULT 'metadata_only',
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_memory_node_events_type_time ON memory_node_events (event_type, created_at, sequence);
CREATE INDEX IF NOT EXISTS idx_memory_node_events_conversation ON memory_node_events (conversation_id, sequence);
)SQL";

// A turn reads only the newest live profile facts and the newest live
// embeddings, so both are kept in the order the selection walks them. The
// records index holds exactly the rows the selection may take as candidates;
// json_valid guards the index against a row whose data is not JSON.
const std::string_view memory_schema_version_6 = R"SQL(
CREATE INDEX IF NOT EXISTS idx_memory_records_live_profile_facts
    ON memory_records (updated_at DESC, memory_id)
    WHERE tombstone = 0 AND field_classification = 'standard' AND assertion_state <> 'suppressed'
        AND CASE WHEN json_valid(data_json) THEN json_extract(data_json, '$.type') END = 'profile_fact';
CREATE INDEX IF NOT EXISTS idx_memory_node_embeddings_recency
    ON memory_node_embeddings (is_stale, embedding_provider, embedding_version, updated_at, embedding_id);
)SQL";

// The memory page reads the graph's nodes a page at a time, and searches what
// the page may show of each record. The partial index holds exactly the records
// that are nodes (a record not in the clear is never a message once viewed).
// The search rows are derived: triggers queue every changed record, and the
// reader brings the queued ones up to date before it searches. The triggers
// test for a queued id rather than ignore the conflict, since the conflict
// clause of the write that fires them (an upsert) would overrule theirs.
const std::string_view memory_schema_version_7 = R"SQL(
CREATE INDEX IF NOT EXISTS idx_memory_records_live_nodes
    ON memory_records (updated_at DESC, memory_id)
    WHERE tombstone = 0 AND (field_classification <> 'standard'
        OR lower(CASE WHEN json_valid(data_json) THEN json_extract(data_json, '$.type') END) IS NOT 'message');
CREATE TABLE IF NOT EXISTS memory_record_search (
    search_id INTEGER PRIMARY KEY,
    memory_id TEXT NOT NULL UNIQUE,
    memory_class TEXT NOT NULL,
    profile_fact INTEGER NOT NULL,
    updated_at TEXT NOT NULL,
    label TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_memory_record_search_newest
    ON memory_record_search (updated_at DESC, label, memory_id);
CREATE INDEX IF NOT EXISTS idx_memory_record_search_class
    ON memory_record_search (memory_class, updated_at DESC, label, memory_id);
CREATE VIRTUAL TABLE IF NOT EXISTS memory_record_search_text
    USING fts5(title, body, tags, node_type, provenance, tokenize = 'trigram');
CREATE TABLE IF NOT EXISTS memory_record_search_queue (memory_id TEXT PRIMARY KEY);
CREATE TRIGGER IF NOT EXISTS memory_records_search_inserted AFTER INSERT ON memory_records BEGIN
    INSERT INTO memory_record_search_queue (memory_id) SELECT new.memory_id
        WHERE NOT EXISTS (SELECT 1 FROM memory_record_search_queue WHERE memory_id = new.memory_id);
END;
CREATE TRIGGER IF NOT EXISTS memory_records_search_updated AFTER UPDATE ON memory_records BEGIN
    INSERT INTO memory_record_search_queue (memory_id) SELECT old.memory_id
        WHERE NOT EXISTS (SELECT 1 FROM memory_record_search_queue WHERE memory_id = old.memory_id);
    INSERT INTO memory_record_search_queue (memory_id) SELECT new.memory_id
        WHERE NOT EXISTS (SELECT 1 FROM memory_record_search_queue WHERE memory_id = new.memory_id);
END;
CREATE TRIGGER IF NOT EXISTS memory_records_search_deleted AFTER DELETE ON memory_records BEGIN
    INSERT INTO memory_record_search_queue (memory_id) SELECT old.memory_id
        WHERE NOT EXISTS (SELECT 1 FROM memory_record_search_queue WHERE memory_id = old.memory_id);
END;
INSERT OR IGNORE INTO memory_record_search_queue (memory_id) SELECT memory_id FROM memory_records;
)SQL";

// The search text is kept case-folded by the program's one Unicode rule, and the
// index compares it exactly: a short query (a scan) and a long one (trigrams)
// then fold alike. Every record is searched again under the new rule.
const std::string_view memory_schema_version_8 = R"SQL(
DROP TABLE IF EXISTS memory_record_search_text;
CREATE VIRTUAL TABLE memory_record_search_text
    USING fts5(title, body, tags, node_type, provenance, tokenize = 'trigram case_sensitive 1');
INSERT OR IGNORE INTO memory_record_search_queue (memory_id) SELECT memory_id FROM memory_records;
)SQL";

}  // namespace orvel
