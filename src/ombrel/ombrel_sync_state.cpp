#include "ombrel/ombrel_sync_state.h"

#include "core/json.h"
#include "core/time.h"

namespace orvel {

OmbrelSyncState default_ombrel_sync_state() {
    OmbrelSyncState state;
    state.contract_id = "ombrel.continuity.v1";
    state.companion_route = "ombrel";
    state.sync_mode = "local_first";
    state.pairing_status = "unpaired";
    state.status = "not_paired";
    state.updated_at = now_rfc3339_utc();
    return state;
}

Status ensure_ombrel_sync_defaults(WorkspaceDatabase&) { return {}; }

Result<OmbrelSyncState> read_ombrel_sync_state(WorkspaceDatabase&, const std::optional<std::string>&) {
    return default_ombrel_sync_state();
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
