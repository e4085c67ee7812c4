/*
 * Proves that an advertised address leads back to this installation by fetching its health
 * document and comparing the identities in it with the local ones. The proof has two stages: the
 * first asks for identity alone, the final one also for a successful status and the readiness
 * flags. Between them the server publishes a provisional state, so the final probes run while that
 * state is in force. The transports kept after the final stage decide the server address and
 * whether the phone side counts as ready. A probe that cannot be carried out counts as failed.
 */
#include "ombrel/device_server/readiness_proof.h"

#include <arpa/inet.h>

#include "ombrel/identity/installation_identity.h"
#include "ombrel/identity/pairing_contract.h"
#include "platform/http_client.h"
#include "core/json.h"
#include "core/parsed_url.h"
#include "workspace/workspace_db.h"

namespace orvel {

namespace readiness_proof {

// A missing key or a value of another type is a plain mismatch. The type test comes first because
// get_ref throws on the wrong type.
bool text_is(const nlohmann::json& answer, const char* key, std::string_view expected) {
    const auto member = answer.find(key);
    return member != answer.end() && member->is_string() && member->get_ref<const std::string&>() == expected;
}

// Only a JSON true counts; the string "true" and the number 1 do not.
bool is_true(const nlohmann::json& answer, const char* key) {
    const auto member = answer.find(key);
    return member != answer.end() && member->is_boolean() && member->get<bool>();
}

// inet_pton returns 1 only for a valid numeric address, so a host name such as "localhost" is
// refused.
bool is_ip_address(const std::string& text) {
    in_addr v4{};
    in6_addr v6{};
    return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

}  // namespace readiness_proof

bool health_document_proves_identity(const nlohmann::json& answer, bool status_is_2xx, std::string_view device_id,
                                     std::string_view installation_id, bool final_stage) {
    using readiness_proof::is_true;
    using readiness_proof::text_is;
    if (!answer.is_object()) return false;
    // The two ids tell this installation from another one of the same service that happens to
    // answer at the address.
    if (!text_is(answer, "service", "orvel-continuity-pairing") || !text_is(answer, "protocolId", kPairingProtocolId) ||
        !is_true(answer, "identityReady") || !text_is(answer, "deviceId", device_id) ||
        !text_is(answer, "installationId", installation_id))
        return false;
    // The first stage ignores the HTTP status: a 503 whose body carries the right identity passes
    // here but fails the final stage.
    if (!final_stage) return true;
    return status_is_2xx && is_true(answer, "ok") && is_true(answer, "phoneReady") && is_true(answer, "continuityV1Ready");
}

bool probe_transport_health(const DeviceServerServices& services, std::string_view base_url, bool final_stage) {
    if (!services.resolve_workspace_root || !services.credentials) return false;
    const auto root = services.resolve_workspace_root();
    if (!root) return false;
    OmbrelInstallationIdentity identity;
    {
        auto db = open_workspace_db(*root);
        if (!db) return false;
        auto found = ensure_installation_identity(*db, true, *services.credentials);
        if (!found) return false;
        // The identity is moved out so that the database handle ends with this block, before a
        // request that may wait up to three seconds.
        identity = std::move(*found);
    }
    auto url = parse_url(base_url);
    if (!url) return false;
    // Whatever path, query or fragment the base address has is replaced: "/app?x=1" becomes
    // "/health".
    url->path = "/health";
    url->query.reset();
    url->fragment.reset();
    platform::HttpRequest request;
    request.url = url->serialize();
    request.user_agent = "ORVEL-OS continuity-transport-proof";
    request.connect_timeout = std::chrono::seconds(3);
    request.total_timeout = std::chrono::seconds(3);
    // The proof is about this very address, so an answer reached through a redirect elsewhere must
    // not count.
    request.follow_redirects = false;
    request.max_body_bytes = 65536;
    const auto response = platform::send(request);
    if (!response) return false;
    const auto answer = parse_json_strict(response->body);
    if (!answer) return false;
    // The status is handed on instead of being tested here, since its weight depends on the stage.
    return health_document_proves_identity(*answer, response->is_success(), identity.device_id, identity.installation_id,
                                           final_stage);
}

ContinuityTransportState apply_final_readiness_proof(ContinuityTransportState record,
                                                     const std::function<bool(std::string_view)>& final_probe) {
    // Nothing passed the first stage: its own text says what is missing, not a final proof that failed.
    if (record.transports.empty()) {
        record.server_url.clear();
        record.phone_ready = false;
        return record;
    }
    record.transports = retain_ready_advertised_transports(std::move(record.transports), final_probe);
    // The first transport left supplies the address, so the order of the list is an order of
    // preference.
    record.server_url = record.transports.empty() ? std::string() : record.transports.front().base_url;
    record.phone_ready = !record.server_url.empty();
    if (record.phone_ready) {
        // The two literal loopback addresses clear the repair text, and a bind host that is not
        // loopback gets the exposure warning. A loopback host spelled another way keeps the text
        // it came with.
        if (record.bind_host == "127.0.0.1" || record.bind_host == "::1") record.repair.reset();
        else if (!is_loopback_bind_host(record.bind_host)) record.repair = continuity_exposure_warning(record.bind_host);
    } else {
        // Also reached when the first transport left has an empty address, so the list is emptied
        // to agree with phone_ready being false.
        record.transports.clear();
        record.repair = std::string(kFinalProofFailedRepair);
    }
    return record;
}

Result<DeviceServerState> finalize_device_server_readiness(DeviceServer& server, const DeviceServerServices&,
                                                           const TransportSources& sources,
                                                           const std::function<bool(std::string_view)>& final_probe) {
    auto published = server.state();
    if (!readiness_proof::is_ip_address(published.transport.bind_host))
        return fail("transport_state_unavailable: active pairing listener has an invalid bind address");
    // The candidates' names are admitted as Host while their probes come back here.
    TransportSources listing = sources;
    // Updates the local copy as well as the server. The provisional state is copied from it later
    // and so still carries the candidates during the final probes.
    listing.before_probing = [&](const std::vector<OmbrelAdvertisedTransport>& candidates) {
        auto probing = published;
        probing.proof_candidates.clear();
        for (const auto& candidate : candidates) probing.proof_candidates.push_back(candidate.base_url);
        published = probing;
        server.publish(std::move(probing));
    };
    // Copied because the callback above reassigns published, which would change a reference into
    // it during the build.
    const std::string bind_host = published.transport.bind_host;
    const auto candidate = build_continuity_transport_state(bind_host, published.port, true, listing);
    DeviceServerState provisional = published;
    provisional.transport = candidate;
    // The state's own address stays empty until the final proof has chosen one.
    provisional.server_url.clear();
    server.publish(provisional);
    DeviceServerState final_state = provisional;
    final_state.transport = apply_final_readiness_proof(candidate, final_probe);
    final_state.server_url = final_state.transport.server_url;
    // The wider candidate list was needed only for probing; from here on it holds just the
    // transports that were kept.
    final_state.proof_candidates.clear();
    for (const auto& transport : final_state.transport.transports) final_state.proof_candidates.push_back(transport.base_url);
    server.publish(final_state);
    return final_state;
}

Result<DeviceServerState> finalize_continuity_transport_readiness(const DeviceServerServices& services) {
    TRY(ensure_continuity_listener_started(services));
    auto* server = continuity_listener_server();
    if (!server) return fail("transport_state_unavailable: pairing server was not initialized");
    // Both stages use the same probe and differ in the last argument: false asks for identity,
    // true for readiness as well.
    const auto sources = standard_transport_sources(
        [&services](std::string_view url) { return probe_transport_health(services, url, false); });
    return finalize_device_server_readiness(
        *server, services, sources, [&services](std::string_view url) { return probe_transport_health(services, url, true); });
}

}  // namespace orvel
