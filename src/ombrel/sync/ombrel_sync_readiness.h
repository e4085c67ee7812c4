#pragma once
// What the desktop knows of its sync with the phone after a sync attempt: the
// account's sync state, how much was imported, the last export and the gaps
// still open.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ombrel/ledger/continuity_sync_bookkeeping.h"
#include "ombrel/sync/ombrel_sync_state.h"

namespace orvel {

struct OmbrelSyncReadiness {
    OmbrelSyncState state;
    std::int64_t agent_count = 0;
    std::int64_t memory_event_count = 0;
    std::int64_t memory_node_count = 0;
    std::int64_t memory_edge_count = 0;
    std::optional<OmbrelExportReceipt> latest_export;
    std::vector<OpenContinuityGap> open_gaps;
    std::vector<std::string> advertised_stream_ids;
};

// Members in declared order: state, agentCount, memoryEventCount,
// memoryNodeCount, memoryEdgeCount, latestExport, openGaps, advertisedStreamIds.
nlohmann::ordered_json OmbrelSyncReadiness_to_json(const OmbrelSyncReadiness& readiness);

}  // namespace orvel
