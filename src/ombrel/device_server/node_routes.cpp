#include "ombrel/device_server/node_routes.h"

#include <algorithm>

#include "account/account_authority.h"
#include "core/text.h"
#include "core/utf8.h"
#include "memory/node/memory_detection_patterns.h"
#include "memory/node/memory_text_redaction.h"
#include "memory/session/captured_memory_services.h"
#include "ombrel/device_server/node_key_authentication.h"
#include "ombrel/device_server/node_route_support.h"
#include "workspace/workspace_db.h"

namespace orvel {

namespace node_route_support {

RequestHeaders headers_of(const platform::ReceivedHttpRequest& request) {
    RequestHeaders headers;
    for (const auto& [name, value] : request.headers) headers[name] = value;
    return headers;
}

std::size_t scalar_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); at += utf8::decode_at(text, at).length) ++count;
    return count;
}

NodeKeyRateLimiter& limiter_of(const DeviceServerServices& services) {
    return services.node_key_limiter ? *services.node_key_limiter : node_key_rate_limiter();
}

std::shared_ptr<MemoryCommandState> memory_state_of(const DeviceServerServices& services) {
    return services.memory_state ? services.memory_state() : nullptr;
}

}  // namespace node_route_support

namespace node_routes {

nlohmann::json counts_document(const MemoryNodeCounts& counts) {
    return {{"nodeCount", counts.node_count},
            {"edgeCount", counts.edge_count},
            {"eventCount", counts.event_count},
            {"embeddingCount", counts.embedding_count},
            {"pendingCognitionCount", counts.pending_cognition_count},
            {"suppressedFactCount", counts.suppressed_fact_count}};
}

}  // namespace node_routes

std::string node_repair_required_error() { return "node_repair_required: canonical memory state is unavailable"; }

Result<RouteResponse> serve_node_card(const platform::ReceivedHttpRequest& request, const DeviceRouteContext& context) {
    using namespace node_route_support;
    // The question is judged before the workspace or the key is looked at.
    const auto q = request.query_parameter("q");
    if (!q) return fail("invalid_node_query: q is required");
    if (trim_unicode_whitespace(*q).empty() || scalar_count(*q) > 1200 || classify_sensitive_memory_text(*q) ||
        contains_secret_marker(*q))
        return fail("invalid_node_query: q must be a safe message up to 1200 characters");
    const auto& services = context.services;
    const auto root = TRY(services.resolve_workspace_root());
    auto db = TRY(open_workspace_db(root));
    auto guard = TRY(lock_account_authority_transition());
    const auto authority = TRY(require_account_authority(db));
    const auto key = TRY(authenticate_node_agent_request(db, authority.active_account_ref, headers_of(request),
                                                         "node:read", limiter_of(services), *services.clock));
    const auto memory = memory_state_of(services);
    if (!memory) return fail(node_repair_required_error());
    MemoryNodeContextRequest card_request;
    card_request.agent_id = key.agent_id;
    card_request.agent_name = key.label;
    card_request.runtime_kind = "external_agent_key";
    card_request.conversation_id = "external-card:" + key.agent_id;
    card_request.current_request = redact_memory_text(*q, 1200);
    card_request.provider_source = "local_orvel_node";
    card_request.provider_compute_status = "local_only";
    card_request.turn_created_at = format_rfc3339_utc(services.clock->now());
    card_request.max_facts = 8;
    card_request.max_card_chars = 1600;
    card_request.provider_compute_requested = false;
    const auto card = TRY(read_memory_node_context_for_account(*memory, authority.active_account_ref, card_request));
    TRY(require_unchanged_account_authority(db, authority));
    const auto receipt = TRY(record_node_key_http_receipt(db, key, "node.card", "read", "node_card_bounded_and_redacted",
                                                          *services.clock));
    const auto fact_count = std::min<std::size_t>(card.selection.selected.size(), 8);
    return RouteResponse{200,
                         {{"card", card.selection.card}, {"factCount", fact_count}, {"ok", true}, {"receiptId", receipt}}};
}

Result<RouteResponse> serve_node_health(const platform::ReceivedHttpRequest& request, const DeviceRouteContext& context) {
    using namespace node_route_support;
    const auto& services = context.services;
    const auto root = TRY(services.resolve_workspace_root());
    auto db = TRY(open_workspace_db(root));
    auto guard = TRY(lock_account_authority_transition());
    const auto authority = TRY(require_account_authority(db));
    const auto key = TRY(authenticate_node_agent_request(db, authority.active_account_ref, headers_of(request),
                                                         "node:health", limiter_of(services), *services.clock));
    const auto memory = memory_state_of(services);
    if (!memory) return fail(node_repair_required_error());
    const auto counts = TRY(read_memory_node_counts_for_account(*memory, authority.active_account_ref));
    TRY(require_unchanged_account_authority(db, authority));
    const auto receipt = TRY(record_node_key_http_receipt(db, key, "node.health", "read", "node_health_counts_read",
                                                          *services.clock));
    return RouteResponse{200,
                         {{"agentId", key.agent_id},
                          {"counts", node_routes::counts_document(counts)},
                          {"keyValid", true},
                          {"ok", true},
                          {"receiptId", receipt}}};
}

}  // namespace orvel
