#include "snapshot/memory_context_manifest.h"

#include "snapshot/snapshot_files.h"

namespace orvel {

OrderedJson memory_context_manifest(const WorkspaceSnapshot& snapshot) {
    OrderedJson notes = OrderedJson::array();
    for (const auto& note : snapshot.memory_notes) {
        OrderedJson entry = OrderedJson::object();
        entry["id"] = note.id;
        entry["title"] = note.title;
        entry["relativePath"] = note.relative_path;
        entry["tags"] = note.tags;
        entry["updatedAt"] = note.updated_at;
        notes.push_back(std::move(entry));
    }
    OrderedJson manifest = OrderedJson::object();
    manifest["vaultId"] = snapshot.memory_vault.id;
    manifest["vaultPath"] = snapshot.memory_vault.root_path;
    manifest["notes"] = std::move(notes);
    manifest["agentLinks"] = to_ordered_json(snapshot.memory_links);
    manifest["readPolicy"] = "scoped_context_package";
    manifest["updatedAt"] = snapshot.memory_vault.updated_at;
    return manifest;
}

Status write_memory_context_manifest(const std::filesystem::path& root, const WorkspaceSnapshot& snapshot) {
    return write_pretty_json_file(root / "memory" / "context-manifest.json", memory_context_manifest(snapshot));
}

}  // namespace orvel
