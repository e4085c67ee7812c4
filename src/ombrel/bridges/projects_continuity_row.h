#pragma once
// One project as the projects continuity export reads it, and the event id
// that names that state: the export and the project apply both need them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel {

struct ProjectContinuityRow {
    std::string id;
    std::string name;
    std::string status;
    std::optional<std::string> goal_md;
    std::int64_t revision = 0;
    bool tombstone = false;
    std::string updated_at;
    std::optional<std::string> source_device_id;
};

// 2 to 41 characters: a lower-case letter, then lower-case letters, digits,
// ".", "_" or "-"; checked as given, untrimmed. Empty has a text of its own.
Status validate_project_status(std::string_view status);

// "event.orvel.project." and 24 hex digits naming (id, raw revision, tombstone, time).
std::string project_continuity_event_id(const ProjectContinuityRow& row);

}  // namespace orvel
