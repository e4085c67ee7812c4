#pragma once
// What the front end polls: the host status with its runtime connections and the
// Delegate summary, and the tail of a session's events.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "pellion/pellion_host_views.h"

namespace orvel {

struct PellionRuntime;

// The Delegate plan over cached readiness and the cached usage snapshot.
struct PellionDelegateView {
    PellionDelegateState state;
    std::vector<std::string> connected_runtimes;  // "claude-code", "codex"
    std::vector<std::string> usage_lines;
};
PellionDelegateView compose_pellion_delegate_view(PellionRuntime& runtime, bool enabled, std::string_view model_id);

// Never fails: without an account (or on any lock or load failure) it reports the
// default model, no switch and Delegate on.
PellionStatusSnapshot read_pellion_status(PellionRuntime& runtime, const std::optional<std::string>& session_id);

}  // namespace orvel
