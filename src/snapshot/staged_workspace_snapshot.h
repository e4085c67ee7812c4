#pragma once
// A snapshot written into a staging folder first and moved file by file over the
// live files only once the caller has checked it may publish it.
#include <filesystem>
#include <optional>

#include "core/result.h"
#include "snapshot/workspace_snapshot.h"

namespace orvel {

// Owns its staging folder: dropping it, published or not, deletes the folder
// with whatever is still inside (a failure to delete is ignored).
class StagedWorkspaceSnapshot {
public:
    StagedWorkspaceSnapshot(std::filesystem::path root, std::filesystem::path staging_folder)
        : root_(std::move(root)), staging_folder_(std::move(staging_folder)) {}
    StagedWorkspaceSnapshot(StagedWorkspaceSnapshot&& other) noexcept;
    StagedWorkspaceSnapshot& operator=(StagedWorkspaceSnapshot&& other) noexcept;
    StagedWorkspaceSnapshot(const StagedWorkspaceSnapshot&) = delete;
    StagedWorkspaceSnapshot& operator=(const StagedWorkspaceSnapshot&) = delete;
    ~StagedWorkspaceSnapshot();

    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& staging_folder() const { return staging_folder_; }

private:
    void discard();
    std::filesystem::path root_;
    std::filesystem::path staging_folder_;
};

// Creates ".snapshot-staging-<uuid>" under the root with the eleven workspace
// folders and writes the fourteen files into it. On failure the folder is removed.
Result<StagedWorkspaceSnapshot> stage_workspace_snapshot(const std::filesystem::path& root,
                                                         const WorkspaceSnapshot& snapshot);

// Moves the fourteen staged files over the live ones in the declared order,
// each atomically and durably, under the publication lock. Failure: "Unable to
// atomically publish workspace snapshot: <OS text>"; files moved before it stay,
// the rest stay staged.
Status publish_staged_workspace_snapshot(const StagedWorkspaceSnapshot& staged);

// Publishes the staged snapshot when there is one, then discards it, and hands
// the snapshot back. Never fails: a failed publication is only logged, and the
// next snapshot write repairs the live files.
WorkspaceSnapshot commit_staged_workspace_snapshot(WorkspaceSnapshot snapshot,
                                                   std::optional<StagedWorkspaceSnapshot> staged);

}  // namespace orvel
