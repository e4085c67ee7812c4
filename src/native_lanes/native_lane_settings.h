#pragma once
// Per account and lane, the provider and model that serve background memory
// cognition (the node lane) and overwatch observations: a pinned execution
// provider with a model, or "inherit" (the account's Quarn model on its best
// usable credential). A lane without a row reads its defaults.
#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/time.h"
#include "workspace/workspace_db.h"

namespace orvel {

enum class NativeLane { node, overwatch };

inline constexpr std::array<std::string_view, 2> kNativeLaneNames = {"node", "overwatch"};

std::string_view native_lane_name(NativeLane lane);          // "node", "overwatch"
std::string_view native_lane_display_name(NativeLane lane);  // "ORVEL Node", "Overwatch"

struct NativeLaneSettings {
    NativeLane lane = NativeLane::node;
    std::string provider_id = "inherit";
    std::string model_id;
    std::string updated_at;

    bool operator==(const NativeLaneSettings&) const = default;
};

// Keys lane, providerId, modelId, updatedAt.
nlohmann::ordered_json NativeLaneSettings_to_json(const NativeLaneSettings& settings);

struct NativeLaneSettingsUpdate {
    NativeLane lane = NativeLane::node;
    std::string provider_id;
    std::string model_id;
    bool allow_custom_model = false;
};

// An object (or array) of lane, providerId, modelId and allowCustomModel (false when absent).
Result<NativeLaneSettingsUpdate> NativeLaneSettingsUpdate_deserialize_value(const nlohmann::json& value);

// Creates the table and its index when missing.
Status init_native_lane_settings_schema(WorkspaceDatabase& db);

Result<NativeLaneSettings> read_native_lane_settings(WorkspaceDatabase& db, std::string_view account_ref,
                                                     NativeLane lane, const Clock& clock = system_clock());

// Validates the provider and the model, then upserts the row (inside the
// caller's transaction, if one is open) and reads it back.
Result<NativeLaneSettings> save_native_lane_settings(WorkspaceDatabase& db, std::string_view account_ref,
                                                     const NativeLaneSettingsUpdate& update,
                                                     const Clock& clock = system_clock());

}  // namespace orvel
