#include "snapshot/snapshot_files.h"

#include "core/json.h"
#include "core/time.h"
#include "snapshot/memory_context_manifest.h"
#include "workspace/atomic_file.h"

namespace orvel {

PoisonableMutex& workspace_snapshot_publication_lock() {
    static PoisonableMutex lock("workspace snapshot publication");
    return lock;
}

Status write_pretty_json_file(const std::filesystem::path& path, const OrderedJson& value) {
    const std::string text = to_pretty_json(value);
    // An unchanged file is left alone: nothing is rewritten when nothing changed.
    if (file_holds_bytes(path, text)) return {};
    return replace_file_atomically(path, text, AtomicReplaceOptions{.file_mode = 0600});
}

Status write_workspace_snapshot(const std::filesystem::path& root, const WorkspaceSnapshot& snapshot) {
    auto guard = TRY(workspace_snapshot_publication_lock().lock());
    const OrderedJson members[] = {
        to_ordered_json(snapshot.account),      to_ordered_json(snapshot.provider),
        to_ordered_json(snapshot.memory_vault), to_ordered_json(snapshot.memory_notes),
        to_ordered_json(snapshot.memory_links), memory_context_manifest(snapshot, now_rfc3339_utc()),
        to_ordered_json(snapshot.ombrel_sync),  to_ordered_json(snapshot.machines),
        to_ordered_json(snapshot.agents),       to_ordered_json(snapshot.dashboards),
        to_ordered_json(snapshot.projects),     to_ordered_json(snapshot.actions),
        to_ordered_json(snapshot.receipts),     to_ordered_json(snapshot),
    };
    // The files that changed go to disk together (a start changes four of
    // them), in the same order and with the same outcome as one at a time.
    std::vector<FileReplacement> changed;
    for (std::size_t index = 0; index < kWorkspaceSnapshotFiles.size(); ++index) {
        auto path = root / kWorkspaceSnapshotFiles[index];
        std::string text = to_pretty_json(members[index]);
        if (!file_holds_bytes(path, text)) changed.push_back({std::move(path), std::move(text)});
    }
    return replace_files_atomically(changed);
}

}  // namespace orvel
