/*
 * Lets a paired phone withdraw its own trust through a signed request. The body only states the
 * intent; the device comes from the verified signature, and the revocation and its notice follow
 * only once that check has passed.
 */
#include "account/account_authority.h"
#include "core/text.h"
#include "ombrel/device_server/phone_asset_routes.h"
#include "ombrel/device_server/request_body_screening.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/pairing/signed_peer_request.h"
#include "ombrel/pairing/trust_revocation.h"
#include "workspace/workspace_db.h"

namespace orvel {

namespace trust_route {

// A body that is no object, a missing key and a value that is not text all give nothing, which
// compares unequal to any word.
std::optional<std::string> trimmed_text(const nlohmann::json& body, std::string_view key) {
    if (!body.is_object()) return std::nullopt;
    const auto member = body.find(key);
    if (member == body.end() || !member->is_string()) return std::nullopt;
    return std::string(trim_unicode_whitespace(member->get_ref<const std::string&>()));
}

// Either form is enough: {"state":" revoked "} passes after trimming, and so does
// {"action":"selfRevoke"} whatever the state says. Case matters.
bool is_self_revocation(const nlohmann::json& body) {
    if (trimmed_text(body, "state") == "revoked") return true;
    return trimmed_text(body, "action") == "selfRevoke";
}

}  // namespace trust_route

Result<nlohmann::json> serve_trust_route(const platform::ReceivedHttpRequest& request, const DeviceRouteContext& context) {
    const auto body = TRY(parse_json_request_body(request.body));
    if (!trust_route::is_self_revocation(body))
        return fail("invalid_trust_request: trust route only accepts authenticated self-revocation");
    const auto& services = context.services;
    const auto root = TRY(services.resolve_workspace_root());
    auto db = TRY(open_workspace_db(root));
    // Held to the end of the call, so the authority read next is the one that both the
    // verification and the revocation use.
    auto guard = TRY(lock_account_authority_transition());
    const auto authority = TRY(read_current_account_authority(db));
    if (!authority)
        return fail("account_authority_denied: sign in with a confirmed Vaskerune account before continuity operations");
    RequestHeaders headers;
    for (const auto& [name, value] : request.headers) headers[name] = value;
    // The device revoked is the one whose signature proved the request, never one the body names.
    const auto verified =
        TRY(verify_signed_peer_request(db, headers, "POST", request.path, body, {"pairing.trust"}, *authority,
                                       *services.clock));
    // Checked after the signature, so a request that fails verification gets that error instead of
    // this one.
    if (!services.credentials) return fail("identity_repair_required: no installation key store");
    InstallationSigningKeyStore key_store(*services.credentials);
    const auto revoked =
        TRY(revoke_ombrel_device_trust(db, verified.device_id, key_store, *authority, std::nullopt, *services.clock));
    // Reached only when the revocation succeeded; the callback is optional and runs with the
    // transition lock still held.
    if (services.notify_pairing_revoked) services.notify_pairing_revoked("phone-self-revoke");
    // The envelope is dumped and parsed again to give the plain JSON type this route returns.
    return nlohmann::json::parse(revoked.envelope.dump());
}

}  // namespace orvel
