#pragma once
// The input of save_dashboard as the command receives it: an object keyed by
// field name or an array of the fields in order; unknown keys are skipped.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace orvel {

struct DashboardInput {
    std::optional<std::string> id;
    std::string name;
    std::string runtime;
    std::optional<std::string> host_id;
    std::string url;
    std::string route_mode;
    std::optional<std::string> source;
};

Result<DashboardInput> DashboardInput_deserialize_value(const nlohmann::json& value);

}  // namespace orvel
