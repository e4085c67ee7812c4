/*
 * Issues the setup code a phone scans and builds the session view that shows it. Creation picks an
 * HTTPS base, loads the installation identity, draws a random code and stores only its SHA-256
 * hash, in a transaction that also expires the account's earlier pending rows and moves the sync
 * state to pairing. The plain code reaches the cache and the returned session only after the
 * commit, and the stored row cannot give it back. The caller must hold the account transition lock
 * throughout, which the begin variant takes itself.
 */
#include "ombrel/pairing/pairing_bootstrap.h"

#include <algorithm>
#include <array>

#include "core/column_types.h"
#include "core/crypto.h"
#include "core/ids.h"
#include "core/random.h"
#include "core/sha256.h"
#include "core/text.h"
#include "ombrel/identity/ombrel_device_identity.h"
#include "ombrel/identity/pairing_contract.h"
#include "ombrel/sync/ombrel_sync_state.h"
#include "ombrel/pairing/local_host.h"
#include "ombrel/pairing/setup_code_cache.h"
#include "core/parsed_url.h"

namespace orvel {

namespace {

// Exactly 32 characters, without I, O, 0 and 1, which are easily misread. The generator's mask of
// 31 depends on this length.
constexpr std::string_view kSetupCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// Must run inside the caller's open transaction: expiring the old rows, inserting the new one and
// changing the sync state belong together, and an error from any step has to reach the caller
// before it commits.
Status store_pairing_bootstrap(WorkspaceDatabase& db, const PairingBootstrap& bootstrap,
                               const AccountAuthority& authority, std::string_view transports_json,
                               std::string_view routes_json) {
    // This has to come before the insert, or the new row would be expired along with the old ones.
    // Afterwards the new row is the account's only pending one.
    TRY(db.run("UPDATE ombrel_pairing_bootstraps SET status = 'expired', updated_at = ? "
               "WHERE owner_account_ref = ? AND status = 'pending'",
               bootstrap.created_at, bootstrap.owner_account_ref));
    TRY(db.run("INSERT INTO ombrel_pairing_bootstraps (owner_account_ref, id, status, setup_code_hash, server_url, "
               "transports_json, routes_json, expires_at, consume_id, paired_device_id, consumed_at, created_at, "
               "updated_at) VALUES (?, ?, 'pending', ?, ?, ?, ?, ?, NULL, NULL, NULL, ?, ?)",
               bootstrap.owner_account_ref, bootstrap.id, bootstrap.setup_code_hash, bootstrap.server_url,
               transports_json, routes_json, bootstrap.expires_at, bootstrap.created_at, bootstrap.created_at));
    // The state is read, changed and saved whole, so fields not assigned here keep their stored
    // values.
    auto state = TRY(read_ombrel_sync_state(db));
    state.contract_id = std::string(kPairingProtocolId);
    state.companion_route = bootstrap.routes.contract;
    state.sync_mode = "not_paired";
    state.pairing_status = "pairing";
    state.status = "Pairing bootstrap active. The setup code is single-use and expires in 10 minutes.";
    state.updated_at = bootstrap.created_at;
    state.bridge_base_url = bootstrap.server_url;
    TRY(save_ombrel_sync_state(db, state));
    // Last test before the caller commits: if the account has changed, the error return keeps the
    // new bootstrap from being committed under the old one.
    TRY(require_unchanged_account_authority(db, authority));
    return {};
}

}  // namespace

// The indexes follow the order of kPairingBootstrapColumns, so a column added or moved there must
// be matched here.
Result<PairingBootstrap> read_pairing_bootstrap_row(const db::Statement& row) {
    PairingBootstrap bootstrap;
    bootstrap.id = TRY(account_columns::text(row, 0));
    bootstrap.status = TRY(account_columns::text(row, 1));
    bootstrap.setup_code_hash = TRY(account_columns::text(row, 2));
    bootstrap.server_url = TRY(account_columns::text(row, 3));
    bootstrap.transports = read_advertised_transports_json(TRY(account_columns::text(row, 4)))
                               .value_or(std::vector<OmbrelAdvertisedTransport>{});
    bootstrap.routes =
        OmbrelSyncRoutes_deserialize(TRY(account_columns::text(row, 5))).value_or(default_ombrel_sync_routes());
    bootstrap.expires_at = TRY(account_columns::text(row, 6));
    bootstrap.created_at = TRY(account_columns::text(row, 7));
    bootstrap.updated_at = TRY(account_columns::text(row, 8));
    bootstrap.owner_account_ref = TRY(account_columns::text(row, 9));
    return bootstrap;
}

std::optional<std::string> normalize_https_discovery_base(std::string_view url) {
    auto parsed = parse_url(trim_unicode_whitespace(url));
    if (!parsed || parsed->scheme != "https" || !parsed->host || parsed->host->empty()) return std::nullopt;
    if (is_loopback_or_unspecified_host(*parsed->host)) return std::nullopt;
    // The base is rebuilt from host and port alone, which drops any path or query: host "desk"
    // with port 8443 and path "/a" keeps only the scheme, "desk" and ":8443".
    std::string base = "https://" + *parsed->host;
    if (parsed->port) base += ":" + std::to_string(*parsed->port);
    return base;
}

// Readiness is tested before any candidate is looked at. In both failures the transport's own
// repair text, when present, replaces the general message.
Result<std::string> select_pairing_qr_base_url(const ContinuityTransportState& transport) {
    if (!transport.phone_ready)
        return fail(transport.repair.value_or(
            "pairing_qr_transport_required: the HTTPS continuity transport has not completed live readiness "
            "verification"));
    // The first usable candidate wins, so the order of the list is the preference; neither kind
    // ranks above the other. A candidate whose URL does not normalise is skipped rather than
    // failing the selection.
    for (const auto& candidate : transport.transports) {
        if ((candidate.kind != "lan" && candidate.kind != "tailscale") || !candidate.tls_required) continue;
        if (auto base = normalize_https_discovery_base(candidate.base_url)) return *base;
    }
    return fail(transport.repair.value_or(
        "pairing_qr_transport_required: ORVEL OS cannot create a phone pairing QR because no advertised Tailscale or "
        "LAN HTTPS discovery base is available. Enable Tailscale Serve or configure ORVEL_CONTINUITY_LAN_HTTPS_URLS, "
        "then refresh pairing."));
}

// Each of the 12 random bytes supplies one character, 5 bits apiece, for 60 bits in all. The
// caller owns the returned plain code and has to wipe it.
std::string generate_pairing_setup_code() {
    auto bytes = random_array<12>();
    std::string code;
    code.reserve(14);  // one buffer: no earlier one left holding part of the code
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens go in before characters 4 and 8, giving three groups of four and the 14
        // characters reserved above.
        if (i == 4 || i == 8) code.push_back('-');
        // 256 is a multiple of 32, so the mask leaves all characters equally likely. Byte 200
        // gives 200 & 31 = 8, which is 'J'.
        code.push_back(kSetupCodeAlphabet[bytes[i] & 31]);
    }
    cleanse_secret_bytes(bytes.data(), bytes.size());
    return code;
}

// Names and values are both form-encoded, so the colon and slashes of the server URL cannot
// disturb the query. The returned link contains the setup code and is as secret as the code
// itself.
std::string pairing_deep_link(std::string_view server_url, std::string_view setup_code) {
    const std::array<std::pair<std::string_view, std::string_view>, 5> parameters{{
        {"protocolId", kPairingProtocolId},
        {"version", "1"},
        {"messageType", "bootstrap"},
        {"u", server_url},
        {"c", setup_code},
    }};
    std::string link = "ombrel://pair/orvel?";
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        if (i > 0) link += '&';
        link += form_urlencode(parameters[i].first);
        link += '=';
        // The setup code passes through here: its encoded copy is wiped once appended.
        auto value = form_urlencode(parameters[i].second);
        const WipedOnExit wipe_value(value);
        link += value;
    }
    return link;
}

// The plain code ends up in four places: setupCode, compactBootstrap, qrPayload and qrPayloadText.
// The whole session must therefore be handled as a secret and kept out of logs.
nlohmann::ordered_json build_ombrel_pairing_session(const PairingBootstrap& bootstrap, std::string_view setup_code,
                                                    const OmbrelInstallationIdentity& identity,
                                                    const ContinuityTransportState& transport,
                                                    std::int64_t expires_at_epoch_ms) {
    const auto device = build_desktop_device_identity(identity);
    const auto endpoints = build_continuity_endpoints();
    // A plain JSON value inside the ordered session: its keys in sorted order.
    nlohmann::ordered_json qr = nlohmann::ordered_json::object();
    // An ordered_json object keeps insertion order, so the keys stay sorted only while these four
    // assignments remain alphabetical.
    qr["messageType"] = "bootstrap";
    qr["protocolId"] = kPairingProtocolId;
    qr["setupCode"] = setup_code;
    qr["version"] = 1;
    auto transports = nlohmann::ordered_json::array();
    for (const auto& advertised : bootstrap.transports) transports.push_back(OmbrelAdvertisedTransport_serialize(advertised));
    nlohmann::ordered_json session = nlohmann::ordered_json::object();
    session["accountRef"] = bootstrap.owner_account_ref;
    session["sessionId"] = bootstrap.id;
    session["contract"] = kPairingProtocolId;
    session["contractVersion"] = 1;
    session["protocolId"] = kPairingProtocolId;
    session["version"] = 1;
    session["messageType"] = "bootstrap";
    session["status"] = bootstrap.status;
    session["setupCode"] = setup_code;
    // A base chosen by select_pairing_qr_base_url ends after its host or port, with no trailing
    // slash, so the endpoint path is appended as it is.
    session["pairingUrl"] = bootstrap.server_url + endpoints.consume;
    session["deviceId"] = identity.device_id;
    session["deviceName"] = device.display_name;
    session["serverUrl"] = bootstrap.server_url;
    session["localhostUrl"] = transport.localhost_url;
    session["emulatorUrl"] = transport.emulator_url;
    session["lanUrls"] = transport.lan_urls;
    session["allUrls"] = transport.all_urls;
    session["transports"] = transports;
    session["device"] = OmbrelDeviceIdentity_serialize(device);
    session["runtime"] = OmbrelRuntimeIdentity_serialize(build_desktop_runtime_identity(identity));
    session["capabilities"] = kDesktopRuntimeCapabilities;
    session["endpoints"] = OmbrelContinuityEndpoints_serialize(endpoints);
    session["syncRoutes"] = OmbrelSyncRoutes_serialize(bootstrap.routes);
    session["compactBootstrap"] = qr;
    session["qrPayload"] = qr;
    session["qrPayloadText"] = pairing_deep_link(bootstrap.server_url, setup_code);
    session["expiresAt"] = bootstrap.expires_at;
    session["expiresAtEpochMs"] = expires_at_epoch_ms;
    session["createdAt"] = bootstrap.created_at;
    session["updatedAt"] = bootstrap.updated_at;
    return session;
}

Result<nlohmann::ordered_json> create_ombrel_pairing_bootstrap(WorkspaceDatabase& db,
                                                               const ContinuityTransportState& transport,
                                                               OsKeyringKeyStore& key_store,
                                                               const AccountAuthority& authority, const Clock& clock) {
    // A stale authority is refused before anything is created or expired.
    TRY(require_unchanged_account_authority(db, authority));
    // Choosing the base this early means that, with no usable transport, the call fails while the
    // account's previous pending code still works.
    const auto server_url = TRY(select_pairing_qr_base_url(transport));
    const auto identity = TRY(ensure_installation_identity(db, true, key_store));
    // One clock reading: the stored expiry is exactly 600 s after the stored creation time.
    const auto created = std::chrono::floor<std::chrono::seconds>(clock.now());
    // Creation time is floored to whole seconds: a reading of 12:00:00.7 counts as 12:00:00 and
    // expires at 12:10:00. The text and the millisecond value derived from it therefore name the
    // same instant.
    const auto expires = created + std::chrono::seconds(600);

    PairingBootstrap bootstrap;
    bootstrap.owner_account_ref = authority.active_account_ref;
    bootstrap.id = "bootstrap.continuity." + new_uuid_v4_hex();
    bootstrap.status = "pending";
    std::string setup_code = generate_pairing_setup_code();
    // The session below and the cache keep their own copies; this one goes.
    const WipedOnExit wipe_setup_code(setup_code);
    // The hash covers the code with its hyphens, just as the phone receives it. Consuming finds
    // the row by an equal hash, so a change to the code's written form would break the match.
    bootstrap.setup_code_hash = sha256_hex(setup_code);
    bootstrap.server_url = server_url;
    bootstrap.transports = transport.transports;
    bootstrap.routes = default_ombrel_sync_routes();
    bootstrap.created_at = format_rfc3339_utc(created);
    bootstrap.updated_at = bootstrap.created_at;
    bootstrap.expires_at = format_rfc3339_utc(expires);

    // An immediate transaction takes the write lock at its start, so no other connection can write
    // between expiring the old rows and inserting the new one.
    auto transaction = db::Transaction::immediate(db);
    if (!transaction) return fail("Unable to begin pairing bootstrap transaction: " + transaction.error());
    TRY(store_pairing_bootstrap(db, bootstrap, authority, write_advertised_transports_json(bootstrap.transports),
                                OmbrelSyncRoutes_write_json(bootstrap.routes)));
    if (auto committed = transaction->commit(); !committed)
        return fail("Unable to commit pairing bootstrap: " + committed.error());
    // Caching after the commit means the cache is never given a code whose row was not stored. If
    // this step fails, the row stays pending but the caller gets no code; the next creation
    // expires that row.
    TRY(replace_pairing_setup_codes(bootstrap.id, setup_code));
    const auto expires_ms = std::chrono::duration_cast<std::chrono::milliseconds>(expires.time_since_epoch()).count();
    return build_ombrel_pairing_session(bootstrap, setup_code, identity, transport, expires_ms);
}

Result<nlohmann::ordered_json> begin_ombrel_pairing_bootstrap(WorkspaceDatabase& db,
                                                              const ContinuityTransportState& transport,
                                                              OsKeyringKeyStore& key_store) {
    // The lock comes before the account is read and is held until return, so the account cannot
    // change through a locked transition while its bootstrap is being created.
    auto guard = TRY(lock_account_authority_transition());
    const auto authority = TRY(require_account_authority(db));
    return create_ombrel_pairing_bootstrap(db, transport, key_store, authority);
}

}  // namespace orvel
