#pragma once
// POST /v1/continuity/pairing/consume (and its two older paths): a phone turns
// the desktop's setup code into a trusted device and a device-bound session.
#include <nlohmann/json.hpp>

#include "core/result.h"
#include "ombrel/device_server/device_response.h"
#include "ombrel/device_server/device_server_context.h"
#include "platform/http/http_request_framer.h"

namespace orvel {

// Empty is {}; one JSON value of any type; else UTF-8 form fields (the last of
// equal names wins); else "invalid_pairing_request: ...".
Result<nlohmann::json> decode_pairing_request_body(std::string_view body);

Result<RouteResponse> serve_pairing_consume(const platform::ReceivedHttpRequest& request,
                                            const DeviceRouteContext& context);

}  // namespace orvel
