#pragma once
// The node lane's background completion: one leased memory cognition task
// answered by one model call, reported back through the turn's memory gateway.
// Nobody waits for it; a task it could not take stays queued for the next start.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "quarn/provider/provider_chat_records.h"
#include "quarn/runtime/quarn_memory_gateway.h"

namespace orvel {
class ProviderCredentialStore;
}

namespace orvel::quarn {

// Lease, one "user" message with no tools, report the reply or the failure,
// then apply what a reply proposed. Never throws.
void run_lane_completion_worker(const QuarnMemoryGateway& gateway, const ProviderClientSettings& client,
                                const std::string& model);

// Starts the body above on a detached thread of its own and returns at once.
void spawn_lane_completion_worker(std::shared_ptr<const QuarnMemoryGateway> gateway, ProviderClientSettings client,
                                  std::string model);

// Where the node lane's provider and model are set: the lanes register their
// resolver at start-up, as this area cannot reach them.
struct NodeLaneTarget {
    ProviderClientSettings client;
    std::string model;
};
using NodeLaneTargetResolver = std::function<Result<NodeLaneTarget>(
    const std::filesystem::path& workspace_root, std::string_view account_ref, ProviderCredentialStore& credentials)>;
void install_node_lane_target_resolver(NodeLaneTargetResolver resolver);
// "ORVEL Node is not configured" until one is installed.
Result<NodeLaneTarget> resolve_installed_node_lane_target(const std::filesystem::path& workspace_root,
                                                          std::string_view account_ref,
                                                          ProviderCredentialStore& credentials);

}  // namespace orvel::quarn
