#pragma once
// Folders only this user may enter, for files that are later run or trusted: in a
// shared place another user could plant a link or swap a file in between.
#include <filesystem>
#include <string>

#include "core/result.h"

namespace orvel::platform {

// $XDG_CACHE_HOME when it is an absolute path, else $HOME/.cache; created nowhere.
Result<std::filesystem::path> user_cache_folder();

// Makes `folder` (its parents as needed, each new one 0700) and requires it to be a
// real folder, not a link, owned by this user; one of ours that is too open is
// closed to 0700 again.
Status ensure_private_folder(const std::filesystem::path& folder);

// The bytes of a regular file of this user, opened without following a link.
Result<std::string> read_private_file(const std::filesystem::path& path);

}  // namespace orvel::platform
