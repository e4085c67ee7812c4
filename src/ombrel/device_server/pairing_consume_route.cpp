/*
 * Decodes the pairing request's body and query, hands both to the pairing handler with the
 * services it needs, and wraps the handler's answer as a 200 response. The decoder tries JSON
 * before form fields. A body that cannot be decoded, an absent credential store or an unresolved
 * workspace root returns an error before the handler is called.
 */
#include "ombrel/device_server/pairing_consume_route.h"

#include "core/form_urlencoded.h"
#include "core/text.h"
#include "ombrel/device_server/request_body_screening.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/pairing/pairing_consume.h"

namespace orvel {

Result<nlohmann::json> decode_pairing_request_body(std::string_view body) {
    if (body.empty()) return nlohmann::json::object();
    // Not screened for credential-shaped names: the setup code travels in this body.
    if (auto value = parse_json_body_value(body)) return std::move(*value);
    if (!is_valid_utf8(body)) return fail("invalid_pairing_request: body must be UTF-8");
    // Without this test a broken JSON body such as {"a":1 would go on to the form parser instead
    // of being reported.
    if (body.find('=') == std::string_view::npos) return fail("invalid_pairing_request: expected JSON or form fields");
    nlohmann::json fields = nlohmann::json::object();
    // Later pairs overwrite earlier ones: a=1&a=2 leaves a as "2".
    for (auto& [name, field] : parse_form_urlencoded(body)) fields[name] = std::move(field);
    return fields;
}

Result<RouteResponse> serve_pairing_consume(const platform::ReceivedHttpRequest& request,
                                            const DeviceRouteContext& context) {
    const auto body = TRY(decode_pairing_request_body(request.body));
    QueryParameters query;
    for (auto& [name, value] : parse_form_urlencoded(request.query)) query[name] = std::move(value);
    const auto& services = context.services;
    // The pointer is dereferenced below to build the key store, so null has to leave here.
    if (!services.credentials) return fail("identity_repair_required: no installation key store");
    const auto root = TRY(services.resolve_workspace_root());
    InstallationSigningKeyStore key_store(*services.credentials);
    auto response = TRY(handle_pairing_consume_request(context.state.transport, query, body, root, key_store,
                                                       *services.clock, services.refresh_snapshot_files));
    return RouteResponse{200, nlohmann::json(std::move(response))};
}

}  // namespace orvel
