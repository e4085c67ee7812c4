#pragma once
// A pairing bootstrap: a single-use setup code valid for ten minutes, stored only
// as its hash, with the QR payload and deep link the phone scans.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/account_authority.h"
#include "core/result.h"
#include "core/time.h"
#include "ombrel/device_server/continuity_transport_state.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/pairing/sync_routes.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct PairingBootstrap {
    std::string owner_account_ref;
    std::string id;
    std::string status;
    std::string setup_code_hash;
    std::string server_url;
    std::vector<OmbrelAdvertisedTransport> transports;
    OmbrelSyncRoutes routes;
    std::string expires_at;
    std::string created_at;
    std::string updated_at;
};

// The ten columns every bootstrap read selects, in reading order.
inline constexpr std::string_view kPairingBootstrapColumns =
    "id, status, setup_code_hash, server_url, transports_json, routes_json, expires_at, created_at, updated_at, "
    "owner_account_ref";
// Unreadable transports read as none, unreadable routes as the default routes; a
// column that does not hold text fails the read.
Result<PairingBootstrap> read_pairing_bootstrap_row(const db::Statement& row);

// The normalised https base of a URL, or nothing for a loopback, local or
// non-https address.
std::optional<std::string> normalize_https_discovery_base(std::string_view url);
Result<std::string> select_pairing_qr_base_url(const ContinuityTransportState& transport);

std::string generate_pairing_setup_code();
// "ombrel://pair/orvel?protocolId=...&version=1&messageType=bootstrap&u=<server>&c=<code>"
std::string pairing_deep_link(std::string_view server_url, std::string_view setup_code);

// The 30-member pairing session view the front end renders.
nlohmann::ordered_json build_ombrel_pairing_session(const PairingBootstrap& bootstrap, std::string_view setup_code,
                                                    const OmbrelInstallationIdentity& identity,
                                                    const ContinuityTransportState& transport,
                                                    std::int64_t expires_at_epoch_ms);

// The caller holds the account-authority transition lock.
Result<nlohmann::ordered_json> create_ombrel_pairing_bootstrap(WorkspaceDatabase& db,
                                                               const ContinuityTransportState& transport,
                                                               OsKeyringKeyStore& key_store,
                                                               const AccountAuthority& authority,
                                                               const Clock& clock = system_clock());
// Takes the transition lock and the signed-in account itself.
Result<nlohmann::ordered_json> begin_ombrel_pairing_bootstrap(WorkspaceDatabase& db,
                                                              const ContinuityTransportState& transport,
                                                              OsKeyringKeyStore& key_store);

}  // namespace orvel
