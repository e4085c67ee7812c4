/*
 * Checks a project's status text and derives a repeatable event id from one state of a project
 * row.
 */
#include "ombrel/bridges/projects_continuity_row.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/sha256.h"

namespace orvel {

Status validate_project_status(std::string_view status) {
    if (status.empty()) return fail("Project status is required.");
    // "on-hold" passes; "a" is too short and "9lives" starts with a digit.
    const bool valid = status.size() >= 2 && status.size() <= 41 && status.front() >= 'a' && status.front() <= 'z' &&
                       std::ranges::all_of(status, [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
                       });
    if (!valid) return fail("Project status must be 2-41 lowercase letters, digits, dots, underscores, or dashes.");
    return {};
}

std::string project_continuity_event_id(const ProjectContinuityRow& row) {
    // Name, status and goal stay out of the hash: changing them without a new revision or time
    // gives the same id.
    const auto text = fmt::format("{}:{}:{}:{}", row.id, row.revision, row.tombstone ? "true" : "false", row.updated_at);
    return "event.orvel.project." + sha256_hex(text).substr(0, 24);
}

}  // namespace orvel
