#pragma once
// What a lane runs on: its provider status (from the API vault, or the vault's
// entries when no credential is usable), its effective model, whether it can
// execute, and the snapshot the settings screen shows.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/time.h"
#include "native_lanes/native_lane_settings.h"
#include "quarn/store/quarn_provider_state.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct ResolvedNativeLane {
    NativeLaneSettings settings;
    QuarnProviderState status;  // status.model is the effective model
    bool inherit_quarn = false;
    // For an inheriting lane with nothing configured: the verified Settings provider that ORVEL
    // Core cannot call, else empty.
    std::string settings_provider_without_route;
};

struct LaneReadiness {
    std::string readiness;  // not_connected, not_authorized, ready, model_missing
    bool execution_ready = false;
    std::string message;
};

// `provider`: a canonical execution provider, or none to inherit.
Result<QuarnProviderState> resolve_lane_provider_status(WorkspaceDatabase& db, std::string_view account_ref,
                                                        const std::optional<std::string>& provider,
                                                        std::string_view model);

Result<ResolvedNativeLane> resolve_native_lane(WorkspaceDatabase& db, std::string_view account_ref, NativeLane lane,
                                               const Clock& clock = system_clock());

LaneReadiness evaluate_lane_readiness(NativeLane lane, const QuarnProviderState& status, std::string_view model);

// The readiness of a resolved lane: a lane that follows ORVEL Core while only a provider it cannot
// call is verified in Settings says it runs only on the three it can.
LaneReadiness evaluate_resolved_lane_readiness(NativeLane lane, const ResolvedNativeLane& resolved);

// Keys lane, settings, provider, models, grokSelectable, grokConnected,
// executionReady, readiness, readinessMessage, inheritQuarn.
Result<nlohmann::ordered_json> build_native_lane_snapshot(WorkspaceDatabase& db, std::string_view account_ref,
                                                          NativeLane lane, const Clock& clock = system_clock());

}  // namespace orvel
