/*
 * Dispatches a framed request to its handler by exact method and path. GET and POST routes with
 * fixed paths are tried first, then the path groups that answer a wrong method with
 * method_not_allowed, then the older sync paths, and at the end the 404. Many checks rely on an
 * earlier one having returned already, so their order matters. Handlers report failure as an error
 * string, which is passed on unchanged.
 */
#include "ombrel/device_server/device_routes.h"

#include <array>

#include "ombrel/device_server/blob_routes.h"
#include "ombrel/device_server/continuity_sync_route.h"
#include "ombrel/device_server/discovery_document.h"
#include "ombrel/device_server/health_document.h"
#include "ombrel/device_server/legacy_sync_routes.h"
#include "ombrel/device_server/node_routes.h"
#include "ombrel/device_server/pairing_consume_route.h"
#include "ombrel/device_server/phone_asset_routes.h"

namespace orvel {
namespace device_routes {

bool is_one_of(std::string_view path, std::initializer_list<std::string_view> paths) {
    for (auto p : paths)
        if (path == p) return true;
    return false;
}

// Adds a success status to handlers that yield only JSON. An error keeps its text, because its
// status is worked out from that text and not from the one given here.
Result<RouteResponse> with_status(std::uint16_t status, Result<nlohmann::json> body) {
    if (!body) return std::unexpected(std::move(body).error());
    return RouteResponse{status, std::move(*body)};
}

}  // namespace device_routes


RouteResponse unknown_device_route() {
    return RouteResponse{404, {{"error", "Unknown Ombrel continuity route."}, {"ok", false}}};
}

Result<RouteResponse> route_device_request(const platform::ReceivedHttpRequest& request, const DeviceRouteContext& context) {
    const std::string& method = request.method;
    const std::string& path = request.path;
    // Answered for any path, known or not, before paths are looked at. The null body is never
    // written, since a 204 is formatted with an empty one.
    if (method == "OPTIONS") return RouteResponse{204, nullptr};
    const bool get = method == "GET", post = method == "POST", put = method == "PUT";
    if (get) {
        // Health picks 200 or 503 itself, so it is not wrapped in with_status.
        if (path == "/health") return serve_health_document(context);
        if (path == "/.well-known/vaskerune-continuity") return device_routes::with_status(200, serve_discovery_document(context));
        if (path == "/v1/node/card") return serve_node_card(request, context);
        if (path == "/v1/node/health") return serve_node_health(request, context);
        if (path == "/android/sync-contract") return RouteResponse{200, serve_legacy_sync_contract(context.state.transport)};
        // Gives 405 to a GET on these two paths; other methods besides POST fall through to the
        // 404.
        if (device_routes::is_one_of(path, {"/pairing/consume", "/android/pair"}))
            return fail("method_not_allowed: pairing consume requires a signed POST body");
    }
    if (post) {
        // Three spellings of the path share one handler, so older and newer clients pair through
        // the same checks.
        if (device_routes::is_one_of(path, {"/android/pair", "/pairing/consume", "/v1/continuity/pairing/consume"}))
            return serve_pairing_consume(request, context);
        if (path == "/v1/node/context") return serve_node_context(request, context);
        if (path == "/v1/continuity/pairing/trust") return device_routes::with_status(200, serve_trust_route(request, context));
        // Refused with 403 for every POST, whatever it carries.
        if (path == "/v1/continuity/pairing/bootstrap")
            return fail("local_owner_required: pairing sessions can only be created and displayed from the ORVEL OS desktop");
    }
    // The right method has already returned above, so only a wrong one gets here, such as POST on
    // /v1/node/card.
    if (device_routes::is_one_of(path, {"/v1/node/card", "/v1/node/health", "/v1/node/context"}))
        return fail("method_not_allowed: ORVEL Node route method is not allowed");
    if (device_routes::is_one_of(path, {"/v1/continuity/sync/push", "/v1/continuity/sync/pull", "/v1/continuity/sync/ack"})) {
        if (!post) return fail("method_not_allowed: continuity sync v1 routes require POST");
        return handle_continuity_sync_route(request, context);
    }
    if (post && path == "/v1/continuity/sync/blob/manifest") return handle_blob_route(request, context);
    if (put && parse_blob_chunk_path(path)) return handle_blob_route(request, context);
    // Must stay ahead of the prefix test below, which also matches the manifest path and would
    // name PUT as the required method.
    if (path == "/v1/continuity/sync/blob/manifest")
        return fail("method_not_allowed: continuity blob manifest route requires POST");
    if (path.starts_with("/v1/continuity/sync/blob/"))
        return fail("method_not_allowed: continuity blob chunk route requires PUT");
    if (path.starts_with("/v1/continuity/asset/avatar/")) {
        if (!post) return fail("method_not_allowed: continuity avatar asset route requires POST");
        return handle_avatar_asset_upload(request, context);
    }
    if (get && path == "/android/sync/events") return device_routes::with_status(200, serve_legacy_sync_events(request, context));
    if (get && path == "/android/sync/state") return device_routes::with_status(200, serve_legacy_sync_state(request, context));
    // All three paths run the same import and answer 202 on success.
    if (post && device_routes::is_one_of(path, {"/android/sync/state", "/android/sync/import", "/android/sync/upsert"}))
        return device_routes::with_status(202, serve_legacy_sync_import(request, context));
    return unknown_device_route();
}

}  // namespace orvel
