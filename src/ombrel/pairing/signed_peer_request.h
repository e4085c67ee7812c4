#pragma once
// Verification of every signed request a paired phone sends after pairing: its
// account, live device-bound session, key, scope, clock window and signature, and
// a replay guard over the request ids already accepted.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/account_authority.h"
#include "core/result.h"
#include "core/time.h"
#include "workspace/workspace_db.h"

namespace orvel {

using RequestHeaders = std::map<std::string, std::string, std::less<>>;  // lower-case names

struct VerifiedPeerRequest {
    std::string device_id;
};

// Replay records are kept one hour: a replay can pass the clock window only
// within 601 s, and a longer retention only fills the capacity.
inline constexpr std::chrono::seconds kSignedRequestReplayRetention = std::chrono::hours(1);
inline constexpr std::int64_t kSignedRequestSessionCapacity = 4096;
inline constexpr std::int64_t kSignedRequestAccountCapacity = 32768;

Result<nlohmann::json> build_signed_request_material(std::string_view method, std::string_view path,
                                                     std::string_view session_id, std::string_view key_id,
                                                     std::string_view request_id, std::string_view requested_at,
                                                     const std::optional<std::string>& idempotency_key,
                                                     const nlohmann::json& body);
Result<std::string> compute_signed_request_hash(std::string_view method, std::string_view path,
                                                std::string_view session_id, std::string_view key_id,
                                                std::string_view request_id,
                                                const std::optional<std::string>& idempotency_key,
                                                const nlohmann::json& body);

Result<VerifiedPeerRequest> verify_signed_peer_request(WorkspaceDatabase& db, const RequestHeaders& headers,
                                                       std::string_view method, std::string_view path,
                                                       const nlohmann::json& body,
                                                       const std::vector<std::string>& required_scopes,
                                                       const AccountAuthority& authority,
                                                       const Clock& clock = system_clock());

}  // namespace orvel
