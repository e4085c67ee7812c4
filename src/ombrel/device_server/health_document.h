#pragma once
// GET /health: whether this desktop can serve paired phones right now.
#include "core/result.h"
#include "ombrel/device_server/device_response.h"
#include "ombrel/device_server/device_server_context.h"

namespace orvel {

// 200 with the document when the identity exists and a transport is advertised,
// else 503 with the same document; an unreachable workspace is an error string.
Result<RouteResponse> serve_health_document(const DeviceRouteContext& context);

}  // namespace orvel
