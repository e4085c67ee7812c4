#include "native_lanes/node_lane_cognition.h"

#include <string>

#include "native_lanes/native_lane_targets.h"
#include "ombrel/continuity_bridges.h"
#include "providers/oauth_records/provider_oauth_token_payload.h"
#include "workspace/workspace_db.h"
#include "workspace/workspace_paths.h"

namespace orvel {

Result<quarn::NodeLaneTarget> resolve_node_lane_target_at(const std::filesystem::path& workspace_root,
                                                          std::string_view account_ref,
                                                          ProviderCredentialStore& credentials) {
    auto db = TRY(take_workspace_db(workspace_root));
    auto target = TRY(resolve_node_execution_target(db, account_ref, credentials));
    return quarn::NodeLaneTarget{std::move(target.client), std::move(target.model)};
}

void start_node_lane_cognition(std::string_view account_ref) {
    try {
        const auto root = resolve_workspace_root();
        if (!root) return;
        // The Quarn runtime's store, as for the overwatch lane: OAuth tokens are kept in the OS credential store.
        OsProviderCredentialStore credentials(*root);
        auto target = resolve_node_lane_target_at(*root, account_ref, credentials);
        if (!target) return;
        auto memory = installed_memory_continuity_bridge();
        if (!memory) return;
        quarn::spawn_lane_completion_worker(quarn::bind_quarn_memory_gateway(std::move(memory), std::string(account_ref)),
                                            std::move(target->client), std::move(target->model));
    } catch (...) {
        // Called from the device server's handler thread after its answer; nothing is reported.
    }
}

}  // namespace orvel
