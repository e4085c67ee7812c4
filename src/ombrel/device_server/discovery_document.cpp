#include "ombrel/device_server/discovery_document.h"

namespace orvel {

Result<nlohmann::json> serve_discovery_document(const DeviceRouteContext& context) {
    const auto& transport = context.state.transport;
    if (context.state.server_url.empty() || transport.transports.empty())
        return fail(transport.repair.value_or("transport_repair_required: no HTTPS continuity transport is available"));
    // No transport passes the readiness proof before the transports are advertised,
    // so a ready listener cannot exist yet.
    return fail("route_unavailable: the discovery document is not served by this desktop yet");
}

}  // namespace orvel
