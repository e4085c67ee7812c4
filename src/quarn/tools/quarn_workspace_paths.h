#pragma once
// Path confinement of the workspace file tools: every path a tool touches must
// resolve, after all links are followed, to a place inside the workspace root.
// Files are then opened and checked again by descriptor, so a link swapped in
// after the check cannot lead outside.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/workspace_scope.h"

namespace orvel {

// The canonical path of an existing entry inside the root. A relative path is
// taken from the root. A ".." component is refused even where the path would
// stay inside.
Result<std::filesystem::path> resolve_existing_workspace_path(const std::filesystem::path& root,
                                                              std::string_view path_text);

// An existing file's canonical path, or a canonical parent joined with a new name.
Result<std::filesystem::path> resolve_fs_write_target(const std::filesystem::path& root, std::string_view path_text);

struct BoundedWorkspaceFile {
    std::string bytes;  // at most 262144
    bool truncated = false;
};

// Reads at most 262145 bytes and keeps 262144. The open file must still lie
// inside the root.
Result<BoundedWorkspaceFile> read_bounded_workspace_file(const std::filesystem::path& root,
                                                         const std::filesystem::path& path);

// UTF-8 text; a truncated read may drop an incomplete last character, anything
// else ill-formed fails with tool_id + " refused a non-UTF-8 or binary file".
Result<std::string> decode_workspace_text(std::string bytes, bool truncated, std::string_view tool_id);

// The path as text for results and receipts; a name that is not UTF-8 cannot be reported.
Result<std::string> workspace_path_text(const std::filesystem::path& path);


// Opens `path` and refuses it when the opened file is no longer inside the root.
Result<int> open_confined_workspace_file(const std::filesystem::path& root, const std::filesystem::path& path,
                                         int flags);

}  // namespace orvel
