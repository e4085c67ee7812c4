#pragma once
// The folder that holds blob files, created with its parents. This is the
// least form the store opening needs; the link-free walk of every ancestor
// belongs with the blob file safety rules.
#include <filesystem>

#include "core/result.h"

namespace orvel::artifacts {

// The canonical path of the root; a root that is a link or not a folder is refused.
Result<std::filesystem::path> ensure_artifact_blob_root(const std::filesystem::path& root);

}  // namespace orvel::artifacts
