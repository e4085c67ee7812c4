#pragma once
// Node agents reach the node routes with a bearer key: read from the
// Authorization header, verified for the signed-in account and the route's
// scope, then counted against 60 requests per key in a 60-second window.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/time.h"
#include "ombrel/device_server/node_agent_keys.h"
#include "ombrel/pairing/signed_peer_request.h"
#include "workspace/workspace_db.h"

namespace orvel {

// The presented key of "bearer <key>" (scheme in any case, key trimmed, 1 to
// 256 bytes), or the "unauthorized_node_key: ..." text.
Result<std::string> read_node_bearer_key(const RequestHeaders& headers);

// A window opens with a key's first counted request and lasts 60 seconds from
// it; windows neither slide nor align to minutes. Failed verifications never
// reach it. Only a plain mutex and nothing that throws while it is held, so the
// limiter cannot end up refusing every node request.
class NodeKeyRateLimiter {
public:
    static constexpr std::uint32_t kRequestsPerWindow = 60;
    static constexpr std::uint64_t kWindowSeconds = 60;

    // "rate_limit_node_key: per-key request limit exceeded" once 60 were counted.
    Status admit(const std::string& key_id, const Clock& clock);
    // The count of the key's current window; 0 when it has none.
    std::uint32_t count(const std::string& key_id, const Clock& clock);

private:
    struct Window {
        std::uint64_t start = 0;
        std::uint32_t count = 0;
    };
    std::mutex mutex_;
    std::map<std::string, Window, std::less<>> windows_;
};

// The process's own, kept to the end of the process.
NodeKeyRateLimiter& node_key_rate_limiter();

Result<VerifiedNodeAgentKey> authenticate_node_agent_request(WorkspaceDatabase& db, std::string_view account_ref,
                                                             const RequestHeaders& headers,
                                                             std::string_view required_scope,
                                                             NodeKeyRateLimiter& limiter, const Clock& clock);

}  // namespace orvel
