#pragma once
// Everything the device server answers, by method and path.
#include "core/result.h"
#include "ombrel/device_server/device_response.h"
#include "ombrel/device_server/device_server_context.h"
#include "platform/http/http_request_framer.h"

namespace orvel {

// A RouteResponse, or an error string the connection writes with its status.
// Paths are compared byte for byte without decoding; methods exactly.
Result<RouteResponse> route_device_request(const platform::ReceivedHttpRequest& request, const DeviceRouteContext& context);

// The 404 answer, an ordinary response without a "code" member.
RouteResponse unknown_device_route();

}  // namespace orvel
