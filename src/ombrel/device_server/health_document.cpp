/*
 * Reports readiness as a document even when parts of it are missing. Only a failure to resolve or
 * open the workspace becomes an error string; an identity failure is kept as a value and shown in
 * the answer.
 */
#include "ombrel/device_server/health_document.h"

#include "ombrel/identity/installation_identity.h"
#include "ombrel/identity/pairing_contract.h"
#include "workspace/workspace_db.h"

namespace orvel {

Result<RouteResponse> serve_health_document(const DeviceRouteContext& context) {
    const auto root = TRY(context.services.resolve_workspace_root());
    auto db = TRY(open_workspace_db(root));
    // Not unwrapped with TRY, because its error text is needed for the "repair" member below.
    Result<OmbrelInstallationIdentity> identity =
        context.services.credentials
            ? ensure_installation_identity(db, true, *context.services.credentials)
            : Result<OmbrelInstallationIdentity>(fail("identity_repair_required: no installation key store"));
    const auto& transports = context.state.transport.transports;
    const bool ready = identity.has_value() && !transports.empty();
    // With an identity but no transport, identityReady is true while ok and phoneReady are false,
    // and the status is 503. In "repair" an identity error takes the place of the transport's
    // text; with neither it is an empty string.
    nlohmann::json document = {
        {"continuityV1Ready", !transports.empty()},
        {"deviceId", identity ? nlohmann::json(identity->device_id) : nlohmann::json(nullptr)},
        {"identityReady", identity.has_value()},
        {"installationId", identity ? nlohmann::json(identity->installation_id) : nlohmann::json(nullptr)},
        {"ok", ready},
        {"phoneReady", ready},
        {"primaryUrl", transports.empty() ? nlohmann::json(nullptr) : nlohmann::json(transports.front().base_url)},
        {"protocolId", std::string(kPairingProtocolId)},
        {"repair", identity ? context.state.transport.repair.value_or("") : identity.error()},
        {"service", "orvel-continuity-pairing"},
        {"status", ready ? "ready" : "repair_required"},
        {"version", 1},
    };
    return RouteResponse{static_cast<std::uint16_t>(ready ? 200 : 503), std::move(document)};
}

}  // namespace orvel
