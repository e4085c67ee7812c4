/*
 * Supplies the SQL text of schema versions 1 to 12 by number, and the SQL condition that
 * recognises a sealed column already in its account-bound form. It opens no database; the caller
 * runs the text it gets. Versions 1 to 3 shape tables without an owner, version 4 sets those aside
 * and creates tables keyed by owner, and the later versions extend the owner-keyed set, so they
 * must run in ascending order. Most texts are constants, while 3, 4, 9 and 10 are assembled from
 * pieces. Version 9 builds its indexes from the same condition that callers get for their queries.
 */
#include "quarn/migrations/quarn_schema_sql.h"

namespace orvel {

namespace {

// Running this twice does no harm: tables and indexes are made only if absent, and INSERT OR
// IGNORE leaves a seeded row alone once its key exists, so edited settings survive. Deleting a
// conversation cascades to its messages and runs, and from runs to tool calls, while receipts stay
// with their links set to NULL. These actions need foreign key enforcement to be on. The indexes
// end in the row's id so that rows with equal timestamps still have a fixed order.
constexpr std::string_view kVersion1 = R"(
CREATE TABLE IF NOT EXISTS quarn_identity (
    id TEXT PRIMARY KEY CHECK (id = 'quarn'),
    display_name TEXT NOT NULL,
    avatar_uri TEXT,
    voice TEXT,
    personality TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
INSERT OR IGNORE INTO quarn_identity (id, display_name, avatar_uri, voice, personality, created_at, updated_at)
VALUES ('quarn', 'Quarn', NULL, NULL, 'Direct, proof-first, local-control oriented.', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP);
CREATE TABLE IF NOT EXISTS quarn_runtime_settings (
    id TEXT PRIMARY KEY CHECK (id = 'default'),
    model TEXT NOT NULL,
    max_context_messages INTEGER NOT NULL,
    updated_at TEXT NOT NULL
);
INSERT OR IGNORE INTO quarn_runtime_settings (id, model, max_context_messages, updated_at)
VALUES ('default', 'openai/gpt-4.1-mini', 24, CURRENT_TIMESTAMP);
CREATE TABLE IF NOT EXISTS quarn_conversations (
    conversation_id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('open', 'closed')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS quarn_messages (
    message_id TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL REFERENCES quarn_conversations(conversation_id) ON DELETE CASCADE,
    run_id TEXT,
    request_id TEXT,
    role TEXT NOT NULL CHECK (role IN ('system', 'user', 'assistant', 'tool')),
    content TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('submitted', 'generating', 'completed', 'failed', 'cancelled')),
    metadata_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS quarn_messages_by_conversation ON quarn_messages (conversation_id, created_at, message_id);
CREATE INDEX IF NOT EXISTS quarn_messages_by_request ON quarn_messages (request_id);
CREATE TABLE IF NOT EXISTS quarn_runs (
    run_id TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL REFERENCES quarn_conversations(conversation_id) ON DELETE CASCADE,
    requester_message_id TEXT NOT NULL REFERENCES quarn_messages(message_id),
    attempt INTEGER NOT NULL,
    provider TEXT,
    model TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('queued', 'running', 'cancelling', 'cancelled', 'requires_action', 'completed', 'failed')),
    cancellation_requested INTEGER NOT NULL DEFAULT 0,
    provider_response_id TEXT,
    error_code TEXT,
    error_message TEXT,
    started_at TEXT,
    finished_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS quarn_runs_by_conversation ON quarn_runs (conversation_id, created_at, run_id);
CREATE TABLE IF NOT EXISTS quarn_tool_permissions (
    tool_id TEXT PRIMARY KEY,
    enabled INTEGER NOT NULL,
    approval_mode TEXT NOT NULL CHECK (approval_mode IN ('allow', 'ask', 'deny')),
    updated_at TEXT NOT NULL
);
INSERT OR IGNORE INTO quarn_tool_permissions (tool_id, enabled, approval_mode, updated_at) VALUES
    ('memory.read', 1, 'allow', CURRENT_TIMESTAMP),
    ('hermes.dispatch', 1, 'ask', CURRENT_TIMESTAMP),
    ('openclaw.dispatch', 1, 'ask', CURRENT_TIMESTAMP),
    ('codex.dispatch', 1, 'ask', CURRENT_TIMESTAMP);
CREATE TABLE IF NOT EXISTS quarn_tool_calls (
    tool_call_id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL REFERENCES quarn_runs(run_id) ON DELETE CASCADE,
    provider_call_id TEXT,
    tool_id TEXT NOT NULL,
    arguments_json TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pending', 'blocked', 'completed', 'failed', 'cancelled')),
    output_json TEXT,
    error_message TEXT,
    requested_at TEXT NOT NULL,
    completed_at TEXT
);
CREATE INDEX IF NOT EXISTS quarn_tool_calls_by_run ON quarn_tool_calls (run_id, requested_at, tool_call_id);
CREATE TABLE IF NOT EXISTS quarn_receipts (
    receipt_id TEXT PRIMARY KEY,
    run_id TEXT REFERENCES quarn_runs(run_id) ON DELETE SET NULL,
    tool_call_id TEXT REFERENCES quarn_tool_calls(tool_call_id) ON DELETE SET NULL,
    kind TEXT NOT NULL,
    status TEXT NOT NULL,
    summary TEXT NOT NULL,
    proof_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS quarn_receipts_by_run ON quarn_receipts (run_id, created_at, receipt_id);
CREATE TABLE IF NOT EXISTS quarn_memory_documents (
    document_id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    scope TEXT NOT NULL CHECK (scope IN ('private', 'shared')),
    content TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    source_ref TEXT,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS quarn_memory_documents_by_scope ON quarn_memory_documents (scope, updated_at, document_id);
)";

// SQLite has no IF NOT EXISTS for ADD COLUMN, so a second run fails on the first line. The
// ciphertext columns are nullable because existing rows have nothing sealed yet. The unique index
// cannot be built while two messages share a request_id, so such duplicates must be settled
// beforehand. Dropping quarn_memory_documents discards its rows, so anything to keep must have
// been moved out by then.
constexpr std::string_view kVersion2 = R"(
ALTER TABLE quarn_identity ADD COLUMN presentation_ciphertext TEXT;
ALTER TABLE quarn_conversations ADD COLUMN title_ciphertext TEXT;
ALTER TABLE quarn_messages ADD COLUMN payload_ciphertext TEXT;
ALTER TABLE quarn_runs ADD COLUMN allow_memory_read INTEGER NOT NULL DEFAULT 1;
ALTER TABLE quarn_runs ADD COLUMN error_message_ciphertext TEXT;
ALTER TABLE quarn_tool_calls ADD COLUMN payload_ciphertext TEXT;
ALTER TABLE quarn_receipts ADD COLUMN payload_ciphertext TEXT;
CREATE UNIQUE INDEX IF NOT EXISTS quarn_messages_request_idempotency ON quarn_messages (request_id) WHERE request_id IS NOT NULL;
DROP TABLE IF EXISTS quarn_memory_documents;
)";

// Needs quarn_legacy_memory_documents to exist, since ALTER TABLE fails on an absent table and
// versions 1 and 2 do not create it. Existing messages get their order from rowid times ten: rows
// 1, 2 and 3 become 10, 20 and 30, which keeps insertion order and leaves nine free places between
// neighbours. That fill comes before the unique index, which then holds because rowids differ. Old
// runs take their requester message as history cutoff, because version 4 makes that column a
// foreign key and an empty string, unlike NULL, would have to match a message.
constexpr std::string_view kVersion3Head = R"(
ALTER TABLE quarn_messages ADD COLUMN provider_order INTEGER;
UPDATE quarn_messages SET provider_order = rowid * 10 WHERE provider_order IS NULL;
CREATE UNIQUE INDEX IF NOT EXISTS quarn_messages_provider_order ON quarn_messages (conversation_id, provider_order);
ALTER TABLE quarn_runs ADD COLUMN provider_method TEXT NOT NULL DEFAULT '';
ALTER TABLE quarn_runs ADD COLUMN credential_ref TEXT;
ALTER TABLE quarn_runs ADD COLUMN privacy_policy TEXT NOT NULL DEFAULT 'legacy.unsnapshotted.v1';
ALTER TABLE quarn_runs ADD COLUMN history_cutoff_message_id TEXT NOT NULL DEFAULT '';
ALTER TABLE quarn_runs ADD COLUMN retry_of_run_id TEXT REFERENCES quarn_runs(run_id);
UPDATE quarn_runs SET history_cutoff_message_id = requester_message_id WHERE history_cutoff_message_id = '';
ALTER TABLE quarn_legacy_memory_documents ADD COLUMN payload_ciphertext TEXT;
ALTER TABLE quarn_legacy_memory_documents ADD COLUMN transfer_status TEXT NOT NULL DEFAULT 'pending';
ALTER TABLE quarn_legacy_memory_documents ADD COLUMN transferred_memory_id TEXT;
ALTER TABLE quarn_legacy_memory_documents ADD COLUMN transferred_at TEXT;
CREATE INDEX IF NOT EXISTS quarn_legacy_memory_transfer_status ON quarn_legacy_memory_documents (transfer_status, document_id);
)";

// Keyed by the tool message, so one message can have one repair entry. There are no foreign keys
// here, so an entry outlasts its messages; the version 4 table adds the owner and cascades from
// both messages.
constexpr std::string_view kVersion3Tail = R"(
CREATE TABLE IF NOT EXISTS quarn_provider_history_repairs (
    tool_message_id TEXT PRIMARY KEY,
    assistant_message_id TEXT NOT NULL,
    provider_call_id TEXT NOT NULL,
    repaired_at TEXT NOT NULL
);
)";

// The phase check admits nothing but 'complete', so unfinished work cannot be recorded here and a
// row that exists stands for a finished pass with its two counts. The quarantine key is the source
// table plus the row's key, so quarantining the same row twice conflicts instead of adding a
// second entry. Neither table has an owner column.
constexpr std::string_view kVersion4Head = R"(
CREATE TABLE IF NOT EXISTS quarn_account_crypto_binding_state (
    id TEXT PRIMARY KEY CHECK (id = 'default'),
    migration_version INTEGER NOT NULL CHECK (migration_version = 4),
    phase TEXT NOT NULL CHECK (phase = 'complete'),
    resealed_field_count INTEGER NOT NULL,
    quarantined_row_count INTEGER NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS quarn_account_quarantine (
    source_table TEXT NOT NULL,
    source_key TEXT NOT NULL,
    reason TEXT NOT NULL,
    quarantined_at TEXT NOT NULL,
    PRIMARY KEY (source_table, source_key)
);
)";

// Copies no rows: the new tables start empty and the old data stays under the _legacy_v4 names.
// With the owner in each foreign key, a reference cannot cross accounts. Messages and runs refer
// to each other, so a requester message goes in first with a NULL run_id, which is not checked,
// and its run follows. Links from receipts have no delete action, so with enforcement on a run
// cannot go while a receipt names it; SET NULL would also clear owner_account_ref, which is NOT
// NULL. The same holds when a conversation's delete cascades to that run.
constexpr std::string_view kVersion4Tail = R"(
DROP INDEX IF EXISTS quarn_messages_by_conversation;
DROP INDEX IF EXISTS quarn_messages_by_request;
DROP INDEX IF EXISTS quarn_messages_request_idempotency;
DROP INDEX IF EXISTS quarn_messages_provider_order;
DROP INDEX IF EXISTS quarn_runs_by_conversation;
DROP INDEX IF EXISTS quarn_tool_calls_by_run;
DROP INDEX IF EXISTS quarn_receipts_by_run;
DROP INDEX IF EXISTS quarn_legacy_memory_transfer_status;
ALTER TABLE quarn_identity RENAME TO quarn_identity_legacy_v4;
ALTER TABLE quarn_runtime_settings RENAME TO quarn_runtime_settings_legacy_v4;
ALTER TABLE quarn_tool_permissions RENAME TO quarn_tool_permissions_legacy_v4;
ALTER TABLE quarn_conversations RENAME TO quarn_conversations_legacy_v4;
ALTER TABLE quarn_messages RENAME TO quarn_messages_legacy_v4;
ALTER TABLE quarn_runs RENAME TO quarn_runs_legacy_v4;
ALTER TABLE quarn_tool_calls RENAME TO quarn_tool_calls_legacy_v4;
ALTER TABLE quarn_receipts RENAME TO quarn_receipts_legacy_v4;
ALTER TABLE quarn_legacy_memory_documents RENAME TO quarn_legacy_memory_documents_legacy_v4;
ALTER TABLE quarn_request_id_reconciliations RENAME TO quarn_request_id_reconciliations_legacy_v4;
ALTER TABLE quarn_provider_history_repairs RENAME TO quarn_provider_history_repairs_legacy_v4;
CREATE TABLE quarn_identity (
    owner_account_ref TEXT NOT NULL,
    id TEXT NOT NULL CHECK (id = 'quarn'),
    display_name TEXT NOT NULL,
    avatar_uri TEXT,
    voice TEXT,
    personality TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    presentation_ciphertext TEXT,
    PRIMARY KEY (owner_account_ref, id)
);
CREATE TABLE quarn_runtime_settings (
    owner_account_ref TEXT NOT NULL,
    id TEXT NOT NULL CHECK (id = 'default'),
    model TEXT NOT NULL,
    max_context_messages INTEGER NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (owner_account_ref, id)
);
CREATE TABLE quarn_tool_permissions (
    owner_account_ref TEXT NOT NULL,
    tool_id TEXT NOT NULL,
    enabled INTEGER NOT NULL,
    approval_mode TEXT NOT NULL CHECK (approval_mode IN ('allow', 'ask', 'deny')),
    updated_at TEXT NOT NULL,
    PRIMARY KEY (owner_account_ref, tool_id)
);
CREATE TABLE quarn_conversations (
    owner_account_ref TEXT NOT NULL,
    conversation_id TEXT NOT NULL,
    title TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('open', 'closed')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    title_ciphertext TEXT,
    PRIMARY KEY (owner_account_ref, conversation_id)
);
CREATE TABLE quarn_messages (
    owner_account_ref TEXT NOT NULL,
    message_id TEXT NOT NULL,
    conversation_id TEXT NOT NULL,
    run_id TEXT,
    request_id TEXT,
    role TEXT NOT NULL CHECK (role IN ('system', 'user', 'assistant', 'tool')),
    content TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('submitted', 'generating', 'completed', 'failed', 'cancelled')),
    metadata_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL,
    payload_ciphertext TEXT,
    provider_order INTEGER,
    PRIMARY KEY (owner_account_ref, message_id),
    FOREIGN KEY (owner_account_ref, conversation_id)
        REFERENCES quarn_conversations(owner_account_ref, conversation_id) ON DELETE CASCADE,
    FOREIGN KEY (owner_account_ref, run_id) REFERENCES quarn_runs(owner_account_ref, run_id)
);
CREATE INDEX quarn_messages_by_conversation_v4 ON quarn_messages (owner_account_ref, conversation_id, created_at, message_id);
CREATE INDEX quarn_messages_by_request_v4 ON quarn_messages (owner_account_ref, request_id);
CREATE UNIQUE INDEX quarn_messages_request_idempotency_v4 ON quarn_messages (owner_account_ref, request_id) WHERE request_id IS NOT NULL;
CREATE UNIQUE INDEX quarn_messages_provider_order_v4 ON quarn_messages (owner_account_ref, conversation_id, provider_order);
CREATE TABLE quarn_runs (
    owner_account_ref TEXT NOT NULL,
    run_id TEXT NOT NULL,
    conversation_id TEXT NOT NULL,
    requester_message_id TEXT NOT NULL,
    attempt INTEGER NOT NULL,
    provider TEXT,
    model TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('queued', 'running', 'cancelling', 'cancelled', 'requires_action', 'completed', 'failed')),
    cancellation_requested INTEGER NOT NULL DEFAULT 0,
    provider_response_id TEXT,
    error_code TEXT,
    error_message TEXT,
    started_at TEXT,
    finished_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    allow_memory_read INTEGER NOT NULL DEFAULT 1,
    error_message_ciphertext TEXT,
    provider_method TEXT NOT NULL DEFAULT '',
    credential_ref TEXT,
    privacy_policy TEXT NOT NULL DEFAULT 'legacy.unsnapshotted.v1',
    history_cutoff_message_id TEXT NOT NULL DEFAULT '',
    retry_of_run_id TEXT,
    PRIMARY KEY (owner_account_ref, run_id),
    FOREIGN KEY (owner_account_ref, conversation_id)
        REFERENCES quarn_conversations(owner_account_ref, conversation_id) ON DELETE CASCADE,
    FOREIGN KEY (owner_account_ref, requester_message_id) REFERENCES quarn_messages(owner_account_ref, message_id),
    FOREIGN KEY (owner_account_ref, history_cutoff_message_id) REFERENCES quarn_messages(owner_account_ref, message_id),
    FOREIGN KEY (owner_account_ref, retry_of_run_id) REFERENCES quarn_runs(owner_account_ref, run_id)
);
CREATE INDEX quarn_runs_by_conversation_v4 ON quarn_runs (owner_account_ref, conversation_id, created_at, run_id);
CREATE TABLE quarn_tool_calls (
    owner_account_ref TEXT NOT NULL,
    tool_call_id TEXT NOT NULL,
    run_id TEXT NOT NULL,
    provider_call_id TEXT,
    tool_id TEXT NOT NULL,
    arguments_json TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pending', 'blocked', 'completed', 'failed', 'cancelled')),
    output_json TEXT,
    error_message TEXT,
    requested_at TEXT NOT NULL,
    completed_at TEXT,
    payload_ciphertext TEXT,
    PRIMARY KEY (owner_account_ref, tool_call_id),
    FOREIGN KEY (owner_account_ref, run_id) REFERENCES quarn_runs(owner_account_ref, run_id) ON DELETE CASCADE
);
CREATE INDEX quarn_tool_calls_by_run_v4 ON quarn_tool_calls (owner_account_ref, run_id, requested_at, tool_call_id);
CREATE TABLE quarn_receipts (
    owner_account_ref TEXT NOT NULL,
    receipt_id TEXT NOT NULL,
    run_id TEXT,
    tool_call_id TEXT,
    kind TEXT NOT NULL,
    status TEXT NOT NULL,
    summary TEXT NOT NULL,
    proof_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL,
    payload_ciphertext TEXT,
    PRIMARY KEY (owner_account_ref, receipt_id),
    FOREIGN KEY (owner_account_ref, run_id) REFERENCES quarn_runs(owner_account_ref, run_id),
    FOREIGN KEY (owner_account_ref, tool_call_id) REFERENCES quarn_tool_calls(owner_account_ref, tool_call_id)
);
CREATE INDEX quarn_receipts_by_run_v4 ON quarn_receipts (owner_account_ref, run_id, created_at, receipt_id);
CREATE TABLE quarn_legacy_memory_documents (
    owner_account_ref TEXT NOT NULL,
    document_id TEXT NOT NULL,
    title TEXT NOT NULL,
    scope TEXT NOT NULL CHECK (scope IN ('private', 'shared')),
    content TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    source_ref TEXT,
    updated_at TEXT NOT NULL,
    payload_ciphertext TEXT,
    transfer_status TEXT NOT NULL DEFAULT 'pending',
    transferred_memory_id TEXT,
    transferred_at TEXT,
    PRIMARY KEY (owner_account_ref, document_id)
);
CREATE INDEX quarn_legacy_memory_transfer_status_v4 ON quarn_legacy_memory_documents (owner_account_ref, transfer_status, document_id);
CREATE TABLE quarn_request_id_reconciliations (
    owner_account_ref TEXT NOT NULL,
    original_request_id TEXT NOT NULL,
    canonical_message_id TEXT NOT NULL,
    duplicate_message_id TEXT NOT NULL,
    reconciled_at TEXT NOT NULL,
    PRIMARY KEY (owner_account_ref, duplicate_message_id),
    FOREIGN KEY (owner_account_ref, canonical_message_id)
        REFERENCES quarn_messages(owner_account_ref, message_id) ON DELETE CASCADE,
    FOREIGN KEY (owner_account_ref, duplicate_message_id)
        REFERENCES quarn_messages(owner_account_ref, message_id) ON DELETE CASCADE
);
CREATE TABLE quarn_provider_history_repairs (
    owner_account_ref TEXT NOT NULL,
    tool_message_id TEXT NOT NULL,
    assistant_message_id TEXT NOT NULL,
    provider_call_id TEXT NOT NULL,
    repaired_at TEXT NOT NULL,
    PRIMARY KEY (owner_account_ref, tool_message_id),
    FOREIGN KEY (owner_account_ref, tool_message_id)
        REFERENCES quarn_messages(owner_account_ref, message_id) ON DELETE CASCADE,
    FOREIGN KEY (owner_account_ref, assistant_message_id)
        REFERENCES quarn_messages(owner_account_ref, message_id) ON DELETE CASCADE
);
)";

// The auth mode is part of the key, so one model may be listed twice for an owner and provider,
// once under 'oauth' and once under 'api_key', each with its own label and discovery time.
constexpr std::string_view kVersion5 = R"(
CREATE TABLE IF NOT EXISTS quarn_provider_models (
    owner_account_ref TEXT NOT NULL,
    provider TEXT NOT NULL,
    auth_mode TEXT NOT NULL CHECK (auth_mode IN ('oauth', 'api_key')),
    model_id TEXT NOT NULL,
    label TEXT NOT NULL,
    discovered_at TEXT NOT NULL,
    PRIMARY KEY (owner_account_ref, provider, auth_mode, model_id)
);
CREATE INDEX IF NOT EXISTS idx_quarn_provider_models_owner ON quarn_provider_models (owner_account_ref, provider, auth_mode);
)";

// The unique pair of owner and tool call allows one approval per call, so asking again has to
// update the existing row. An approval disappears with its run or its tool call. Its tool_id has
// no foreign key to the registry, so removing a tool from there leaves earlier approvals in place.
// The status index ends in created_at and approval_id, which lets the approvals of one status be
// read in a stable order of age.
constexpr std::string_view kVersion6 = R"(
CREATE TABLE IF NOT EXISTS quarn_tool_registry (
    owner_account_ref TEXT NOT NULL,
    tool_id TEXT NOT NULL,
    display_name TEXT NOT NULL,
    description TEXT NOT NULL,
    source TEXT NOT NULL CHECK (source IN ('builtin', 'mcp', 'skill')),
    capability TEXT NOT NULL,
    risk TEXT NOT NULL,
    requires_approval INTEGER NOT NULL CHECK (requires_approval IN (0, 1)),
    proof_required INTEGER NOT NULL CHECK (proof_required IN (0, 1)),
    enabled INTEGER NOT NULL CHECK (enabled IN (0, 1)),
    parameter_schema_json TEXT NOT NULL,
    registered_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (owner_account_ref, tool_id)
);
CREATE INDEX IF NOT EXISTS idx_quarn_tool_registry_owner_source ON quarn_tool_registry (owner_account_ref, source, enabled, tool_id);
CREATE TABLE IF NOT EXISTS quarn_tool_approvals (
    owner_account_ref TEXT NOT NULL,
    approval_id TEXT NOT NULL,
    run_id TEXT NOT NULL,
    tool_call_id TEXT NOT NULL,
    tool_id TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pending', 'approved', 'rejected', 'expired')),
    preview_ciphertext TEXT NOT NULL,
    created_at TEXT NOT NULL,
    resolved_at TEXT,
    PRIMARY KEY (owner_account_ref, approval_id),
    UNIQUE (owner_account_ref, tool_call_id),
    FOREIGN KEY (owner_account_ref, run_id) REFERENCES quarn_runs(owner_account_ref, run_id) ON DELETE CASCADE,
    FOREIGN KEY (owner_account_ref, tool_call_id) REFERENCES quarn_tool_calls(owner_account_ref, tool_call_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_quarn_tool_approvals_owner_status ON quarn_tool_approvals (owner_account_ref, status, created_at, approval_id);
)";

// quarn_mcp_tools links a server to rows of the version 6 registry, so both must exist before the
// link. Deleting either side removes the link, but deleting a server leaves the registry rows
// themselves, which have to be removed separately. The last index starts at registry_tool_id
// because the primary key has server_id before it; without the index, a delete in the registry
// would have to search an owner's links across servers.
constexpr std::string_view kVersion7 = R"(
CREATE TABLE IF NOT EXISTS quarn_mcp_servers (
    owner_account_ref TEXT NOT NULL,
    server_id TEXT NOT NULL,
    name TEXT NOT NULL,
    transport TEXT NOT NULL CHECK (transport IN ('stdio', 'http')),
    enabled INTEGER NOT NULL CHECK (enabled IN (0, 1)),
    config_ciphertext TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('disabled', 'configured', 'connecting', 'ready', 'error')),
    last_error TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (owner_account_ref, server_id)
);
CREATE INDEX IF NOT EXISTS idx_quarn_mcp_servers_owner_enabled ON quarn_mcp_servers (owner_account_ref, enabled, name, server_id);
CREATE TABLE IF NOT EXISTS quarn_mcp_tools (
    owner_account_ref TEXT NOT NULL,
    server_id TEXT NOT NULL,
    registry_tool_id TEXT NOT NULL,
    remote_tool_name TEXT NOT NULL,
    discovered_at TEXT NOT NULL,
    PRIMARY KEY (owner_account_ref, server_id, registry_tool_id),
    FOREIGN KEY (owner_account_ref, server_id) REFERENCES quarn_mcp_servers(owner_account_ref, server_id) ON DELETE CASCADE,
    FOREIGN KEY (owner_account_ref, registry_tool_id) REFERENCES quarn_tool_registry(owner_account_ref, tool_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_quarn_mcp_tools_registry ON quarn_mcp_tools (owner_account_ref, registry_tool_id);
)";

// A skill and its registry row pair one to one through the unique constraint. RESTRICT turns the
// order of deletion round compared with the MCP links: the registry row cannot be deleted while a
// skill names it, so the skill goes first. On creation the registry row goes first.
constexpr std::string_view kVersion8 = R"(
CREATE TABLE IF NOT EXISTS quarn_skills (
    owner_account_ref TEXT NOT NULL,
    skill_id TEXT NOT NULL,
    name TEXT NOT NULL,
    registry_tool_id TEXT NOT NULL,
    enabled INTEGER NOT NULL CHECK (enabled IN (0, 1)),
    content_ciphertext TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (owner_account_ref, skill_id),
    UNIQUE (owner_account_ref, registry_tool_id),
    FOREIGN KEY (owner_account_ref, registry_tool_id) REFERENCES quarn_tool_registry(owner_account_ref, tool_id) ON DELETE RESTRICT
);
CREATE INDEX IF NOT EXISTS idx_quarn_skills_owner_enabled ON quarn_skills (owner_account_ref, enabled, name, skill_id);
)";

// Each added NOT NULL column carries a constant default, without which SQLite refuses to add it;
// existing rows then read as that default, so older runs show zero counts and older tool calls
// show iteration 0. The new approval setting admits 'ask' and 'deny' but not 'allow', unlike
// approval_mode of a single tool. The iterations table holds one row per run and iteration number,
// removed along with the run. As in version 2, the ADD COLUMN lines make this text fail if run
// again.
constexpr std::string_view kVersion9Head = R"(
ALTER TABLE quarn_runtime_settings ADD COLUMN iteration_limit INTEGER NOT NULL DEFAULT 200;
ALTER TABLE quarn_runtime_settings ADD COLUMN tool_batch_limit INTEGER NOT NULL DEFAULT 64;
ALTER TABLE quarn_runtime_settings ADD COLUMN tool_concurrency INTEGER NOT NULL DEFAULT 8;
ALTER TABLE quarn_runtime_settings ADD COLUMN tool_timeout_seconds INTEGER NOT NULL DEFAULT 120;
ALTER TABLE quarn_runtime_settings ADD COLUMN provider_timeout_seconds INTEGER NOT NULL DEFAULT 300;
ALTER TABLE quarn_runtime_settings ADD COLUMN run_timeout_seconds INTEGER NOT NULL DEFAULT 7200;
ALTER TABLE quarn_runtime_settings ADD COLUMN no_progress_repeat_limit INTEGER NOT NULL DEFAULT 3;
ALTER TABLE quarn_runtime_settings ADD COLUMN invalid_tool_retry_limit INTEGER NOT NULL DEFAULT 3;
ALTER TABLE quarn_runtime_settings ADD COLUMN malformed_args_retry_limit INTEGER NOT NULL DEFAULT 3;
ALTER TABLE quarn_runtime_settings ADD COLUMN context_recent_iterations INTEGER NOT NULL DEFAULT 24;
ALTER TABLE quarn_runtime_settings ADD COLUMN context_tool_output_chars INTEGER NOT NULL DEFAULT 16000;
ALTER TABLE quarn_runtime_settings ADD COLUMN mutating_approval_mode TEXT NOT NULL DEFAULT 'ask' CHECK (mutating_approval_mode IN ('ask', 'deny'));
ALTER TABLE quarn_runs ADD COLUMN exit_reason TEXT;
ALTER TABLE quarn_runs ADD COLUMN iteration_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE quarn_runs ADD COLUMN provider_call_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE quarn_runs ADD COLUMN tool_call_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE quarn_runs ADD COLUMN completed_tool_call_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE quarn_runs ADD COLUMN invalid_tool_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE quarn_runs ADD COLUMN malformed_args_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE quarn_runs ADD COLUMN no_progress_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE quarn_runs ADD COLUMN input_tokens INTEGER NOT NULL DEFAULT 0;
ALTER TABLE quarn_runs ADD COLUMN output_tokens INTEGER NOT NULL DEFAULT 0;
ALTER TABLE quarn_runs ADD COLUMN total_tokens INTEGER NOT NULL DEFAULT 0;
ALTER TABLE quarn_runs ADD COLUMN compacted_message_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE quarn_runs ADD COLUMN runtime_config_json TEXT NOT NULL DEFAULT '{}';
ALTER TABLE quarn_tool_calls ADD COLUMN iteration INTEGER NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS quarn_run_iterations (
    owner_account_ref TEXT NOT NULL,
    run_id TEXT NOT NULL,
    iteration INTEGER NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('running', 'completed', 'held', 'failed')),
    provider_response_id TEXT,
    tool_call_count INTEGER NOT NULL DEFAULT 0,
    completed_tool_call_count INTEGER NOT NULL DEFAULT 0,
    usage_json TEXT NOT NULL DEFAULT '{}',
    compacted INTEGER NOT NULL DEFAULT 0,
    started_at TEXT NOT NULL,
    finished_at TEXT,
    PRIMARY KEY (owner_account_ref, run_id, iteration),
    FOREIGN KEY (owner_account_ref, run_id) REFERENCES quarn_runs(owner_account_ref, run_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_quarn_run_iterations_run ON quarn_run_iterations (owner_account_ref, run_id, iteration);
)";

// The default of 1 is the count of the first write, because the triggers insert only the two key
// columns. There is deliberately no foreign key to quarn_conversations to rely on: deleting a
// conversation cascades to its messages, whose delete trigger then writes a row here for a
// conversation that is already gone. A foreign key would make that delete fail. Count rows
// therefore remain after their conversation.
constexpr std::string_view kVersion10Head = R"(
CREATE TABLE IF NOT EXISTS quarn_history_changes (
    owner_account_ref TEXT NOT NULL,
    conversation_id TEXT NOT NULL,
    change_count INTEGER NOT NULL DEFAULT 1,
    PRIMARY KEY (owner_account_ref, conversation_id)
) WITHOUT ROWID;
)";

// The reads an account of months makes on every open and screen: recovery by
// status, the newest runs and receipts, a run's earlier attempts by message,
// the conversation list by last update, and one run's messages.
constexpr std::string_view kVersion11 = R"(
CREATE INDEX IF NOT EXISTS idx_quarn_runs_owner_status ON quarn_runs (owner_account_ref, status);
CREATE INDEX IF NOT EXISTS idx_quarn_runs_owner_created ON quarn_runs (owner_account_ref, created_at, run_id);
CREATE INDEX IF NOT EXISTS idx_quarn_runs_owner_requester ON quarn_runs (owner_account_ref, requester_message_id);
CREATE INDEX IF NOT EXISTS idx_quarn_receipts_owner_created ON quarn_receipts (owner_account_ref, created_at, receipt_id);
CREATE INDEX IF NOT EXISTS idx_quarn_conversations_owner_updated ON quarn_conversations (owner_account_ref, updated_at, conversation_id);
CREATE INDEX IF NOT EXISTS idx_quarn_messages_owner_run ON quarn_messages (owner_account_ref, run_id, provider_order);
)";

// An approval's effect is claimed in the database before it starts, so no stop
// of the process can let the same approval run it again.
constexpr std::string_view kVersion12 = R"(
ALTER TABLE quarn_tool_approvals ADD COLUMN claimed_at TEXT;
)";

// Counts one write against the conversation of the OLD or NEW row.
std::string count_history_change(std::string_view row) {
    const std::string r(row);
    // The name is pasted in as a row alias, so it must be one the trigger has: NEW for an insert,
    // OLD for a delete, either for an update. The first write of a conversation inserts the
    // default count of 1; a later one hits the primary key and adds 1 to the stored value. The
    // upsert does this in one statement, with no separate read that another write could slip
    // behind.
    return "    INSERT INTO quarn_history_changes (owner_account_ref, conversation_id)\n"
           "        VALUES (" + r + ".owner_account_ref, " + r + ".conversation_id)\n"
           "        ON CONFLICT DO UPDATE SET change_count = change_count + 1;\n";
}

// Every write of a message counts against its conversation, whichever
// connection makes it, so an open reads again only the conversations written
// since it last found them sound.
std::string build_version10() {
    // The trigger bodies contain semicolons of their own, so this text must reach SQLite whole and
    // not be split at each semicolon. The triggers belong to quarn_messages and go when it is
    // dropped, so a later version that rebuilds the table must create them again or counting
    // stops.
    std::string sql(kVersion10Head);
    sql += "CREATE TRIGGER IF NOT EXISTS quarn_history_change_on_insert AFTER INSERT ON quarn_messages BEGIN\n" +
           count_history_change("NEW") + "END;\n";
    // Both rows count because an update may move a message: from conversation A to B, each gains
    // 1. When the conversation stays the same it gains 2, so an insert, an update and a delete
    // bring a new conversation to 1, 3 and 4. The count shows that something changed, not how many
    // writes there were. It fires whichever column is updated.
    sql += "CREATE TRIGGER IF NOT EXISTS quarn_history_change_on_update AFTER UPDATE ON quarn_messages BEGIN\n" +
           count_history_change("OLD") + count_history_change("NEW") + "END;\n";
    // Also fires for messages removed by the cascade from a conversation, so each of those raises
    // the count too.
    sql += "CREATE TRIGGER IF NOT EXISTS quarn_history_change_on_delete AFTER DELETE ON quarn_messages BEGIN\n" +
           count_history_change("OLD") + "END;\n";
    return sql;
}

// Adds no separator, so each part has to close its last statement with a semicolon or it would run
// into the next one.
std::string join(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (std::string_view part : parts) text += part;
    return text;
}

// Appends one partial index per protected table, holding just the rows whose sealed column fails
// the fast-pass condition. When all rows are in the bound form the indexes are empty, so finding
// stragglers costs almost nothing however large the tables are.
std::string build_version9() {
    std::string sql(kVersion9Head);
    for (const auto& table : kQuarnProtectedTables) {
        // SQLite uses a partial index when the query's WHERE implies the index's own, so a query
        // should take its text from quarn_unprotected_condition with the same column name.
        // Changing that condition needs a new schema version that drops and rebuilds these
        // indexes: IF NOT EXISTS keeps an index of the same name even if its condition differs.
        // The names are joined in unquoted and must be plain identifiers.
        sql += "CREATE INDEX IF NOT EXISTS " + std::string(table.unprotected_index) + " ON " +
               std::string(table.table) + " (owner_account_ref, " + std::string(table.id_column) + ") WHERE " +
               quarn_unprotected_condition(table.sealed_column) + ";\n";
    }
    return sql;
}

}  // namespace

// Builds a test of form alone: it shows that the owner is canonical and that the envelope names
// that owner, but decrypts nothing, so a match does not prove that the value authenticates. The
// column name is pasted in as it stands, and owner_account_ref is unqualified, so the condition
// suits a query where one table has that column.
std::string quarn_sealed_fast_pass_condition(std::string_view sealed_column) {
    const std::string c(sealed_column);
    // The expected start of the envelope, computed per row from its own owner. For account.42 it
    // begins {"accountRef":"account.42", so a value sealed for account.7 does not match in that
    // row. The comparison is by exact text: the same fields in another order, or with spaces, fail
    // it. The owner needs no JSON escaping because the condition separately limits it to the
    // account prefix and digits.
    const std::string prefix =
        "('{\"accountRef\":\"' || owner_account_ref || '\",\"algorithm\":\"AES-256-GCM/orvel-field:v3\","
        "\"keyId\":\"platform-continuity-data\",\"nonce\":\"embedded-authenticated-envelope\","
        "\"ciphertext\":\"orvel-field:v3:')";
    // Digits start at position 9, after the eight characters of the account prefix; 27 characters
    // leave room for 19 digits. Shorter numbers always fit a signed 64-bit integer, and at 19
    // digits comparing equal-length text gives numeric order, so a number ending in 5807 at the
    // limit passes and 5808 fails. Leading zeros and 0 are refused. The typeof test rejects NULL
    // and blobs. For a ciphertext of QUJD the value is six characters longer than the prefix: four
    // to check against the base64url alphabet, two for the closing quote and brace. An empty
    // ciphertext fails.
    return "(owner_account_ref GLOB 'account.[1-9]*' AND length(owner_account_ref) <= 27"
           " AND substr(owner_account_ref, 9) NOT GLOB '*[^0-9]*'"
           " AND (length(owner_account_ref) < 27 OR substr(owner_account_ref, 9) <= '9223372036854775807')"
           " AND typeof(" + c + ") = 'text'"
           " AND substr(" + c + ", 1, length(" + prefix + ")) = " + prefix +
           " AND length(" + c + ") > length(" + prefix + ") + 2"
           " AND substr(" + c + ", -2) = '\"}'"
           " AND substr(" + c + ", length(" + prefix + ") + 1, length(" + c + ") - length(" + prefix +
           ") - 2) NOT GLOB '*[^A-Za-z0-9_-]*')";
}

// Selects rows that miss the fast pass, including those it cannot decide. A NULL sealed column
// already gives 0 through typeof, but a NULL owner beside a text value gives NULL, and NOT NULL is
// still NULL, which would hide the row from both WHERE and the index. Coalesce turns it into 0, so
// the row counts as unprotected.
std::string quarn_unprotected_condition(std::string_view sealed_column) {
    return "NOT coalesce(" + quarn_sealed_fast_pass_condition(sealed_column) + ", 0)";
}

// The returned view points at a literal or a function-local static, so it stays valid while the
// program runs and the caller frees nothing. A number outside 1 to 12 gives an empty view, which a
// caller must tell apart from a version's text. A new version needs its own case here.
std::string_view quarn_schema_sql(std::int64_t version) {
    // The four assembled texts are built together on the first call, whichever version it asks
    // for, and reused after that; C++ makes this initialisation happen once even when threads call
    // at the same time. The middle pieces of 3 and 4 sit between head and tail because the parts
    // run in the order they are joined.
    static const std::string version3 = join({kVersion3Head, kQuarnRequestIdReconciliationsTableSql, kVersion3Tail});
    static const std::string version4 = join({kVersion4Head, kQuarnLegacyClaimTableSql, kVersion4Tail});
    static const std::string version9 = build_version9();
    static const std::string version10 = build_version10();
    switch (version) {
        case 1: return kVersion1;
        case 2: return kVersion2;
        case 3: return version3;
        case 4: return version4;
        case 5: return kVersion5;
        case 6: return kVersion6;
        case 7: return kVersion7;
        case 8: return kVersion8;
        case 9: return version9;
        case 10: return version10;
        case 11: return kVersion11;
        case 12: return kVersion12;
        default: return {};
    }
}

}  // namespace orvel
