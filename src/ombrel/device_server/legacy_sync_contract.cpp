/*
 * Builds the static description of the older sync protocol together with the current transport
 * state. It reads only the default route table and the state it is given, with no database,
 * account or credential, so it cannot fail with an error string.
 */
#include "ombrel/device_server/legacy_sync_routes.h"
#include "ombrel/pairing/sync_routes.h"

namespace orvel {

nlohmann::json serve_legacy_sync_contract(const ContinuityTransportState& transport) {
    const auto routes = default_ombrel_sync_routes();
    nlohmann::json transports = nlohmann::json::array();
    for (const auto& t : transport.transports) 
        transports.push_back(
            {{"baseUrl", t.base_url}, {"kind", t.kind}, {"priority", t.priority}, {"tlsRequired", t.tls_required}});
    // Each sync path except the import one appears under a short and an "...Endpoint" key, both
    // from the same route value, so the pairs cannot drift apart. continuityV1Ready is derived
    // from the state's transport list, not from the local array that is moved away, while
    // phoneReady is copied from its own field. A missing repair text is null here, unlike the
    // empty string in the health document.
    return {
        {"contract", "vaskerune.continuity.pairing.v1"},
        {"contractVersion", 1},
        {"legacyDiscoveryContract", "ombrel.companion.android_sync.v1"},
        {"ok", true},
        {"pairing",
         {{"bootstrapMode", "local-owner-desktop-window-only"},
          {"consumeEndpoint", "/v1/continuity/pairing/consume"},
          {"localOwnerSessionExposure", false},
          {"qrContract", "vaskerune.continuity.pairing.v1"}}},
        {"sync",
         {{"events", routes.events},
          {"eventsEndpoint", routes.events},
          {"importEndpoint", routes.sync_import},
          {"state", routes.sync_state},
          {"stateEndpoint", routes.sync_state},
          {"upsert", routes.upsert},
          {"upsertEndpoint", routes.upsert}}},
        {"transport",
         {{"advertisedBaseUrl", transport.server_url},
          {"allUrls", transport.all_urls},
          {"continuityV1Ready", !transport.transports.empty()},
          {"emulatorUrl", transport.emulator_url},
          {"lanUrls", transport.lan_urls},
          {"localhostUrl", transport.localhost_url},
          {"phoneReady", transport.phone_ready},
          {"repair", transport.repair ? nlohmann::json(*transport.repair) : nlohmann::json(nullptr)},
          {"transports", std::move(transports)}}},
        {"version", 1},
    };
}

}  // namespace orvel
