#include "ombrel/device_server/continuity_sync_route.h"

namespace orvel {

Result<RouteResponse> handle_continuity_sync_route(const platform::ReceivedHttpRequest&, const DeviceRouteContext&) {
    return fail("route_unavailable: the continuity sync routes are not served by this desktop yet");
}

}  // namespace orvel
