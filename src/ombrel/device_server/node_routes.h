#pragma once
// The node agent routes: a bounded, redacted context card for a question, the
// memory graph's counts, and conversation context handed to the memory node.
// Each acts for the signed-in account only and leaves a key receipt when served.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"
#include "ombrel/device_server/device_response.h"
#include "ombrel/device_server/device_server_context.h"
#include "platform/http/http_request_framer.h"

namespace orvel {

inline constexpr std::size_t kNodeContextBodyLimit = 65536;

// "node_repair_required: canonical memory state is unavailable".
std::string node_repair_required_error();

Result<RouteResponse> serve_node_card(const platform::ReceivedHttpRequest& request, const DeviceRouteContext& context);
Result<RouteResponse> serve_node_health(const platform::ReceivedHttpRequest& request, const DeviceRouteContext& context);
Result<RouteResponse> serve_node_context(const platform::ReceivedHttpRequest& request, const DeviceRouteContext& context);

// The trimmed text when it is a safe text of at most max_chars scalar values,
// else "invalid_node_context: <key> is invalid".
Result<std::string> check_node_context_text(std::string_view key, std::string_view value, std::size_t max_chars);

// "external-message-" and 24 hex digits of SHA-256("<ref>:<index>:<redacted text>").
std::string derive_external_message_ref(std::string_view conversation_ref, std::size_t index,
                                        std::string_view redacted_text);

}  // namespace orvel
