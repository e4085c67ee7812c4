#pragma once
// Removing a blob's folder with everything in it, walked from open folders:
// a link met on the way is removed itself, never followed.
#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace orvel::artifacts {

// Removes the entry `name` of the folder `parent` (a folder tree, a file or a
// link); nothing there is success.
Status remove_artifact_blob_tree(const std::filesystem::path& parent, std::string_view name);

}  // namespace orvel::artifacts
