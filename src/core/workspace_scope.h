#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace orvel {

// Whether `path` lies inside `root` (the root itself included), by whole components.
bool is_inside_workspace(const std::filesystem::path& root, const std::filesystem::path& path);

// The workspace scope rule of the desktop's folder actions, with its messages: an
// absolute path whose canonical form lies inside the canonical root.
Result<std::filesystem::path> confine_canonical_workspace_path(const std::filesystem::path& root,
                                                               std::string_view path_text);

}  // namespace orvel
