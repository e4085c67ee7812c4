/*
 * Turns sync records into the JSON texts and values that callers hand on, leaning on the
 * declared-order writers of the row and readiness code. The value forms run that same
 * declared-order document through canonicalize_json_value, so a member added to the writer shows
 * up in the text and value forms alike. The readiness builder derives its counters from the state
 * it is given and then takes that state over.
 */
#include "ombrel/sync/ombrel_sync_documents.h"

#include "core/canonical_json.h"
#include "core/json.h"
#include "core/json_record_writer.h"

namespace orvel {

namespace {

template <class T>
std::int64_t list_size(const std::vector<T>& list) {
    return static_cast<std::int64_t>(list.size());
}

}  // namespace

std::string OmbrelSyncState_write_json_pretty_for_testing(const OmbrelSyncState& state) {
    return to_pretty_json(ombrel_sync_state_to_json(state));
}

nlohmann::json OmbrelSyncState_serialize(const OmbrelSyncState& state) {
    return canonicalize_json_value(ombrel_sync_state_to_json(state));
}

OmbrelSyncReadiness build_ombrel_sync_readiness(OmbrelSyncState state, std::vector<OpenContinuityGap> open_gaps,
                                                std::vector<std::string> advertised_stream_ids) {
    OmbrelSyncReadiness readiness;
    readiness.agent_count = list_size(state.imported_agents);
    readiness.memory_event_count = list_size(state.orvel_node_memory.events);
    readiness.memory_node_count = list_size(state.orvel_node_memory.nodes);
    readiness.memory_edge_count = list_size(state.orvel_node_memory.edges);
    // The state lists its export receipts newest first.
    if (!state.export_receipts.empty()) readiness.latest_export = state.export_receipts.front();
    // The move comes after the counts and the copy of the newest receipt, because those read the
    // same state; moved earlier, they would see emptied lists.
    readiness.state = std::move(state);
    readiness.open_gaps = std::move(open_gaps);
    readiness.advertised_stream_ids = std::move(advertised_stream_ids);
    return readiness;
}

std::string OmbrelSyncReadiness_write_json_for_testing(const OmbrelSyncReadiness& readiness) {
    return to_compact_json(OmbrelSyncReadiness_to_json(readiness));
}

nlohmann::json OmbrelSyncReadiness_serialize(const OmbrelSyncReadiness& readiness) {
    return canonicalize_json_value(OmbrelSyncReadiness_to_json(readiness));
}

std::string OmbrelPairingDeviceState_write_json(const OmbrelPairingDeviceState& state) {
    // The raw members splice in text that is already JSON, so a missing session is given as the
    // bare word null and not as a quoted string.
    return JsonRecordWriter()
        .text("pairingStatus", state.pairing_status)
        .raw("pairedDevices", to_compact_json(state.paired_devices))
        .raw("activePairingSession",
             state.active_pairing_session ? to_compact_json(*state.active_pairing_session) : "null")
        .raw("pairingServer", ContinuityTransportState_write_json(state.pairing_server))
        .text("updatedAt", state.updated_at)
        .finish();
}

}  // namespace orvel
