/*
 * Builds the declared-order JSON of a readiness summary, from which both its compact text and its
 * name-ordered value are made elsewhere. The counters are copied as they stand and not compared
 * with the lists in the state, so whoever fills the record has to keep them in step.
 */
#include "ombrel/sync/ombrel_sync_readiness.h"

namespace orvel {

nlohmann::ordered_json OmbrelSyncReadiness_to_json(const OmbrelSyncReadiness& readiness) {
    auto gaps = nlohmann::ordered_json::array();
    for (const auto& gap : readiness.open_gaps) {
        nlohmann::ordered_json value = nlohmann::ordered_json::object();
        value["streamId"] = gap.stream_id;
        value["deviceId"] = gap.device_id;
        value["missingFrom"] = gap.missing_from;
        value["missingThrough"] = gap.missing_through;
        value["status"] = gap.status;
        value["requestedAt"] = gap.requested_at;
        gaps.push_back(std::move(value));
    }
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["state"] = ombrel_sync_state_to_json(readiness.state);
    value["agentCount"] = readiness.agent_count;
    value["memoryEventCount"] = readiness.memory_event_count;
    value["memoryNodeCount"] = readiness.memory_node_count;
    value["memoryEdgeCount"] = readiness.memory_edge_count;
    // The key is present even without an export and then holds null. The explicit ordered_json
    // gives both branches of the choice one type.
    value["latestExport"] = readiness.latest_export ? OmbrelExportReceipt_to_json(*readiness.latest_export)
                                                    : nlohmann::ordered_json(nullptr);
    value["openGaps"] = std::move(gaps);
    value["advertisedStreamIds"] = readiness.advertised_stream_ids;
    return value;
}

}  // namespace orvel
