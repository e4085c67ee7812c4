#pragma once
// Signed phone requests outside the ledger: an avatar picture stored under its
// content address, and a phone ending its own pairing.
#include <nlohmann/json.hpp>

#include "core/result.h"
#include "ombrel/device_server/device_response.h"
#include "ombrel/device_server/device_server_context.h"
#include "platform/http/http_request_framer.h"

namespace orvel {

inline constexpr std::size_t kAvatarByteLimit = 2097152;

Result<RouteResponse> handle_avatar_asset_upload(const platform::ReceivedHttpRequest& request,
                                                 const DeviceRouteContext& context);

// Only a self-revocation ("state" "revoked" or "action" "selfRevoke"), and only
// of the device whose signature proved the request.
Result<nlohmann::json> serve_trust_route(const platform::ReceivedHttpRequest& request, const DeviceRouteContext& context);

}  // namespace orvel
