/*
 * Writes a complete snapshot into a private folder beside the live files, then moves it over them
 * on request. Staging hands back a move-only owner of that folder; publishing only borrows the
 * owner, and the folder goes away when the owner does. Staging and publishing each take the
 * publication lock separately, so it is free between the two.
 */
#include "snapshot/staged_workspace_snapshot.h"

#include <cstdio>
#include <system_error>
#include <utility>

#include "platform/private_folder.h"
#include "core/ids.h"
#include "snapshot/snapshot_files.h"
#include "workspace/app_state_places.h"
#include "workspace/atomic_file.h"

namespace orvel {

// The source's staging path is emptied explicitly, since a moved-from path has no promised value.
// Its destructor then finds nothing to delete.
StagedWorkspaceSnapshot::StagedWorkspaceSnapshot(StagedWorkspaceSnapshot&& other) noexcept
    : root_(std::move(other.root_)), staging_folder_(std::exchange(other.staging_folder_, {})) {}

StagedWorkspaceSnapshot& StagedWorkspaceSnapshot::operator=(StagedWorkspaceSnapshot&& other) noexcept {
    // Without this check, assigning an object to itself would delete its own staging folder.
    if (this != &other) {
        discard();
        root_ = std::move(other.root_);
        staging_folder_ = std::exchange(other.staging_folder_, {});
    }
    return *this;
}

StagedWorkspaceSnapshot::~StagedWorkspaceSnapshot() { discard(); }

void StagedWorkspaceSnapshot::discard() {
    // An empty path means nothing is owned: moved from, or already discarded.
    if (staging_folder_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(staging_folder_, ignored);
    staging_folder_.clear();
}

Result<StagedWorkspaceSnapshot> stage_workspace_snapshot(const std::filesystem::path& root,
                                                         const WorkspaceSnapshot& snapshot) {
    // The folder lies under the root, next to the live folders its files are later moved into.
    const auto folder = root / (std::string(kSnapshotStagingPrefix) + new_uuid_v4_hyphenated());
    std::error_code error;
    // Staged only inside a workspace that is there: no root is made for it.
    if (!std::filesystem::is_directory(root, error))
        return fail(std::make_error_code(std::errc::no_such_file_or_directory).message());
    // A fresh name: one standing there already is never taken over.
    if (std::filesystem::exists(std::filesystem::symlink_status(folder, error)))
        return fail(std::make_error_code(std::errc::file_exists).message());
    TRY(platform::ensure_private_folder(folder));
    // From here on the staged value owns the folder and removes it on failure.
    StagedWorkspaceSnapshot staged(root, folder);
    for (const char* name : kWorkspaceFolders) TRY(platform::ensure_private_folder(folder / name));
    // The staging folder stands in for the root here, so the relative paths match the live ones.
    // The call takes the publication lock and releases it before returning.
    TRY(write_workspace_snapshot(folder, snapshot));
    return staged;
}

Status publish_staged_workspace_snapshot(const StagedWorkspaceSnapshot& staged) {
    auto guard = TRY(workspace_snapshot_publication_lock().lock());
    for (const auto relative : kWorkspaceSnapshotFiles) {
        // For example, system/account.json moves from the staging folder to the same relative path
        // under the root.
        auto moved = move_file_durably(staged.staging_folder() / relative, staged.root() / relative);
        if (!moved) return fail("Unable to atomically publish workspace snapshot: " + moved.error());
    }
    return {};
}

WorkspaceSnapshot commit_staged_workspace_snapshot(WorkspaceSnapshot snapshot,
                                                   std::optional<StagedWorkspaceSnapshot> staged) {
    if (staged) {
        if (auto published = publish_staged_workspace_snapshot(*staged); !published)
            std::fprintf(stderr, "%s\n", published.error().c_str());
        // Deletes the staging folder before returning, including files that a failed publication
        // left in it.
        staged.reset();
    }
    return snapshot;
}

}  // namespace orvel
