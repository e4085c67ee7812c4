#include "native_lanes/native_lane_targets.h"

#include "native_lanes/native_lane_resolution.h"
#include "quarn/provider/provider_credentials.h"

namespace orvel {

namespace native_lane_targets {

Result<LaneExecutionTarget> resolve_target(WorkspaceDatabase& db, std::string_view account_ref, NativeLane lane,
                                           ProviderCredentialStore& credentials) {
    const auto resolved = TRY(resolve_native_lane(db, account_ref, lane));
    const auto readiness = evaluate_resolved_lane_readiness(lane, resolved);
    if (readiness.readiness != "ready") return fail(readiness.message);
    auto client = quarn::build_provider_client_settings(resolved.status.provider, resolved.status.method,
                                                        resolved.status.credential_ref, credentials);
    if (!client)
        return fail(std::string(native_lane_display_name(lane)) +
                    " could not access its provider credential. Open Settings and reconnect it.");
    return LaneExecutionTarget{std::move(*client), resolved.status.model};
}

}  // namespace native_lane_targets

Result<LaneExecutionTarget> resolve_overwatch_execution_target(WorkspaceDatabase& db, std::string_view account_ref,
                                                               ProviderCredentialStore& credentials) {
    return native_lane_targets::resolve_target(db, account_ref, NativeLane::overwatch, credentials);
}

Result<LaneExecutionTarget> resolve_node_execution_target(WorkspaceDatabase& db, std::string_view account_ref,
                                                          ProviderCredentialStore& credentials) {
    return native_lane_targets::resolve_target(db, account_ref, NativeLane::node, credentials);
}

}  // namespace orvel
