#pragma once
// The scheduler's own append-only record of what the user can see happen.
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/time.h"
#include "workspace/workspace_db.h"

namespace orvel {

// One row with a new "schedule.receipt." id; the proof is written compact with its keys sorted.
Status record_scheduler_receipt(WorkspaceDatabase& db, const Clock& clock, std::string_view schedule_id,
                                const std::optional<std::string>& run_id, std::int64_t owner, std::string_view kind,
                                std::string_view status, std::string_view summary, const nlohmann::json& proof);

}  // namespace orvel
