#pragma once
// POST /v1/continuity/sync/{push,pull,ack}: signed device requests against the ledger.
#include "core/result.h"
#include "ombrel/device_server/device_response.h"
#include "ombrel/device_server/device_server_context.h"
#include "platform/http/http_request_framer.h"

namespace orvel {

Result<RouteResponse> handle_continuity_sync_route(const platform::ReceivedHttpRequest& request,
                                                   const DeviceRouteContext& context);

}  // namespace orvel
