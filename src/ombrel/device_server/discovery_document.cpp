/*
 * Builds the discovery answer from the published transports and the workspace database. The
 * transport check comes first, so an unreachable listener is reported without opening the
 * workspace. After that the steps depend on each other: the root gives the database, the database
 * and key store give the identity, and the identity's device id selects the streams. Any failing
 * step ends the request with its error.
 */
#include "ombrel/device_server/discovery_document.h"

#include "account/account_authority.h"
#include "ombrel/device_server/continuity_streams.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/identity/ombrel_device_identity.h"
#include "ombrel/identity/pairing_contract.h"
#include "ombrel/ledger/continuity_request_checks.h"
#include "workspace/workspace_db.h"

namespace orvel {

Result<nlohmann::json> serve_discovery_document(const DeviceRouteContext& context) {
    const auto& transport = context.state.transport;
    // Both a proven server URL and at least one advertised transport are needed. The fallback text
    // contains "repair_required", so it is answered with 503.
    if (context.state.server_url.empty() || transport.transports.empty())
        return fail(transport.repair.value_or("transport_repair_required: no HTTPS continuity transport is available"));

    const auto root = TRY(context.services.resolve_workspace_root());
    auto db = TRY(open_workspace_db(root));
    // The store is dereferenced on the next line, so a null one has to be turned away first.
    if (!context.services.credentials) return fail("identity_repair_required: no installation key store");
    const auto identity = TRY(ensure_installation_identity(db, true, *context.services.credentials));
    auto streams = TRY(enumerate_continuity_streams(db, identity.device_id));
    // No signed-in account is not an error here: accountRef is then null and the rest of the
    // document is still served.
    const auto authority = TRY(read_current_account_authority(db));

    nlohmann::json transports = nlohmann::json::array();
    for (const auto& advertised : transport.transports)
        transports.push_back(nlohmann::json(OmbrelAdvertisedTransport_serialize(advertised)));
    return nlohmann::json{
        {"accountRef", authority ? nlohmann::json(authority->active_account_ref) : nlohmann::json(nullptr)},
        {"advertisedAt", now_rfc3339_utc(*context.services.clock)},
        {"device", nlohmann::json(OmbrelDeviceIdentity_serialize(build_desktop_device_identity(identity)))},
        {"endpoints", nlohmann::json(OmbrelContinuityEndpoints_serialize(build_continuity_endpoints()))},
        {"messageType", "discovery"},
        {"protocolId", std::string(kPairingProtocolId)},
        {"runtime", nlohmann::json(OmbrelRuntimeIdentity_serialize(build_desktop_runtime_identity(identity)))},
        {"serviceId", identity.service_id},
        {"streamIds", std::move(streams)},
        {"supportedProtocols", {std::string(kPairingProtocolId), std::string(kContinuitySyncProtocolId)}},
        {"transports", std::move(transports)},
        {"version", 1},
    };
}

}  // namespace orvel
