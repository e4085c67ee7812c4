#pragma once
// A folder's entries walked with the walk's errors taken as codes, never thrown:
// an entry that goes while it is walked (a process of /proc that ends, a file
// another program removes) ends nothing, and a folder that cannot be read ends
// the walk with its error.
#include <filesystem>
#include <functional>
#include <system_error>

namespace orvel {

// What a visit tells the walk.
enum class WalkStep { next, stop };

// Each entry of `folder` in turn, then the error that ended the walk (none when
// it reached the end or a visit stopped it). Recursive walks go into folders,
// never through links; one this user may not enter ends the walk.
std::error_code walk_directory(const std::filesystem::path& folder,
                               const std::function<WalkStep(const std::filesystem::directory_entry&)>& visit);
std::error_code walk_directory_recursively(const std::filesystem::path& folder,
                                           const std::function<WalkStep(const std::filesystem::directory_entry&)>& visit);

}  // namespace orvel
