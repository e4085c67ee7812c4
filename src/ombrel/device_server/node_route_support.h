#pragma once
// What the node routes share: the header map, scalar counting and the services.
#include <cstddef>
#include <memory>
#include <string_view>

#include "ombrel/device_server/device_server_context.h"
#include "ombrel/pairing/signed_peer_request.h"
#include "platform/http/http_request_framer.h"

namespace orvel {

class NodeKeyRateLimiter;

namespace node_route_support {

// Of a repeated header the last one counts.
RequestHeaders headers_of(const platform::ReceivedHttpRequest& request);
// Unicode scalar values; an ill-formed byte counts as one.
std::size_t scalar_count(std::string_view text);
NodeKeyRateLimiter& limiter_of(const DeviceServerServices& services);
std::shared_ptr<MemoryCommandState> memory_state_of(const DeviceServerServices& services);

}  // namespace node_route_support
}  // namespace orvel
