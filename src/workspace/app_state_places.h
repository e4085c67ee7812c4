#pragma once
// The places under the workspace root that hold the app's own records: the
// database and account files, the provider setup, the snapshot files, artifact
// blobs, per-account stores and the staging folders of the snapshot. Tools that
// work on the user's files stay out of them.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvel {

struct AppStatePlace {
    std::string_view path;  // from the root, '/' between its names
    bool folder = false;    // the whole folder, else this one file
};

// The system folder, which holds the database, the account and the workspace's lock.
inline constexpr std::string_view kSystemPlace = "system";
// The hand-over's socket, at the root beside the system folder.
inline constexpr std::string_view kLaunchChannelPlace = "launch.sock";
// Snapshot staging folders sit at the root, each named with this and its own suffix.
inline constexpr std::string_view kSnapshotStagingPrefix = ".snapshot-staging-";

// Every place under the root that the app makes for its own records: the one
// list the agent's file tools are refused by and the app names its places from.
std::span<const AppStatePlace> app_state_places();

// The sentence refusing `path` when it lies in one of the app's own places, by
// name (ASCII case ignored, for a case-folding volume) or by file identity of
// the path or any folder on its way from the root (for another name of the same
// place). Both paths are canonical; a path outside the root is not judged here.
std::optional<std::string> app_state_place_refusal(const std::filesystem::path& canonical_root,
                                                   const std::filesystem::path& canonical_path);

}  // namespace orvel
