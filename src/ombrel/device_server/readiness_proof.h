#pragma once
// Which HTTPS addresses a phone can really use: each candidate transport is
// asked for this desktop's own "/health" through it. The provisional stage
// wants this installation's identity; the final stage also a ready listener.
// Probes verify TLS as any request does and follow no redirect: an answer from
// elsewhere would prove another address than the one advertised.
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "ombrel/device_server/continuity_listener.h"
#include "ombrel/device_server/continuity_transports.h"
#include "ombrel/device_server/device_server_context.h"

namespace orvel {

bool health_document_proves_identity(const nlohmann::json& answer, bool status_is_2xx, std::string_view device_id,
                                     std::string_view installation_id, bool final_stage);

// GET <base>/health with a 3-second limit; every problem is false.
bool probe_transport_health(const DeviceServerServices& services, std::string_view base_url, bool final_stage);

// Only transports passing the final stage stay; serverUrl is the first of them.
ContinuityTransportState apply_final_readiness_proof(ContinuityTransportState record,
                                                     const std::function<bool(std::string_view)>& final_probe);

// Builds the candidates of a running listener, publishes those passing the
// provisional stage (so that its own "/health" reports ready through them),
// then publishes and returns the result of the final stage. No lock is held
// while probing: the probes come back to this very listener.
Result<DeviceServerState> finalize_device_server_readiness(DeviceServer& server, const DeviceServerServices& services,
                                                           const TransportSources& sources,
                                                           const std::function<bool(std::string_view)>& final_probe);

// The same for the process's listener, started when needed.
Result<DeviceServerState> finalize_continuity_transport_readiness(const DeviceServerServices& services);

}  // namespace orvel
