#pragma once
// The node lane's background memory cognition, set going after a paired
// device's Node context request and after each Quarn run.
#include <filesystem>
#include <string_view>

#include "core/result.h"
#include "quarn/runtime/lane_completion_worker.h"

namespace orvel {

// The node lane's client and model for the Quarn run executor, on a
// connection of its own to the workspace at that root.
Result<quarn::NodeLaneTarget> resolve_node_lane_target_at(const std::filesystem::path& workspace_root,
                                                          std::string_view account_ref,
                                                          ProviderCredentialStore& credentials);

// Fire and forget: starts one completion worker when the node lane is ready,
// its client can be built and the memory bridge is installed; every failure
// is swallowed. Takes no lock and makes no authority check.
void start_node_lane_cognition(std::string_view account_ref);

}  // namespace orvel
