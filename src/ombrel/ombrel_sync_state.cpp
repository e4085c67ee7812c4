#include "ombrel/ombrel_sync_state.h"

#include "core/json.h"
#include "core/time.h"

namespace orvel {

nlohmann::ordered_json default_ombrel_sync_domains() {
    struct Domain {
        const char* id;
        const char* label;
        const char* direction;
        const char* status;
        const char* description;
    };
    static constexpr Domain domains[] = {
        {"agents", "Agents", "android_to_desktop", "pull_ready",
         "Imported agent roster, seats, runtime identity, and profile metadata after authenticated sync."},
        {"messages", "Messages", "android_to_desktop", "pull_ready",
         "Signed conversation and outbox events can be queued on desktop and delivered when an authenticated Ombrel "
         "device pulls and acknowledges them."},
        {"projects", "Projects", "android_to_desktop", "pull_ready",
         "Imported project records, task boards, storage bindings, artifact references, and seat assignments after "
         "authenticated sync."},
        {"memory", "Memory", "two_way", "pull_ready",
         "Approved ORVEL memory entries, tags, links, hashes, and context packages flow through signed continuity "
         "events once paired."},
        {"receipts", "Receipts", "android_to_desktop", "pull_ready",
         "Append-only proof receipts and bridge execution records can be imported after authenticated sync."},
        {"vault_files", "Vault metadata", "two_way", "pull_ready",
         "Redacted Vault metadata and tombstones use signed continuity push/pull. Protected values, Vault grants, "
         "file transfer, and blob transfer are not advertised or enabled."},
        {"calendar_tasks", "Calendar / Tasks", "android_to_desktop", "planned",
         "Calendar/task continuity remains planned and is not part of the authenticated delivery lane yet."},
        {"bridges_plugins", "Bridges / Plugins", "android_to_desktop", "pull_ready",
         "Imported companion bridge health, paired-runtime summaries, tasks, and events after authenticated sync."},
    };
    auto list = nlohmann::ordered_json::array();
    for (const auto& domain : domains)
        list.push_back({{"id", domain.id},
                        {"label", domain.label},
                        {"direction", domain.direction},
                        {"status", domain.status},
                        {"description", domain.description}});
    return list;
}

OmbrelSyncState default_ombrel_sync_state() {
    OmbrelSyncState state;
    state.enabled = true;
    state.contract_id = "vaskerune.continuity.pairing.v1";
    state.companion_route = "/android/sync-contract";
    state.sync_mode = "not_paired";
    state.pairing_status = "ready_to_pair";
    state.domains = default_ombrel_sync_domains();
    const auto now = now_rfc3339_utc();
    state.orvel_node_memory = {{"summaryMd", ""},
                               {"detailed", nlohmann::ordered_json::object()},
                               {"events", nlohmann::ordered_json::array()},
                               {"nodes", nlohmann::ordered_json::array()},
                               {"edges", nlohmann::ordered_json::array()},
                               {"updatedAt", now}};
    state.status =
        "ORVEL OS is ready to pair and exchange signed continuity events with Ombrel from this desktop. Redacted "
        "Vault metadata and tombstones synchronize through authenticated push/pull; protected-value transfer, Vault "
        "grants, blob upload, and proactive delivery remain disabled.";
    state.updated_at = now;
    return state;
}

Status ensure_ombrel_sync_defaults(WorkspaceDatabase&) { return {}; }

Result<OmbrelSyncState> read_ombrel_sync_state(WorkspaceDatabase& db, const std::optional<std::string>& account_ref) {
    auto state = default_ombrel_sync_state();
    if (!account_ref) return state;
    auto statement = TRY(db.prepare_cached(
        "SELECT enabled, bridge_base_url, contract_id, companion_route, sync_mode, pairing_status, last_sync_at, "
        "synced_conversation_count, synced_receipt_count, status, updated_at, last_peer_error_code, "
        "last_peer_error_message, last_peer_error_at, last_peer_error_device_id FROM ombrel_sync_state "
        "WHERE owner_account_ref = ? AND id = 'default'"));
    TRY(statement.bind_all(*account_ref));
    if (!TRY(statement.step())) return state;
    state.enabled = statement.column_int64(0) != 0;
    state.bridge_base_url = statement.column_optional_text(1);
    state.contract_id = statement.column_text(2);
    state.companion_route = statement.column_text(3);
    state.sync_mode = statement.column_text(4);
    state.pairing_status = statement.column_text(5);
    state.last_sync_at = statement.column_optional_text(6);
    state.synced_conversation_count = statement.column_int64(7);
    state.synced_receipt_count = statement.column_int64(8);
    state.status = statement.column_text(9);
    state.updated_at = statement.column_text(10);
    state.last_peer_error_code = statement.column_optional_text(11);
    state.last_peer_error_message = statement.column_optional_text(12);
    state.last_peer_error_at = statement.column_optional_text(13);
    state.last_peer_error_device_id = statement.column_optional_text(14);
    return state;
}

Status save_ombrel_sync_state(WorkspaceDatabase& db, std::string_view account_ref, const OmbrelSyncState& state) {
    auto statement = TRY(db.prepare_cached(
        "INSERT INTO ombrel_sync_state (owner_account_ref, id, enabled, bridge_base_url, contract_id, "
        "companion_route, sync_mode, pairing_status, last_sync_at, synced_conversation_count, synced_receipt_count, "
        "status, updated_at, last_peer_error_code, last_peer_error_message, last_peer_error_at, "
        "last_peer_error_device_id) VALUES (?1, 'default', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
        "?15, ?16) ON CONFLICT (owner_account_ref, id) DO UPDATE SET enabled = excluded.enabled, "
        "bridge_base_url = excluded.bridge_base_url, contract_id = excluded.contract_id, "
        "companion_route = excluded.companion_route, sync_mode = excluded.sync_mode, "
        "pairing_status = excluded.pairing_status, last_sync_at = excluded.last_sync_at, "
        "synced_conversation_count = excluded.synced_conversation_count, "
        "synced_receipt_count = excluded.synced_receipt_count, status = excluded.status, "
        "updated_at = excluded.updated_at, last_peer_error_code = excluded.last_peer_error_code, "
        "last_peer_error_message = excluded.last_peer_error_message, "
        "last_peer_error_at = excluded.last_peer_error_at, "
        "last_peer_error_device_id = excluded.last_peer_error_device_id"));
    TRY(statement.bind_all(account_ref, state.enabled ? 1 : 0, state.bridge_base_url, state.contract_id,
                           state.companion_route, state.sync_mode, state.pairing_status, state.last_sync_at,
                           state.synced_conversation_count, state.synced_receipt_count, state.status,
                           state.updated_at, state.last_peer_error_code, state.last_peer_error_message,
                           state.last_peer_error_at, state.last_peer_error_device_id));
    TRY(statement.step());
    return {};
}

nlohmann::ordered_json ombrel_sync_state_to_json(const OmbrelSyncState& state) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["enabled"] = state.enabled;
    json["bridgeBaseUrl"] = json_or_null(state.bridge_base_url);
    json["contractId"] = state.contract_id;
    json["companionRoute"] = state.companion_route;
    json["syncMode"] = state.sync_mode;
    json["pairingStatus"] = state.pairing_status;
    json["lastSyncAt"] = json_or_null(state.last_sync_at);
    json["syncedConversationCount"] = state.synced_conversation_count;
    json["syncedReceiptCount"] = state.synced_receipt_count;
    json["domains"] = state.domains;
    json["pairedDevices"] = state.paired_devices;
    json["cursors"] = state.cursors;
    json["importedAgents"] = state.imported_agents;
    json["orvelNodeMemory"] = state.orvel_node_memory;
    json["exportReceipts"] = state.export_receipts;
    json["lastPeerErrorCode"] = json_or_null(state.last_peer_error_code);
    json["lastPeerErrorMessage"] = json_or_null(state.last_peer_error_message);
    json["lastPeerErrorAt"] = json_or_null(state.last_peer_error_at);
    json["lastPeerErrorDeviceId"] = json_or_null(state.last_peer_error_device_id);
    json["status"] = state.status;
    json["updatedAt"] = state.updated_at;
    return json;
}

}  // namespace orvel
