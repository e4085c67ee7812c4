#pragma once
// The blob storage folders: the root, one folder per account and per blob,
// made and checked without following a symbolic link anywhere on the way.
#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace orvel {

// Creates the root with its missing parents when needed and returns its
// canonical path. A link at any prefix of the path is refused.
Result<std::filesystem::path> ensure_artifact_blob_root(const std::filesystem::path& root);

// The canonical path of base/segment, made (that one folder) when missing. The
// segment is one plain path component; the result must lie inside the base.
Result<std::filesystem::path> ensure_artifact_blob_directory(const std::filesystem::path& base,
                                                             std::string_view segment);

}  // namespace orvel
