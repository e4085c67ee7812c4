#include "ombrel/schema/companion_store_tables.h"

#include <array>
#include <string_view>

namespace orvel {

namespace {

constexpr std::string_view kTablesSql = R"(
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
CREATE TABLE IF NOT EXISTS ombrel_sync_state (
    owner_account_ref TEXT NOT NULL, id TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 0, bridge_base_url TEXT,
    contract_id TEXT NOT NULL, companion_route TEXT NOT NULL, sync_mode TEXT NOT NULL, pairing_status TEXT NOT NULL,
    last_sync_at TEXT, synced_conversation_count INTEGER NOT NULL DEFAULT 0,
    synced_receipt_count INTEGER NOT NULL DEFAULT 0, status TEXT NOT NULL, updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_devices (
    owner_account_ref TEXT NOT NULL, id TEXT NOT NULL, label TEXT NOT NULL, platform TEXT NOT NULL,
    device_fingerprint_hash TEXT, status TEXT NOT NULL, paired_at TEXT, last_seen_at TEXT,
    metadata_json TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS ombrel_pairing_sessions (
    owner_account_ref TEXT NOT NULL, id TEXT NOT NULL, status TEXT NOT NULL, setup_code TEXT NOT NULL DEFAULT '',
    token TEXT NOT NULL DEFAULT '', token_hash TEXT NOT NULL, nonce TEXT NOT NULL DEFAULT '', nonce_hash TEXT NOT NULL,
    server_url TEXT NOT NULL, localhost_url TEXT NOT NULL, emulator_url TEXT NOT NULL,
    lan_urls_json TEXT NOT NULL DEFAULT '[]', routes_json TEXT NOT NULL DEFAULT '{}', expires_at TEXT NOT NULL,
    paired_device_id TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_sync_domains (
    owner_account_ref TEXT NOT NULL, id TEXT NOT NULL, label TEXT NOT NULL, direction TEXT NOT NULL,
    status TEXT NOT NULL, description TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_sync_cursors (
    owner_account_ref TEXT NOT NULL, domain_id TEXT NOT NULL, cursor TEXT, item_count INTEGER NOT NULL DEFAULT 0,
    metadata_json TEXT NOT NULL DEFAULT '{}', updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_imported_agents (
    owner_account_ref TEXT NOT NULL, id TEXT NOT NULL, slug TEXT NOT NULL, name TEXT NOT NULL, runtime TEXT NOT NULL,
    role TEXT NOT NULL, profile_json TEXT NOT NULL DEFAULT '{}', context_md TEXT NOT NULL DEFAULT '',
    personality_md TEXT NOT NULL DEFAULT '', runtime_json TEXT NOT NULL DEFAULT '{}',
    receipts_json TEXT NOT NULL DEFAULT '[]', source_device_id TEXT, updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_orvel_node_summary (
    owner_account_ref TEXT NOT NULL, id TEXT NOT NULL, summary_md TEXT NOT NULL DEFAULT '',
    detailed_json TEXT NOT NULL DEFAULT '{}', updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_orvel_node_events (
    owner_account_ref TEXT NOT NULL, id TEXT NOT NULL, occurred_at TEXT NOT NULL, event_type TEXT NOT NULL,
    title TEXT NOT NULL, body_md TEXT NOT NULL DEFAULT '', metadata_json TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS ombrel_orvel_node_nodes (
    owner_account_ref TEXT NOT NULL, id TEXT NOT NULL, label TEXT NOT NULL, kind TEXT NOT NULL,
    metadata_json TEXT NOT NULL DEFAULT '{}', updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_orvel_node_edges (
    owner_account_ref TEXT NOT NULL, id TEXT NOT NULL, source_id TEXT NOT NULL, target_id TEXT NOT NULL,
    relation TEXT NOT NULL, metadata_json TEXT NOT NULL DEFAULT '{}', updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_export_receipts (
    owner_account_ref TEXT NOT NULL, id TEXT NOT NULL, export_root TEXT NOT NULL, file_count INTEGER NOT NULL,
    agent_count INTEGER NOT NULL, memory_event_count INTEGER NOT NULL, redaction_policy TEXT NOT NULL,
    manifest_json TEXT NOT NULL DEFAULT '{}', created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_agent_export_scope (
    owner_account_ref TEXT NOT NULL, id TEXT NOT NULL DEFAULT 'default', included_agent_ids_json TEXT NOT NULL,
    updated_at TEXT NOT NULL, PRIMARY KEY (owner_account_ref, id)
);
CREATE TABLE IF NOT EXISTS ombrel_pairing_bootstraps (
    owner_account_ref TEXT NOT NULL, id TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pending', 'consumed', 'expired', 'revoked')),
    setup_code_hash TEXT NOT NULL, server_url TEXT NOT NULL, transports_json TEXT NOT NULL,
    routes_json TEXT NOT NULL, expires_at TEXT NOT NULL, consume_id TEXT, paired_device_id TEXT, consumed_at TEXT,
    created_at TEXT NOT NULL, updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_trusted_devices (
    owner_account_ref TEXT NOT NULL, trust_id TEXT NOT NULL, device_id TEXT NOT NULL, display_name TEXT NOT NULL,
    product TEXT NOT NULL, kind TEXT NOT NULL, platform TEXT NOT NULL, public_key_algorithm TEXT NOT NULL,
    public_key_id TEXT NOT NULL, public_key_value TEXT NOT NULL, public_key_thumbprint TEXT NOT NULL,
    runtime_id TEXT NOT NULL, runtime_kind TEXT NOT NULL, runtime_version TEXT NOT NULL,
    runtime_agent_ids_json TEXT NOT NULL, scopes_json TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('trusted', 'revoked')), trust_revision INTEGER NOT NULL,
    trusted_at TEXT NOT NULL, trusted_by_device_id TEXT NOT NULL, last_seen_at TEXT, revoked_at TEXT,
    metadata_json TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS ombrel_device_sessions (
    owner_account_ref TEXT NOT NULL, session_id TEXT NOT NULL, trust_id TEXT NOT NULL,
    device_binding_key_id TEXT NOT NULL, scopes_json TEXT NOT NULL, issued_at TEXT NOT NULL,
    expires_at TEXT NOT NULL, last_seen_at TEXT, revoked_at TEXT,
    FOREIGN KEY (owner_account_ref, trust_id) REFERENCES ombrel_trusted_devices(owner_account_ref, trust_id)
);
CREATE TABLE IF NOT EXISTS ombrel_session_requests (
    owner_account_ref TEXT NOT NULL, session_id TEXT NOT NULL, request_id TEXT NOT NULL, request_hash TEXT NOT NULL,
    accepted_at TEXT NOT NULL,
    FOREIGN KEY (owner_account_ref, session_id) REFERENCES ombrel_device_sessions(owner_account_ref, session_id)
);
CREATE TABLE IF NOT EXISTS ombrel_continuity_ledger (
    owner_account_ref TEXT NOT NULL, event_id TEXT NOT NULL, source_device_id TEXT NOT NULL,
    source_runtime_id TEXT NOT NULL, origin_product TEXT NOT NULL, stream_id TEXT NOT NULL,
    stream_sequence INTEGER NOT NULL, hlc_wall_time TEXT NOT NULL, hlc_counter INTEGER NOT NULL,
    hlc_node_id TEXT NOT NULL, occurred_at TEXT NOT NULL, entity_id TEXT NOT NULL, entity_type TEXT NOT NULL,
    operation TEXT NOT NULL, revision INTEGER NOT NULL, tombstone INTEGER NOT NULL, correlation_id TEXT NOT NULL,
    causation_id TEXT NOT NULL, payload_json TEXT NOT NULL, content_hash TEXT NOT NULL, previous_event_hash TEXT,
    signature_algorithm TEXT NOT NULL, signature_key_id TEXT NOT NULL, signature_value TEXT NOT NULL,
    envelope_json TEXT NOT NULL, received_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_continuity_ledger_archive (
    owner_account_ref TEXT NOT NULL, event_id TEXT NOT NULL, source_device_id TEXT NOT NULL,
    source_runtime_id TEXT NOT NULL, origin_product TEXT NOT NULL, stream_id TEXT NOT NULL,
    stream_sequence INTEGER NOT NULL, hlc_wall_time TEXT NOT NULL, hlc_counter INTEGER NOT NULL,
    hlc_node_id TEXT NOT NULL, occurred_at TEXT NOT NULL, entity_id TEXT NOT NULL, entity_type TEXT NOT NULL,
    operation TEXT NOT NULL, revision INTEGER NOT NULL, tombstone INTEGER NOT NULL, correlation_id TEXT NOT NULL,
    causation_id TEXT NOT NULL, payload_json TEXT NOT NULL, content_hash TEXT NOT NULL, previous_event_hash TEXT,
    signature_algorithm TEXT NOT NULL, signature_key_id TEXT NOT NULL, signature_value TEXT NOT NULL,
    envelope_json TEXT NOT NULL, received_at TEXT NOT NULL, archived_at TEXT NOT NULL, archive_reason TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_continuity_conversation_stream_bindings (
    owner_account_ref TEXT NOT NULL, conversation_id TEXT NOT NULL, stream_id TEXT NOT NULL,
    source_event_id TEXT NOT NULL, source_event_content_hash TEXT NOT NULL, source_entity_id TEXT NOT NULL,
    verified_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_continuity_idempotency (
    owner_account_ref TEXT NOT NULL, trusted_device_id TEXT NOT NULL, idempotency_key TEXT NOT NULL,
    request_hash TEXT NOT NULL, receipt_json TEXT NOT NULL, created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_continuity_cursors (
    owner_account_ref TEXT NOT NULL, device_id TEXT NOT NULL, stream_id TEXT NOT NULL,
    last_sequence INTEGER NOT NULL DEFAULT 0, last_event_id TEXT, last_hlc_wall_time TEXT, last_hlc_counter INTEGER,
    last_hlc_node_id TEXT, opaque TEXT, acknowledged_at TEXT, updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_continuity_gaps (
    owner_account_ref TEXT NOT NULL, gap_id TEXT NOT NULL, device_id TEXT NOT NULL, stream_id TEXT NOT NULL,
    expected_sequence INTEGER NOT NULL, observed_sequence INTEGER NOT NULL, missing_from INTEGER NOT NULL,
    missing_through INTEGER NOT NULL, status TEXT NOT NULL, requested_at TEXT NOT NULL, repaired_at TEXT,
    metadata_json TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS ombrel_continuity_blob_manifests (
    owner_account_ref TEXT NOT NULL, blob_id TEXT NOT NULL, sha256 TEXT NOT NULL, byte_length INTEGER NOT NULL,
    chunk_count INTEGER NOT NULL, file_name TEXT, media_type TEXT, encryption_json TEXT, manifest_json TEXT NOT NULL,
    created_at TEXT NOT NULL, updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_continuity_conflicts (
    owner_account_ref TEXT NOT NULL, conflict_id TEXT NOT NULL, entity_id TEXT NOT NULL, revision INTEGER NOT NULL,
    candidate_event_ids_json TEXT NOT NULL, winner_event_id TEXT, rule TEXT NOT NULL,
    retained INTEGER NOT NULL DEFAULT 1, detail_json TEXT NOT NULL DEFAULT '{}', created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_continuity_receipts (
    owner_account_ref TEXT NOT NULL, receipt_id TEXT NOT NULL, request_id TEXT NOT NULL, device_id TEXT NOT NULL,
    kind TEXT NOT NULL, status TEXT NOT NULL, receipt_json TEXT NOT NULL, created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_continuity_entities (
    owner_account_ref TEXT NOT NULL, entity_id TEXT NOT NULL, domain TEXT NOT NULL, event_id TEXT NOT NULL,
    revision INTEGER NOT NULL, tombstone INTEGER NOT NULL, hlc_wall_time TEXT NOT NULL, hlc_counter INTEGER NOT NULL,
    origin_device_id TEXT NOT NULL, payload_json TEXT NOT NULL, updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_continuity_contacts_agents (
    owner_account_ref TEXT NOT NULL, entity_id TEXT NOT NULL, kind TEXT NOT NULL, contact_id TEXT, agent_id TEXT,
    display_name TEXT, runtime_id TEXT, profile_json TEXT NOT NULL, protected_json TEXT, source_entity_id TEXT,
    origin_device_id TEXT, revision INTEGER NOT NULL, tombstone INTEGER NOT NULL DEFAULT 0, updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_continuity_conversations (
    owner_account_ref TEXT NOT NULL, conversation_id TEXT NOT NULL, entity_id TEXT NOT NULL, status TEXT,
    metadata_json TEXT NOT NULL, protected_json TEXT, source_entity_id TEXT, origin_device_id TEXT,
    revision INTEGER NOT NULL, tombstone INTEGER NOT NULL DEFAULT 0, updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_continuity_conversation_participants (
    owner_account_ref TEXT NOT NULL, conversation_id TEXT NOT NULL, participant_id TEXT NOT NULL,
    participant_json TEXT NOT NULL, protected_json TEXT, source_entity_id TEXT, origin_device_id TEXT,
    revision INTEGER NOT NULL DEFAULT 1, tombstone INTEGER NOT NULL DEFAULT 0, updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_continuity_messages (
    owner_account_ref TEXT NOT NULL, message_id TEXT NOT NULL, conversation_id TEXT NOT NULL, request_id TEXT,
    reply_to_message_id TEXT, sender_agent_id TEXT, sender_device_id TEXT, role TEXT, text TEXT, format TEXT,
    attachment_ids_json TEXT NOT NULL DEFAULT '[]', status TEXT, stream_sequence INTEGER NOT NULL,
    occurred_at TEXT NOT NULL, metadata_json TEXT NOT NULL, protected_json TEXT, source_entity_id TEXT,
    origin_device_id TEXT, revision INTEGER NOT NULL, tombstone INTEGER NOT NULL DEFAULT 0, updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_continuity_rich_message_blocks (
    owner_account_ref TEXT NOT NULL, card_id TEXT NOT NULL, conversation_id TEXT, message_id TEXT, title TEXT,
    body TEXT, block_json TEXT NOT NULL, protected_json TEXT, source_entity_id TEXT, origin_device_id TEXT,
    revision INTEGER NOT NULL, tombstone INTEGER NOT NULL DEFAULT 0, updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_continuity_tool_cards (
    owner_account_ref TEXT NOT NULL, card_id TEXT NOT NULL, conversation_id TEXT, message_id TEXT, receipt_id TEXT,
    tool_name TEXT, tool_state TEXT, card_json TEXT NOT NULL, protected_json TEXT, source_entity_id TEXT,
    origin_device_id TEXT, revision INTEGER NOT NULL, tombstone INTEGER NOT NULL DEFAULT 0, updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_continuity_active_thinking_cards (
    owner_account_ref TEXT NOT NULL, card_id TEXT NOT NULL, conversation_id TEXT, message_id TEXT,
    thinking_state TEXT, progress INTEGER, card_json TEXT NOT NULL, protected_json TEXT, source_entity_id TEXT,
    origin_device_id TEXT, revision INTEGER NOT NULL, tombstone INTEGER NOT NULL DEFAULT 0, updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_continuity_attachments (
    owner_account_ref TEXT NOT NULL, attachment_id TEXT NOT NULL, parent_id TEXT, blob_id TEXT, title TEXT,
    file_name TEXT, media_type TEXT, status TEXT, metadata_json TEXT NOT NULL, protected_json TEXT,
    source_entity_id TEXT, origin_device_id TEXT, revision INTEGER NOT NULL, tombstone INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_continuity_receipt_projection (
    owner_account_ref TEXT NOT NULL, receipt_id TEXT NOT NULL, operation_id TEXT, status TEXT, summary TEXT,
    redacted INTEGER NOT NULL DEFAULT 1, artifact_ids_json TEXT NOT NULL DEFAULT '[]', metadata_json TEXT NOT NULL,
    protected_json TEXT, source_entity_id TEXT, origin_device_id TEXT, revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL DEFAULT 0, updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_continuity_avatar_assets (
    owner_account_ref TEXT NOT NULL, ref TEXT NOT NULL, content_type TEXT NOT NULL DEFAULT 'image/jpeg',
    byte_length INTEGER NOT NULL, bytes BLOB NOT NULL, updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_continuity_served_cursors (
    owner_account_ref TEXT NOT NULL, device_id TEXT NOT NULL, stream_id TEXT NOT NULL, cursor_json TEXT NOT NULL,
    event_ids_json TEXT NOT NULL, served_through_sequence INTEGER NOT NULL, served_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS ux_sync_state_owner_1 ON ombrel_sync_state (owner_account_ref, id);
CREATE UNIQUE INDEX IF NOT EXISTS ux_devices_owner_1 ON ombrel_devices (owner_account_ref, id);
CREATE UNIQUE INDEX IF NOT EXISTS ux_pairing_sessions_owner_1 ON ombrel_pairing_sessions (owner_account_ref, id);
CREATE UNIQUE INDEX IF NOT EXISTS ux_sync_domains_owner_1 ON ombrel_sync_domains (owner_account_ref, id);
CREATE UNIQUE INDEX IF NOT EXISTS ux_sync_cursors_owner_1 ON ombrel_sync_cursors (owner_account_ref, domain_id);
CREATE UNIQUE INDEX IF NOT EXISTS ux_imported_agents_owner_1 ON ombrel_imported_agents (owner_account_ref, id);
CREATE UNIQUE INDEX IF NOT EXISTS ux_orvel_node_summary_owner_1 ON ombrel_orvel_node_summary (owner_account_ref, id);
CREATE UNIQUE INDEX IF NOT EXISTS ux_orvel_node_events_owner_1 ON ombrel_orvel_node_events (owner_account_ref, id);
CREATE UNIQUE INDEX IF NOT EXISTS ux_orvel_node_nodes_owner_1 ON ombrel_orvel_node_nodes (owner_account_ref, id);
CREATE UNIQUE INDEX IF NOT EXISTS ux_orvel_node_edges_owner_1 ON ombrel_orvel_node_edges (owner_account_ref, id);
CREATE UNIQUE INDEX IF NOT EXISTS ux_export_receipts_owner_1 ON ombrel_export_receipts (owner_account_ref, id);
CREATE UNIQUE INDEX IF NOT EXISTS ux_pairing_bootstraps_owner_1 ON ombrel_pairing_bootstraps (owner_account_ref, id);
CREATE UNIQUE INDEX IF NOT EXISTS ux_pairing_bootstraps_owner_2 ON ombrel_pairing_bootstraps (owner_account_ref, setup_code_hash);
CREATE UNIQUE INDEX IF NOT EXISTS ux_pairing_bootstraps_owner_3 ON ombrel_pairing_bootstraps (owner_account_ref, consume_id) WHERE consume_id IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS ux_trusted_devices_owner_1 ON ombrel_trusted_devices (owner_account_ref, trust_id);
CREATE UNIQUE INDEX IF NOT EXISTS ux_trusted_devices_owner_2 ON ombrel_trusted_devices (owner_account_ref, device_id);
CREATE UNIQUE INDEX IF NOT EXISTS ux_trusted_devices_owner_3 ON ombrel_trusted_devices (owner_account_ref, public_key_id);
CREATE UNIQUE INDEX IF NOT EXISTS ux_trusted_devices_owner_4 ON ombrel_trusted_devices (owner_account_ref, public_key_thumbprint);
CREATE UNIQUE INDEX IF NOT EXISTS ux_device_sessions_owner_1 ON ombrel_device_sessions (owner_account_ref, session_id);
CREATE UNIQUE INDEX IF NOT EXISTS ux_session_requests_owner_1 ON ombrel_session_requests (owner_account_ref, session_id, request_id);
CREATE INDEX IF NOT EXISTS idx_session_requests_owner_session_accepted ON ombrel_session_requests (owner_account_ref, session_id, accepted_at);
CREATE UNIQUE INDEX IF NOT EXISTS ux_continuity_ledger_owner_1 ON ombrel_continuity_ledger (owner_account_ref, event_id);
CREATE UNIQUE INDEX IF NOT EXISTS ux_continuity_ledger_owner_2 ON ombrel_continuity_ledger (owner_account_ref, stream_id, stream_sequence);
CREATE UNIQUE INDEX IF NOT EXISTS ux_continuity_ledger_archive_owner_1 ON ombrel_continuity_ledger_archive (owner_account_ref, event_id, archived_at);
CREATE UNIQUE INDEX IF NOT EXISTS ux_continuity_conversation_stream_binding_owner_1 ON ombrel_continuity_conversation_stream_bindings (owner_account_ref, conversation_id, stream_id);
CREATE UNIQUE INDEX IF NOT EXISTS ux_continuity_conversation_stream_binding_owner_2 ON ombrel_continuity_conversation_stream_bindings (owner_account_ref, source_event_id);
CREATE UNIQUE INDEX IF NOT EXISTS ux_continuity_idempotency_owner_1 ON ombrel_continuity_idempotency (owner_account_ref, trusted_device_id, idempotency_key);
CREATE UNIQUE INDEX IF NOT EXISTS ux_continuity_cursors_owner_1 ON ombrel_continuity_cursors (owner_account_ref, device_id, stream_id);
CREATE UNIQUE INDEX IF NOT EXISTS ux_continuity_gaps_owner_1 ON ombrel_continuity_gaps (owner_account_ref, gap_id);
CREATE UNIQUE INDEX IF NOT EXISTS ux_continuity_gaps_owner_2 ON ombrel_continuity_gaps (owner_account_ref, device_id, stream_id, missing_from, missing_through);
CREATE UNIQUE INDEX IF NOT EXISTS ux_continuity_blob_manifests_owner_1 ON ombrel_continuity_blob_manifests (owner_account_ref, blob_id);
CREATE UNIQUE INDEX IF NOT EXISTS ux_continuity_conflicts_owner_1 ON ombrel_continuity_conflicts (owner_account_ref, conflict_id);
CREATE UNIQUE INDEX IF NOT EXISTS ux_continuity_receipts_owner_1 ON ombrel_continuity_receipts (owner_account_ref, receipt_id);
CREATE UNIQUE INDEX IF NOT EXISTS ux_continuity_entities_owner_1 ON ombrel_continuity_entities (owner_account_ref, entity_id);
CREATE UNIQUE INDEX IF NOT EXISTS ux_continuity_contacts_agents_owner_1 ON ombrel_continuity_contacts_agents (owner_account_ref, entity_id);
CREATE UNIQUE INDEX IF NOT EXISTS ux_continuity_conversations_owner_1 ON ombrel_continuity_conversations (owner_account_ref, conversation_id);
CREATE UNIQUE INDEX IF NOT EXISTS ux_continuity_conversation_participants_owner_1 ON ombrel_continuity_conversation_participants (owner_account_ref, conversation_id, participant_id);
CREATE UNIQUE INDEX IF NOT EXISTS ux_continuity_messages_owner_1 ON ombrel_continuity_messages (owner_account_ref, message_id);
CREATE UNIQUE INDEX IF NOT EXISTS ux_continuity_rich_message_blocks_owner_1 ON ombrel_continuity_rich_message_blocks (owner_account_ref, card_id);
CREATE UNIQUE INDEX IF NOT EXISTS ux_continuity_tool_cards_owner_1 ON ombrel_continuity_tool_cards (owner_account_ref, card_id);
CREATE UNIQUE INDEX IF NOT EXISTS ux_continuity_active_thinking_cards_owner_1 ON ombrel_continuity_active_thinking_cards (owner_account_ref, card_id);
CREATE UNIQUE INDEX IF NOT EXISTS ux_continuity_attachments_owner_1 ON ombrel_continuity_attachments (owner_account_ref, attachment_id);
CREATE UNIQUE INDEX IF NOT EXISTS ux_continuity_avatar_assets_owner_1 ON ombrel_continuity_avatar_assets (owner_account_ref, ref);
CREATE UNIQUE INDEX IF NOT EXISTS ux_continuity_receipt_projection_owner_1 ON ombrel_continuity_receipt_projection (owner_account_ref, receipt_id);
CREATE INDEX IF NOT EXISTS idx_pairing_bootstraps_owner_status_expiry ON ombrel_pairing_bootstraps (owner_account_ref, status, expires_at);
CREATE INDEX IF NOT EXISTS idx_trusted_devices_owner_state ON ombrel_trusted_devices (owner_account_ref, state);
CREATE INDEX IF NOT EXISTS idx_device_sessions_owner_trust ON ombrel_device_sessions (owner_account_ref, trust_id, revoked_at);
CREATE INDEX IF NOT EXISTS idx_continuity_ledger_owner_stream_sequence ON ombrel_continuity_ledger (owner_account_ref, stream_id, stream_sequence);
CREATE INDEX IF NOT EXISTS idx_continuity_ledger_owner_entity ON ombrel_continuity_ledger (owner_account_ref, entity_id, revision);
CREATE INDEX IF NOT EXISTS idx_continuity_gaps_owner_status ON ombrel_continuity_gaps (owner_account_ref, status, stream_id);
CREATE INDEX IF NOT EXISTS idx_continuity_conflicts_owner_entity ON ombrel_continuity_conflicts (owner_account_ref, entity_id, revision);
CREATE INDEX IF NOT EXISTS idx_continuity_messages_owner_conversation_order ON ombrel_continuity_messages (owner_account_ref, conversation_id, tombstone, stream_sequence, occurred_at, message_id);
CREATE INDEX IF NOT EXISTS idx_continuity_served_cursors_owner_served_at ON ombrel_continuity_served_cursors (owner_account_ref, served_at);
CREATE UNIQUE INDEX IF NOT EXISTS ux_continuity_served_cursors_owner_1 ON ombrel_continuity_served_cursors (owner_account_ref, device_id, stream_id);
)";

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

// Records kept before the counts existed are counted once, when the table is made.
constexpr std::string_view kCountKeptRequestsSql =
    "INSERT OR IGNORE INTO ombrel_session_request_counts SELECT owner_account_ref, session_id, count(*) "
    "FROM ombrel_session_requests GROUP BY owner_account_ref, session_id";

struct SyncStateColumn {
    std::string_view name;
    std::string_view definition;
};

// The sync-state columns that later companion versions add to the account-scoped table.
constexpr std::array<SyncStateColumn, 5> kSyncStateColumns{{
    {"peer_callback_url", "TEXT"},
    {"last_peer_error_code", "TEXT"},
    {"last_peer_error_message", "TEXT"},
    {"last_peer_error_at", "TEXT"},
    {"last_peer_error_device_id", "TEXT"},
}};

}  // namespace

Status ensure_session_request_bookkeeping(WorkspaceDatabase& db) {
    const bool counted = TRY(db.has_table("ombrel_session_request_counts"));
    TRY(db.execute(kReplayBookkeepingSql));
    if (!counted) TRY(db.execute(kCountKeptRequestsSql));
    return {};
}

Status ensure_recent_conflicts_index(WorkspaceDatabase& db) { return db.execute(kRecentConflictsIndexSql); }

Status ensure_companion_store_tables(WorkspaceDatabase& db) {
    TRY(db.execute(kTablesSql));
    TRY(ensure_session_request_bookkeeping(db));
    for (const auto& column : kSyncStateColumns) TRY(db::ensure_column(db, "ombrel_sync_state", column.name, column.definition));
    return {};
}

}  // namespace orvel
