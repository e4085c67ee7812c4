#pragma once
// The places under the workspace root that hold the app's own records: the
// database and account files, the provider setup, the snapshot files, artifact
// blobs, per-account stores and the staging folders of the snapshot. Tools that
// work on the user's files stay out of them.
#include <filesystem>
#include <optional>
#include <string>

namespace orvel {

// The sentence refusing `path` when it lies in one of the app's own places, by
// name (ASCII case ignored, for a case-folding volume) or by file identity of
// the path or any folder on its way from the root (for another name of the same
// place). Both paths are canonical; a path outside the root is not judged here.
std::optional<std::string> app_state_place_refusal(const std::filesystem::path& canonical_root,
                                                   const std::filesystem::path& canonical_path);

}  // namespace orvel
