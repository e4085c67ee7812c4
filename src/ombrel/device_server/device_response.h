#pragma once
// One device server answer: a status and a JSON body, written whole.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace orvel {

struct RouteResponse {
    std::uint16_t status = 200;
    nlohmann::json body;
};

// The body of an error string: {"code": text before the first ":", "error": the message, "ok": false}.
RouteResponse route_error_response(std::string_view message);

// The response bytes: status line, JSON content type, length, "Connection: close",
// then the body with object members in byte order (none for 204; an error
// body with its credential-named members redacted). No
// Access-Control lines: other origins get nothing they could read.
std::string format_device_response(const RouteResponse& response);

// Writes all bytes, going on after partial and interrupted writes.
Status write_device_response(int socket, const RouteResponse& response);

}  // namespace orvel
