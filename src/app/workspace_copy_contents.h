#pragma once
// What a copy of the workspace database holds, in the words the repair advice
// puts it to the user, and when the copy was taken: a copy older than the data
// is never offered without saying what restoring it loses.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace orvel {

// The rows a user would miss, one count per kind, in a fixed order. A kind whose
// table the file does not have yet (a copy from before it existed) counts 0.
struct WorkspaceContents {
    std::vector<std::int64_t> counts;
};

// Read-only; the file is never written. The database's error text when it cannot be read.
Result<WorkspaceContents> read_workspace_contents(const std::filesystem::path& database);

// "0 Quarn conversations, 5,000 phone-continuity events, 1 work event and 5 machines".
std::string describe_workspace_contents(const WorkspaceContents& contents);

// Whether `copy` lacks anything `live` holds.
bool holds_less_than(const WorkspaceContents& copy, const WorkspaceContents& live);

// "2026-12-01 10:00 UTC" from an RFC 3339 UTC time; nothing for any other text.
std::optional<std::string> copy_time_text(std::string_view rfc3339);
// The file's last change, in the same words.
std::optional<std::string> file_time_text(const std::filesystem::path& file);

}  // namespace orvel
