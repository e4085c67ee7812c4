#pragma once
// Artifact files replaced whole: written under a unique hidden temporary
// beside the target and moved over it, with the temporaries an earlier crash
// left behind swept once they are an hour old.
#include <filesystem>
#include <string_view>

#include "core/result.h"
#include "workspace/atomic_file.h"

namespace orvel {

// Removes, from the folder, files named prefix...".tmp" whose last write is at
// least an hour old, at most 64 a call. A matching name that is a directory, a
// link or anything but a regular file fails with "artifact temporary path is
// not a real regular file".
Status sweep_stale_temporary_files(const std::filesystem::path& folder, std::string_view prefix);

namespace artifacts {

// The replacement's choices for this target: temporaries ".NAME.<uuid>.tmp"
// (NAME "artifact" when the final name is not UTF-8), the sweep of that name's
// stale ones first, a linked folder refused, and a failed move reported as
// "unable to atomically replace workspace file: " and the system's text.
AtomicReplaceOptions replace_options_for(const std::filesystem::path& target);

// Creates the target's missing folders, then replaces it as above; "workspace
// file has no parent" for a target without a folder.
Status replace_file_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace artifacts

}  // namespace orvel
