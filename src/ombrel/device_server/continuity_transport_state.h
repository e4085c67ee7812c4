#pragma once
// What the paired-device listener advertises to phones. While no listener runs
// (or none has published yet) the state says so: phoneReady is false and
// nothing is offered.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace orvel {

struct OmbrelAdvertisedTransport {
    std::string kind;  // "lan", "tailscale", ...
    std::int64_t priority = 0;
    std::string base_url;
    bool tls_required = false;
};

struct ContinuityTransportState {
    std::uint16_t port = 0;
    std::string server_url;
    std::string bind_host;
    bool phone_ready = false;
    std::vector<OmbrelAdvertisedTransport> transports;
    std::optional<std::string> repair;
    std::string localhost_url;
    std::string emulator_url;
    std::vector<std::string> lan_urls;
    std::vector<std::string> all_urls;
};

// The state of a desktop whose listener is not running.
ContinuityTransportState current_continuity_transport_state();

// Members kind, priority, baseUrl, tlsRequired in that order.
nlohmann::ordered_json OmbrelAdvertisedTransport_serialize(const OmbrelAdvertisedTransport& transport);
std::string write_advertised_transports_json(const std::vector<OmbrelAdvertisedTransport>& transports);
// Compact text: port, bindHost, serverUrl, localhostUrl, emulatorUrl, lanUrls,
// allUrls, transports, phoneReady, repair (null when nothing needs repair).
std::string ContinuityTransportState_write_json(const ContinuityTransportState& state);
// Every element needs all four members; priority is a signed 64-bit integer.
Result<std::vector<OmbrelAdvertisedTransport>> read_advertised_transports_json(std::string_view text);

}  // namespace orvel
