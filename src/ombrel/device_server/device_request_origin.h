#pragma once
// Only requests addressed to this listener by one of its own names are served:
// a page on another site, or a host name rebound to 127.0.0.1, gets nothing.
#include <string>
#include <vector>

#include "core/result.h"
#include "ombrel/device_server/device_server_context.h"
#include "platform/http/http_request_framer.h"

namespace orvel {

// Every "host[:port]" under which the listener is reached, lower-cased: the
// loopback names and the bind address with the port, the emulator and LAN
// addresses and the advertised transports.
std::vector<std::string> device_server_authorities(const DeviceServerState& state);

// "invalid_host: ..." for a missing or foreign Host, "invalid_origin: ..." for an
// Origin header that is not this server's own.
Status check_device_request_origin(const platform::ReceivedHttpRequest& request, const DeviceServerState& state);

}  // namespace orvel
