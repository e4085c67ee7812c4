#pragma once
// Serving a paired phone the desktop's continuity events after the positions it
// holds, one page within a fixed answer size, and remembering per stream exactly
// which page was served so that only that page can be acknowledged.
#include <cstddef>
#include <string>
#include <string_view>

#include "account/account_authority.h"
#include "core/result.h"
#include "core/time.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/ledger/continuity_push.h"
#include "ombrel/wire/continuity_sync_messages.h"
#include "workspace/workspace_db.h"

namespace orvel {

inline constexpr std::size_t kContinuityPullResponseBudget = 3072;

// The body the device server sends: compact JSON with the protocol members added.
Result<std::string> write_continuity_pull_response_body(const ContinuityPullResponse& response);
Result<std::size_t> measure_continuity_pull_response(const ContinuityPullResponse& response);

struct ContinuityPullContext {
    WorkspaceDatabase& db;
    OsKeyringKeyStore& data_keys;
    const TrustedDeviceSession& session;
    ContinuityPeerVerifier& verifier;
    std::string_view responder_device_id;
    const CapturedAccountAuthority& captured;
    const Clock& clock;
};

Result<ContinuityPullResponse> handle_continuity_pull(const ContinuityPullContext& context,
                                                      const ContinuityPullRequest& request);

}  // namespace orvel
