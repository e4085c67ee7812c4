/*
 * Turns the sync state and the records built around it into JSON text or JSON values, and derives
 * the readiness summary from a state that was already read. The write functions keep the key order
 * of the ordered JSON they receive, while the serialize functions pass it through canonicalization
 * first. Nothing here touches the database.
 */
#include "ombrel/ombrel_sync_documents.h"

#include "core/canonical_json.h"
#include "core/json.h"
#include "core/json_record_writer.h"

namespace orvel {

namespace {

std::int64_t list_size(const nlohmann::ordered_json& list) {
    return list.is_array() ? static_cast<std::int64_t>(list.size()) : 0;
}

// A memory that is not an object, a missing key and a value that is not an array all count as 0,
// so a partial state still yields a summary.
std::int64_t node_memory_count(const nlohmann::ordered_json& memory, const char* list) {
    return memory.is_object() && memory.contains(list) ? list_size(memory[list]) : 0;
}

}  // namespace

std::string OmbrelSyncState_write_json(const OmbrelSyncState& state) {
    return to_compact_json(ombrel_sync_state_to_json(state));
}

std::string OmbrelSyncState_write_json_pretty(const OmbrelSyncState& state) {
    return to_pretty_json(ombrel_sync_state_to_json(state));
}

nlohmann::json OmbrelSyncState_serialize(const OmbrelSyncState& state) {
    return canonicalize_json_value(ombrel_sync_state_to_json(state));
}

// The counts are sizes of the lists held in the state, not table totals: node memory read from the
// database stops at 1000 rows per list, so 1500 stored events show as 1000.
OmbrelSyncReadiness build_ombrel_sync_readiness(OmbrelSyncState state, std::vector<OpenContinuityGap> open_gaps,
                                                std::vector<std::string> advertised_stream_ids) {
    OmbrelSyncReadiness readiness;
    readiness.agent_count = list_size(state.imported_agents);
    readiness.memory_event_count = node_memory_count(state.orvel_node_memory, "events");
    readiness.memory_node_count = node_memory_count(state.orvel_node_memory, "nodes");
    readiness.memory_edge_count = node_memory_count(state.orvel_node_memory, "edges");
    // The state lists its export receipts newest first.
    readiness.latest_export =
        list_size(state.export_receipts) > 0 ? state.export_receipts.front() : nlohmann::ordered_json(nullptr);
    // The state is moved only after the counts and the latest export are taken from it; moving it
    // earlier would leave those reads with emptied lists.
    readiness.state = std::move(state);
    readiness.open_gaps = std::move(open_gaps);
    readiness.advertised_stream_ids = std::move(advertised_stream_ids);
    return readiness;
}

std::string OmbrelSyncReadiness_write_json(const OmbrelSyncReadiness& readiness) {
    return to_compact_json(OmbrelSyncReadiness_to_json(readiness));
}

nlohmann::json OmbrelSyncReadiness_serialize(const OmbrelSyncReadiness& readiness) {
    return canonicalize_json_value(OmbrelSyncReadiness_to_json(readiness));
}

std::string OmbrelPairingDeviceState_write_json(const OmbrelPairingDeviceState& state) {
    return JsonRecordWriter()
        .text("pairingStatus", state.pairing_status)
        .raw("pairedDevices", to_compact_json(state.paired_devices))
        .raw("activePairingSession",
             state.active_pairing_session ? to_compact_json(*state.active_pairing_session) : "null")
        .raw("pairingServer", ContinuityTransportState_write_json(state.pairing_server))
        .text("updatedAt", state.updated_at)
        .finish();
}

// Each record ends with a newline, the last one included, so two records give two newlines. An
// empty array and a value that is not an array both give an empty string.
std::string write_json_lines(const nlohmann::ordered_json& records) {
    std::string out;
    if (!records.is_array()) return out;
    for (const auto& record : records) {
        out += to_compact_json(record);
        out.push_back('\n');
    }
    return out;
}

}  // namespace orvel
