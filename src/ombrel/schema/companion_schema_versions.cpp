/*
 * Holds the SQL and column steps of companion store versions 1 to 19 and hands them out as one
 * table ordered by version number. Versions 1 to 6 build tables without an owner; version 8
 * quarantines their rows, renames them and creates owner-keyed replacements; later versions extend
 * that scoped layout. The steps at places 7, 9 and 15 to 17 are supplied by the crypto and bridge
 * modules. Parts of version 8 are also handed out separately, in a form that can be repeated, for
 * adopting a store that is scoped already. The name lists and quarantine keys must stay in step
 * with the version 8 text.
 */
#include "ombrel/schema/companion_schema_versions.h"

#include <string>
#include <utility>

#include "ombrel/crypto/continuity_crypto_migrations.h"
#include "ombrel/pellion/pellion_bridge_migrations.h"

namespace orvel {

namespace {

// Sync state, the first device and pairing records, sync domains and cursors, imported agents, the desktop node and export receipts.
constexpr std::string_view kVersion1Sql = R"sql(
CREATE TABLE IF NOT EXISTS ombrel_sync_state (
    id TEXT PRIMARY KEY,
    enabled INTEGER NOT NULL DEFAULT 0,
    bridge_base_url TEXT,
    contract_id TEXT NOT NULL,
    companion_route TEXT NOT NULL,
    sync_mode TEXT NOT NULL,
    pairing_status TEXT NOT NULL,
    last_sync_at TEXT,
    synced_conversation_count INTEGER NOT NULL DEFAULT 0,
    synced_receipt_count INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_devices (
    id TEXT PRIMARY KEY,
    label TEXT NOT NULL,
    platform TEXT NOT NULL,
    device_fingerprint_hash TEXT,
    status TEXT NOT NULL,
    paired_at TEXT,
    last_seen_at TEXT,
    metadata_json TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS ombrel_pairing_sessions (
    id TEXT PRIMARY KEY,
    status TEXT NOT NULL,
    setup_code TEXT NOT NULL DEFAULT '',
    token TEXT NOT NULL DEFAULT '',
    token_hash TEXT NOT NULL,
    nonce TEXT NOT NULL DEFAULT '',
    nonce_hash TEXT NOT NULL,
    server_url TEXT NOT NULL,
    localhost_url TEXT NOT NULL,
    emulator_url TEXT NOT NULL,
    lan_urls_json TEXT NOT NULL DEFAULT '[]',
    routes_json TEXT NOT NULL DEFAULT '{}',
    expires_at TEXT NOT NULL,
    paired_device_id TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_sync_domains (
    id TEXT PRIMARY KEY,
    label TEXT NOT NULL,
    direction TEXT NOT NULL,
    status TEXT NOT NULL,
    description TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_sync_cursors (
    domain_id TEXT PRIMARY KEY,
    cursor TEXT,
    item_count INTEGER NOT NULL DEFAULT 0,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_imported_agents (
    id TEXT PRIMARY KEY,
    slug TEXT NOT NULL,
    name TEXT NOT NULL,
    runtime TEXT NOT NULL,
    role TEXT NOT NULL,
    profile_json TEXT NOT NULL DEFAULT '{}',
    context_md TEXT NOT NULL DEFAULT '',
    personality_md TEXT NOT NULL DEFAULT '',
    runtime_json TEXT NOT NULL DEFAULT '{}',
    receipts_json TEXT NOT NULL DEFAULT '[]',
    source_device_id TEXT,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_orvel_node_summary (
    id TEXT PRIMARY KEY,
    summary_md TEXT NOT NULL DEFAULT '',
    detailed_json TEXT NOT NULL DEFAULT '{}',
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_orvel_node_events (
    id TEXT PRIMARY KEY,
    occurred_at TEXT NOT NULL,
    event_type TEXT NOT NULL,
    title TEXT NOT NULL,
    body_md TEXT NOT NULL DEFAULT '',
    metadata_json TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS ombrel_orvel_node_nodes (
    id TEXT PRIMARY KEY,
    label TEXT NOT NULL,
    kind TEXT NOT NULL,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_orvel_node_edges (
    id TEXT PRIMARY KEY,
    source_id TEXT NOT NULL,
    target_id TEXT NOT NULL,
    relation TEXT NOT NULL,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_export_receipts (
    id TEXT PRIMARY KEY,
    export_root TEXT NOT NULL,
    file_count INTEGER NOT NULL,
    agent_count INTEGER NOT NULL,
    memory_event_count INTEGER NOT NULL,
    redaction_policy TEXT NOT NULL,
    manifest_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL
);
)sql";

// Columns that an early version 1 lacked.
constexpr std::string_view kVersion2Sql = R"sql(
-- The pairing secrets are column steps: stores made before them gain the columns.
SELECT 1;
)sql";

// Installation identity, single-use bootstraps, trusted devices, sessions and their request log; the first design's pairing secrets retired.
constexpr std::string_view kVersion3Sql = R"sql(
CREATE TABLE IF NOT EXISTS ombrel_installation_identity (
    id TEXT PRIMARY KEY CHECK (id = 'default'),
    installation_id TEXT NOT NULL UNIQUE,
    device_id TEXT NOT NULL UNIQUE,
    runtime_id TEXT NOT NULL UNIQUE,
    service_id TEXT NOT NULL UNIQUE,
    public_key_algorithm TEXT NOT NULL,
    public_key_id TEXT NOT NULL UNIQUE,
    public_key_value TEXT NOT NULL,
    public_key_thumbprint TEXT NOT NULL UNIQUE,
    keyring_service TEXT NOT NULL,
    keyring_account TEXT NOT NULL UNIQUE,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_pairing_bootstraps (
    id TEXT PRIMARY KEY,
    status TEXT NOT NULL CHECK (status IN ('pending', 'consumed', 'expired', 'revoked')),
    setup_code_hash TEXT NOT NULL UNIQUE,
    server_url TEXT NOT NULL,
    transports_json TEXT NOT NULL,
    routes_json TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    consume_id TEXT UNIQUE,
    paired_device_id TEXT,
    consumed_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_trusted_devices (
    trust_id TEXT PRIMARY KEY,
    device_id TEXT NOT NULL UNIQUE,
    display_name TEXT NOT NULL,
    product TEXT NOT NULL,
    kind TEXT NOT NULL,
    platform TEXT NOT NULL,
    public_key_algorithm TEXT NOT NULL,
    public_key_id TEXT NOT NULL,
    public_key_value TEXT NOT NULL,
    public_key_thumbprint TEXT NOT NULL,
    runtime_id TEXT NOT NULL,
    runtime_kind TEXT NOT NULL,
    runtime_version TEXT NOT NULL,
    runtime_agent_ids_json TEXT NOT NULL,
    scopes_json TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('trusted', 'revoked')),
    trust_revision INTEGER NOT NULL,
    trusted_at TEXT NOT NULL,
    trusted_by_device_id TEXT NOT NULL,
    last_seen_at TEXT,
    revoked_at TEXT,
    metadata_json TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS ombrel_device_sessions (
    session_id TEXT PRIMARY KEY,
    trust_id TEXT NOT NULL,
    device_binding_key_id TEXT NOT NULL,
    scopes_json TEXT NOT NULL,
    issued_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    last_seen_at TEXT,
    revoked_at TEXT,
    FOREIGN KEY (trust_id) REFERENCES ombrel_trusted_devices(trust_id)
);
CREATE TABLE IF NOT EXISTS ombrel_session_requests (
    session_id TEXT NOT NULL,
    request_id TEXT NOT NULL,
    request_hash TEXT NOT NULL,
    accepted_at TEXT NOT NULL,
    PRIMARY KEY (session_id, request_id),
    FOREIGN KEY (session_id) REFERENCES ombrel_device_sessions(session_id)
);
CREATE INDEX IF NOT EXISTS idx_ombrel_pairing_bootstraps_status_expiry ON ombrel_pairing_bootstraps (status, expires_at);
CREATE INDEX IF NOT EXISTS idx_ombrel_trusted_devices_state ON ombrel_trusted_devices (state, last_seen_at);
CREATE UNIQUE INDEX IF NOT EXISTS idx_ombrel_trusted_devices_public_key_id ON ombrel_trusted_devices (public_key_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_ombrel_trusted_devices_public_key_thumbprint ON ombrel_trusted_devices (public_key_thumbprint);
CREATE INDEX IF NOT EXISTS idx_ombrel_device_sessions_trust ON ombrel_device_sessions (trust_id, revoked_at, expires_at);
UPDATE ombrel_pairing_sessions
SET status = CASE WHEN status IN ('ready_to_pair', 'pairing') THEN 'expired' ELSE status END,
    setup_code = '', token = '', nonce = '', updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now')
WHERE status IN ('ready_to_pair', 'pairing') OR setup_code <> '' OR token <> '' OR nonce <> '';
)sql";

// The append-only continuity ledger and its companions.
constexpr std::string_view kVersion4Sql = R"sql(
CREATE TABLE IF NOT EXISTS ombrel_continuity_ledger (
    event_id TEXT PRIMARY KEY,
    source_device_id TEXT NOT NULL,
    source_runtime_id TEXT NOT NULL,
    origin_product TEXT NOT NULL,
    stream_id TEXT NOT NULL,
    stream_sequence INTEGER NOT NULL,
    hlc_wall_time TEXT NOT NULL,
    hlc_counter INTEGER NOT NULL,
    hlc_node_id TEXT NOT NULL,
    occurred_at TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    entity_type TEXT NOT NULL,
    operation TEXT NOT NULL,
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL,
    correlation_id TEXT NOT NULL,
    causation_id TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    previous_event_hash TEXT,
    signature_algorithm TEXT NOT NULL,
    signature_key_id TEXT NOT NULL,
    signature_value TEXT NOT NULL,
    envelope_json TEXT NOT NULL,
    received_at TEXT NOT NULL,
    UNIQUE(source_device_id, stream_id, stream_sequence)
);
CREATE TABLE IF NOT EXISTS ombrel_continuity_idempotency (
    trusted_device_id TEXT NOT NULL,
    idempotency_key TEXT NOT NULL,
    request_hash TEXT NOT NULL,
    receipt_json TEXT NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY(trusted_device_id, idempotency_key)
);
CREATE TABLE IF NOT EXISTS ombrel_continuity_cursors (
    device_id TEXT NOT NULL,
    stream_id TEXT NOT NULL,
    last_sequence INTEGER NOT NULL DEFAULT 0,
    last_event_id TEXT,
    last_hlc_wall_time TEXT,
    last_hlc_counter INTEGER,
    last_hlc_node_id TEXT,
    opaque TEXT,
    acknowledged_at TEXT,
    updated_at TEXT NOT NULL,
    PRIMARY KEY(device_id, stream_id)
);
CREATE TABLE IF NOT EXISTS ombrel_continuity_gaps (
    gap_id TEXT PRIMARY KEY,
    device_id TEXT NOT NULL,
    stream_id TEXT NOT NULL,
    expected_sequence INTEGER NOT NULL,
    observed_sequence INTEGER NOT NULL,
    missing_from INTEGER NOT NULL,
    missing_through INTEGER NOT NULL,
    status TEXT NOT NULL,
    requested_at TEXT NOT NULL,
    repaired_at TEXT,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    UNIQUE(device_id, stream_id, missing_from, missing_through)
);
CREATE TABLE IF NOT EXISTS ombrel_continuity_blob_manifests (
    blob_id TEXT PRIMARY KEY,
    sha256 TEXT NOT NULL,
    byte_length INTEGER NOT NULL,
    chunk_count INTEGER NOT NULL,
    file_name TEXT,
    media_type TEXT,
    encryption_json TEXT,
    manifest_json TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_continuity_conflicts (
    conflict_id TEXT PRIMARY KEY,
    entity_id TEXT NOT NULL,
    revision INTEGER NOT NULL,
    candidate_event_ids_json TEXT NOT NULL,
    winner_event_id TEXT,
    rule TEXT NOT NULL,
    retained INTEGER NOT NULL DEFAULT 1,
    detail_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_continuity_receipts (
    receipt_id TEXT PRIMARY KEY,
    request_id TEXT NOT NULL,
    device_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    status TEXT NOT NULL,
    receipt_json TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_ombrel_continuity_ledger_stream_sequence ON ombrel_continuity_ledger (stream_id, stream_sequence, occurred_at, event_id);
CREATE INDEX IF NOT EXISTS idx_ombrel_continuity_ledger_entity ON ombrel_continuity_ledger (entity_id, revision, hlc_wall_time, hlc_counter, source_device_id, event_id);
CREATE INDEX IF NOT EXISTS idx_ombrel_continuity_gaps_status ON ombrel_continuity_gaps (device_id, stream_id, status, missing_from);
CREATE INDEX IF NOT EXISTS idx_ombrel_continuity_conflicts_entity ON ombrel_continuity_conflicts (entity_id, revision, created_at);
)sql";

// The read models projected from continuity events.
constexpr std::string_view kVersion5Sql = R"sql(
CREATE TABLE IF NOT EXISTS ombrel_continuity_entities (
    entity_id TEXT PRIMARY KEY,
    domain TEXT NOT NULL,
    event_id TEXT NOT NULL,
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL,
    hlc_wall_time TEXT NOT NULL,
    hlc_counter INTEGER NOT NULL,
    origin_device_id TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_continuity_contacts_agents (
    entity_id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    contact_id TEXT,
    agent_id TEXT,
    display_name TEXT,
    runtime_id TEXT,
    profile_json TEXT NOT NULL,
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_continuity_conversations (
    conversation_id TEXT PRIMARY KEY,
    entity_id TEXT NOT NULL,
    status TEXT,
    metadata_json TEXT NOT NULL,
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_continuity_conversation_participants (
    conversation_id TEXT NOT NULL,
    participant_id TEXT NOT NULL,
    participant_json TEXT NOT NULL,
    tombstone INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL,
    PRIMARY KEY(conversation_id, participant_id)
);
CREATE TABLE IF NOT EXISTS ombrel_continuity_messages (
    message_id TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL,
    request_id TEXT,
    reply_to_message_id TEXT,
    sender_agent_id TEXT,
    sender_device_id TEXT,
    role TEXT,
    text TEXT,
    format TEXT,
    attachment_ids_json TEXT NOT NULL DEFAULT '[]',
    status TEXT,
    stream_sequence INTEGER NOT NULL,
    occurred_at TEXT NOT NULL,
    metadata_json TEXT NOT NULL,
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_continuity_rich_message_blocks (
    card_id TEXT PRIMARY KEY,
    conversation_id TEXT,
    message_id TEXT,
    title TEXT,
    body TEXT,
    block_json TEXT NOT NULL,
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_continuity_tool_cards (
    card_id TEXT PRIMARY KEY,
    conversation_id TEXT,
    message_id TEXT,
    receipt_id TEXT,
    tool_name TEXT,
    tool_state TEXT,
    card_json TEXT NOT NULL,
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_continuity_active_thinking_cards (
    card_id TEXT PRIMARY KEY,
    conversation_id TEXT,
    message_id TEXT,
    thinking_state TEXT,
    progress INTEGER,
    card_json TEXT NOT NULL,
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_continuity_attachments (
    attachment_id TEXT PRIMARY KEY,
    parent_id TEXT,
    blob_id TEXT,
    title TEXT,
    file_name TEXT,
    media_type TEXT,
    status TEXT,
    metadata_json TEXT NOT NULL,
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_continuity_receipt_projection (
    receipt_id TEXT PRIMARY KEY,
    operation_id TEXT,
    status TEXT,
    summary TEXT,
    redacted INTEGER NOT NULL DEFAULT 1,
    artifact_ids_json TEXT NOT NULL DEFAULT '[]',
    metadata_json TEXT NOT NULL,
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_ombrel_continuity_messages_conversation_order ON ombrel_continuity_messages (conversation_id, tombstone, stream_sequence, occurred_at, message_id);
)sql";

// What was served to each device per stream.
constexpr std::string_view kVersion6Sql = R"sql(
CREATE TABLE IF NOT EXISTS ombrel_continuity_served_cursors (
    device_id TEXT NOT NULL,
    stream_id TEXT NOT NULL,
    cursor_json TEXT NOT NULL,
    event_ids_json TEXT NOT NULL,
    served_through_sequence INTEGER NOT NULL,
    served_at TEXT NOT NULL,
    PRIMARY KEY(device_id, stream_id)
);
CREATE INDEX IF NOT EXISTS idx_ombrel_continuity_served_cursors_served_at ON ombrel_continuity_served_cursors (served_at);
)sql";

// The account authority, seeded once from account_state, and the quarantine.
constexpr std::string_view kVersion8AuthoritySql = R"sql(
CREATE TABLE IF NOT EXISTS ombrel_account_authority (
    id TEXT PRIMARY KEY CHECK (id = 'default'),
    active_account_ref TEXT,
    authority_revision INTEGER NOT NULL,
    transition_state TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_account_quarantine (
    source_table TEXT NOT NULL,
    source_key TEXT NOT NULL,
    reason TEXT NOT NULL,
    quarantined_at TEXT NOT NULL,
    PRIMARY KEY (source_table, source_key)
);
INSERT OR IGNORE INTO ombrel_account_authority
    (id, active_account_ref, authority_revision, transition_state, updated_at)
SELECT 'default',
       CASE WHEN signed_in = 1 AND account_id > 0 THEN 'account.' || account_id ELSE NULL END,
       1,
       CASE WHEN signed_in = 1 AND account_id > 0 THEN 'active' ELSE 'signed_out' END,
       updated_at
FROM account_state
WHERE id = 'default';
INSERT OR IGNORE INTO ombrel_account_authority
    (id, active_account_ref, authority_revision, transition_state, updated_at)
VALUES ('default', NULL, 1, 'signed_out', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));
)sql";

// Everything granted before account scoping revoked, every row quarantined, the tables moved aside and made again with a leading owner.
constexpr std::string_view kVersion8ScopingSql = R"sql(
UPDATE ombrel_pairing_sessions
SET status = CASE WHEN status IN ('ready_to_pair', 'pairing') THEN 'expired' ELSE status END,
    setup_code = '', token = '', nonce = ''
WHERE status IN ('ready_to_pair', 'pairing') OR setup_code <> '' OR token <> '' OR nonce <> '';
UPDATE ombrel_pairing_bootstraps SET status = 'expired' WHERE status = 'pending';
UPDATE ombrel_trusted_devices SET state = 'revoked', revoked_at = COALESCE(revoked_at, trusted_at) WHERE state = 'trusted';
UPDATE ombrel_device_sessions SET revoked_at = issued_at WHERE revoked_at IS NULL;
UPDATE ombrel_devices SET status = 'revoked' WHERE status <> 'revoked';
INSERT OR IGNORE INTO ombrel_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ombrel_sync_state', id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM ombrel_sync_state;
INSERT OR IGNORE INTO ombrel_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ombrel_devices', id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM ombrel_devices;
INSERT OR IGNORE INTO ombrel_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ombrel_pairing_sessions', id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM ombrel_pairing_sessions;
INSERT OR IGNORE INTO ombrel_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ombrel_sync_domains', id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM ombrel_sync_domains;
INSERT OR IGNORE INTO ombrel_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ombrel_sync_cursors', domain_id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM ombrel_sync_cursors;
INSERT OR IGNORE INTO ombrel_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ombrel_imported_agents', id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM ombrel_imported_agents;
INSERT OR IGNORE INTO ombrel_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ombrel_orvel_node_summary', id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM ombrel_orvel_node_summary;
INSERT OR IGNORE INTO ombrel_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ombrel_orvel_node_events', id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM ombrel_orvel_node_events;
INSERT OR IGNORE INTO ombrel_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ombrel_orvel_node_nodes', id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM ombrel_orvel_node_nodes;
INSERT OR IGNORE INTO ombrel_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ombrel_orvel_node_edges', id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM ombrel_orvel_node_edges;
INSERT OR IGNORE INTO ombrel_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ombrel_export_receipts', id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM ombrel_export_receipts;
INSERT OR IGNORE INTO ombrel_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ombrel_pairing_bootstraps', id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM ombrel_pairing_bootstraps;
INSERT OR IGNORE INTO ombrel_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ombrel_trusted_devices', trust_id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM ombrel_trusted_devices;
INSERT OR IGNORE INTO ombrel_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ombrel_device_sessions', session_id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM ombrel_device_sessions;
INSERT OR IGNORE INTO ombrel_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ombrel_session_requests', 'v1:' || hex(session_id) || ':' || hex(request_id), 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM ombrel_session_requests;
INSERT OR IGNORE INTO ombrel_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ombrel_continuity_ledger', event_id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM ombrel_continuity_ledger;
INSERT OR IGNORE INTO ombrel_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ombrel_continuity_idempotency', 'v1:' || hex(trusted_device_id) || ':' || hex(idempotency_key), 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM ombrel_continuity_idempotency;
INSERT OR IGNORE INTO ombrel_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ombrel_continuity_cursors', 'v1:' || hex(device_id) || ':' || hex(stream_id), 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM ombrel_continuity_cursors;
INSERT OR IGNORE INTO ombrel_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ombrel_continuity_gaps', gap_id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM ombrel_continuity_gaps;
INSERT OR IGNORE INTO ombrel_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ombrel_continuity_blob_manifests', blob_id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM ombrel_continuity_blob_manifests;
INSERT OR IGNORE INTO ombrel_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ombrel_continuity_conflicts', conflict_id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM ombrel_continuity_conflicts;
INSERT OR IGNORE INTO ombrel_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ombrel_continuity_receipts', receipt_id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM ombrel_continuity_receipts;
INSERT OR IGNORE INTO ombrel_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ombrel_continuity_entities', entity_id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM ombrel_continuity_entities;
INSERT OR IGNORE INTO ombrel_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ombrel_continuity_contacts_agents', entity_id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM ombrel_continuity_contacts_agents;
INSERT OR IGNORE INTO ombrel_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ombrel_continuity_conversations', conversation_id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM ombrel_continuity_conversations;
INSERT OR IGNORE INTO ombrel_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ombrel_continuity_conversation_participants', 'v1:' || hex(conversation_id) || ':' || hex(participant_id), 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM ombrel_continuity_conversation_participants;
INSERT OR IGNORE INTO ombrel_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ombrel_continuity_messages', message_id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM ombrel_continuity_messages;
INSERT OR IGNORE INTO ombrel_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ombrel_continuity_rich_message_blocks', card_id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM ombrel_continuity_rich_message_blocks;
INSERT OR IGNORE INTO ombrel_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ombrel_continuity_tool_cards', card_id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM ombrel_continuity_tool_cards;
INSERT OR IGNORE INTO ombrel_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ombrel_continuity_active_thinking_cards', card_id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM ombrel_continuity_active_thinking_cards;
INSERT OR IGNORE INTO ombrel_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ombrel_continuity_attachments', attachment_id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM ombrel_continuity_attachments;
INSERT OR IGNORE INTO ombrel_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ombrel_continuity_receipt_projection', receipt_id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM ombrel_continuity_receipt_projection;
INSERT OR IGNORE INTO ombrel_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ombrel_continuity_served_cursors', 'v1:' || hex(device_id) || ':' || hex(stream_id), 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM ombrel_continuity_served_cursors;
ALTER TABLE ombrel_continuity_served_cursors RENAME TO ombrel_continuity_served_cursors_legacy_v8;
ALTER TABLE ombrel_continuity_receipt_projection RENAME TO ombrel_continuity_receipt_projection_legacy_v8;
ALTER TABLE ombrel_continuity_attachments RENAME TO ombrel_continuity_attachments_legacy_v8;
ALTER TABLE ombrel_continuity_active_thinking_cards RENAME TO ombrel_continuity_active_thinking_cards_legacy_v8;
ALTER TABLE ombrel_continuity_tool_cards RENAME TO ombrel_continuity_tool_cards_legacy_v8;
ALTER TABLE ombrel_continuity_rich_message_blocks RENAME TO ombrel_continuity_rich_message_blocks_legacy_v8;
ALTER TABLE ombrel_continuity_messages RENAME TO ombrel_continuity_messages_legacy_v8;
ALTER TABLE ombrel_continuity_conversation_participants RENAME TO ombrel_continuity_conversation_participants_legacy_v8;
ALTER TABLE ombrel_continuity_conversations RENAME TO ombrel_continuity_conversations_legacy_v8;
ALTER TABLE ombrel_continuity_contacts_agents RENAME TO ombrel_continuity_contacts_agents_legacy_v8;
ALTER TABLE ombrel_continuity_entities RENAME TO ombrel_continuity_entities_legacy_v8;
ALTER TABLE ombrel_continuity_receipts RENAME TO ombrel_continuity_receipts_legacy_v8;
ALTER TABLE ombrel_continuity_conflicts RENAME TO ombrel_continuity_conflicts_legacy_v8;
ALTER TABLE ombrel_continuity_blob_manifests RENAME TO ombrel_continuity_blob_manifests_legacy_v8;
ALTER TABLE ombrel_continuity_gaps RENAME TO ombrel_continuity_gaps_legacy_v8;
ALTER TABLE ombrel_continuity_cursors RENAME TO ombrel_continuity_cursors_legacy_v8;
ALTER TABLE ombrel_continuity_idempotency RENAME TO ombrel_continuity_idempotency_legacy_v8;
ALTER TABLE ombrel_continuity_ledger RENAME TO ombrel_continuity_ledger_legacy_v8;
ALTER TABLE ombrel_session_requests RENAME TO ombrel_session_requests_legacy_v8;
ALTER TABLE ombrel_device_sessions RENAME TO ombrel_device_sessions_legacy_v8;
ALTER TABLE ombrel_trusted_devices RENAME TO ombrel_trusted_devices_legacy_v8;
ALTER TABLE ombrel_pairing_bootstraps RENAME TO ombrel_pairing_bootstraps_legacy_v8;
ALTER TABLE ombrel_export_receipts RENAME TO ombrel_export_receipts_legacy_v8;
ALTER TABLE ombrel_orvel_node_edges RENAME TO ombrel_orvel_node_edges_legacy_v8;
ALTER TABLE ombrel_orvel_node_nodes RENAME TO ombrel_orvel_node_nodes_legacy_v8;
ALTER TABLE ombrel_orvel_node_events RENAME TO ombrel_orvel_node_events_legacy_v8;
ALTER TABLE ombrel_orvel_node_summary RENAME TO ombrel_orvel_node_summary_legacy_v8;
ALTER TABLE ombrel_imported_agents RENAME TO ombrel_imported_agents_legacy_v8;
ALTER TABLE ombrel_sync_cursors RENAME TO ombrel_sync_cursors_legacy_v8;
ALTER TABLE ombrel_sync_domains RENAME TO ombrel_sync_domains_legacy_v8;
ALTER TABLE ombrel_pairing_sessions RENAME TO ombrel_pairing_sessions_legacy_v8;
ALTER TABLE ombrel_devices RENAME TO ombrel_devices_legacy_v8;
ALTER TABLE ombrel_sync_state RENAME TO ombrel_sync_state_legacy_v8;
CREATE TABLE ombrel_sync_state (
    owner_account_ref TEXT NOT NULL,
    id TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 0,
    bridge_base_url TEXT,
    contract_id TEXT NOT NULL,
    companion_route TEXT NOT NULL,
    sync_mode TEXT NOT NULL,
    pairing_status TEXT NOT NULL,
    last_sync_at TEXT,
    synced_conversation_count INTEGER NOT NULL DEFAULT 0,
    synced_receipt_count INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE ombrel_devices (
    owner_account_ref TEXT NOT NULL,
    id TEXT NOT NULL,
    label TEXT NOT NULL,
    platform TEXT NOT NULL,
    device_fingerprint_hash TEXT,
    status TEXT NOT NULL,
    paired_at TEXT,
    last_seen_at TEXT,
    metadata_json TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE ombrel_pairing_sessions (
    owner_account_ref TEXT NOT NULL,
    id TEXT NOT NULL,
    status TEXT NOT NULL,
    setup_code TEXT NOT NULL DEFAULT '',
    token TEXT NOT NULL DEFAULT '',
    token_hash TEXT NOT NULL,
    nonce TEXT NOT NULL DEFAULT '',
    nonce_hash TEXT NOT NULL,
    server_url TEXT NOT NULL,
    localhost_url TEXT NOT NULL,
    emulator_url TEXT NOT NULL,
    lan_urls_json TEXT NOT NULL DEFAULT '[]',
    routes_json TEXT NOT NULL DEFAULT '{}',
    expires_at TEXT NOT NULL,
    paired_device_id TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE ombrel_sync_domains (
    owner_account_ref TEXT NOT NULL,
    id TEXT NOT NULL,
    label TEXT NOT NULL,
    direction TEXT NOT NULL,
    status TEXT NOT NULL,
    description TEXT NOT NULL
);
CREATE TABLE ombrel_sync_cursors (
    owner_account_ref TEXT NOT NULL,
    domain_id TEXT NOT NULL,
    cursor TEXT,
    item_count INTEGER NOT NULL DEFAULT 0,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    updated_at TEXT NOT NULL
);
CREATE TABLE ombrel_imported_agents (
    owner_account_ref TEXT NOT NULL,
    id TEXT NOT NULL,
    slug TEXT NOT NULL,
    name TEXT NOT NULL,
    runtime TEXT NOT NULL,
    role TEXT NOT NULL,
    profile_json TEXT NOT NULL DEFAULT '{}',
    context_md TEXT NOT NULL DEFAULT '',
    personality_md TEXT NOT NULL DEFAULT '',
    runtime_json TEXT NOT NULL DEFAULT '{}',
    receipts_json TEXT NOT NULL DEFAULT '[]',
    source_device_id TEXT,
    updated_at TEXT NOT NULL
);
CREATE TABLE ombrel_orvel_node_summary (
    owner_account_ref TEXT NOT NULL,
    id TEXT NOT NULL,
    summary_md TEXT NOT NULL DEFAULT '',
    detailed_json TEXT NOT NULL DEFAULT '{}',
    updated_at TEXT NOT NULL
);
CREATE TABLE ombrel_orvel_node_events (
    owner_account_ref TEXT NOT NULL,
    id TEXT NOT NULL,
    occurred_at TEXT NOT NULL,
    event_type TEXT NOT NULL,
    title TEXT NOT NULL,
    body_md TEXT NOT NULL DEFAULT '',
    metadata_json TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE ombrel_orvel_node_nodes (
    owner_account_ref TEXT NOT NULL,
    id TEXT NOT NULL,
    label TEXT NOT NULL,
    kind TEXT NOT NULL,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    updated_at TEXT NOT NULL
);
CREATE TABLE ombrel_orvel_node_edges (
    owner_account_ref TEXT NOT NULL,
    id TEXT NOT NULL,
    source_id TEXT NOT NULL,
    target_id TEXT NOT NULL,
    relation TEXT NOT NULL,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    updated_at TEXT NOT NULL
);
CREATE TABLE ombrel_export_receipts (
    owner_account_ref TEXT NOT NULL,
    id TEXT NOT NULL,
    export_root TEXT NOT NULL,
    file_count INTEGER NOT NULL,
    agent_count INTEGER NOT NULL,
    memory_event_count INTEGER NOT NULL,
    redaction_policy TEXT NOT NULL,
    manifest_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL
);
CREATE TABLE ombrel_pairing_bootstraps (
    owner_account_ref TEXT NOT NULL,
    id TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pending', 'consumed', 'expired', 'revoked')),
    setup_code_hash TEXT NOT NULL,
    server_url TEXT NOT NULL,
    transports_json TEXT NOT NULL,
    routes_json TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    consume_id TEXT,
    paired_device_id TEXT,
    consumed_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE ombrel_trusted_devices (
    owner_account_ref TEXT NOT NULL,
    trust_id TEXT NOT NULL,
    device_id TEXT NOT NULL,
    display_name TEXT NOT NULL,
    product TEXT NOT NULL,
    kind TEXT NOT NULL,
    platform TEXT NOT NULL,
    public_key_algorithm TEXT NOT NULL,
    public_key_id TEXT NOT NULL,
    public_key_value TEXT NOT NULL,
    public_key_thumbprint TEXT NOT NULL,
    runtime_id TEXT NOT NULL,
    runtime_kind TEXT NOT NULL,
    runtime_version TEXT NOT NULL,
    runtime_agent_ids_json TEXT NOT NULL,
    scopes_json TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('trusted', 'revoked')),
    trust_revision INTEGER NOT NULL,
    trusted_at TEXT NOT NULL,
    trusted_by_device_id TEXT NOT NULL,
    last_seen_at TEXT,
    revoked_at TEXT,
    metadata_json TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE ombrel_device_sessions (
    owner_account_ref TEXT NOT NULL,
    session_id TEXT NOT NULL,
    trust_id TEXT NOT NULL,
    device_binding_key_id TEXT NOT NULL,
    scopes_json TEXT NOT NULL,
    issued_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    last_seen_at TEXT,
    revoked_at TEXT,
    FOREIGN KEY (owner_account_ref, trust_id) REFERENCES ombrel_trusted_devices(owner_account_ref, trust_id)
);
CREATE TABLE ombrel_session_requests (
    owner_account_ref TEXT NOT NULL,
    session_id TEXT NOT NULL,
    request_id TEXT NOT NULL,
    request_hash TEXT NOT NULL,
    accepted_at TEXT NOT NULL,
    FOREIGN KEY (owner_account_ref, session_id) REFERENCES ombrel_device_sessions(owner_account_ref, session_id)
);
CREATE TABLE ombrel_continuity_ledger (
    owner_account_ref TEXT NOT NULL,
    event_id TEXT NOT NULL,
    source_device_id TEXT NOT NULL,
    source_runtime_id TEXT NOT NULL,
    origin_product TEXT NOT NULL,
    stream_id TEXT NOT NULL,
    stream_sequence INTEGER NOT NULL,
    hlc_wall_time TEXT NOT NULL,
    hlc_counter INTEGER NOT NULL,
    hlc_node_id TEXT NOT NULL,
    occurred_at TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    entity_type TEXT NOT NULL,
    operation TEXT NOT NULL,
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL,
    correlation_id TEXT NOT NULL,
    causation_id TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    previous_event_hash TEXT,
    signature_algorithm TEXT NOT NULL,
    signature_key_id TEXT NOT NULL,
    signature_value TEXT NOT NULL,
    envelope_json TEXT NOT NULL,
    received_at TEXT NOT NULL
);
CREATE TABLE ombrel_continuity_conversation_stream_bindings (
    owner_account_ref TEXT NOT NULL,
    conversation_id TEXT NOT NULL,
    stream_id TEXT NOT NULL,
    source_event_id TEXT NOT NULL,
    source_event_content_hash TEXT NOT NULL,
    source_entity_id TEXT NOT NULL,
    verified_at TEXT NOT NULL
);
CREATE TABLE ombrel_continuity_idempotency (
    owner_account_ref TEXT NOT NULL,
    trusted_device_id TEXT NOT NULL,
    idempotency_key TEXT NOT NULL,
    request_hash TEXT NOT NULL,
    receipt_json TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE TABLE ombrel_continuity_cursors (
    owner_account_ref TEXT NOT NULL,
    device_id TEXT NOT NULL,
    stream_id TEXT NOT NULL,
    last_sequence INTEGER NOT NULL DEFAULT 0,
    last_event_id TEXT,
    last_hlc_wall_time TEXT,
    last_hlc_counter INTEGER,
    last_hlc_node_id TEXT,
    opaque TEXT,
    acknowledged_at TEXT,
    updated_at TEXT NOT NULL
);
CREATE TABLE ombrel_continuity_gaps (
    owner_account_ref TEXT NOT NULL,
    gap_id TEXT NOT NULL,
    device_id TEXT NOT NULL,
    stream_id TEXT NOT NULL,
    expected_sequence INTEGER NOT NULL,
    observed_sequence INTEGER NOT NULL,
    missing_from INTEGER NOT NULL,
    missing_through INTEGER NOT NULL,
    status TEXT NOT NULL,
    requested_at TEXT NOT NULL,
    repaired_at TEXT,
    metadata_json TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE ombrel_continuity_blob_manifests (
    owner_account_ref TEXT NOT NULL,
    blob_id TEXT NOT NULL,
    sha256 TEXT NOT NULL,
    byte_length INTEGER NOT NULL,
    chunk_count INTEGER NOT NULL,
    file_name TEXT,
    media_type TEXT,
    encryption_json TEXT,
    manifest_json TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE ombrel_continuity_conflicts (
    owner_account_ref TEXT NOT NULL,
    conflict_id TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    revision INTEGER NOT NULL,
    candidate_event_ids_json TEXT NOT NULL,
    winner_event_id TEXT,
    rule TEXT NOT NULL,
    retained INTEGER NOT NULL DEFAULT 1,
    detail_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL
);
CREATE TABLE ombrel_continuity_receipts (
    owner_account_ref TEXT NOT NULL,
    receipt_id TEXT NOT NULL,
    request_id TEXT NOT NULL,
    device_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    status TEXT NOT NULL,
    receipt_json TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE TABLE ombrel_continuity_entities (
    owner_account_ref TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    domain TEXT NOT NULL,
    event_id TEXT NOT NULL,
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL,
    hlc_wall_time TEXT NOT NULL,
    hlc_counter INTEGER NOT NULL,
    origin_device_id TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE ombrel_continuity_contacts_agents (
    owner_account_ref TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    contact_id TEXT,
    agent_id TEXT,
    display_name TEXT,
    runtime_id TEXT,
    profile_json TEXT NOT NULL,
    protected_json TEXT,
    source_entity_id TEXT,
    origin_device_id TEXT,
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);
CREATE TABLE ombrel_continuity_conversations (
    owner_account_ref TEXT NOT NULL,
    conversation_id TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    status TEXT,
    metadata_json TEXT NOT NULL,
    protected_json TEXT,
    source_entity_id TEXT,
    origin_device_id TEXT,
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);
CREATE TABLE ombrel_continuity_conversation_participants (
    owner_account_ref TEXT NOT NULL,
    conversation_id TEXT NOT NULL,
    participant_id TEXT NOT NULL,
    participant_json TEXT NOT NULL,
    protected_json TEXT,
    source_entity_id TEXT,
    origin_device_id TEXT,
    revision INTEGER NOT NULL DEFAULT 1,
    tombstone INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);
CREATE TABLE ombrel_continuity_messages (
    owner_account_ref TEXT NOT NULL,
    message_id TEXT NOT NULL,
    conversation_id TEXT NOT NULL,
    request_id TEXT,
    reply_to_message_id TEXT,
    sender_agent_id TEXT,
    sender_device_id TEXT,
    role TEXT,
    text TEXT,
    format TEXT,
    attachment_ids_json TEXT NOT NULL DEFAULT '[]',
    status TEXT,
    stream_sequence INTEGER NOT NULL,
    occurred_at TEXT NOT NULL,
    metadata_json TEXT NOT NULL,
    protected_json TEXT,
    source_entity_id TEXT,
    origin_device_id TEXT,
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);
CREATE TABLE ombrel_continuity_rich_message_blocks (
    owner_account_ref TEXT NOT NULL,
    card_id TEXT NOT NULL,
    conversation_id TEXT,
    message_id TEXT,
    title TEXT,
    body TEXT,
    block_json TEXT NOT NULL,
    protected_json TEXT,
    source_entity_id TEXT,
    origin_device_id TEXT,
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);
CREATE TABLE ombrel_continuity_tool_cards (
    owner_account_ref TEXT NOT NULL,
    card_id TEXT NOT NULL,
    conversation_id TEXT,
    message_id TEXT,
    receipt_id TEXT,
    tool_name TEXT,
    tool_state TEXT,
    card_json TEXT NOT NULL,
    protected_json TEXT,
    source_entity_id TEXT,
    origin_device_id TEXT,
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);
CREATE TABLE ombrel_continuity_active_thinking_cards (
    owner_account_ref TEXT NOT NULL,
    card_id TEXT NOT NULL,
    conversation_id TEXT,
    message_id TEXT,
    thinking_state TEXT,
    progress INTEGER,
    card_json TEXT NOT NULL,
    protected_json TEXT,
    source_entity_id TEXT,
    origin_device_id TEXT,
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);
CREATE TABLE ombrel_continuity_attachments (
    owner_account_ref TEXT NOT NULL,
    attachment_id TEXT NOT NULL,
    parent_id TEXT,
    blob_id TEXT,
    title TEXT,
    file_name TEXT,
    media_type TEXT,
    status TEXT,
    metadata_json TEXT NOT NULL,
    protected_json TEXT,
    source_entity_id TEXT,
    origin_device_id TEXT,
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);
CREATE TABLE ombrel_continuity_receipt_projection (
    owner_account_ref TEXT NOT NULL,
    receipt_id TEXT NOT NULL,
    operation_id TEXT,
    status TEXT,
    summary TEXT,
    redacted INTEGER NOT NULL DEFAULT 1,
    artifact_ids_json TEXT NOT NULL DEFAULT '[]',
    metadata_json TEXT NOT NULL,
    protected_json TEXT,
    source_entity_id TEXT,
    origin_device_id TEXT,
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);
CREATE TABLE ombrel_continuity_served_cursors (
    owner_account_ref TEXT NOT NULL,
    device_id TEXT NOT NULL,
    stream_id TEXT NOT NULL,
    cursor_json TEXT NOT NULL,
    event_ids_json TEXT NOT NULL,
    served_through_sequence INTEGER NOT NULL,
    served_at TEXT NOT NULL
);
)sql";

// The owner-scoped keys and lookups of the new tables.
constexpr std::string_view kVersion8IndexesSql = R"sql(
CREATE UNIQUE INDEX ux_sync_state_owner_1 ON ombrel_sync_state (owner_account_ref, id);
CREATE UNIQUE INDEX ux_devices_owner_1 ON ombrel_devices (owner_account_ref, id);
CREATE UNIQUE INDEX ux_pairing_sessions_owner_1 ON ombrel_pairing_sessions (owner_account_ref, id);
CREATE UNIQUE INDEX ux_sync_domains_owner_1 ON ombrel_sync_domains (owner_account_ref, id);
CREATE UNIQUE INDEX ux_sync_cursors_owner_1 ON ombrel_sync_cursors (owner_account_ref, domain_id);
CREATE UNIQUE INDEX ux_imported_agents_owner_1 ON ombrel_imported_agents (owner_account_ref, id);
CREATE UNIQUE INDEX ux_orvel_node_summary_owner_1 ON ombrel_orvel_node_summary (owner_account_ref, id);
CREATE UNIQUE INDEX ux_orvel_node_events_owner_1 ON ombrel_orvel_node_events (owner_account_ref, id);
CREATE UNIQUE INDEX ux_orvel_node_nodes_owner_1 ON ombrel_orvel_node_nodes (owner_account_ref, id);
CREATE UNIQUE INDEX ux_orvel_node_edges_owner_1 ON ombrel_orvel_node_edges (owner_account_ref, id);
CREATE UNIQUE INDEX ux_export_receipts_owner_1 ON ombrel_export_receipts (owner_account_ref, id);
CREATE UNIQUE INDEX ux_pairing_bootstraps_owner_1 ON ombrel_pairing_bootstraps (owner_account_ref, id);
CREATE UNIQUE INDEX ux_pairing_bootstraps_owner_2 ON ombrel_pairing_bootstraps (owner_account_ref, setup_code_hash);
CREATE UNIQUE INDEX ux_pairing_bootstraps_owner_3 ON ombrel_pairing_bootstraps (owner_account_ref, consume_id) WHERE consume_id IS NOT NULL;
CREATE UNIQUE INDEX ux_trusted_devices_owner_1 ON ombrel_trusted_devices (owner_account_ref, trust_id);
CREATE UNIQUE INDEX ux_trusted_devices_owner_2 ON ombrel_trusted_devices (owner_account_ref, device_id);
CREATE UNIQUE INDEX ux_trusted_devices_owner_3 ON ombrel_trusted_devices (owner_account_ref, public_key_id);
CREATE UNIQUE INDEX ux_trusted_devices_owner_4 ON ombrel_trusted_devices (owner_account_ref, public_key_thumbprint);
CREATE UNIQUE INDEX ux_device_sessions_owner_1 ON ombrel_device_sessions (owner_account_ref, session_id);
CREATE UNIQUE INDEX ux_session_requests_owner_1 ON ombrel_session_requests (owner_account_ref, session_id, request_id);
CREATE INDEX idx_session_requests_owner_session_accepted ON ombrel_session_requests (owner_account_ref, session_id, accepted_at);
CREATE UNIQUE INDEX ux_continuity_ledger_owner_1 ON ombrel_continuity_ledger (owner_account_ref, event_id);
CREATE UNIQUE INDEX ux_continuity_ledger_owner_2 ON ombrel_continuity_ledger (owner_account_ref, stream_id, stream_sequence);
CREATE UNIQUE INDEX ux_continuity_conversation_stream_binding_owner_1 ON ombrel_continuity_conversation_stream_bindings (owner_account_ref, conversation_id, stream_id);
CREATE UNIQUE INDEX ux_continuity_conversation_stream_binding_owner_2 ON ombrel_continuity_conversation_stream_bindings (owner_account_ref, source_event_id);
CREATE UNIQUE INDEX ux_continuity_idempotency_owner_1 ON ombrel_continuity_idempotency (owner_account_ref, trusted_device_id, idempotency_key);
CREATE UNIQUE INDEX ux_continuity_cursors_owner_1 ON ombrel_continuity_cursors (owner_account_ref, device_id, stream_id);
CREATE UNIQUE INDEX ux_continuity_gaps_owner_1 ON ombrel_continuity_gaps (owner_account_ref, gap_id);
CREATE UNIQUE INDEX ux_continuity_gaps_owner_2 ON ombrel_continuity_gaps (owner_account_ref, device_id, stream_id, missing_from, missing_through);
CREATE UNIQUE INDEX ux_continuity_blob_manifests_owner_1 ON ombrel_continuity_blob_manifests (owner_account_ref, blob_id);
CREATE UNIQUE INDEX ux_continuity_conflicts_owner_1 ON ombrel_continuity_conflicts (owner_account_ref, conflict_id);
CREATE UNIQUE INDEX ux_continuity_receipts_owner_1 ON ombrel_continuity_receipts (owner_account_ref, receipt_id);
CREATE UNIQUE INDEX ux_continuity_entities_owner_1 ON ombrel_continuity_entities (owner_account_ref, entity_id);
CREATE UNIQUE INDEX ux_continuity_contacts_agents_owner_1 ON ombrel_continuity_contacts_agents (owner_account_ref, entity_id);
CREATE UNIQUE INDEX ux_continuity_conversations_owner_1 ON ombrel_continuity_conversations (owner_account_ref, conversation_id);
CREATE UNIQUE INDEX ux_continuity_conversation_participants_owner_1 ON ombrel_continuity_conversation_participants (owner_account_ref, conversation_id, participant_id);
CREATE UNIQUE INDEX ux_continuity_messages_owner_1 ON ombrel_continuity_messages (owner_account_ref, message_id);
CREATE UNIQUE INDEX ux_continuity_rich_message_blocks_owner_1 ON ombrel_continuity_rich_message_blocks (owner_account_ref, card_id);
CREATE UNIQUE INDEX ux_continuity_tool_cards_owner_1 ON ombrel_continuity_tool_cards (owner_account_ref, card_id);
CREATE UNIQUE INDEX ux_continuity_active_thinking_cards_owner_1 ON ombrel_continuity_active_thinking_cards (owner_account_ref, card_id);
CREATE UNIQUE INDEX ux_continuity_attachments_owner_1 ON ombrel_continuity_attachments (owner_account_ref, attachment_id);
CREATE UNIQUE INDEX ux_continuity_receipt_projection_owner_1 ON ombrel_continuity_receipt_projection (owner_account_ref, receipt_id);
CREATE INDEX idx_pairing_bootstraps_owner_status_expiry ON ombrel_pairing_bootstraps (owner_account_ref, status, expires_at);
CREATE INDEX idx_trusted_devices_owner_state ON ombrel_trusted_devices (owner_account_ref, state);
CREATE INDEX idx_device_sessions_owner_trust ON ombrel_device_sessions (owner_account_ref, trust_id, revoked_at);
CREATE INDEX idx_continuity_ledger_owner_stream_sequence ON ombrel_continuity_ledger (owner_account_ref, stream_id, stream_sequence);
CREATE INDEX idx_continuity_ledger_owner_entity ON ombrel_continuity_ledger (owner_account_ref, entity_id, revision);
CREATE INDEX idx_continuity_gaps_owner_status ON ombrel_continuity_gaps (owner_account_ref, status, stream_id);
CREATE INDEX idx_continuity_conflicts_owner_entity ON ombrel_continuity_conflicts (owner_account_ref, entity_id, revision);
CREATE INDEX idx_continuity_messages_owner_conversation_order ON ombrel_continuity_messages (owner_account_ref, conversation_id, tombstone, stream_sequence, occurred_at, message_id);
CREATE INDEX idx_continuity_served_cursors_owner_served_at ON ombrel_continuity_served_cursors (owner_account_ref, served_at);
CREATE UNIQUE INDEX ux_continuity_served_cursors_owner_1 ON ombrel_continuity_served_cursors (owner_account_ref, device_id, stream_id);
)sql";

// Avatar images, content-addressed.
constexpr std::string_view kVersion10Sql = R"sql(
CREATE TABLE IF NOT EXISTS ombrel_continuity_avatar_assets (
    ref TEXT PRIMARY KEY,
    content_type TEXT NOT NULL DEFAULT 'image/jpeg',
    byte_length INTEGER NOT NULL,
    bytes BLOB NOT NULL,
    updated_at TEXT NOT NULL
);
)sql";

// Avatars belong to the account that accepted them; without an active account none is kept.
constexpr std::string_view kVersion11Sql = R"sql(
CREATE TABLE ombrel_continuity_avatar_assets_v11 (
    owner_account_ref TEXT NOT NULL,
    ref TEXT NOT NULL,
    content_type TEXT NOT NULL DEFAULT 'image/jpeg',
    byte_length INTEGER NOT NULL,
    bytes BLOB NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (owner_account_ref, ref)
);
INSERT INTO ombrel_continuity_avatar_assets_v11 (owner_account_ref, ref, content_type, byte_length, bytes, updated_at)
SELECT authority.active_account_ref, asset.ref, asset.content_type, asset.byte_length, asset.bytes, asset.updated_at
FROM ombrel_continuity_avatar_assets asset
JOIN ombrel_account_authority authority
  ON authority.id = 'default' AND authority.transition_state = 'active' AND authority.active_account_ref IS NOT NULL;
DROP TABLE ombrel_continuity_avatar_assets;
ALTER TABLE ombrel_continuity_avatar_assets_v11 RENAME TO ombrel_continuity_avatar_assets;
)sql";

// The callback a peer offered.
constexpr std::string_view kVersion12Sql = R"sql(
-- The peer's callback URL is a column step.
SELECT 1;
)sql";

// Archived copies of ledger rows.
constexpr std::string_view kVersion13Sql = R"sql(
CREATE TABLE IF NOT EXISTS ombrel_continuity_ledger_archive (
    owner_account_ref TEXT NOT NULL,
    event_id TEXT NOT NULL,
    source_device_id TEXT NOT NULL,
    source_runtime_id TEXT NOT NULL,
    origin_product TEXT NOT NULL,
    stream_id TEXT NOT NULL,
    stream_sequence INTEGER NOT NULL,
    hlc_wall_time TEXT NOT NULL,
    hlc_counter INTEGER NOT NULL,
    hlc_node_id TEXT NOT NULL,
    occurred_at TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    entity_type TEXT NOT NULL,
    operation TEXT NOT NULL,
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL,
    correlation_id TEXT NOT NULL,
    causation_id TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    previous_event_hash TEXT,
    signature_algorithm TEXT NOT NULL,
    signature_key_id TEXT NOT NULL,
    signature_value TEXT NOT NULL,
    envelope_json TEXT NOT NULL,
    received_at TEXT NOT NULL,
    archived_at TEXT NOT NULL,
    archive_reason TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS ux_continuity_ledger_archive_owner_event ON ombrel_continuity_ledger_archive (owner_account_ref, event_id, archived_at);
CREATE INDEX IF NOT EXISTS idx_continuity_ledger_archive_owner_stream ON ombrel_continuity_ledger_archive (owner_account_ref, stream_id, stream_sequence, archived_at);
)sql";

// The last error a peer reported.
constexpr std::string_view kVersion14Sql = R"sql(
-- The peer diagnostics are column steps.
SELECT 1;
)sql";

// Which agents the account exports to the phone.
constexpr std::string_view kVersion19Sql = R"sql(
CREATE TABLE IF NOT EXISTS ombrel_agent_export_scope (
    owner_account_ref TEXT NOT NULL,
    id TEXT NOT NULL DEFAULT 'default',
    included_agent_ids_json TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (owner_account_ref, id)
);
)sql";

// The version 1 text creates these three columns too, so they matter for a store whose
// ombrel_pairing_sessions was made earlier and was left alone by CREATE TABLE IF NOT EXISTS. They
// have to be there before version 3, whose UPDATE reads and blanks all of them. SQLite has no IF
// NOT EXISTS for ADD COLUMN and reports a duplicate column as an error, so the table and column
// are named beside the statement, where they can be looked up first. DEFAULT '' is required:
// SQLite refuses to add a NOT NULL column without a default that is not null.
constexpr MigrationColumnStep kVersion2Columns[] = {
    {"ombrel_pairing_sessions", "setup_code",
     "ALTER TABLE ombrel_pairing_sessions ADD COLUMN setup_code TEXT NOT NULL DEFAULT ''"},
    {"ombrel_pairing_sessions", "nonce", "ALTER TABLE ombrel_pairing_sessions ADD COLUMN nonce TEXT NOT NULL DEFAULT ''"},
    {"ombrel_pairing_sessions", "token", "ALTER TABLE ombrel_pairing_sessions ADD COLUMN token TEXT NOT NULL DEFAULT ''"},
};
// The CREATE TABLE in version 8 does not have this column, so this step is what adds it to the
// owner-scoped ombrel_sync_state. By version 12 the plain name means the scoped table; the renamed
// legacy copy keeps its old shape. The column is nullable and has no default, so rows that exist
// when it is added read NULL until a URL is written. The SQL text of version 12 only selects a
// constant, which leaves this array to do the real work.
constexpr MigrationColumnStep kVersion12Columns[] = {
    {"ombrel_sync_state", "peer_callback_url", "ALTER TABLE ombrel_sync_state ADD COLUMN peer_callback_url TEXT"},
};
// The code, message and time of an error are three nullable columns, so a state row that existed
// before version 14 reads NULL in all three. SQLite adds one column per ALTER TABLE, hence one
// entry for each, and each can be tested for and added by itself. The ledger's checksum covers
// column steps as well as text, so another entry here would change the checksum of version 14. A
// further column therefore belongs in a version of its own, as the device id in version 18 shows.
constexpr MigrationColumnStep kVersion14Columns[] = {
    {"ombrel_sync_state", "last_peer_error_code", "ALTER TABLE ombrel_sync_state ADD COLUMN last_peer_error_code TEXT"},
    {"ombrel_sync_state", "last_peer_error_message",
     "ALTER TABLE ombrel_sync_state ADD COLUMN last_peer_error_message TEXT"},
    {"ombrel_sync_state", "last_peer_error_at", "ALTER TABLE ombrel_sync_state ADD COLUMN last_peer_error_at TEXT"},
};
// Completes the error columns of version 14 with the device concerned. Adding the column does not
// fill it: a row that already holds an error code, message and time keeps those three and reads
// NULL here, so a reader has to accept an error without a device. The statement names
// ombrel_sync_state, which is the owner-scoped table from version 8 on, so each account's row has
// its own value. This step depends on version 8 having run or been adopted, but not on the columns
// of version 14.
constexpr MigrationColumnStep kVersion18Columns[] = {
    {"ombrel_sync_state", "last_peer_error_device_id",
     "ALTER TABLE ombrel_sync_state ADD COLUMN last_peer_error_device_id TEXT"},
};

// The order of the three parts is fixed. The first creates ombrel_account_quarantine, which the
// second fills; the second creates the owner-scoped tables, which the third indexes. They are
// separate constants because an already scoped store needs the first and third parts but must not
// run the second, which would revoke its devices and rename its live tables. The ledger's checksum
// for version 8 is worked out over the joined text, so a change in any part, even of white space
// inside a line, gives version 8 another checksum.
std::string_view version8_sql() {
    // The middle part depends on its own order too. It first expires pending pairings and revokes
    // trust, so the legacy copies carry the retired state: a device trusted at T with no
    // revoked_at ends as revoked with revoked_at T. It then quarantines the keys while the plain
    // names still mean the old tables; after the renames the same SELECT would read the new, empty
    // ones. Each rename frees a name for the plain CREATE TABLE that follows. The renames go in
    // the reverse order of kAccountScopedCompanionTables, so device sessions move before the
    // trusted devices they refer to.
    static const std::string text =
        std::string(kVersion8AuthoritySql) + std::string(kVersion8ScopingSql) + std::string(kVersion8IndexesSql);
    // The view points into the static string, which is built on the first call and lives until the
    // program ends. The version table stores this view and not a copy, so a string local to the
    // call would leave the entry for version 8 dangling as soon as the function returned. Later
    // calls give the same view without joining the parts again. Initialisation of a local static
    // is thread-safe in C++, so two first callers cannot build it twice.
    return text;
}

// Replaces every occurrence from left to right and returns the changed text. The replacement may
// contain the pattern, as it does in both uses here, because inserted text is not searched again.
// The pattern must not be empty: find matches an empty string at any position, so the loop would
// not end. A pattern that does not occur gives the text back unchanged. The text is taken by
// value, so a caller may hand over a temporary or a moved string, and the constant it was made
// from is not touched.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // The search goes on at the end of the inserted text. With "CREATE INDEX " (13 characters)
    // replaced by "CREATE INDEX IF NOT EXISTS " (27 characters), a match at 0 continues at 27.
    // Continuing at 0 would find the same words again, since the replacement begins with the
    // pattern, and would insert IF NOT EXISTS without end. Continuing at 13 would work for this
    // pair but not for a replacement that holds the pattern further along. The position is worked
    // out on the text as already changed, so it does not run past the end.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    // A parameter taken by value is moved out on return, so chaining two calls passes the buffer
    // along instead of copying the whole index script again.
    return text;
}

}  // namespace

// These are the 33 tables that version 8 renames and creates again with an owner, in the order
// versions 1 to 6 create them. The adoption code matches whole words against this list to decide
// which names in the old SQL get the legacy suffix. A name missing here would let that SQL act on
// the live table. ombrel_installation_identity is left out because it describes the installation
// and has no owner, and ombrel_continuity_conversation_stream_bindings because version 8 is the
// first to create it, so it has no legacy copy. Avatars are left out as well: version 11 scopes
// them.
const std::array<std::string_view, 33> kAccountScopedCompanionTables{{
    "ombrel_sync_state",
    "ombrel_devices",
    "ombrel_pairing_sessions",
    "ombrel_sync_domains",
    "ombrel_sync_cursors",
    "ombrel_imported_agents",
    "ombrel_orvel_node_summary",
    "ombrel_orvel_node_events",
    "ombrel_orvel_node_nodes",
    "ombrel_orvel_node_edges",
    "ombrel_export_receipts",
    "ombrel_pairing_bootstraps",
    "ombrel_trusted_devices",
    "ombrel_device_sessions",
    "ombrel_session_requests",
    "ombrel_continuity_ledger",
    "ombrel_continuity_idempotency",
    "ombrel_continuity_cursors",
    "ombrel_continuity_gaps",
    "ombrel_continuity_blob_manifests",
    "ombrel_continuity_conflicts",
    "ombrel_continuity_receipts",
    "ombrel_continuity_entities",
    "ombrel_continuity_contacts_agents",
    "ombrel_continuity_conversations",
    "ombrel_continuity_conversation_participants",
    "ombrel_continuity_messages",
    "ombrel_continuity_rich_message_blocks",
    "ombrel_continuity_tool_cards",
    "ombrel_continuity_active_thinking_cards",
    "ombrel_continuity_attachments",
    "ombrel_continuity_receipt_projection",
    "ombrel_continuity_served_cursors",
}};

// A subset of the 33 names above, in the same order. The 13 left out hold the sync state, domains
// and cursors, devices, pairings, trust, sessions and their requests, and the idempotency keys,
// stream cursors, gaps and served cursors of continuity. What is listed is content: agents, node
// data, export receipts, ledger events and the read models made from them. Version 8 has revoked
// or expired the pairings, trust and sessions by the time they reach their legacy copies. A name
// added here should also be in the list above and in companion_quarantine_key, or it has neither a
// legacy copy nor a listed key.
const std::array<std::string_view, 20> kClaimableCompanionTables{{
    "ombrel_imported_agents",
    "ombrel_orvel_node_summary",
    "ombrel_orvel_node_events",
    "ombrel_orvel_node_nodes",
    "ombrel_orvel_node_edges",
    "ombrel_export_receipts",
    "ombrel_continuity_ledger",
    "ombrel_continuity_blob_manifests",
    "ombrel_continuity_conflicts",
    "ombrel_continuity_receipts",
    "ombrel_continuity_entities",
    "ombrel_continuity_contacts_agents",
    "ombrel_continuity_conversations",
    "ombrel_continuity_conversation_participants",
    "ombrel_continuity_messages",
    "ombrel_continuity_rich_message_blocks",
    "ombrel_continuity_tool_cards",
    "ombrel_continuity_active_thinking_cards",
    "ombrel_continuity_attachments",
    "ombrel_continuity_receipt_projection",
}};

// The table is indexed by position, and ombrel_companion_version relies on version n standing at
// index n - 1. A new version therefore goes at the end, without a gap, and the array size has to
// be raised in both places below. With a size that is too large the array would end in an empty
// step whose version does not fit its place; with one that is too small the code does not compile.
// Steps must not be reordered, even where two look independent. Changing the name, text or column
// steps of an existing entry changes its checksum in the ledger.
std::span<const MigrationStep> ombrel_companion_versions() {
    // The array is built on the first call, not at program start. That matters because some
    // entries come from functions in other source files: a global array here could be initialised
    // before the objects those functions use, as C++ sets no order between source files. Inside a
    // function the construction happens when somebody asks for it, once, with concurrent first
    // callers waiting for it. If building it throws, the static counts as not initialised and the
    // next call tries again. The lambda is there so that the bridge steps can be held in a local
    // while the array is filled.
    static const std::array<MigrationStep, 19> versions = [] {
        // One call supplies all three bridge entries, so they come from the same result. The
        // entries are copied into the array by position, without a check, so the result must hold
        // at least three steps, in the order of places 15, 16 and 17. The local goes away when the
        // lambda returns; a copied step still refers to its text and column steps, which must
        // therefore have a lifetime of their own, like the constants used for the other entries.
        const auto pellion = pellion_bridge_migration_steps();
        // Each entry builds on those before it. Version 8 renames tables of versions 1, 3, 4, 5
        // and 6 with plain ALTER TABLE statements, which fail when a table is absent, and it reads
        // account_state, which must exist by then. Version 11 needs the avatar table of version 10
        // and the authority row of version 8. With 'account.42' active, three avatars become three
        // rows owned by account.42; with nobody signed in the join gives no rows, and the DROP
        // that follows discards all three. Versions 12, 14 and 18 alter ombrel_sync_state in its
        // scoped form.
        return std::array<MigrationStep, 19>{{
            {.version = 1, .name = "initial_ombrel_schema", .sql = kVersion1Sql},
            {.version = 2, .name = "legacy_pairing_columns", .sql = kVersion2Sql, .column_steps = kVersion2Columns},
            {.version = 3, .name = "pairing_trust_v1", .sql = kVersion3Sql},
            {.version = 4, .name = "continuity_ledger", .sql = kVersion4Sql},
            {.version = 5, .name = "continuity_communications_projection", .sql = kVersion5Sql},
            {.version = 6, .name = "continuity_delivery_truth", .sql = kVersion6Sql},
            continuity_at_rest_crypto_step(),
            {.version = 8, .name = "account_authority", .sql = version8_sql()},
            account_bound_crypto_step(),
            {.version = 10, .name = "continuity_avatar_assets", .sql = kVersion10Sql},
            {.version = 11, .name = "continuity_avatar_account_scope", .sql = kVersion11Sql},
            {.version = 12, .name = "peer_callback_url", .sql = kVersion12Sql, .column_steps = kVersion12Columns},
            {.version = 13, .name = "continuity_ledger_archive", .sql = kVersion13Sql},
            {.version = 14, .name = "peer_sync_diagnostics", .sql = kVersion14Sql, .column_steps = kVersion14Columns},
            pellion[0],
            pellion[1],
            pellion[2],
            {.version = 18, .name = "peer_error_device_id", .sql = "", .column_steps = kVersion18Columns},
            {.version = 19, .name = "agent_export_scope", .sql = kVersion19Sql},
        }};
    }();
    // The span does not own the steps; it refers to the static array, so it can be kept for as
    // long as the program runs. The same holds for what the steps refer to: the column arrays and
    // SQL literals are constants, and the joined text of version 8 is itself static. The steps are
    // const, so a caller that wants a changed step, for instance one with earlier checksums, has
    // to work on a copy, as RecordedCompanionVersion does.
    return versions;
}

// Gives the step by number, counted from 1. The number must lie between 1 and 19; this is a
// precondition and not something the function reports. The adoption code meets it with the
// constants 1 to 8, 10 and 11. The reference points into the static table, so it stays valid after
// the call, and two calls with the same number give the same object. The first call also builds
// the whole table, including the joined version 8 text, even when a small step such as version 2
// is asked for.
const MigrationStep& ombrel_companion_version(std::int64_t version) {
    // Version 8 is found at index 7 and version 19 at index 18. The lookup goes by place and does
    // not compare the step's own version field, so an entry put in the wrong place would be
    // returned under the wrong number. The subtraction is done on the signed number and then cast:
    // 0 would give -1, which becomes the largest std::size_t value, far outside the span. Indexing
    // a std::span is not required to check bounds, so the range has to hold before the call.
    return ombrel_companion_versions()[static_cast<std::size_t>(version - 1)];
}

// Gives the SQL expression that yields a row's source_key in ombrel_account_quarantine, the same
// one that version 8 used when it filled that table. Evaluated on a legacy row it finds that row's
// quarantine entry again. The result has to be put into a statement as an expression: bound as a
// parameter or quoted it would be plain text and match nothing. The table is passed under its
// plain name, since source_table was stored without the legacy suffix. If the expression here and
// the one in version 8 differ for a table, its entries can no longer be matched.
std::string_view companion_quarantine_key(std::string_view table) {
    // Tables with a key of one column give the column's name; the five with a two-part key give a
    // joined text. Hex keeps the join unambiguous, because its digits cannot contain the colon.
    // Joined plainly, the pairs ('a:b', 'c') and ('a', 'b:c') would both be a:b:c; here they are
    // v1:613A62:63 and v1:61:623A63. The primary key of the quarantine table is the table and this
    // text, so with a plain join INSERT OR IGNORE would silently drop the second of two such rows.
    // The order of the two parts matters as well.
    static constexpr std::pair<std::string_view, std::string_view> keys[] = {
        {"ombrel_sync_state", "id"},
        {"ombrel_devices", "id"},
        {"ombrel_pairing_sessions", "id"},
        {"ombrel_sync_domains", "id"},
        {"ombrel_sync_cursors", "domain_id"},
        {"ombrel_imported_agents", "id"},
        {"ombrel_orvel_node_summary", "id"},
        {"ombrel_orvel_node_events", "id"},
        {"ombrel_orvel_node_nodes", "id"},
        {"ombrel_orvel_node_edges", "id"},
        {"ombrel_export_receipts", "id"},
        {"ombrel_pairing_bootstraps", "id"},
        {"ombrel_trusted_devices", "trust_id"},
        {"ombrel_device_sessions", "session_id"},
        {"ombrel_session_requests", "'v1:' || hex(session_id) || ':' || hex(request_id)"},
        {"ombrel_continuity_ledger", "event_id"},
        {"ombrel_continuity_idempotency", "'v1:' || hex(trusted_device_id) || ':' || hex(idempotency_key)"},
        {"ombrel_continuity_cursors", "'v1:' || hex(device_id) || ':' || hex(stream_id)"},
        {"ombrel_continuity_gaps", "gap_id"},
        {"ombrel_continuity_blob_manifests", "blob_id"},
        {"ombrel_continuity_conflicts", "conflict_id"},
        {"ombrel_continuity_receipts", "receipt_id"},
        {"ombrel_continuity_entities", "entity_id"},
        {"ombrel_continuity_contacts_agents", "entity_id"},
        {"ombrel_continuity_conversations", "conversation_id"},
        {"ombrel_continuity_conversation_participants", "'v1:' || hex(conversation_id) || ':' || hex(participant_id)"},
        {"ombrel_continuity_messages", "message_id"},
        {"ombrel_continuity_rich_message_blocks", "card_id"},
        {"ombrel_continuity_tool_cards", "card_id"},
        {"ombrel_continuity_active_thinking_cards", "card_id"},
        {"ombrel_continuity_attachments", "attachment_id"},
        {"ombrel_continuity_receipt_projection", "receipt_id"},
        {"ombrel_continuity_served_cursors", "'v1:' || hex(device_id) || ':' || hex(stream_id)"},
    };
    // The comparison is exact and sees upper and lower case as different. ombrel_trusted_devices
    // gives trust_id, but the same name with the legacy suffix matches no entry and falls through
    // to the default, though that table has no id column. The caller therefore has to look up the
    // plain name first and add the suffix afterwards. A linear search is enough for 33 short
    // names. The returned view refers to a string literal and not to the argument, so it outlives
    // the name that was passed in.
    for (const auto& [name, key] : keys)
        if (name == table) return key;
    // An unlisted name gets id, which is also the listed answer for eleven tables, so the result
    // does not tell a caller whether the table is known. A table added with another key needs its
    // own entry above; without one the mistake shows up only when a statement runs and SQLite
    // finds no such column, or when an id column exists but is not what was quarantined.
    return "id";
}

// These statements can be repeated: the tables are made if absent, and INSERT OR IGNORE leaves an
// existing 'default' row with its account and revision alone. The first insert takes the row from
// account_state: signed_in 1 with account_id 42 gives 'account.42' and 'active', while signed_in
// 0, or an account_id of 0, gives NULL and 'signed_out'. The second insert takes effect only if
// the first left no row, as when account_state has no 'default' row, so an authority row is there
// afterwards in either case. The CHECK on id keeps it the only one.
std::string_view account_authority_statements() { return kVersion8AuthoritySql; }

// The scoped tables of version 8 declare no primary key, so their unique indexes alone keep
// duplicates out. They also carry the foreign keys: SQLite needs a unique index on
// (owner_account_ref, trust_id) in the trusted devices before a session can refer to it. IF NOT
// EXISTS goes by name alone, so an index that already has the name is kept whatever its columns
// are. Creating a missing unique index fails if the rows already break it, and that error ends the
// adoption. The tables must all exist first.
std::string account_scoped_index_statements_if_missing() {
    // The pattern ends in a space, so the clause lands between the keyword and the index name:
    // "CREATE UNIQUE INDEX ux_devices_owner_1" becomes "CREATE UNIQUE INDEX IF NOT EXISTS
    // ux_devices_owner_1". The work is done on a copy. The constant itself must keep the plain
    // form, since it is part of the version 8 text, and putting the clause there would change the
    // checksum of that version. Deriving the second form from the first also means that an index
    // added to or removed from the constant is followed here without a second list.
    auto text = replace_all(std::string(kVersion8IndexesSql), "CREATE UNIQUE INDEX ", "CREATE UNIQUE INDEX IF NOT EXISTS ");
    // Unique indexes need the pass above because the word UNIQUE stands between CREATE and INDEX,
    // so this pattern does not match them. For the same reason this pass cannot put the clause
    // into them a second time, and the two passes could run in either order. Both match capitals
    // and single spaces exactly: a statement written as "create index" or with two spaces would
    // stay as it is and fail on a store that already has the index.
    return replace_all(std::move(text), "CREATE INDEX ", "CREATE INDEX IF NOT EXISTS ");
}

}  // namespace orvel
