#pragma once
// The written forms of the sync documents the front end and the legacy phone
// routes read: the sync state in its three forms, the readiness summary built
// from a state, the pairing device state result and node-memory JSON Lines.
// Compact and pretty texts keep declaration order; value forms are name-ordered.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ombrel/device_server/continuity_transport_state.h"
#include "ombrel/sync/ombrel_sync_readiness.h"
#include "ombrel/sync/ombrel_sync_state.h"

namespace orvel {

// Two-space indented, one member a line, ended by a line feed (system/ombrel-sync.json).
std::string OmbrelSyncState_write_json_pretty_for_testing(const OmbrelSyncState& state);
nlohmann::json OmbrelSyncState_serialize(const OmbrelSyncState& state);

// The counters and the newest export receipt come from the state itself, so
// they always agree with the lists they count.
OmbrelSyncReadiness build_ombrel_sync_readiness(OmbrelSyncState state, std::vector<OpenContinuityGap> open_gaps,
                                                std::vector<std::string> advertised_stream_ids);
// The result text of read_ombrel_sync_state_summary.
std::string OmbrelSyncReadiness_write_json_for_testing(const OmbrelSyncReadiness& readiness);
nlohmann::json OmbrelSyncReadiness_serialize(const OmbrelSyncReadiness& readiness);

struct OmbrelPairingDeviceState {
    std::string pairing_status;
    nlohmann::ordered_json paired_devices = nlohmann::ordered_json::array();
    std::optional<nlohmann::ordered_json> active_pairing_session;  // the pairing session document
    ContinuityTransportState pairing_server;
    std::string updated_at;
};

// The result text of read_ombrel_pairing_device_state.
std::string OmbrelPairingDeviceState_write_json(const OmbrelPairingDeviceState& state);

// One compact record a line, each by its compact writer, every line ended by a
// line feed; nothing for an empty list.
template <class Record, class Write>
std::string write_json_lines(const std::vector<Record>& records, Write write) {
    std::string out;
    for (const auto& record : records) {
        out += write(record);
        out.push_back('\n');
    }
    return out;
}

}  // namespace orvel
