#pragma once
// GET /.well-known/vaskerune-continuity: what this installation offers a phone.
#include <nlohmann/json.hpp>

#include "core/result.h"
#include "ombrel/device_server/device_server_context.h"

namespace orvel {

// Served only while a phone can reach the listener; otherwise its repair text.
Result<nlohmann::json> serve_discovery_document(const DeviceRouteContext& context);

}  // namespace orvel
