#pragma once
// What a lane's model is called through: a provider client built from the
// lane's execution-verified credential, and the lane's effective model.
#include <string>
#include <string_view>

#include "core/result.h"
#include "providers/oauth_records/provider_oauth_token_payload.h"
#include "quarn/provider/provider_chat_records.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct LaneExecutionTarget {
    quarn::ProviderClientSettings client;
    std::string model;
};

// A lane that is not ready fails with its readiness message; a client that
// cannot be built with "Overwatch could not access its provider credential. ...".
Result<LaneExecutionTarget> resolve_overwatch_execution_target(WorkspaceDatabase& db, std::string_view account_ref,
                                                               ProviderCredentialStore& credentials);
Result<LaneExecutionTarget> resolve_node_execution_target(WorkspaceDatabase& db, std::string_view account_ref,
                                                          ProviderCredentialStore& credentials);

}  // namespace orvel
